/*
 * Picks a reader by the file's lower-cased extension and turns the document into one UTF-8 string.
 * Plain-text files are read whole under a size cap; docx, pptx and epub files are opened as zip
 * archives whose XML entries are decoded, run through a small event handler and joined;
 * spreadsheets go to spreadsheet_text. Failures to open or read travel up as Result texts that
 * gain the path or the entry name on the way. XML errors are ignored instead, so a page that
 * breaks off still gives the text before the break.
 */
#include "doctext/document_text.h"

#include "base/regular_file.h"
#include "base/text.h"
#include "base/text_encoding.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "doctext/spreadsheet.h"
#include "base/xml_reader.h"
#include "doctext/zip_archive.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::doctext {

namespace {

// Entries are lower case and without the dot, because they are compared with the result of
// file_extension_lowercase. The count in the type has to change with the list.
constexpr std::array<std::string_view, 13> kPlainTextExtensions = {
    "md", "markdown", "txt", "text", "mdx", "rst", "log", "tex", "bib", "cls", "sty", "csv", "tsv",
};
constexpr std::array<std::string_view, 5> kSpreadsheetExtensions = { "xls", "xlsx", "xlsm", "xlsb", "ods" };

std::string doctext_path_text(std::filesystem::path const& path)
{
    return path.string();
}

std::string doctext_entry_error(std::string_view name, EntryError const& error)
{
    switch (error.kind) {
    case EntryError::Kind::missing:
        return fmt::format("zip entry {}: {}", name, error.message);
    case EntryError::Kind::read:
        return fmt::format("read zip entry {}: {}", name, error.message);
    }
    // Both kinds return above. A new EntryError::Kind needs its own case, since reaching this
    // point is undefined behaviour.
    std::unreachable();
}

// The whole file, refused when it passes the document cap. The cap is checked
// while reading too, since a file can grow after its size was taken.
Result<std::string> doctext_read_capped(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(os_errno_text(errno));
    // The shift turns bytes into whole GiB for the message: 1073741824 >> 30 is 1. A cap that is
    // no multiple of a GiB would be shown rounded down.
    auto const cap_error = fmt::format("file is larger than {} GiB", kMaxDocumentBytes >> 30);
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > kMaxDocumentBytes)
        return std::unexpected(cap_error);
    std::string content;
    if (S_ISREG(status.st_mode))
        content.reserve(static_cast<std::size_t>(status.st_size));
    constexpr std::size_t kChunk = 1 << 16;
    for (;;) {
        // The buffer grows by 64 KiB before each read and is cut back to what arrived. With full
        // reads a file of 100000 bytes takes 65536, then 34464, then 0 bytes, and the last of
        // these ends the loop.
        auto const old_size = content.size();
        content.resize(old_size + kChunk);
        ssize_t const got = ::read(fd, content.data() + old_size, kChunk);
        // An interrupted read is tried again. The chunk added for it is dropped first, or its zero
        // bytes would stay in the middle of the content.
        if (got < 0 && errno == EINTR) {
            content.resize(old_size);
            continue;
        }
        if (got < 0) {
            int const error = errno;
            return std::unexpected(os_errno_text(error));
        }
        content.resize(old_size + static_cast<std::size_t>(got));
        if (got == 0)
            return content;
        // Content of exactly the cap passes; one byte more fails. Checking after each chunk keeps
        // the excess held in memory below 64 KiB.
        if (content.size() > kMaxDocumentBytes)
            return std::unexpected(cap_error);
    }
}

Result<std::string> doctext_plain_text(std::filesystem::path const& path)
{
    auto const context = [&](std::string const& cause) { return fmt::format("read {}: {}", doctext_path_text(path), cause); };
    // A named pipe or a device in the document's place is refused with a
    // sentence that names it, without waiting on it.
    auto file = files::open_regular_file(path);
    // The message for InvalidInput is already a full sentence with the file in it, so it goes out
    // as it is; other causes get "read <path>: " in front.
    if (!file)
        return std::unexpected(file.error().kind == files::IoError::Kind::InvalidInput ? file.error().message
                                                                                        : context(file.error().text()));
    auto content = doctext_read_capped(file->fd.get());
    if (!content.has_value())
        return std::unexpected(context(content.error()));
    return decode_document_bytes(*content);
}

