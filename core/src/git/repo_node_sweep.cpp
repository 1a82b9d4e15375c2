#include "git/repo_node_sweep.h"

#include "base/read_file.h"
#include "git/git_runner.h"

#include <chrono>
#include <utility>

namespace quorval::git {

namespace fs = std::filesystem;

static constexpr auto kSweepListingLimit = std::chrono::seconds(20);
static constexpr auto kSweepBlobLimit = std::chrono::seconds(5);

std::optional<RepoNode> read_repo_node_marker_file(fs::path const& root, fs::path const& marker)
{
    auto read = files::read_file(root / marker);
    if (!read || !read->has_value())
        return std::nullopt;
    auto parsed = parse_repo_node_marker(**read);
    if (!parsed || !marker.has_parent_path())
        return std::nullopt;
    return RepoNode { marker, std::move(parsed->url), std::move(parsed->dir) };
}

std::vector<RepoNode> list_repo_nodes(GitContext& context, fs::path const& root)
{
    auto listed = run_git(context, root,
        { "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
            ":(glob)**/" + std::string(kRepoNodeMarkerFile) },
        std::nullopt, kSweepListingLimit);
    std::vector<RepoNode> nodes;
    if (!listed || listed->exit_code != 0)
        return nodes;
    std::string_view rest = listed->out;
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        auto const piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (piece.empty())
            continue;
        if (auto node = read_repo_node_marker_file(root, fs::path(std::string(piece))))
            nodes.push_back(std::move(*node));
    }
    return nodes;
}

// One header field: everything up to the next single space.
static std::vector<std::string_view> split_raw_header(std::string_view header)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        auto const space = header.find(' ', start);
        fields.push_back(header.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos)
            return fields;
        start = space + 1;
    }
}

std::vector<MarkerChange> parse_marker_changes(std::string_view raw)
{
    std::vector<std::string_view> pieces;
    while (!raw.empty()) {
        auto const end = raw.find('\0');
        pieces.push_back(raw.substr(0, end));
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    }
    std::vector<MarkerChange> changes;
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        auto header = pieces[i];
        while (header.starts_with(':'))
            header.remove_prefix(1);
        auto const fields = split_raw_header(header);
        if (fields.size() != 5)
            continue;
        if (fields[4] == "A")
            changes.push_back({ MarkerChange::Kind::Added, std::string(fields[3]), std::string(pieces[i + 1]) });
        else if (fields[4] == "D")
            changes.push_back({ MarkerChange::Kind::Deleted, std::string(fields[2]), std::string(pieces[i + 1]) });
    }
    return changes;
}

std::vector<RemovedRepoNode> pair_removed_repo_nodes(
    std::vector<ChangedMarker> const& deleted, std::vector<ChangedMarker> const& added)
{
    std::vector<bool> used(added.size(), false);
    std::vector<RemovedRepoNode> items;
    for (auto const& gone : deleted) {
        fs::path const path(gone.path);
        if (!path.has_parent_path())
            continue;
        RemovedRepoNode item { path.parent_path(), gone.marker.dir, std::nullopt };
        for (std::size_t i = 0; i < added.size(); ++i) {
            if (used[i] || added[i].marker != gone.marker)
                continue;
            used[i] = true;
            item.new_folder = fs::path(added[i].path).parent_path();
            break;
        }
        items.push_back(std::move(item));
    }
    return items;
}

void sweep_removed_repo_nodes(
    GitContext& context, fs::path const& root, std::optional<std::string> const& old_commit, CloneDisposal const& disposal)
{
    if (!old_commit || !is_universe_root(root))
        return;
    auto diff = run_git(context, root,
        { "diff", "--raw", "-z", "--no-renames", "--no-abbrev", "--diff-filter=AD", *old_commit, "HEAD", "--",
            ":(glob)**/" + std::string(kRepoNodeMarkerFile) },
        std::nullopt, kSweepListingLimit);
    if (!diff || diff->exit_code != 0)
        return;
    std::vector<ChangedMarker> added;
    std::vector<ChangedMarker> deleted;
    for (auto& change : parse_marker_changes(diff->out)) {
        // The blob's bytes, not text with replacements: a marker must parse as written.
        auto blob = run_git_raw(context, root, { "cat-file", "blob", change.object }, std::nullopt, {}, kSweepBlobLimit);
        if (!blob || blob->exit_code != 0)
            continue;
        auto marker = parse_repo_node_marker(blob->out);
        if (!marker)
            continue;
        auto& list = change.kind == MarkerChange::Kind::Added ? added : deleted;
        list.push_back({ std::move(change.path), std::move(*marker) });
    }
    auto const items = pair_removed_repo_nodes(deleted, added);
    if (!items.empty())
        (void)clear_removed_repo_nodes(root, items, disposal);
}

} // namespace quorval::git
