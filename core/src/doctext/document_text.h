// The plain text of documents that are not PDFs: Word documents, PowerPoint
// presentations, EPUB books, spreadsheets and plain-text files, chosen by the
// file's extension. The text is what a paper made from such a file is
// searched by.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorval::doctext {

class ZipArchive;

/// The extension of the path's last component (the text after its last "."),
/// ASCII-lower-cased. Empty when the component is "..", has no ".", has its
/// last "." first (".docx"), or when that text is not valid UTF-8.
[[nodiscard]] std::string file_extension_lowercase(std::filesystem::path const& path);

/// Bytes of unknown encoding as UTF-8: the detector's guess over the whole
/// content (UTF-8 among the candidates), overridden by a byte-order mark,
/// which is removed. Malformed sequences become U+FFFD; never fails.
[[nodiscard]] std::string decode_document_bytes(std::string_view bytes);

/// An archive entry decoded by decode_document_bytes. Fails with
/// "zip entry <name>: " and the cause when the entry is missing or cannot be
/// opened, "read zip entry <name>: " and the cause when reading fails or a
/// size cap is passed.
[[nodiscard]] Result<std::string> read_archive_entry_text(ZipArchive const& archive, std::string_view name);

/// The character data inside elements named `text_element` (names as written,
/// prefix included), with a line feed at the end of every `paragraph_element`
/// (none when empty). Self-closing tags, CDATA and pieces with references that
/// do not resolve add nothing; an XML error ends the text. Never fails.
[[nodiscard]] std::string xml_element_text(std::string_view xml, std::string_view text_element,
                                           std::string_view paragraph_element = {});

/// The text of a document by its extension; an extension of no known kind
/// (".odt", ".doc", ".rtf", none) gives empty text. Failures name what failed
/// and its cause: "read <path>", "open <path>", "read zip <path>", the entry
/// failures of read_archive_entry_text, or "open spreadsheet". A plain-text
/// file larger than 1 GiB fails.
[[nodiscard]] Result<std::string> extract_document_text(std::filesystem::path const& path);

/// The three archive formats' texts over an archive already open (the file
/// readers above use them, and the fuzz target runs them on bytes).
[[nodiscard]] Result<std::string> word_document_text(ZipArchive const& archive);
[[nodiscard]] Result<std::string> presentation_text(ZipArchive const& archive);
[[nodiscard]] Result<std::string> epub_text(ZipArchive const& archive);

} // namespace quorval::doctext
