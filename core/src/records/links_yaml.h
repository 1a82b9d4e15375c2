// A paper folder's manual links file, `links.yaml`: the ids of the papers it
// links to under the key `links`. Only the paper deletion rewrites it, in one
// fixed form, so the reader here is a line reader of that form and of what
// people write by hand, not a YAML parser.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::records {

/// The ids listed under `links:`, sorted by bytes, each once. Never fails:
/// text it does not understand gives fewer ids or none. Items may be bare,
/// in single quotes or in double quotes; inside double quotes the two escapes
/// that render_links_yaml writes (`\\` and `\"`) are undone, so that a file
/// written by it reads back as the very ids it was given. A line "links: []"
/// empties the list whatever came before or after it.
[[nodiscard]] std::vector<std::string> parse_links_yaml(std::string_view text);

/// Removes every entry equal to `id` (byte for byte), keeping the others in
/// order; gives how many were removed.
std::size_t remove_link_id(std::vector<std::string>& ids, std::string_view id);

/// "links: []\n" for no ids; otherwise "links:\n" and one line per id in the
/// given order: two blanks, "- ", the id in double quotes with each backslash
/// doubled and each double quote escaped, and "\n".
[[nodiscard]] std::string render_links_yaml(std::vector<std::string> const& ids);

/// `text` with its list of links replaced by render_links_yaml(ids), and
/// every other line (comments, other keys, blank lines around the list) kept
/// as it was. A text with no `links:` line, or more than one, is replaced as
/// a whole by render_links_yaml(ids). parse_links_yaml of the result gives
/// `ids` sorted and once each.
[[nodiscard]] std::string rewrite_links_yaml(std::string_view text, std::vector<std::string> const& ids);

/// What taking an id out of one link file of a paper folder did.
enum class LinkFileChange {
    Absent,    ///< No such regular file (or it could not be examined); nothing read.
    Unchanged, ///< The file does not list the id; left byte for byte.
    Rewritten, ///< The file listed the id and was written anew without it.
};

/// Takes `id` out of `folder`/links.yaml: the file is read with
/// parse_links_yaml and, when it listed the id, replaced atomically by
/// rewrite_links_yaml of the other ids (sorted, once each; the rest of the
/// file kept). A link in place of the file counts as absent. The folder's
/// `PaperFolderLock` of `folder_locks` is held from the read to the write.
/// The error is the read's or the write's text.
[[nodiscard]] Result<LinkFileChange> remove_id_from_links_yaml(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& folder, std::string_view id);

/// The same for `folder`/links.json, the JSON array of ids the index reads:
/// every entry equal to `id` goes, the others keep their order, and the array
/// is written back atomically, under the folder's lock. A file that is not a JSON array of texts is
/// left as it is (the index reads no links from it either).
[[nodiscard]] Result<LinkFileChange> remove_id_from_links_json(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& folder, std::string_view id);

} // namespace quorval::records
