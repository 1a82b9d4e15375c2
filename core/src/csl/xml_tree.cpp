#include "csl/xml_tree.h"

#include "base/xml_reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace quorval::csl {

namespace {

constexpr std::string_view xml_tree_csl_namespace = "http://purl.org/net/xbiblio/csl";

// Builds the tree from the reader's events. The reader does not say where
// an event comes from, so the builder follows the start tags through the
// text itself: events arrive in document order, and the next '<' that is
// not a comment, an end tag, a declaration or a CDATA section is the start
// tag being reported. That gives each element its line for error messages.
class XmlTreeBuilder final : public xml::XmlHandler {
public:
    explicit XmlTreeBuilder(std::string_view xml)
        : m_xml(xml)
    {
    }

    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        if (!m_error.empty())
            return;
        if (static_cast<int>(m_stack.size()) >= max_csl_xml_depth) {
            m_error = fmt::format("elements are nested deeper than {} levels at line {}", max_csl_xml_depth,
                                  advance_to_start_tag());
            return;
        }
        XmlElement element;
        element.line = advance_to_start_tag();

        // Most elements declare nothing and share their parent's scope.
        std::size_t const parent_scope = m_scope_of.empty() ? 0 : m_scope_of.back();
        std::size_t scope_index = parent_scope;
        for (auto const& [attribute_name, value] : attributes) {
            if (attribute_name != "xmlns" && !attribute_name.starts_with("xmlns:"))
                continue;
            if (scope_index == parent_scope) {
                auto copy = m_scopes[parent_scope];
                m_scopes.push_back(std::move(copy));
                scope_index = m_scopes.size() - 1;
            }
            m_scopes[scope_index][attribute_name == "xmlns" ? std::string() : std::string(attribute_name.substr(6))] =
                std::string(value);
        }
        auto const& scope = m_scopes[scope_index];
        auto const colon = name.find(':');
        std::string_view const prefix = colon == std::string_view::npos ? std::string_view {} : name.substr(0, colon);
        element.name = std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
        auto const found = scope.find(prefix);
        std::string_view const uri = found == scope.end() ? std::string_view {} : std::string_view(found->second);
        // An unknown prefix counts as outside the CSL namespace.
        element.csl = prefix.empty() ? (uri.empty() || uri == xml_tree_csl_namespace) : uri == xml_tree_csl_namespace;

        element.attributes.reserve(attributes.size());
        for (auto const& [attribute_name, value] : attributes) {
            if (attribute_name == "xmlns" || attribute_name.starts_with("xmlns:"))
                continue;
            if (attribute_name == "xml:lang" || attribute_name.find(':') == std::string_view::npos)
                element.attributes.emplace_back(std::string(attribute_name), std::string(value));
        }
        m_scope_of.push_back(scope_index);
        m_stack.push_back(std::move(element));
    }

    void end(std::string_view, bool) override
    {
        if (!m_error.empty() || m_stack.empty())
            return;
        XmlElement element = std::move(m_stack.back());
        m_stack.pop_back();
        // A scope this element opened is the last one; nothing inside it is open any more.
        std::size_t const parent_scope = m_scope_of.size() >= 2 ? m_scope_of[m_scope_of.size() - 2] : 0;
        if (m_scope_of.back() != parent_scope)
            m_scopes.pop_back();
        m_scope_of.pop_back();
        if (m_stack.empty())
            m_root = std::move(element);
        else
            m_stack.back().children.push_back(std::move(element));
    }

    void text(std::string_view text) override
    {
        if (m_error.empty() && !m_stack.empty())
            m_stack.back().text.append(text);
    }

    void cdata(std::string_view text) override { this->text(text); }

    std::string const& error() const { return m_error; }
    std::optional<XmlElement>& root() { return m_root; }

private:
    // Moves the cursor past the next start tag's '<' and answers its line.
    int advance_to_start_tag()
    {
        auto skip_past = [this](std::string_view close) {
            auto const at = m_xml.find(close, m_at);
            move_to(at == std::string_view::npos ? m_xml.size() : at + close.size());
        };
        while (m_at < m_xml.size()) {
            auto const open = m_xml.find('<', m_at);
            if (open == std::string_view::npos) {
                move_to(m_xml.size());
                break;
            }
            move_to(open);
            auto const rest = m_xml.substr(open);
            if (rest.starts_with("<!--"))
                skip_past("-->");
            else if (rest.starts_with("<![CDATA["))
                skip_past("]]>");
            else if (rest.starts_with("<?"))
                skip_past("?>");
            else if (rest.starts_with("<!") || rest.starts_with("</"))
                skip_past(">");
            else {
                int const line = m_line;
                move_to(open + 1);
                return line;
            }
        }
        return m_line;
    }

    void move_to(std::size_t to)
    {
        to = std::min(to, m_xml.size());
        if (to <= m_at)
            return;
        m_line += static_cast<int>(std::count(m_xml.begin() + static_cast<std::ptrdiff_t>(m_at),
                                              m_xml.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
        m_at = to;
    }

    std::string_view m_xml;
    std::size_t m_at = 0;
    int m_line = 1;
    std::vector<XmlElement> m_stack;
    /// Namespace scopes (prefix → URI); the first is the empty one outside the root.
    std::vector<std::map<std::string, std::string, std::less<>>> m_scopes = std::vector<std::map<std::string, std::string, std::less<>>>(1);
    /// The scope of each open element, parallel to m_stack.
    std::vector<std::size_t> m_scope_of;
    std::optional<XmlElement> m_root;
    std::string m_error;
};

} // namespace

std::optional<std::string_view> XmlElement::attribute(std::string_view attribute_name) const
{
    for (auto const& [key, value] : attributes) {
        if (key == attribute_name)
            return std::string_view(value);
    }
    return std::nullopt;
}

Result<XmlElement> parse_xml_tree(std::string_view xml)
{
    if (xml.size() > max_csl_xml_size)
        return std::unexpected(fmt::format("the text is larger than {} MiB", max_csl_xml_size / (1024 * 1024)));
    XmlTreeBuilder builder(xml);
    std::string xml_error;
    bool const read = xml::read_xml(xml, builder, &xml_error);
    if (!builder.error().empty())
        return std::unexpected(builder.error());
    if (!read)
        return std::unexpected(fmt::format("the text is not well-formed XML: {}", xml_error));
    if (!builder.root())
        return std::unexpected(std::string("the text holds no XML element"));
    return std::move(*builder.root());
}

} // namespace quorval::csl
