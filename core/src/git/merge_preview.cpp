/*
 * Reads the three versions of each file that merging HEAD and its upstream would conflict on, and
 * turns them into JSON for the user. Control starts in merge_preview_json and runs through
 * read_merge_preview, which gathers the blob ids the conflicts name, asks git for their sizes,
 * then for the contents of the small enough ones. The parsers work on plain bytes and run no git
 * themselves. A blob dropped on the way is simply missing from the BlobContents map, and that
 * absence is what later marks its file as binary.
 */
#include "git/merge_preview.h"

#include "base/error.h"
#include "base/utf8.h"
#include "git/commit.h"
#include "git/git_runner.h"
#include "git/pull.h"
#include "git/repo_queries.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

namespace quorval::git {

namespace {

// Time limits for the two cat-file runs: 30 seconds to look up sizes, 60 to read contents.
constexpr auto kCatFileCheckLimit = std::chrono::seconds(30);
constexpr auto kCatFileReadLimit = std::chrono::seconds(60);

// Only regular files have contents worth showing; a symbolic link's blob is
// its target and a submodule's "object" is a commit in another repository.
bool is_shown_file_mode(std::string_view mode)
{
    return mode == "100644" || mode == "100755";
}

// Single spaces separate fields, so two in a row give an empty field between them. "<id> blob 12"
// gives three fields and "<id> missing" two, which is how the parsers tell them apart. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> split_batch_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (true) {
        auto const space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            return fields;
        line.remove_prefix(space + 1);
    }
}

