// What the user sees before settling a conflicted sync: for every file the
// merge of HEAD and its upstream would conflict on, the merge base's, this
// device's and the remote's version as text. Reading it changes nothing the
// user can see (no ref, index or working-tree file; only the objects git's
// merge-tree stores) and takes no lock, so it may run during a sync cycle;
// the two commit ids it returns let the later merge notice that either side
// has moved since.
//
//     auto preview = read_merge_preview(git, root);
//     if (!preview) ... preview.error() is a sentence ("Not a git repository.")
//     else if (!*preview) ... nothing to settle: no upstream, or no divergence
//     else ... (*preview)->files
//
// The command's whole answer, null or the object, is merge_preview_json.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::git {

class GitContext;
struct ConflictEntry;

/// A version larger than this is never read; its file is shown as binary.
inline constexpr std::size_t kMaxPreviewBlobBytes = 8388608;

/// One conflicted path. A text is nullopt when its version is absent, and all
/// three are nullopt when any present version cannot be shown as text.
struct MergeFileVersions {
    std::string path; ///< Relative to the root, "/"-separated, as git names it.
    std::optional<std::string> base;
    std::optional<std::string> ours;
    std::optional<std::string> theirs;
    bool binary = false;
    bool base_exists = false;
    bool ours_exists = false;
    bool theirs_exists = false;
    bool operator==(MergeFileVersions const&) const = default;
};

struct MergePreview {
    std::string head;     ///< The commit id "HEAD" named when the preview was read.
    std::string upstream; ///< The commit id "@{upstream}" named then.
    bool unrelated = false; ///< No common ancestor; `files` is then empty.
    std::vector<MergeFileVersions> files; ///< In the order git lists the conflicts.
    bool operator==(MergePreview const&) const = default;
};

/// Blob contents by object id text.
using BlobContents = std::map<std::string, std::string, std::less<>>;

/// The ids, in output order, of the lines of "git cat-file --batch-check"
/// that name a blob of at most kMaxPreviewBlobBytes; every other line (a
/// missing object, another type, a larger blob, anything malformed) is left out.
[[nodiscard]] std::vector<std::string> parse_batch_check(std::string_view text);

/// The objects "git cat-file --batch" printed, by id; a later copy of an id
/// replaces an earlier one. Headers that are not "<id> <type> <size>" (such
/// as "<id> missing") are passed over; a bad size or contents cut short end
/// the reading, keeping what came before.
[[nodiscard]] BlobContents parse_cat_file_batch(std::string_view bytes);

/// The entry for one conflict. A version is text when its mode is a regular
/// file's ("100644" or "100755") and `contents` holds its blob as valid UTF-8.
[[nodiscard]] MergeFileVersions merge_file_versions(ConflictEntry const& conflict, BlobContents const& contents);

/// The preview of merging "@{upstream}" into "HEAD" in the work tree `root`.
/// nullopt when either does not resolve or one contains the other. The error
/// is a sentence: "Not a git repository." when `root` is not a work tree's
/// top folder, the merge's own sentence, or a failed cat-file run's.
/// Blocking; at most two cat-file children run after the merge.
[[nodiscard]] std::expected<std::optional<MergePreview>, std::string> read_merge_preview(GitContext& context,
    std::filesystem::path const& root);

/// {"head", "upstream", "unrelated", "files"}, each file {"path", "base",
/// "ours", "theirs", "binary", "baseExists", "oursExists", "theirsExists"},
/// in this order; an absent text is null.
[[nodiscard]] Json merge_preview_to_json(MergePreview const& preview);

/// read_merge_preview as the command answers it: the object, or null when
/// there is nothing to settle.
[[nodiscard]] std::expected<Json, std::string> merge_preview_json(GitContext& context,
    std::filesystem::path const& root);

} // namespace quorval::git
