// The XML reader of office documents and EPUB books on hostile text, and the
// readers built on it: the element text of Word and PowerPoint parts and the
// core properties. Properties: tags nest (every end closes the latest open
// start, a self-closing tag's end follows its start at once), pieces of text
// are never empty, and everything handed out is valid UTF-8.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "base/xml_reader.h"
#include "doctext/document_text.h"
#include "doctext/properties.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

class CheckingHandler final : public xml::XmlHandler {
public:
    void start(std::string_view name, xml::XmlAttributes const& attributes, bool empty) override
    {
        fuzz::check(!m_pending_empty, "a self-closing tag's end comes right after its start");
        fuzz::check(!name.empty() && is_valid_utf8(name), "tag names are valid UTF-8");
        for (auto const& [key, value] : attributes)
            fuzz::check(is_valid_utf8(key) && is_valid_utf8(value), "attributes are valid UTF-8");
        m_open.emplace_back(name);
        m_pending_empty = empty;
    }

    void end(std::string_view name, bool empty) override
    {
        fuzz::check(!m_open.empty() && m_open.back() == name, "an end tag closes the latest open start tag");
        fuzz::check(empty == m_pending_empty, "empty is set on both events of a self-closing tag");
        m_open.pop_back();
        m_pending_empty = false;
    }

    void text(std::string_view text) override
    {
        fuzz::check(!m_pending_empty, "no text inside a self-closing tag");
        fuzz::check(!text.empty(), "pieces of text are not empty");
        fuzz::check(is_valid_utf8(text), "text is valid UTF-8");
    }

    void cdata(std::string_view text) override { fuzz::check(is_valid_utf8(text), "CDATA is valid UTF-8"); }

    bool balanced() const { return m_open.empty(); }

private:
    std::vector<std::string> m_open;
    bool m_pending_empty = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const xml(reinterpret_cast<char const*>(data), size);
    CheckingHandler handler;
    bool const ok = xml::read_xml(xml, handler);
    fuzz::check(!ok || handler.balanced(), "a document read without error closes every tag");

    fuzz::check(is_valid_utf8(doctext::xml_element_text(xml, "w:t", "w:p")), "element text is valid UTF-8");
    fuzz::check(is_valid_utf8(doctext::xml_element_text(xml, "a:t")), "element text without paragraphs is valid UTF-8");

    auto const properties = doctext::read_core_properties(xml);
    if (properties.title.has_value()) {
        fuzz::check(is_valid_utf8(*properties.title), "the title is valid UTF-8");
        auto const clean = doctext::clean_document_title(*properties.title);
        fuzz::check(!clean.has_value() || !clean->empty(), "a clean title is not empty");
    }
    auto const authors = doctext::clean_document_authors(properties.creators);
    for (auto const& author : authors)
        fuzz::check(!author.empty() && is_valid_utf8(author), "clean authors are valid and not empty");
    return 0;
}
