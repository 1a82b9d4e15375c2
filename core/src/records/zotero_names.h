// File names and titles for attachments placed from a Zotero library. Zotero's
// records may hold any characters, no extension at all, or a name that the
// paper folder already uses for one of its own records; these rules turn one
// attachment record into a name that is safe to store under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::records {

/// The fields of a Zotero attachment record that the naming rules read.
struct ZoteroAttachmentRecord {
    /// "imported_file", "imported_url", "linked_file" or "linked_url".
    std::string link_mode;
    /// A MIME type, possibly with parameters ("text/html; charset=utf-8").
    std::optional<std::string> content_type;
    std::optional<std::string> file_name;
    std::optional<std::string> title;
};

/// The name to store the attachment under; never empty. Only the part after
/// the last slash or backslash is kept, characters file names cannot hold
/// become "_", white space at both ends and leading full stops go ("attachment"
/// when nothing is left), an extension is added from the content type when
/// the name has none, and a name that a record of the paper folder uses
/// ("metadata.yaml", "notes.md", "source" ...; any letter case) gets
/// " (Zotero)" before its extension.
[[nodiscard]] std::string zotero_attachment_file_name(ZoteroAttachmentRecord const& record);

/// The trimmed title, unless it is empty or only repeats the file name (with
/// or without its extension, ASCII letter case ignored).
[[nodiscard]] std::optional<std::string> zotero_attachment_title(ZoteroAttachmentRecord const& record);

/// Whether the attachment is a web page that Zotero stored: an "imported_url"
/// whose content type is HTML or XHTML, or, without such a type, whose file
/// name ends in "htm", "html" or "xhtml".
[[nodiscard]] bool is_zotero_html_snapshot(ZoteroAttachmentRecord const& record);

/// The text after the last full stop, ASCII lower-cased; empty when there is
/// none, when the full stop starts the name, or when that text holds a space.
[[nodiscard]] std::string lowercase_extension(std::string_view name);

/// The text with `"`, `*`, `:`, `<`, `>`, `?`, `|`, U+0000 to U+001F and U+007F
/// to U+009F each replaced by "_". Slashes are left alone.
[[nodiscard]] std::string sanitize_file_name_chars(std::string_view text);

} // namespace quorval::records