Result<ZipArchive> doctext_open_zip(std::filesystem::path const& path)
{
    auto file = files::open_regular_file(path);
    if (!file)
        return std::unexpected(file.error().kind == files::IoError::Kind::InvalidInput
                ? file.error().message
                : fmt::format("open {}: {}", doctext_path_text(path), file.error().text()));
    // The open descriptor moves into the archive, so the entries come from the very file that was
    // checked above and the path is not looked up a second time.
    auto archive = ZipArchive::from_file(std::move(file->fd));
    if (!archive.has_value())
        return std::unexpected(fmt::format("read zip {}: {}", doctext_path_text(path), archive.error()));
    return archive;
}

// Runs of more than two line feeds become two: empty paragraphs leave one
// blank line between texts, never more.
std::string doctext_limit_line_feeds(std::string_view text)
{
    // "a\n\n\n\nb" becomes "a\n\nb". Any other character, a blank included, starts the count
    // again, so "\n\n \n" stays as it is.
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (char const c : text) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2)
            out.push_back(c);
    }
    return out;
}

// Collects the character data that lies inside the text element, at any depth, and marks paragraph
// ends. It keeps views of the two element names, not copies, so their strings must outlive the
// handler.
class ElementTextHandler final : public xml::XmlHandler {
public:
    ElementTextHandler(std::string_view text_element, std::string_view paragraph_element)
        : m_text_element(text_element)
        , m_paragraph_element(paragraph_element)
    {
    }

    void start(std::string_view name, xml::XmlAttributes const&, bool empty) override
    {
        // Self-closing tags are left out here and in end alike, so they can't unbalance the depth.
        if (!empty && name == m_text_element)
            ++m_depth;
    }

    void end(std::string_view name, bool empty) override
    {
        if (empty)
            return;
        // The depth is unsigned: without the check a stray end tag would wrap it to a huge number,
        // and all later text would count as inside the element.
        if (name == m_text_element && m_depth > 0)
            --m_depth;
        // The line feed comes at each paragraph's end tag whether or not the paragraph held text,
        // which is why word_document_text limits the runs afterwards. A self-closing paragraph has
        // returned above and adds none.
        if (!m_paragraph_element.empty() && name == m_paragraph_element)
            m_text.push_back('\n');
    }

    void text(std::string_view text) override
    {
        if (m_depth > 0)
            m_text.append(text);
    }

    std::string take() { return std::move(m_text); }

private:
    std::string_view m_text_element;
    std::string_view m_paragraph_element;
    std::size_t m_depth = 0;
    std::string m_text;
};

// Visible text of an (X)HTML page: every piece trimmed and followed by a
// blank, nothing inside script or style elements.
class PageTextHandler final : public xml::XmlHandler {
public:
    void start(std::string_view name, xml::XmlAttributes const&, bool empty) override
    {
        // A counter rather than a flag, so that text stays hidden until the outermost of nested
        // script or style elements ends.
        if (!empty && hides_content(name))
            ++m_skip;
    }

    void end(std::string_view name, bool empty) override
    {
        if (!empty && hides_content(name) && m_skip > 0)
            --m_skip;
    }

    void text(std::string_view text) override
    {
        if (m_skip > 0)
            return;
        // Markup inside a word splits it: "<b>Hel</b>lo" arrives as two pieces and gives "Hel lo
        // ". The blank after the last piece is trimmed by epub_text.
        auto const trimmed = trim_unicode_white_space(text);
        if (trimmed.empty())
            return;
        m_text.append(trimmed);
        m_text.push_back(' ');
    }

    std::string take() { return std::move(m_text); }

private:
    static bool hides_content(std::string_view name)
    {
        // The whole name is compared, prefix included, so "SCRIPT" is hidden but "x:script" is
        // not.
        return text::equal_ignoring_ascii_case(name, "script") || text::equal_ignoring_ascii_case(name, "style");
    }

