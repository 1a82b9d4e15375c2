/*
 * Turns an attachment record into a storage name, a title worth showing, and an answer to whether
 * it is a stored web page. The name is built in a fixed order: cut to the last path part, replace
 * characters, trim, fill in when empty, add an extension, then step aside from the folder's own
 * names. The web page check falls back on that finished name, so a change to the naming steps can
 * also change its answer.
 */
#include "records/zotero_names.h"

#include "base/text.h"
#include "base/utf8.h"
#include "records/paper_sidecars.h"

#include <algorithm>
#include <array>

namespace quorval::records {

namespace {

struct TypeExtension {
    std::string_view content_type;
    std::string_view extension;
};

// Types must be written in lower case here, because the lookup lowers only the record's type
// before comparing.
constexpr TypeExtension kExtensionsByType[] = {
    { "application/pdf", "pdf" },
    { "text/html", "html" },
    { "application/xhtml+xml", "html" },
    { "text/plain", "txt" },
    { "text/markdown", "md" },
    { "text/x-tex", "tex" },
    { "application/x-tex", "tex" },
    { "image/png", "png" },
    { "image/jpeg", "jpg" },
    { "image/gif", "gif" },
    { "image/webp", "webp" },
    { "image/svg+xml", "svg" },
    { "application/msword", "doc" },
    { "application/epub+zip", "epub" },
    { "application/vnd.ms-excel", "xls" },
    { "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx" },
    { "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx" },
    { "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx" },
};

/// The code point of the UTF-8 sequence at `i` and its length; a byte that
/// starts no valid sequence stands for itself, with length 1.
char32_t code_point(std::string_view text, std::size_t i, std::size_t& length)
{
    std::size_t bad = 0;
    length = utf8_sequence_length(text, i, bad);
    if (length == 0) {
        // Length 1 keeps the caller's loop moving, and 0xFFFD lies outside the ranges replaced
        // there, so a bad byte is copied as it stands.
        length = 1;
        return 0xFFFD;
    }
    return decode_utf8_sequence(text, i, length);
}

std::optional<std::string_view> extension_for_content_type(std::optional<std::string> const& content_type)
{
    if (!content_type) {
        return std::nullopt;
    }
    std::string_view type = *content_type;
    // Parameters go first: "Text/HTML; charset=utf-8" is looked up as "text/html".
    type = type.substr(0, type.find(';'));
    auto const lowered = text::ascii_lower(trim_unicode_white_space(type));
    for (auto const& entry : kExtensionsByType) {
        if (entry.content_type == lowered) {
            return entry.extension;
        }
    }
    return std::nullopt;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return text::equal_ignoring_ascii_case(a, b);
}

} // namespace

std::string sanitize_file_name_chars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        auto const c = code_point(text, i, length);
        // The test needs whole code points: bytes 0x80 to 0x9F also occur inside ordinary
        // characters, such as "À" (C3 80), which must stay intact.
        bool const replaced = c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|'
            || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        if (replaced) {
            out += '_';
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string lowercase_extension(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    auto const extension = name.substr(dot + 1);
    // A full stop inside a phrase, as in "Smith vs. Jones", does not start an extension.
    if (extension.find(' ') != std::string_view::npos) {
        return {};
    }
    return text::ascii_lower(extension);
}

std::string zotero_attachment_file_name(ZoteroAttachmentRecord const& record)
{
    std::string_view raw = record.file_name ? std::string_view(*record.file_name) : std::string_view();
    if (auto const slash = raw.find_last_of("/\\"); slash != std::string_view::npos) {
        raw.remove_prefix(slash + 1);
    }
    auto const sanitized = sanitize_file_name_chars(raw);
    // Leading full stops and white space go together, however they mix, so a
    // name of only both ("..", ". ..") can never name the parent folder.
    std::string_view trimmed = trim_unicode_white_space(sanitized);
    // ". ..paper.pdf" loses the first full stop, then the space, then the other two, which leaves
    // "paper.pdf".
    while (trimmed.starts_with('.')) {
        trimmed.remove_prefix(1);
        trimmed = trim_unicode_white_space(trimmed);
    }
    std::string name(trimmed);
    if (name.empty()) {
        name = "attachment";
    }
    // "paper" of type "application/pdf" becomes "paper.pdf"; a type that the table lacks adds
    // nothing.
    if (lowercase_extension(name).empty()) {
        if (auto const extension = extension_for_content_type(record.content_type)) {
            name += '.';
            name += *extension;
        }
    }
    // Checked after the extension is added, since "notes" of type "text/markdown" only then
    // becomes "notes.md", and is stored as "notes (Zotero).md".
    if (is_paper_sidecar_name(name)) {
        auto const dot = name.rfind('.');
        if (dot == std::string::npos) {
            name += " (Zotero)";
        } else {
            name = name.substr(0, dot) + " (Zotero)." + name.substr(dot + 1);
        }
    }
    return name;
}

std::optional<std::string> zotero_attachment_title(ZoteroAttachmentRecord const& record)
{
    if (!record.title) {
        return std::nullopt;
    }
    auto const title = trim_unicode_white_space(*record.title);
    if (title.empty()) {
        return std::nullopt;
    }
    // The comparison uses the record's own file name, not the cleaned name the attachment is
    // stored under, so replaced characters do not hide a repeated title.
    if (record.file_name) {
        std::string_view const file_name = *record.file_name;
        if (equals_ignoring_ascii_case(title, file_name)) {
            return std::nullopt;
        }
        if (auto const dot = file_name.rfind('.');
            dot != std::string_view::npos && equals_ignoring_ascii_case(title, file_name.substr(0, dot))) {
            return std::nullopt;
        }
    }
    return std::string(title);
}

bool is_zotero_html_snapshot(ZoteroAttachmentRecord const& record)
{
    if (record.link_mode != "imported_url") {
        return false;
    }
    if (record.content_type) {
        auto const type = text::ascii_lower(*record.content_type);
        // A prefix test accepts parameters after the type. Any other type, such as
        // "application/octet-stream", still leaves the decision to the name.
        if (type.starts_with("text/html") || type.starts_with("application/xhtml")) {
            return true;
        }
    }
    auto const extension = lowercase_extension(zotero_attachment_file_name(record));
    return extension == "htm" || extension == "html" || extension == "xhtml";
}

} // namespace quorval::records
