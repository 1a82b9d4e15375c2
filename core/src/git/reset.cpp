#include "git/reset.h"

#include "base/clock.h"
#include "base/text.h"
#include "git/git_runner.h"
#include "git/pull.h"
#include "git/repo_node_sweep.h"
#include "git/repo_queries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <set>

namespace quorval::git {

namespace fs = std::filesystem;

static constexpr std::chrono::seconds kResetListingLimit { 20 };
static constexpr std::chrono::seconds kResetCheckLimit { 5 };
static constexpr std::chrono::seconds kResetBackupLimit { 10 };
static constexpr std::chrono::seconds kResetHardLimit { 30 };
// Two resets within one second are rare; a hundred names taken in one second
// means something else is writing them, and then no backup is made at all.
static constexpr int kResetBackupNames = 100;
static constexpr std::string_view kResetBackupFailure = "Could not keep a copy of the local commits";

static std::uint32_t reset_capped_count(std::uint64_t count)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

Json reset_preview_to_json(ResetPreview const& preview)
{
    return Json {
        { "head", preview.head ? Json(*preview.head) : Json(nullptr) },
        { "commits", reset_capped_count(preview.commits) },
        { "files", reset_capped_count(preview.files) },
        { "oldestAt", preview.oldest_at_ms ? Json(*preview.oldest_at_ms) : Json(nullptr) },
    };
}

std::vector<std::int64_t> parse_commit_times(std::string_view text)
{
    std::vector<std::int64_t> times;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text::trim_ascii_space(text.substr(0, end));
        if (auto const seconds = text::parse_signed_decimal(
                line, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()))
            times.push_back(*seconds);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return times;
}

bool looks_like_commit_id(std::string_view text)
{
    return text.size() >= 7 && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Adds the NUL-separated paths of a listing to `paths`. The file count is an
// estimate for the user, so a listing git could not give adds nothing rather
// than failing the preview.
static void reset_collect_paths(GitContext& context, fs::path const& root, std::vector<std::string> args,
    std::set<std::string>& paths)
{
    auto listed = run_git(context, root, std::move(args), std::nullopt, kResetListingLimit);
    if (!listed || listed->exit_code != 0)
        return;
    std::string_view rest = listed->out;
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        auto const piece = rest.substr(0, end);
        if (!piece.empty())
            paths.emplace(piece);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

std::expected<ResetPreview, std::string> read_reset_preview(
    GitContext& context, fs::path const& root, std::string_view upstream)
{
    if (!is_repo_root(context, root))
        return std::unexpected("Not a git repository.");
    if (!looks_like_commit_id(upstream))
        return std::unexpected("Not a commit id.");

    ResetPreview preview;
    preview.head = resolve_rev(context, root, "HEAD");

    auto log = run_git(context, root, { "log", "--format=%ct", std::string(upstream) + "..HEAD" }, std::nullopt,
        kResetListingLimit);
    if (!log)
        return std::unexpected(std::move(log).error());
    if (log->exit_code != 0)
        return std::unexpected(std::string(text::trim_ascii_space(log->err)));
    auto const times = parse_commit_times(log->out);
    preview.commits = times.size();
    if (!times.empty())
        preview.oldest_at_ms = *std::ranges::min_element(times) * 1000;

    std::set<std::string> paths;
    reset_collect_paths(context, root, { "diff", "--name-only", "-z", std::string(upstream) }, paths);
    reset_collect_paths(context, root, { "ls-files", "-z", "--others", "--exclude-standard" }, paths);
    preview.files = paths.size();
    return preview;
}

std::string reset_backup_name(rt::SystemTime now)
{
    return std::string(kResetBackupPrefix) + rt::format_local_time(now, "%Y-%m-%d-%H%M%S");
}

// A check git could not run counts as a "no", as if the commits were
// unrelated; even then the backup keeps every local commit.
static bool reset_check_passes(GitContext& context, fs::path const& root, std::string_view from, std::string_view to)
{
    auto ran = run_git(context, root, { "merge-base", "--is-ancestor", std::string(from), std::string(to) },
        std::nullopt, kResetCheckLimit);
    return ran && ran->exit_code == 0;
}

// Creates the backup reference under a name nobody holds: the empty old value
// makes git refuse a name that exists, so an earlier backup is never moved.
// Whether a refusal was for a taken name is asked of the repository rather
// than read from git's wording.
static std::expected<std::string, std::string> reset_keep_backup(
    GitContext& context, fs::path const& root, std::string const& base)
{
    std::string last_error;
    for (int attempt = 1; attempt <= kResetBackupNames; ++attempt) {
        auto name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        auto ran = run_git(context, root, { "update-ref", "-m", "before reset to the remote", name, "HEAD", "" },
            std::nullopt, kResetBackupLimit);
        if (!ran)
            return std::unexpected(std::move(ran).error());
        if (ran->exit_code == 0)
            return name;
        if (!resolve_rev(context, root, name))
            return std::unexpected(git_failure_text(kResetBackupFailure, ran->err));
        last_error = std::move(ran->err);
    }
    return std::unexpected(git_failure_text(kResetBackupFailure, last_error));
}

std::expected<ResetOutcome, std::string> reset_to_remote(
    GitContext& context, fs::path const& root, ResetRequest const& request)
{
    if (!is_repo_root(context, root))
        return std::unexpected("Not a git repository.");
    if (request.flush)
        request.flush();

    ResetOutcome outcome;
    outcome.old_head = head_commit(context, root);
    if (request.head && outcome.old_head != request.head)
        return outcome;

    // The backup must hold the work of the last minutes too, not only what
    // the cycles committed before.
    if (auto committed = autocommit_commit(context, root, request.commit); !committed)
        return std::unexpected("Nothing was reset. " + committed.error());

    if (resolve_rev(context, root, "@{upstream}") != request.upstream)
        return outcome;
    // Both checks always run; only when neither side contains the other is
    // there local history to give up. A fast-forward or an up-to-date branch
    // is left to the ordinary sync.
    bool const behind = reset_check_passes(context, root, "HEAD", "@{upstream}");
    bool const ahead = reset_check_passes(context, root, "@{upstream}", "HEAD");
    if (behind || ahead)
        return outcome;

    auto const clock = request.clock ? request.clock : rt::system_clock();
    auto backup = reset_keep_backup(context, root, reset_backup_name(clock->system_now()));
    if (!backup)
        return std::unexpected(std::move(backup).error());

    auto reset = run_git(context, root, { "reset", "--hard", request.upstream }, std::nullopt, kResetHardLimit);
    if (!reset)
        return std::unexpected(std::move(reset).error());
    if (reset->exit_code != 0)
        return std::unexpected(std::string(text::trim_ascii_space(reset->err)));

    sweep_removed_repo_nodes(context, root, outcome.old_head);
    outcome.performed = true;
    outcome.backup = std::move(*backup);
    return outcome;
}

} // namespace quorval::git