    std::size_t m_skip = 0;
    std::string m_text;
};

/// The number of a slide entry's last part, "slide<u32>.xml" ("+" allowed
/// before the digits, as unsigned number parsing commonly accepts).
std::optional<std::uint32_t> doctext_slide_number(std::string_view name)
{
    auto const slash = name.rfind('/');
    auto part = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!part.starts_with("slide") || !part.ends_with(".xml"))
        return std::nullopt;
    // Nine is the length of "slide" and ".xml" together, which can't overlap, so the subtraction
    // never wraps. "slide12.xml" has 11 characters and leaves the two of "12"; "slide.xml" leaves
    // nothing and has no number.
    part = part.substr(5, part.size() - 9);
    if (part.starts_with('+'))
        part.remove_prefix(1);
    if (part.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : part) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The value is at most UINT32_MAX before each step, so ten times it plus a digit fits in
        // 64 bits. "4294967295" is accepted and "4294967296" gives none.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

using DoctextEntryOutcome = std::variant<std::monostate, std::string, std::string>; // not read, text, failure

// Reads the entries in one pass (see ZipArchive::read_each), turning each
// into its text at once so that only one entry's bytes are held at a time.
// The first failure stops the pass; of the failures seen, the one earliest
// in `names` order is the result.
template <class ToText>
Result<std::vector<std::string>> doctext_entry_texts(ZipArchive const& archive, std::vector<std::string> const& names, ToText const& to_text)
{
    // One slot for each name, filled by index, so the result doesn't depend on the order in which
    // the entries are read. Text and failure are both strings, so the variant is set and read by
    // position, not by type.
    std::vector<DoctextEntryOutcome> outcomes(names.size());
    archive.read_each(names, [&](std::size_t index, std::expected<std::string, EntryError> content) {
        if (!content.has_value()) {
            outcomes[index].emplace<2>(doctext_entry_error(names[index], content.error()));
            // Returning false ends the pass; entries not reached keep the empty first alternative.
            return false;
        }
        outcomes[index].emplace<1>(to_text(decode_document_bytes(*content)));
        return true;
    });
    std::vector<std::string> texts;
    texts.reserve(names.size());
    for (auto& outcome : outcomes) {
        if (outcome.index() == 2)
            return std::unexpected(std::move(std::get<2>(outcome)));
    }
    // An entry that was never read becomes an empty text, which keeps texts[i] in step with
    // names[i].
    for (auto& outcome : outcomes)
        texts.push_back(outcome.index() == 1 ? std::move(std::get<1>(outcome)) : std::string());
    return texts;
}

} // namespace

std::string file_extension_lowercase(std::filesystem::path const& path)
{
    // A copy, because filename() returns a temporary and `extension` below is a view into this
    // string.
    auto const name = path.filename().native();
    if (name == "..")
        return {};
    // Only the last dot counts: "a.tar.gz" gives "gz", and "notes." gives an empty extension.
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    auto const extension = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(extension))
        return {};
    return text::ascii_lower(extension);
}

std::string decode_document_bytes(std::string_view bytes)
{
    // The guess stands only when no byte-order mark is found. FF FE 41 00 is read as UTF-16LE
    // whatever was guessed, and the remaining 41 00 gives "A".
    std::string encoding = text::guess_legacy_encoding(bytes);
    if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = "UTF-16LE";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    }
    return text::decode_as(bytes, encoding);
}

Result<std::string> read_archive_entry_text(ZipArchive const& archive, std::string_view name)
{
    auto content = archive.read(name);
    if (!content.has_value())
        return std::unexpected(doctext_entry_error(name, content.error()));
    return decode_document_bytes(*content);
}

std::string xml_element_text(std::string_view xml, std::string_view text_element, std::string_view paragraph_element)
{
    // With "w:t" and "w:p", "<w:p><w:t>Hel</w:t><w:t>lo</w:t></w:p>" gives "Hello\n": pieces join
    // without a blank, so a word split over several runs stays whole.
    ElementTextHandler handler(text_element, paragraph_element);
    (void)xml::read_xml(xml, handler);
    return handler.take();
}

