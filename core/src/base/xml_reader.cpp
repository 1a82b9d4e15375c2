#include "base/xml_reader.h"

#include <fmt/core.h>

#include <expat.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>

namespace quorval::xml {

namespace {

bool xml_reader_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether an attribute value as written holds a reference to an entity other
// than the five predefined ones. Expat leaves such a reference out of the
// value without a word; the reader leaves out the whole attribute instead,
// as it drops a piece of text with one.
bool xml_reader_unresolved_reference(std::string_view raw_value)
{
    for (auto amp = raw_value.find('&'); amp != std::string_view::npos; amp = raw_value.find('&', amp + 1)) {
        auto const rest = raw_value.substr(amp + 1);
        if (rest.starts_with('#'))
            continue;
        auto const name = rest.substr(0, rest.find(';'));
        if (name != "lt" && name != "gt" && name != "amp" && name != "apos" && name != "quot")
            return true;
    }
    return false;
}

// Where the XML declaration's standalone pseudo-attribute (standalone="yes")
// sits, as an offset and a length; nothing when there is none. Expat treats
// any undeclared reference in a standalone document as fatal, so the reader
// hands expat the declaration with the attribute blanked out: same length,
// so every byte offset expat reports still points into the caller's text.
std::optional<std::pair<std::size_t, std::size_t>> xml_reader_standalone_attribute(std::string_view xml)
{
    std::size_t const start = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (xml.substr(start, 5) != "<?xml")
        return std::nullopt;
    auto const close = xml.find("?>", start);
    if (close == std::string_view::npos)
        return std::nullopt;
    auto const declaration = xml.substr(0, close);
    auto const name = declaration.find("standalone", start);
    if (name == std::string_view::npos || !xml_reader_is_space(declaration[name - 1]))
        return std::nullopt;
    auto at = name + 10;
    while (at < declaration.size() && xml_reader_is_space(declaration[at]))
        ++at;
    if (at >= declaration.size() || declaration[at] != '=')
        return std::nullopt;
    ++at;
    while (at < declaration.size() && xml_reader_is_space(declaration[at]))
        ++at;
    for (std::string_view const value : { "\"yes\"", "'yes'", "\"no\"", "'no'" }) {
        if (declaration.substr(at, value.size()) == value)
            return std::pair { name, at + value.size() - name };
    }
    return std::nullopt;
}

class ExpatReader {
public:
    ExpatReader(std::string_view xml, XmlHandler& handler)
        : m_xml(xml)
        , m_handler(handler)
    {
    }

    bool run()
    {
        // The text handed in is UTF-8 whatever its declaration says.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        if (parser == nullptr)
            return false;
        m_parser = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &ExpatReader::on_start, &ExpatReader::on_end);
        XML_SetCharacterDataHandler(parser, &ExpatReader::on_characters);
        XML_SetCommentHandler(parser, &ExpatReader::on_comment);
        XML_SetProcessingInstructionHandler(parser, &ExpatReader::on_instruction);
        XML_SetCdataSectionHandler(parser, &ExpatReader::on_cdata_start, &ExpatReader::on_cdata_end);
        XML_SetEntityDeclHandler(parser, &ExpatReader::on_entity_declaration);
        XML_SetSkippedEntityHandler(parser, &ExpatReader::on_skipped_entity);
        // Expat turns a reference to an undeclared entity into a fatal error
        // unless the document may have an external subset it did not read.
        // A foreign DTD makes every document look so. An external entity
        // handler that refuses everything is set too, so the outcome does not
        // hang on how an expat release treats a foreign DTD without one. With
        // parameter entities left unparsed no DTD is ever fetched, and without
        // declarations there is no entity the handler could be asked for. An
        // undeclared reference then reaches on_skipped_entity.
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_UseForeignDTD(parser, XML_TRUE);
        XML_SetExternalEntityRefHandler(parser, &ExpatReader::on_external_entity);

        bool ok = true;
        std::string_view rest = m_xml;
        std::string head;
        if (auto const standalone = xml_reader_standalone_attribute(m_xml)) {
            head = m_xml.substr(0, standalone->first + standalone->second);
            std::fill(head.begin() + static_cast<std::ptrdiff_t>(standalone->first), head.end(), ' ');
            ok = XML_Parse(parser, head.data(), static_cast<int>(head.size()), XML_FALSE) == XML_STATUS_OK;
            rest.remove_prefix(head.size());
            if (!ok)
                note_error(parser);
        }
        while (ok) {
            auto const chunk = std::min<std::size_t>(rest.size(), INT_MAX);
            bool const last = chunk == rest.size();
            if (XML_Parse(parser, rest.data(), static_cast<int>(chunk), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                ok = false;
                note_error(parser);
                break;
            }
            rest.remove_prefix(chunk);
            if (last)
                break;
        }
        XML_ParserFree(parser);
        return ok && !m_failed;
    }

    /// Why the reading ended early; empty after a complete reading.
    std::string const& error() const { return m_error; }

private:
    static ExpatReader& self(void* data) { return *static_cast<ExpatReader*>(data); }

    void note_error(XML_Parser parser)
    {
        if (!m_error.empty())
            return;
        // A declaration stops the parser through its handler; say so rather
        // than expat's "parsing aborted".
        if (m_failed) {
            m_error = "entity declarations are not read";
            return;
        }
        char const* text = XML_ErrorString(XML_GetErrorCode(parser));
        m_error = fmt::format("{} at line {}, column {}", text != nullptr ? text : "unknown error",
                              XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1);
    }