// git writes sizes as plain digits; a leading "+" is tolerated as well. A
// value too large for size_t saturates, which every caller treats as too big.
std::optional<std::size_t> parse_batch_size(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::size_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::size_t>(c - '0');
        // The bound is tested before multiplying, so the sum can't wrap. Once value is the maximum
        // it stays there, since the maximum exceeds (kMax - digit) / 10 for any digit.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// cat-file takes one object name per line on standard input, so the last id gets its newline too.
std::string batch_id_lines(std::vector<std::string> const& ids)
{
    std::string lines;
    for (auto const& id : ids) {
        lines += id;
        lines += '\n';
    }
    return lines;
}

// One cat-file run over `ids`; its standard output, or the sentence the
// preview fails with.
std::expected<std::string, std::string> run_cat_file_batch(GitContext& context, std::filesystem::path const& root,
    std::string_view mode, std::vector<std::string> const& ids, std::chrono::seconds limit)
{
    // Two failures are kept apart: git could not be run to its end, or it ran and exited with an
    // error. An object that is merely missing is neither; cat-file reports it in its output and
    // the parsers skip it.
    auto ran = run_git_raw(context, root, { "cat-file", std::string(mode) }, batch_id_lines(ids), {}, limit);
    if (!ran)
        return std::unexpected(ran.error());
    if (ran->exit_code != 0)
        return std::unexpected(git_failure_text("git cat-file failed", ran->err));
    return std::move(ran->out);
}

// Fills one version's text and existence; false when it counts as binary.
bool fill_shown_version(std::optional<StageEntry> const& stage, BlobContents const& contents,
    std::optional<std::string>& text, bool& exists)
{
    // Set before any early return, so a version that can't be shown is still reported as existing.
    // An absent version counts as text: a file added on both sides has no base and is not binary
    // for that.
    exists = stage.has_value();
    if (!stage)
        return true;
    if (!is_shown_file_mode(stage->mode))
        return false;
    auto const found = contents.find(stage->object);
    // A blob is missing from the map when the size check left it out, so a version that is too
    // large ends here as binary.
    if (found == contents.end() || !is_valid_utf8(found->second))
        return false;
    text = found->second;
    return true;
}

// An empty file becomes "" and an absent text null, so the two stay distinct in the JSON.
Json shown_text_json(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

std::vector<std::string> parse_batch_check(std::string_view text)
{
    std::vector<std::string> ids;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        auto const fields = split_batch_fields(line);
        if (fields.size() != 3 || fields[1] != "blob")
            continue;
        auto const size = parse_batch_size(fields[2]);
        // The limit itself still passes: 8388608 is kept and 8388609 is left out.
        if (size && *size <= kMaxPreviewBlobBytes)
            ids.emplace_back(fields[0]);
    }
    return ids;
}

BlobContents parse_cat_file_batch(std::string_view bytes)
{
    BlobContents objects;
    while (!bytes.empty()) {
        auto const newline = bytes.find('\n');
        if (newline == std::string_view::npos)
            break;
        // The fields are views into this string, so it has to stay alive until the id has been
        // copied into the map.
        auto const header = utf8_lossy(bytes.substr(0, newline));
        bytes.remove_prefix(newline + 1);
        auto const fields = split_batch_fields(header);
        if (fields.size() != 3)
            continue;
        auto const size = parse_batch_size(fields[2]);
        // Without a usable size there is no telling where the next header starts, so reading
        // stops. A header without three fields has no contents after it, which is why the loop can
        // go on in that case.
        if (!size || *size > bytes.size())
            break;
        objects.insert_or_assign(std::string(fields[0]), std::string(bytes.substr(0, *size)));
        // Contents are taken by count, not by line, so they may hold newlines. For "<id> blob 3",
        // "abc" is cut off and then the one newline git adds after it.
        bytes.remove_prefix(*size);
        if (bytes.starts_with('\n'))
            bytes.remove_prefix(1);
    }
    return objects;
}

MergeFileVersions merge_file_versions(ConflictEntry const& conflict, BlobContents const& contents)
{
    MergeFileVersions versions;
    versions.path = conflict.path;
    // All three calls run before the results are combined; joining them with && would skip later
    // calls and leave their existence flags false.
    bool const base_text = fill_shown_version(conflict.base, contents, versions.base, versions.base_exists);
    bool const ours_text = fill_shown_version(conflict.ours, contents, versions.ours, versions.ours_exists);
    bool const theirs_text = fill_shown_version(conflict.theirs, contents, versions.theirs, versions.theirs_exists);
    if (!base_text || !ours_text || !theirs_text) {
        versions.binary = true;
        versions.base.reset();
        versions.ours.reset();
        versions.theirs.reset();
    }
    return versions;
}

std::expected<std::optional<MergePreview>, std::string> read_merge_preview(GitContext& context,
    std::filesystem::path const& root)
{
    if (!is_repo_root(context, root))
        return std::unexpected("Not a git repository.");
    auto head = resolve_rev(context, root, "HEAD");
    auto upstream = resolve_rev(context, root, "@{upstream}");
    if (!head || !upstream)
        return std::optional<MergePreview>();
    // The cycle fast-forwards when only the upstream moved, and pushes when
    // only this device did: neither needs the user.
    if (is_ancestor(context, root, *head, *upstream) || is_ancestor(context, root, *upstream, *head))
        return std::optional<MergePreview>();

    auto const merged = QV_TRY(merge_tree_conflicts(context, root, *head, *upstream));
    // The ids are moved out only here, after the ancestor checks and the merge have used them.
    MergePreview preview {
        .head = std::move(*head), .upstream = std::move(*upstream), .unrelated = false, .files = {}
    };
    if (!merged) {
        preview.unrelated = true;
        return preview;
    }

    // The same blob can stand in several conflicts (a file copied to two
    // places, or the same text on both sides); git is asked for it once.
    std::vector<std::string> wanted;
    // The views point into the conflicts held by `merged`, which outlives the set. Views of the
    // strings in `wanted` could dangle when that vector grows.
    std::unordered_set<std::string_view> seen;
    for (auto const& conflict : merged->conflicts) {
        for (auto const* stage : { &conflict.base, &conflict.ours, &conflict.theirs }) {
            if (*stage && is_shown_file_mode((*stage)->mode) && seen.insert((*stage)->object).second)
                wanted.push_back((*stage)->object);
        }
    }

    // Sizes first, so that a large blob is never read into memory at all.
    BlobContents contents;
    if (!wanted.empty()) {
        auto const checked = QV_TRY(run_cat_file_batch(context, root, "--batch-check", wanted, kCatFileCheckLimit));
        auto const readable = parse_batch_check(utf8_lossy(checked));
        // When no blob passes the size check the second run is skipped, and the empty map makes
        // the files that needed one binary.
        if (!readable.empty()) {
            auto const read = QV_TRY(run_cat_file_batch(context, root, "--batch", readable, kCatFileReadLimit));
            // The bytes go in unconverted: a lossy conversion could change the lengths the headers
            // count and would hide invalid UTF-8 from the later check.
            contents = parse_cat_file_batch(read);
        }
    }

    preview.files.reserve(merged->conflicts.size());
    for (auto const& conflict : merged->conflicts)
        preview.files.push_back(merge_file_versions(conflict, contents));
    return preview;
}

Json merge_preview_to_json(MergePreview const& preview)
{
    Json files = Json::array();
    for (auto const& file : preview.files) {
        Json entry = Json::object();
        entry["path"] = file.path;
        entry["base"] = shown_text_json(file.base);
        entry["ours"] = shown_text_json(file.ours);
        entry["theirs"] = shown_text_json(file.theirs);
        // A null text with its exists flag true means the file is binary; with the flag false,
        // that side has no such file.
        entry["binary"] = file.binary;
        entry["baseExists"] = file.base_exists;
        entry["oursExists"] = file.ours_exists;
        entry["theirsExists"] = file.theirs_exists;
        files.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["head"] = preview.head;
    out["upstream"] = preview.upstream;
    out["unrelated"] = preview.unrelated;
    out["files"] = std::move(files);
    return out;
}

std::expected<Json, std::string> merge_preview_json(GitContext& context, std::filesystem::path const& root)
{
    auto const preview = QV_TRY(read_merge_preview(context, root));
    return preview ? merge_preview_to_json(*preview) : Json(nullptr);
}

} // namespace quorval::git