Result<std::string> word_document_text(ZipArchive const& archive)
{
    // The main body is the single entry read, so text that a Word file keeps in other entries,
    // such as footnotes and page headers, is not part of the result.
    auto const xml = QV_TRY(read_archive_entry_text(archive, "word/document.xml"));
    return doctext_limit_line_feeds(xml_element_text(xml, "w:t", "w:p"));
}

Result<std::string> presentation_text(ZipArchive const& archive)
{
    struct Slide {
        std::string name;
        std::optional<std::uint32_t> number;
    };
    std::vector<Slide> slides;
    for (auto const& name : archive.names()) {
        // The prefix also lets in names such as "ppt/slides/slideA.xml", which have no number and
        // therefore sort last.
        if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml") && name.find("/_rels/") == std::string::npos)
            slides.push_back(Slide { name, doctext_slide_number(name) });
    }
    // Unnumbered slides after all numbered ones, archive order among equals.
    std::stable_sort(slides.begin(), slides.end(), [](Slide const& a, Slide const& b) {
        // Comparing numbers puts slide2 before slide10, which byte order would reverse. Two
        // unnumbered slides compare as equal, as a strict weak ordering requires.
        if (a.number.has_value() != b.number.has_value())
            return a.number.has_value();
        return a.number.has_value() && *a.number < *b.number;
    });
    std::vector<std::string> names;
    names.reserve(slides.size());
    for (auto& slide : slides)
        names.push_back(std::move(slide.name));
    auto const texts = QV_TRY(doctext_entry_texts(archive, names, [](std::string const& xml) {
        return std::string(trim_unicode_white_space(xml_element_text(xml, "a:t")));
    }));
    std::string out;
    for (auto const& text : texts) {
        // Slides without text leave no gap. Every text kept, the last one too, is followed by a
        // blank line: "One\n\nTwo\n\n".
        if (text.empty())
            continue;
        out += text;
        out += "\n\n";
    }
    return out;
}

Result<std::string> epub_text(ZipArchive const& archive)
{
    std::vector<std::string> pages;
    for (auto const& name : archive.names()) {
        // Lower-casing serves the comparison alone; the name is stored as the archive spells it,
        // since the entry is read by that name.
        auto const lower = text::ascii_lower(name);
        if (lower.ends_with(".xhtml") || lower.ends_with(".html") || lower.ends_with(".htm"))
            pages.push_back(name);
    }
    // Byte order of the names; the spine's reading order is not consulted.
    std::stable_sort(pages.begin(), pages.end());
    auto const texts = QV_TRY(doctext_entry_texts(archive, pages, [](std::string const& xml) {
        // A new handler for each page, so a script element left open on one page can't hide the
        // text of the next.
        PageTextHandler handler;
        (void)xml::read_xml(xml, handler);
        return std::string(trim_unicode_white_space(handler.take()));
    }));
    std::string out;
    for (auto const& text : texts) {
        if (text.empty())
            continue;
        out += text;
        out += "\n\n";
    }
    return out;
}

Result<std::string> extract_document_text(std::filesystem::path const& path)
{
    auto const extension = file_extension_lowercase(path);
    // A file without a usable extension is never opened and gives an empty text, not a failure, as
    // does an unknown extension at the end.
    if (extension.empty())
        return std::string();
    auto const is_one_of = [&](auto const& list) { return std::find(list.begin(), list.end(), extension) != list.end(); };
    if (is_one_of(kPlainTextExtensions))
        return doctext_plain_text(path);
    if (extension == "docx")
        return word_document_text(QV_TRY(doctext_open_zip(path)));
    if (extension == "pptx")
        return presentation_text(QV_TRY(doctext_open_zip(path)));
    if (extension == "epub")
        return epub_text(QV_TRY(doctext_open_zip(path)));
    // The spreadsheet reader is given the path, not an open archive, and the extension along with
    // it.
    if (is_one_of(kSpreadsheetExtensions))
        return spreadsheet_text(path, extension);
    return std::string();
}

} // namespace quorval::doctext