    // The piece ends at markup: it arrives whole, or not at all when one of
    // its references could not be resolved.
    void end_piece()
    {
        if (!m_piece.empty() && !m_piece_dropped)
            m_handler.text(m_piece);
        m_piece.clear();
        m_piece_dropped = false;
    }

    /// The tag being reported, as written.
    std::string_view current_markup() const
    {
        auto const index = XML_GetCurrentByteIndex(m_parser);
        auto const count = XML_GetCurrentByteCount(m_parser);
        if (index < 0 || count <= 0 || static_cast<std::size_t>(index) > m_xml.size())
            return {};
        return m_xml.substr(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
    }

    /// Names of the attributes of a start tag (as written) whose values held
    /// a reference expat could not resolve.
    static std::vector<std::string_view> unresolved_attributes(std::string_view tag)
    {
        std::vector<std::string_view> names;
        if (tag.find('&') == std::string_view::npos)
            return names;
        std::size_t at = 1;
        while (at < tag.size() && !xml_reader_is_space(tag[at]) && tag[at] != '/' && tag[at] != '>')
            ++at;
        for (;;) {
            while (at < tag.size() && xml_reader_is_space(tag[at]))
                ++at;
            if (at >= tag.size() || tag[at] == '/' || tag[at] == '>')
                return names;
            auto const name_start = at;
            while (at < tag.size() && !xml_reader_is_space(tag[at]) && tag[at] != '=')
                ++at;
            auto const name = tag.substr(name_start, at - name_start);
            while (at < tag.size() && (xml_reader_is_space(tag[at]) || tag[at] == '='))
                ++at;
            if (at >= tag.size())
                return names;
            char const quote = tag[at++];
            auto const close = tag.find(quote, at);
            if (close == std::string_view::npos)
                return names;
            if (xml_reader_unresolved_reference(tag.substr(at, close - at)))
                names.push_back(name);
            at = close + 1;
        }
    }

    static void on_start(void* data, XML_Char const* name, XML_Char const** attributes)
    {
        auto& reader = self(data);
        reader.end_piece();
        auto const tag = reader.current_markup();
        bool const empty = tag.ends_with("/>");
        auto const unresolved = unresolved_attributes(tag);
        reader.m_attributes.clear();
        for (auto** pair = attributes; pair[0] != nullptr; pair += 2) {
            std::string_view const key = pair[0];
            if (std::find(unresolved.begin(), unresolved.end(), key) != unresolved.end())
                continue;
            reader.m_attributes.emplace_back(key, std::string_view(pair[1]));
        }
        // Expat reports a self-closing tag's end right after its start.
        reader.m_start_was_empty = empty;
        reader.m_handler.start(name, reader.m_attributes, empty);
    }

    static void on_end(void* data, XML_Char const* name)
    {
        auto& reader = self(data);
        reader.end_piece();
        bool const empty = reader.m_start_was_empty;
        reader.m_start_was_empty = false;
        reader.m_handler.end(name, empty);
    }

    static void on_characters(void* data, XML_Char const* text, int length)
    {
        auto& reader = self(data);
        reader.m_start_was_empty = false;
        if (reader.m_in_cdata)
            reader.m_cdata.append(text, static_cast<std::size_t>(length));
        else if (!reader.m_piece_dropped)
            reader.m_piece.append(text, static_cast<std::size_t>(length));
    }

    static void on_comment(void* data, XML_Char const*)
    {
        self(data).end_piece();
    }

    static void on_instruction(void* data, XML_Char const*, XML_Char const*)
    {
        self(data).end_piece();
    }

    static void on_cdata_start(void* data)
    {
        auto& reader = self(data);
        reader.end_piece();
        reader.m_in_cdata = true;
        reader.m_cdata.clear();
    }

    static void on_cdata_end(void* data)
    {
        auto& reader = self(data);
        reader.m_in_cdata = false;
        reader.m_handler.cdata(reader.m_cdata);
        reader.m_cdata.clear();
    }

    static void on_skipped_entity(void* data, XML_Char const*, int)
    {
        auto& reader = self(data);
        reader.m_piece_dropped = true;
        reader.m_piece.clear();
    }

    // Any declaration, internal or external, general or parameter, ends the
    // reading: entities are the one way a small document grows without bound.
    static void on_entity_declaration(void* data, XML_Char const*, int, XML_Char const*, int, XML_Char const*,
                                      XML_Char const*, XML_Char const*, XML_Char const*)
    {
        auto& reader = self(data);
        reader.m_failed = true;
        XML_StopParser(reader.m_parser, XML_FALSE);
    }

    static int on_external_entity(XML_Parser, XML_Char const*, XML_Char const*, XML_Char const*, XML_Char const*)
    {
        return XML_STATUS_ERROR;
    }

    std::string_view m_xml;
    XmlHandler& m_handler;
    XML_Parser m_parser = nullptr;
    XmlAttributes m_attributes;
    std::string m_piece;
    bool m_piece_dropped = false;
    std::string m_cdata;
    bool m_in_cdata = false;
    bool m_start_was_empty = false;
    bool m_failed = false;
    std::string m_error;
};

} // namespace

bool read_xml(std::string_view xml, XmlHandler& handler, std::string* error)
{
    ExpatReader reader(xml, handler);
    bool const ok = reader.run();
    if (!ok && error != nullptr)
        *error = reader.error().empty() ? std::string("the XML reader could not start") : reader.error();
    return ok;
}

} // namespace quorval::xml
