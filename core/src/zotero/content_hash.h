// The content hash of every value the Zotero sync keeps in a paper's
// zotero.json (item content, notes, attachments, each annotation): SHA-256
// over the parts, each preceded by its byte length as an unsigned 64-bit
// little-endian number, written as the first 12 digest bytes in 24
// lower-case hexadecimal digits. The length prefix keeps ["a", "bc"] and
// ["ab", "c"] apart. Stored hashes are compared as opaque text.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quorval::zotero {

struct ZoteroAnnotation;

[[nodiscard]] std::string zotero_content_hash(std::span<std::string const> parts);
[[nodiscard]] std::string zotero_content_hash(std::initializer_list<std::string_view> parts);

/// The hash of one annotation's content: its kind's name, text, comment,
/// colour, page label, sort index and position, each as stored and empty
/// when absent. The key and the date added take no part.
[[nodiscard]] std::string zotero_annotation_hash(ZoteroAnnotation const& annotation);

} // namespace quorval::zotero
