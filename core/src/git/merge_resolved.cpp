/*
 * Finishes a conflicted merge from the choices the user made for each file.
 * read_merge_resolved_args decodes the request, and merge_with_resolutions repeats the merge on
 * the two commit ids the user saw, matches choices to conflicts, and turns them into index
 * records. Those records are applied to the merged tree in a private index, the resulting tree is
 * committed with both sides as parents, and HEAD is fast-forwarded to that commit. Until that last
 * step the work only adds objects to the repository, so a refusal or failure before it leaves the
 * branch, the index and the working files as they were.
 */
#include "git/merge_resolved.h"

#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"
#include "git/commit.h"
#include "git/git_runner.h"
#include "git/repo_queries.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

namespace quorval::json {

// This specialization has to come before merge_resolved_decode, whose json::tagged<Resolved,
// ResolvedText> relies on it; a specialization declared after its first use is ill-formed.
template <>
struct Record<git::ResolvedText> {
    using A = git::ResolvedText;
    static constexpr auto description
        = describe<A>(struct_variant("Resolved::Text"), ArrayForm::Allowed, field("text", &A::text));
};

} // namespace quorval::json

namespace quorval::git {

namespace {

// A kind without fields: the rest of its object is ignored, and its array
// form holds nothing after the tag.
template <class Kind>
Result<Resolved> merge_resolved_unit_kind(Json const& rest, std::string_view name)
{
    if (rest.is_object())
        return Resolved(Kind {});
    // With nothing left after the tag the array form is accepted; one extra element is refused as
    // 1 where 0 are allowed.
    if (rest.is_array()) {
        if (rest.empty())
            return Resolved(Kind {});
        return std::unexpected(json::detail::too_many_elements(rest.size(), 0));
    }
    return std::unexpected(json::invalid_type(rest, json::detail::record_expecting(json::struct_variant(name))));
}

// The value of "kind" picks the decoder. The three kinds without fields share
// merge_resolved_unit_kind, while "text" goes through the Record above because it carries the
// user's text. These tag strings are part of the request format, so renaming one breaks its
// senders.
Result<Resolved> merge_resolved_decode(Json const& value)
{
    static constexpr std::array<json::TaggedVariant<Resolved>, 4> kKinds = {
        json::TaggedVariant<Resolved> { "ours",
            [](Json const& rest) { return merge_resolved_unit_kind<ResolvedOurs>(rest, "Resolved::Ours"); } },
        json::TaggedVariant<Resolved> { "theirs",
            [](Json const& rest) { return merge_resolved_unit_kind<ResolvedTheirs>(rest, "Resolved::Theirs"); } },
        json::TaggedVariant<Resolved> { "deleted",
            [](Json const& rest) { return merge_resolved_unit_kind<ResolvedDeleted>(rest, "Resolved::Deleted"); } },
        json::tagged<Resolved, ResolvedText>("text"),
    };
    return json::decode_internally_tagged(value, "Resolved", "kind", kKinds);
}

Result<FileResolution> merge_resolved_decode_file(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = FileResolution;
    // "resolved" must be present, since a file without a choice can't be settled. The two copy
    // fields may be left out; a member without a value later means that no copy is kept.
    return json::decode_struct<A>(value, "FileResolution", json::ArrayForm::Allowed, field("path", &A::path),
        field("resolved", &A::resolved, WhenAbsent::Fail, merge_resolved_decode),
        field("copyOursTo", &A::copy_ours_to, WhenAbsent::KeepDefault),
        field("copyTheirsTo", &A::copy_theirs_to, WhenAbsent::KeepDefault));
}

// The first element that fails to decode ends the whole list with its error. An empty array is
// valid here; whether it is enough is decided when it is paired with the conflicts.
Result<std::vector<FileResolution>> merge_resolved_decode_files(Json const& value)
{
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<FileResolution> out;
    out.reserve(value.size());
    for (auto const& element : value)
        out.push_back(QV_TRY(merge_resolved_decode_file(element)));
    return out;
}

// Begins with a space because it is appended straight to a finished sentence.
constexpr std::string_view kNothingMerged = " Nothing was merged.";
// Time limits for git runs: the step limit for single commands on objects and the private index,
// the query limit for looking up the upstream's name, and the longest for the fast-forward, which
// also updates working files.
constexpr auto kMergeResolvedStepLimit = std::chrono::seconds(30);
constexpr auto kMergeResolvedQueryLimit = std::chrono::seconds(5);
constexpr auto kMergeResolvedMergeLimit = std::chrono::seconds(60);
constexpr std::size_t kMergeResolvedNoteLimit = 50;

std::string merge_resolved_refusal(std::string sentence)
{
    sentence += kNothingMerged;
    return sentence;
}

// Accepts 7 to 64 hex digits, which covers full SHA-1 ids (40), full SHA-256 ids (64) and
// abbreviations. It is used on the caller's ids and on git's output, so a name such as "HEAD", an
// option starting with "-" or empty output is turned down.
bool merge_resolved_is_hex_id(std::string_view id)
{
    return id.size() >= 7 && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The record that puts `stage` at `path`, or removes the path when the side
// has no version.
void merge_resolved_add_record(std::string& info, std::optional<StageEntry> const& stage, std::string const& path,
    std::size_t id_length)
{
    if (stage) {
        info += stage->mode + " " + stage->object;
    } else {
        // Mode 0 tells update-index to drop the path. The zero id is as long as the ids in use,
        // for example 40 zeros beside SHA-1 ids.
        info += "0 ";
        info.append(id_length, '0');
    }
    info += '\t';
    info += path;
    // Appended as a character, since the literal "\0" would count as an empty string and add
    // nothing. The NUL ends the record because update-index runs with -z, which also lets a path
    // hold tabs or newlines without quoting.
    info += '\0';
}

// The NUL-separated names of "ls-tree -z --name-only", empty pieces skipped.
std::vector<std::string> merge_resolved_tree_names(std::string_view bytes)
{
    std::vector<std::string> names;
    while (!bytes.empty()) {
        auto const end = bytes.find('\0');
        // When no NUL is left, end is npos and the piece is the whole remainder, so a last name
        // without a terminator is still kept.
        auto const piece = bytes.substr(0, end);
        if (!piece.empty())
            names.push_back(utf8_lossy(piece));
        if (end == std::string_view::npos)
            break;
        bytes.remove_prefix(end + 1);
    }
    return names;
}

// The private index lives in the git folder under a name no other run
// shares; it and any lock git left beside it go when the tree is written,
// whichever way that ends.
class MergeResolvedTempIndex {
public:
    // Only the name is made here, from the process id and the clock; the file appears when
    // read-tree writes it.
    explicit MergeResolvedTempIndex(std::filesystem::path git_dir)
    {
        auto const nanoseconds
            = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        m_path = std::move(git_dir)
            / ("quorval-merge-index-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds));
    }
    // The error_code overloads keep a failed removal from throwing out of the destructor, and a
    // file that was never made is no error.
    ~MergeResolvedTempIndex()
    {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        auto lock = m_path;
        lock += ".lock";
        std::filesystem::remove(lock, ignored);
    }
    // A copy would share the path, and whichever was destroyed first would delete the index the
    // other still uses.
    MergeResolvedTempIndex(MergeResolvedTempIndex const&) = delete;
    MergeResolvedTempIndex& operator=(MergeResolvedTempIndex const&) = delete;

    // Each of the three commands that build the tree must get this setting; without it git would
    // work on the user's own index.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> env() const
    {
        return { { "GIT_INDEX_FILE", m_path.string() } };
    }

private:
    std::filesystem::path m_path;
};

// The order matters: read-tree fills the private index with the merge's tree, update-index
// replaces or drops the settled paths, and write-tree stores the result. Paths without a record
// keep what the merge gave them.
Result<std::string> merge_resolved_write_tree(GitContext& context, std::filesystem::path const& root,
    std::string const& merged_tree, std::string const& index_info)
{
    auto const git_dir = absolute_git_dir(context, root);
    if (!git_dir)
        return std::unexpected("Could not find the repository's .git folder.");
    // Has to live until write-tree has finished, since its destructor deletes the file the
    // commands share.
    MergeResolvedTempIndex const index { std::filesystem::path(*git_dir) };

    auto const read = QV_TRY(
        run_git_raw(context, root, { "read-tree", merged_tree }, std::nullopt, index.env(), kMergeResolvedStepLimit));
    if (read.exit_code != 0)
        return std::unexpected(git_failure_text("git read-tree failed", read.err));
    auto const updated = QV_TRY(run_git_raw(context, root, { "update-index", "-z", "--index-info" }, index_info,
        index.env(), kMergeResolvedStepLimit));
    if (updated.exit_code != 0)
        return std::unexpected(git_failure_text("git update-index failed", updated.err));
    auto const written
        = QV_TRY(run_git_raw(context, root, { "write-tree" }, std::nullopt, index.env(), kMergeResolvedStepLimit));
    auto tree = std::string(text::trim_ascii_space(utf8_lossy(written.out)));
    // The output is checked as well as the exit code, so that anything but an id never reaches
    // commit-tree as the tree.
    if (written.exit_code != 0 || !merge_resolved_is_hex_id(tree))
        return std::unexpected(git_failure_text("git write-tree failed", written.err));
    return tree;
}

Result<std::string> merge_resolved_store_text(GitContext& context, std::filesystem::path const& root,
    std::string const& text)
{
    // With -w the blob is stored; without it git would only compute the id and the tree would name
    // an object that doesn't exist. Text from standard input is stored as it is, without
    // line-ending or other filters.
    auto const stored = QV_TRY(
        run_git_raw(context, root, { "hash-object", "-w", "--stdin" }, text, {}, kMergeResolvedStepLimit));
    auto id = std::string(text::trim_ascii_space(utf8_lossy(stored.out)));
    if (stored.exit_code != 0 || !merge_resolved_is_hex_id(id))
        return std::unexpected(git_failure_text("git hash-object failed", stored.err));
    return id;
}

} // namespace

// Only the shape of the request is decoded here. Ids and paths are checked in
// merge_with_resolutions, before they are used in a merge.
Result<UniverseGitMergeResolvedArgs> read_merge_resolved_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = UniverseGitMergeResolvedArgs;
    return json::decode_struct<A>(value, "UniverseGitMergeResolvedArgs", json::ArrayForm::Allowed,
        field("rootPath", &A::root_path), field("head", &A::head), field("upstream", &A::upstream),
        field("resolutions", &A::resolutions, WhenAbsent::Fail, merge_resolved_decode_files));
}

// Judges a path by its text alone and never looks at the disk. "notes/a.md" passes; "/a", "../a",
// "a//b" and "x/.GIT/config" do not. Whole components are compared, so ".gitignore" passes.
bool is_universe_relative_path(std::string_view text)
{
    if (text.empty() || text.starts_with('/'))
        return false;
    if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return false;
    while (true) {
        auto const end = text.find('/');
        auto const component = text.substr(0, end);
        if (component.empty() || component == "." || component == ".."
            || text::equal_ignoring_ascii_case(component, ".git")
            || text::equal_ignoring_ascii_case(component, ".orvantis"))
            return false;
        if (end == std::string_view::npos)
            return true;
        // After a trailing slash the remainder is empty, and the next round refuses it as an empty
        // component: "a/" fails this way.
        text.remove_prefix(end + 1);
    }
}

// Matches conflicts and resolutions one to one by exact path and returns the pairs in the order of
// the conflicts. For conflicts a and b, the resolutions b, a give the pairs a, b; a alone is
// refused for lacking b, a, a, b for settling a twice, and a, b, c because c has no conflict. Two
// empty lists give no pairs and no error.
Result<std::vector<ResolutionPair>> pair_resolutions(std::vector<ConflictEntry> const& conflicts,
    std::vector<FileResolution> const& resolutions)
{
    auto const refuse_unsafe = [](std::string const& text) {
        return std::unexpected(merge_resolved_refusal("\u201c" + text + "\u201d isn't a path inside the universe."));
    };
    // Paths are checked before any matching, copy targets included, because these strings become
    // index paths later.
    for (auto const& resolution : resolutions) {
        if (!is_universe_relative_path(resolution.path))
            return refuse_unsafe(resolution.path);
        if (resolution.copy_ours_to && !is_universe_relative_path(*resolution.copy_ours_to))
            return refuse_unsafe(*resolution.copy_ours_to);
        if (resolution.copy_theirs_to && !is_universe_relative_path(*resolution.copy_theirs_to))
            return refuse_unsafe(*resolution.copy_theirs_to);
    }

    std::vector<ResolutionPair> pairs;
    pairs.reserve(conflicts.size());
    for (auto const& conflict : conflicts) {
        auto const first = std::ranges::find(resolutions, conflict.path, &FileResolution::path);
        if (first == resolutions.end())
            return std::unexpected(merge_resolved_refusal("No resolution was given for " + conflict.path + "."));
        if (std::ranges::find(std::next(first), resolutions.end(), conflict.path, &FileResolution::path)
            != resolutions.end())
            return std::unexpected(merge_resolved_refusal(conflict.path + " was resolved twice."));
        pairs.push_back(ResolutionPair { conflict, *first });
    }

    // The loop above starts from the conflicts and can't notice a resolution for some other path,
    // so the reverse direction is checked too.
    for (auto const& resolution : resolutions) {
        if (std::ranges::find(conflicts, resolution.path, &ConflictEntry::path) == conflicts.end())
            return std::unexpected(merge_resolved_refusal(resolution.path + " isn't one of the conflicting files."));
    }
    return pairs;
}

// Refuses a copy that would land on something the merge already has or on another copy. Runs
// before build_settlement, so a bad target is found before any text is stored.
Result<void> check_copy_targets(std::vector<ResolutionPair> const& pairs, std::vector<std::string> const& tree_names)
{
    std::vector<std::string> accepted;
    auto const check = [&](std::string const& target) -> Result<void> {
        // Conflicting paths count as taken whatever their resolution, even when the choice is to
        // delete the file.
        bool const exists = std::ranges::any_of(tree_names, [&](auto const& name) { return paths_overlap(target, name); })
            || std::ranges::any_of(pairs, [&](auto const& pair) { return paths_overlap(target, pair.conflict.path); });
        if (exists)
            return std::unexpected(merge_resolved_refusal(target + " already exists."));
        if (std::ranges::any_of(accepted, [&](auto const& other) { return paths_overlap(target, other); }))
            return std::unexpected(merge_resolved_refusal(target + " is the path of two copies."));
        // Added only after its own checks, or the target would collide with itself. Targets of
        // both sides go into the same list, so one file's two copies can't share a path.
        accepted.push_back(target);
        return {};
    };
    for (auto const& pair : pairs) {
        if (pair.resolution.copy_ours_to)
            QV_TRY(check(*pair.resolution.copy_ours_to));
        if (pair.resolution.copy_theirs_to)
            QV_TRY(check(*pair.resolution.copy_theirs_to));
    }
    return {};
}

// Picks the mode for text the user wrote, preferring this device's regular file, then the
// remote's. If ours is 100755 and theirs 100644 the file stays executable; if ours is a symbolic
// link and theirs 100644, the text becomes a plain file instead of a link target.
std::string text_resolution_mode(ConflictEntry const& conflict)
{
    auto const regular = [](std::optional<StageEntry> const& stage) {
        return stage && (stage->mode == "100644" || stage->mode == "100755");
    };
    if (regular(conflict.ours))
        return conflict.ours->mode;
    if (regular(conflict.theirs))
        return conflict.theirs->mode;
    return "100644";
}

// Turns each pair into one record for the conflicting path and up to two for copies, with a note
// for the commit message beside each. Objects are stored only through store_text, and only for
// written text; the other records reuse ids git already has. Every pair adds a record, so
// index_info is empty just when there are no pairs.
Result<Settlement> build_settlement(std::vector<ResolutionPair> const& pairs, std::size_t id_length,
    StoreText const& store_text)
{
    Settlement out;
    for (auto const& [conflict, resolution] : pairs) {
        auto const& path = conflict.path;
        if (std::holds_alternative<ResolvedOurs>(resolution.resolved)) {
            // Choosing a side that has no version of the file writes a removal record, so "ours"
            // after a local deletion deletes the file.
            merge_resolved_add_record(out.index_info, conflict.ours, path, id_length);
        } else if (std::holds_alternative<ResolvedTheirs>(resolution.resolved)) {
            merge_resolved_add_record(out.index_info, conflict.theirs, path, id_length);
        } else if (std::holds_alternative<ResolvedDeleted>(resolution.resolved)) {
            merge_resolved_add_record(out.index_info, std::nullopt, path, id_length);
        } else {
            auto blob = QV_TRY(store_text(std::get<ResolvedText>(resolution.resolved).text));
            merge_resolved_add_record(
                out.index_info, StageEntry { text_resolution_mode(conflict), std::move(blob) }, path, id_length);
        }
        out.notes.push_back("Settled " + path);

        // A copy keeps the side's version as it stood before the merge, whatever was chosen for
        // the path itself. Taking "theirs" with copyOursTo set therefore keeps both versions.
        if (auto const& target = resolution.copy_ours_to) {
            // Without this check the missing version would become a removal record for the target,
            // with a note claiming a copy was kept.
            if (!conflict.ours)
                return std::unexpected(
                    merge_resolved_refusal("There's no this device's version of " + path + " to keep a copy of."));
            merge_resolved_add_record(out.index_info, conflict.ours, *target, id_length);
            out.notes.push_back("Kept this device's version of " + path + " as " + *target);
        }
        if (auto const& target = resolution.copy_theirs_to) {
            if (!conflict.theirs)
                return std::unexpected(
                    merge_resolved_refusal("There's no the remote version of " + path + " to keep a copy of."));
            merge_resolved_add_record(out.index_info, conflict.theirs, *target, id_length);
            out.notes.push_back("Kept the remote version of " + path + " as " + *target);
        }
    }
    return out;
}

// The first line is the subject, followed by a blank line and the notes. With 53 notes, 50 are
// listed and the last line says 3 more; with exactly 50 no such line is added.
std::string settled_merge_message(std::string_view upstream_name, std::vector<std::string> const& notes)
{
    std::string message = "Merge remote-tracking branch '" + std::string(upstream_name) + "', settling a conflict\n\n";
    auto const shown = std::min(notes.size(), kMergeResolvedNoteLimit);
    for (std::size_t i = 0; i < shown; ++i)
        message += notes[i] + "\n";
    if (notes.size() > kMergeResolvedNoteLimit)
        message += "\u2026and " + std::to_string(notes.size() - kMergeResolvedNoteLimit) + " more\n";
    return message;
}

// Returns false when the merge is done and true when it has to wait because local edits touch
// files it changes; errors are sentences for the user. The order carries the guarantee: ids are
// compared, choices checked and the commit built before HEAD moves.
Result<bool> merge_with_resolutions(GitContext& context, std::filesystem::path const& root, std::string_view head,
    std::string_view upstream, std::vector<FileResolution> const& resolutions)
{
    // git prints ids in lower case and the comparisons below are exact, so "ABCDEF1" has to become
    // "abcdef1" first.
    auto const head_id = text::ascii_lower(head);
    auto const upstream_id = text::ascii_lower(upstream);
    if (!merge_resolved_is_hex_id(head_id) || !merge_resolved_is_hex_id(upstream_id))
        return std::unexpected("Not a commit id.");
    if (auto waiting = sync_waiting_message(context, root))
        return std::unexpected(std::move(*waiting));
    // A HEAD that doesn't resolve compares unequal to the id and is refused like one that moved;
    // the same holds for the upstream below.
    if (resolve_rev(context, root, "HEAD") != head_id)
        return std::unexpected(
            merge_resolved_refusal("This device committed again since the conflict was read."));
    if (resolve_rev(context, root, "@{upstream}") != upstream_id)
        return std::unexpected(merge_resolved_refusal("The remote changed since the conflict was read."));

    // The conflicts are computed again from the two commits and not taken from the request, so the
    // choices are held against what git finds now.
    auto const merged = QV_TRY(merge_tree_conflicts(context, root, head_id, upstream_id));
    if (!merged)
        return std::unexpected("The local and remote histories are unrelated, so they can't be merged file by file.");
    auto const pairs = QV_TRY(pair_resolutions(merged->conflicts, resolutions));

    // With -r git lists the files inside folders instead of the folders, and with -z it prints
    // unusual names unquoted, so they compare equal to plain paths.
    auto const listed = QV_TRY(run_git_raw(context, root, { "ls-tree", "-r", "-z", "--name-only", merged->tree },
        std::nullopt, {}, kMergeResolvedStepLimit));
    if (listed.exit_code != 0)
        return std::unexpected(git_failure_text("git ls-tree failed", listed.err));
    QV_TRY(check_copy_targets(pairs, merge_resolved_tree_names(listed.out)));

    auto const settlement = QV_TRY(build_settlement(pairs, head_id.size(),
        [&](std::string const& text) { return merge_resolved_store_text(context, root, text); }));
    // No records means there was no conflict to settle, and the merge's own tree is used as it is.
    auto const tree = settlement.index_info.empty()
        ? merged->tree
        : QV_TRY(merge_resolved_write_tree(context, root, merged->tree, settlement.index_info));

    auto const name = run_git(context, root, { "rev-parse", "--abbrev-ref", "@{upstream}" }, std::nullopt,
        kMergeResolvedQueryLimit);
    // The name, such as "origin/main", only serves the commit message, so a failed lookup falls
    // back to the id instead of stopping the merge.
    auto const upstream_name
        = name && name->exit_code == 0 ? std::string(text::trim_ascii_space(name->out)) : upstream_id;

    std::vector<std::string> args;
    // git reads -c settings only before the command's name, so these have to go in ahead of
    // commit-tree.
    for (auto& setting : autocommit_identity_args(context, root)) {
        args.emplace_back("-c");
        args.push_back(std::move(setting));
    }
    // This device's commit is the first parent and the remote's the second. Having head as a
    // parent is also what makes the later fast-forward possible. commit-tree only stores the
    // commit; no branch points at it yet.
    args.insert(args.end(), { "commit-tree", tree, "-p", head_id, "-p", upstream_id, "-m",
                                settled_merge_message(upstream_name, settlement.notes) });
    auto const committed = QV_TRY(run_git(context, root, std::move(args), std::nullopt, kMergeResolvedStepLimit));
    if (committed.exit_code != 0)
        return std::unexpected(git_failure_text("git commit-tree failed", committed.err));
    auto const commit = std::string(text::trim_ascii_space(committed.out));

    // The fast-forward would refuse or overwrite local edits of the files the
    // merge changes; those stay the user's, and the merge waits.
    if (QV_TRY(diff_overlaps_local_changes(context, root, head_id, commit)))
        return true;
    // With --ff-only git refuses if HEAD has meanwhile gained a commit that the new one doesn't
    // contain, which covers the time since HEAD was compared above.
    auto const moved = QV_TRY(run_git(context, root, { "merge", "--ff-only", "--quiet", commit }, std::nullopt,
        kMergeResolvedMergeLimit));
    if (moved.exit_code == 0)
        return false;
    // A file may have been edited between the first check and the merge. Asking again tells that
    // case, where the merge waits, from a real failure.
    if (QV_TRY(diff_overlaps_local_changes(context, root, head_id, commit)))
        return true;
    return std::unexpected(git_failure_text("git merge failed", moved.err));
}

} // namespace quorval::git
