/*
 * Finds a document's title and authors in the XML metadata of Office and EPUB archives. The
 * extension decides the route: an Office file has one fixed property entry, while an EPUB's
 * container entry first names the package document to read. Both routes use the same XML handler
 * for the raw values, then drop blanks, placeholders and repeated authors. Nothing here reports a
 * failure: an archive or entry that can't be read gives empty properties.
 */
#include "doctext/properties.h"

#include "base/text.h"
#include "base/text_encoding.h"
#include "base/utf8.h"
#include "doctext/document_text.h"
#include "base/xml_reader.h"
#include "doctext/zip_archive.h"

#include <algorithm>
#include <array>

namespace quorval::doctext {

namespace {

// A property document is small; a huge one is cut, not refused, so the
// title and authors before the cut are still found.
constexpr std::size_t kMaxPropertyEntryBytes = 4 * 1024 * 1024;

// Wider than the set extract_document_text knows: "docm", "dotx" and "pptm" files have their
// properties read although their text comes out empty.
constexpr std::array<std::string_view, 7> kOfficePropertyExtensions = { "docx", "docm", "dotx", "pptx", "pptm", "xlsx", "xlsm" };

// Compared with text that is already collapsed and lower-cased, so an entry with a capital letter
// or a double blank would never match. The author list below follows the same rule.
constexpr std::array<std::string_view, 10> kPlaceholderTitles = {
    "title", "book1", "sheet1", "slide 1", "document", "untitled", "workbook", "presentation", "untitled document", "powerpoint presentation",
};

constexpr std::array<std::string_view, 9> kPlaceholderAuthors = {
    "user", "admin", "owner", "author", "unknown", "office user", "windows user", "administrator", "microsoft office user",
};

// "dc:title" gives "title", so elements are recognised whatever prefix a document binds to the
// namespace.
std::string_view properties_local_name(std::string_view name)
{
    auto const colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string properties_collapse_space(std::string_view text)
{
    std::string out;
    std::size_t at = 0;
    bool pending_blank = false;
    while (at < text.size()) {
        std::size_t const start = at;
        // next_code_point moves `at` past the character, so the bytes from `start` to `at` are
        // that one character, ready to be copied unchanged.
        char32_t const c = next_code_point(text, at);
        if (is_unicode_white_space(c)) {
            // White space is only remembered here and written before the next visible character.
            // Leading and trailing space therefore vanishes: "  Ann \n Lee " gives "Ann Lee".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank)
            out.push_back(' ');
        pending_blank = false;
        // Invalid bytes are kept as they are: the text was made valid before.
        out.append(text.substr(start, at - start));
    }
    return out;
}

template <std::size_t N>
bool properties_is_placeholder(std::string_view text, std::array<std::string_view, N> const& list)
{
    auto const lower = text::ascii_lower(text);
    // The whole text has to match: "Untitled" is a placeholder, "Untitled poem" is not.
    return std::find(list.begin(), list.end(), lower) != list.end();
}

// Captures one element at a time: start opens a capture, text and cdata fill the buffer, and the
// end tag of the same local name stores it. The first title wins, while creators are all kept in
// document order.
class CorePropertiesHandler final : public xml::XmlHandler {
public:
    void start(std::string_view name, xml::XmlAttributes const&, bool empty) override
    {
        // A self-closing title is passed over and leaves room for a later one. "<title></title>"
        // does count as the first title, with empty text.
        if (empty)
            return;
        auto const local = properties_local_name(name);
        if (local == "title" && !m_result.title.has_value())
            begin(Capture::Title, local);
        else if (local == "creator")
            begin(Capture::Creator, local);
    }

    void end(std::string_view name, bool empty) override
    {
        // Other end tags leave the capture open, so "<dc:title>On <i>Mice</i></dc:title>" gives
        // "On Mice".
        if (empty || m_capture == Capture::None || properties_local_name(name) != m_element)
            return;
        if (m_capture == Capture::Title) {
            if (!m_result.title.has_value())
                m_result.title = std::move(m_buffer);
        } else {
            m_result.creators.push_back(std::move(m_buffer));
        }
        m_capture = Capture::None;
        // The buffer has just been moved from; clearing it puts it back into a known state.
        m_buffer.clear();
    }

    void text(std::string_view text) override
    {
        if (m_capture != Capture::None)
            m_buffer.append(text);
    }

    // Titles and creators may be written as CDATA, which xml_element_text by contrast leaves out.
    void cdata(std::string_view text) override
    {
        if (m_capture != Capture::None)
            m_buffer.append(text);
    }

    CoreProperties take() { return std::move(m_result); }

private:
    enum class Capture { None, Title, Creator };

    void begin(Capture capture, std::string_view element)
    {
        m_capture = capture;
        m_element = element;
        m_buffer.clear();
    }

    Capture m_capture = Capture::None;
    std::string m_element;
    std::string m_buffer;
    CoreProperties m_result;
};

// The first rootfile element's full-path, the package document of an EPUB.
class ContainerHandler final : public xml::XmlHandler {
public:
    // The self-closing flag is ignored on purpose, since a rootfile carries its data in attributes
    // and is usually written "<rootfile ... />".
    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        if (m_found || properties_local_name(name) != "rootfile")
            return;
        for (auto const& [key, value] : attributes) {
            if (properties_local_name(key) == "full-path") {
                // Set even when the path is blank, which ends the search, and full_path then gives
                // none. A rootfile without the attribute doesn't set it, so the next one is tried.
                m_found = true;
                m_full_path = std::string(trim_unicode_white_space(value));
                return;
            }
        }
    }
    void end(std::string_view, bool) override { }
    void text(std::string_view) override { }

    std::optional<std::string> full_path() const
    {
        if (!m_found || m_full_path.empty())
            return std::nullopt;
        return m_full_path;
    }

private:
    bool m_found = false;
    std::string m_full_path;
};

std::optional<std::string> properties_read_entry(ZipArchive const& archive, std::string_view name)
{
    auto content = archive.read_prefix(name, kMaxPropertyEntryBytes);
    if (!content.has_value())
        return std::nullopt;
    // Always read as UTF-8, without the guess or the byte-order mark check of
    // decode_document_bytes.
    return text::decode_as(*content, "UTF-8");
}

enum class SplitCreators : bool { No, Yes };

DocumentProperties properties_from(CoreProperties raw, SplitCreators split)
{
    DocumentProperties result;
    if (raw.title.has_value())
        result.title = clean_document_title(*raw.title);
    std::vector<std::string> candidates;
    for (auto& creator : raw.creators) {
        if (split == SplitCreators::No) {
            candidates.push_back(std::move(creator));
            continue;
        }
        std::string_view rest = creator;
        // "Ann Lee; Bob Ray" gives "Ann Lee" and " Bob Ray", and a trailing ";" gives an empty
        // last part. Neither needs care here, as clean_document_authors trims the names and drops
        // empty ones.
        for (;;) {
            auto const semicolon = rest.find(';');
            candidates.emplace_back(rest.substr(0, semicolon));
            if (semicolon == std::string_view::npos)
                break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    result.authors = clean_document_authors(candidates);
    return result;
}

} // namespace

CoreProperties read_core_properties(std::string_view xml)
{
    CorePropertiesHandler handler;
    (void)xml::read_xml(xml, handler);
    return handler.take();
}

std::optional<std::string> clean_document_title(std::string_view title)
{
    auto collapsed = properties_collapse_space(title);
    if (collapsed.empty())
        return std::nullopt;
    std::string_view rest = collapsed;
    for (std::string_view const prefix : { std::string_view("Microsoft Word - "), std::string_view("Microsoft PowerPoint - ") }) {
        if (rest.starts_with(prefix) && rest.size() > prefix.size()) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    // Checked after the prefix is gone, so "Microsoft Word - Document" gives none, while
    // "Microsoft Word - Thesis.docx" gives "Thesis.docx".
    if (properties_is_placeholder(rest, kPlaceholderTitles))
        return std::nullopt;
    return std::string(rest);
}

std::vector<std::string> clean_document_authors(std::vector<std::string> const& candidates)
{
    std::vector<std::string> kept;
    for (auto const& candidate : candidates) {
        auto name = properties_collapse_space(candidate);
        if (name.empty() || properties_is_placeholder(name, kPlaceholderAuthors))
            continue;
        // The first spelling stays and the order is kept: "Ann Lee", "admin", "ann lee" gives just
        // "Ann Lee". Case is ignored for ASCII letters only.
        bool const repeated = std::any_of(kept.begin(), kept.end(), [&](std::string const& earlier) {
            return text::equal_ignoring_ascii_case(earlier, name);
        });
        if (!repeated)
            kept.push_back(std::move(name));
    }
    return kept;
}

DocumentProperties office_document_properties(ZipArchive const& archive)
{
    auto const xml = properties_read_entry(archive, "docProps/core.xml");
    if (!xml.has_value())
        return {};
    // Office files hold several authors in one creator element, separated by semicolons, hence the
    // split.
    return properties_from(read_core_properties(*xml), SplitCreators::Yes);
}

DocumentProperties epub_document_properties(ZipArchive const& archive)
{
    auto const container = properties_read_entry(archive, "META-INF/container.xml");
    if (!container.has_value())
        return {};
    ContainerHandler handler;
    (void)xml::read_xml(*container, handler);
    auto const package_path = handler.full_path();
    if (!package_path.has_value())
        return {};
    // The path from the container is used as the entry name just as written, apart from the
    // trimming.
    auto const package = properties_read_entry(archive, *package_path);
    if (!package.has_value())
        return {};
    // An EPUB has one creator element for each person, so a semicolon inside one stays part of the
    // name.
    return properties_from(read_core_properties(*package), SplitCreators::No);
}

DocumentProperties document_properties(std::filesystem::path const& path)
{
    auto const extension = file_extension_lowercase(path);
    bool const office = std::find(kOfficePropertyExtensions.begin(), kOfficePropertyExtensions.end(), extension)
        != kOfficePropertyExtensions.end();
    // Other extensions return before the file is opened.
    if (!office && extension != "epub")
        return {};
    auto archive = ZipArchive::open(path);
    if (!archive.has_value())
        return {};
    return office ? office_document_properties(*archive) : epub_document_properties(*archive);
}

} // namespace quorval::doctext
