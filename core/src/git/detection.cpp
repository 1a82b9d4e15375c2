#include "git/detection.h"

#include "base/text.h"
#include "base/utf8.h"
#include "git/commit.h"
#include "git/git_runner.h"
#include "git/gitignore_block.h"
#include "git/gitignore_untrack.h"
#include "git/pull.h"
#include "git/push.h"
#include "git/remote_url.h"
#include "git/repo_facts.h"
#include "git/repo_node.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace quorval::git {

namespace fs = std::filesystem;

static constexpr std::chrono::seconds kDetectionQueryLimit { 5 };

static bool detection_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

std::vector<GitRemoteLine> parse_git_remote_lines(std::string_view text)
{
    std::vector<GitRemoteLine> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = text::trim_ascii_space(line);
        std::size_t name_end = 0;
        while (name_end < line.size() && !detection_is_blank(line[name_end]))
            ++name_end;
        std::size_t kind_start = line.size();
        while (kind_start > name_end && !detection_is_blank(line[kind_start - 1]))
            --kind_start;
        auto const url = text::trim_ascii_space(line.substr(name_end, kind_start - name_end));
        // Name, URL and kind are all needed: a line of two fields leaves the URL empty.
        if (name_end == 0 || kind_start <= name_end || url.empty())
            continue;
        lines.push_back({ std::string(line.substr(0, name_end)), std::string(url), std::string(line.substr(kind_start)) });
    }
    return lines;
}

std::vector<GitRemoteEntry> collect_git_remotes(std::vector<GitRemoteLine> const& lines)
{
    std::vector<GitRemoteEntry> remotes;
    for (auto const& line : lines) {
        auto known = std::find_if(
            remotes.begin(), remotes.end(), [&](GitRemoteEntry const& entry) { return entry.name == line.name; });
        if (known == remotes.end())
            remotes.push_back({ line.name, line.url });
        else if (line.kind == "(push)")
            known->url = line.url;
    }
    return remotes;
}

static std::optional<std::vector<GitRemoteLine>> read_remote_lines(GitContext& context, fs::path const& root)
{
    auto listed = run_git(context, root, { "remote", "-v" }, std::nullopt, kDetectionQueryLimit);
    if (!listed || listed->exit_code != 0)
        return std::nullopt;
    return parse_git_remote_lines(listed->out);
}

std::vector<GitRemoteEntry> list_git_remotes(GitContext& context, fs::path const& root)
{
    auto lines = read_remote_lines(context, root);
    return lines ? collect_git_remotes(*lines) : std::vector<GitRemoteEntry> {};
}

std::optional<std::string> current_branch(GitContext& context, fs::path const& root)
{
    auto const head = run_git(context, root, { "rev-parse", "--abbrev-ref", "HEAD" }, std::nullopt, kDetectionQueryLimit);
    if (!head || head->exit_code != 0)
        return std::nullopt;
    auto const name = text::trim_ascii_space(head->out);
    if (name.empty() || name == "HEAD")
        return std::nullopt;
    return std::string(name);
}

Json detection_to_json(UniverseGitDetection const& detection)
{
    Json remotes = Json::array();
    for (auto const& remote : detection.remotes)
        remotes.push_back(Json { { "name", remote.name }, { "url", redact_url_credentials(remote.url) } });
    return Json {
        { "isGitRepo", detection.is_git_repo },
        { "hasRemote", detection.has_remote },
        { "hasUpstream", detection.has_upstream },
        { "branch", detection.branch },
        { "remoteName", detection.remote_name },
        { "remoteUrl", redact_url_credentials(detection.remote_url) },
        { "remotes", std::move(remotes) },
    };
}

// Names and URLs reach git as single arguments, but a leading "-" would still
// read as an option, and blanks or control characters only come from a slip
// of the keyboard or from a page trying to smuggle something in.
static bool remote_text_acceptable(std::string_view text)
{
    if (text.empty() || text.front() == '-')
        return false;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const c = next_code_point(text, i);
        if (is_unicode_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    return true;
}

std::expected<std::pair<std::string, std::string>, std::string> validate_remote(
    std::string_view name, std::string_view url)
{
    auto const clean_name = trim_unicode_white_space(name);
    if (!remote_text_acceptable(clean_name))
        return std::unexpected("Invalid remote name.");
    auto const clean_url = trim_unicode_white_space(url);
    if (!remote_text_acceptable(clean_url))
        return std::unexpected("Invalid remote URL.");
    return std::pair { std::string(clean_name), std::string(clean_url) };
}

// The clone inside another universe's repo node belongs to that node's
// repository; its .gitignore is the other universe's business.
static bool parent_is_repo_node(fs::path const& root)
{
    auto const parent = root.lexically_normal().parent_path();
    if (parent.empty() || parent == root)
        return false;
    std::error_code error;
    auto const status = fs::symlink_status(parent / kRepoNodeMarkerFile, error);
    return !error && fs::is_regular_file(status);
}

// Returns the lines it read when it moved nothing, so that the detection
// need not ask git for them again; nullopt when it moved a remote or could
// not read them.
static std::optional<std::vector<GitRemoteLine>> move_own_host_remotes(
    GitContext& context, RepoFacts& facts, DetectionUpkeep const& upkeep)
{
    // Only remotes of the signed-in account's own host move, and only from
    // the older form with an owner segment.
    auto const moved_url = upkeep.moved_remote_url
        ? upkeep.moved_remote_url
        : [&context](std::string_view url) -> std::optional<std::string> {
              if (!is_own_git_host(context, url))
                  return std::nullopt;
              return strip_git_url_owner(url);
          };
    // The lines are kept, never the decision: signing in to another account
    // moves other remotes.
    auto lines = facts.remote_lines();
    if (!lines)
        return std::nullopt;
    bool moved_any = false;
    std::unordered_set<std::string> seen;
    for (auto const& line : *lines) {
        // git prints a fetch and a push line per remote; the first decides.
        if (!seen.insert(line.name).second)
            continue;
        auto const moved = moved_url(line.url);
        if (!moved || *moved == line.url)
            continue;
        // A failed rewrite leaves the old URL; the next detection tries again.
        (void)run_git(context, facts.root(), { "remote", "set-url", line.name, *moved }, std::nullopt,
            kDetectionQueryLimit);
        moved_any = true;
    }
    if (!moved_any)
        return lines;
    facts.forget_remotes();
    return std::nullopt;
}

UniverseGitDetection detect_universe_git(GitContext& context, fs::path const& root, DetectionUpkeep const& upkeep)
{
    RepoFacts facts(context, root);
    return detect_universe_git(context, facts, upkeep);
}

UniverseGitDetection detect_universe_git(GitContext& context, RepoFacts& facts, DetectionUpkeep const& upkeep)
{
    UniverseGitDetection found;
    auto const& root = facts.root();
    std::error_code error;
    auto const metadata = fs::status(root, error);
    if (error || !fs::exists(metadata) || !facts.is_top())
        return found;
    found.is_git_repo = true;

    if (!parent_is_repo_node(root)) {
        if (auto const update = update_universe_gitignore(root)) {
            // The untracking step: files already tracked under the new lines
            // leave the index so that the next commit drops them.
            if (upkeep.untrack) {
                upkeep.untrack(root, update->untrack);
                log_universe_gitignore_updated(*update);
            } else {
                untrack_newly_ignored(context, root, *update);
            }
            facts.forget_index();
        }
    }

    auto const unmoved = move_own_host_remotes(context, facts, upkeep);

    if (auto const* head = facts.head(); head && head->head == HeadState::Branch) {
        found.branch = head->branch;
        found.has_upstream = !head->upstream.empty();
    }
    if (unmoved) {
        found.remotes = collect_git_remotes(*unmoved);
    } else if (auto lines = facts.remote_lines()) {
        found.remotes = collect_git_remotes(*lines);
    }
    if (!found.remotes.empty()) {
        found.has_remote = true;
        found.remote_name = found.remotes.front().name;
        found.remote_url = found.remotes.front().url;
    }
    return found;
}

} // namespace quorval::git
