/*
 * Collects what git can tell about one repository by running a series of short queries, then turns
 * the result into JSON. read_sync_status fills a single status struct step by step, and a step
 * that fails leaves its defaults in place for the steps after it. The branch has to be known
 * before the upstream is asked for, and the resolved head before the peers are compared. Git's
 * text answers go through small strict parsers that return nullopt instead of a partial number, so
 * a garbled answer is handled like a failed query.
 */
#include "git/sync_status.h"

#include "base/text.h"
#include "base/utf8.h"
#include "git/commit.h"
#include "git/detection.h"
#include "git/pull.h"
#include "git/git_runner.h"
#include "git/porcelain.h"
#include "git/remote_url.h"
#include "git/repo_queries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

namespace quorval::git {

namespace fs = std::filesystem;

static constexpr std::chrono::seconds kSyncSmallQueryLimit { 5 };
static constexpr std::chrono::seconds kSyncCountLimit { 10 };
static constexpr std::chrono::seconds kSyncStatusLimit { 20 };
// An accepted head costs up to two git runs, so 16 heads add at most 32 runs to one status call.
static constexpr std::size_t kMaxPeerHeads = 16;

std::string_view sync_state_name(UniverseGitSyncState state)
{
    switch (state) {
    case UniverseGitSyncState::InSync:
        return "inSync";
    case UniverseGitSyncState::Ahead:
        return "ahead";
    case UniverseGitSyncState::Behind:
        return "behind";
    case UniverseGitSyncState::Diverged:
        return "diverged";
    case UniverseGitSyncState::Unknown:
        return "unknown";
    case UniverseGitSyncState::NoUpstream:
        return "noUpstream";
    case UniverseGitSyncState::NotGit:
        return "notGit";
    }
    // The switch has no default, so a new state needs its own case: reaching this line is
    // undefined behaviour.
    std::unreachable();
}

template <class T>
static Json sync_json_or_null(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json sync_status_to_json(UniverseGitSyncStatus const& status)
{
    Json peers = Json::array();
    for (auto const& peer : status.peers)
        peers.push_back(
            Json { { "head", peer.head }, { "known", peer.known }, { "missing", peer.missing }, { "extra", peer.extra } });
    // The struct keeps the raw texts; credentials are taken out only here, on the way to JSON.
    // Git's error messages often quote the remote's address, so the error needs this as much as
    // the URL does.
    auto const redacted = [](std::optional<std::string> const& text) -> Json {
        return text ? Json(redact_url_credentials(*text)) : Json(nullptr);
    };
    return Json {
        { "isGit", status.is_git },
        { "branch", sync_json_or_null(status.branch) },
        { "head", sync_json_or_null(status.head) },
        { "upstreamHead", sync_json_or_null(status.upstream_head) },
        { "remoteUrl", redacted(status.remote_url) },
        { "ahead", status.ahead },
        { "behind", status.behind },
        { "dirty", status.dirty },
        { "state", std::string(sync_state_name(status.state)) },
        { "lastCommitAt", sync_json_or_null(status.last_commit_at) },
        { "lastPullAt", sync_json_or_null(status.last_pull_at) },
        { "lastPushAt", sync_json_or_null(status.last_push_at) },
        { "lastError", redacted(status.last_error) },
        { "errorKind", sync_json_or_null(status.error_kind) },
        { "paused", status.paused },
        { "autoSync", status.auto_sync },
        { "peers", std::move(peers) },
    };
}

static bool sync_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

static std::optional<std::uint32_t> parse_count_piece(std::string_view piece)
{
    // One plus sign is dropped: "+7" reads as 7, while "+" alone leaves an empty piece and fails
    // below.
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    // from_chars takes neither a sign nor blanks here, so "+-1" and "++1" fail.
    if (piece.empty() || piece.front() < '0' || piece.front() > '9')
        return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The end check refuses "12a", where from_chars stops after 12, and the error check refuses
    // 4294967296, one more than 32 bits can hold.
    if (error != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_left_right_counts(std::string_view text)
{
    // For "3\t1\n" the pieces are "3" and "1", which gives the pair (3, 1).
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && sync_is_blank(text[i]))
            ++i;
        auto const start = i;
        while (i < text.size() && !sync_is_blank(text[i]))
            ++i;
        // Blanks at the end of the text bring the scan here with nothing read; without this test
        // they would add an empty third piece.
        if (i > start)
            pieces.push_back(text.substr(start, i - start));
    }
    if (pieces.size() != 2)
        return std::nullopt;
    auto const left = parse_count_piece(pieces[0]);
    auto const right = parse_count_piece(pieces[1]);
    if (!left || !right)
        return std::nullopt;
    return std::pair { *left, *right };
}

std::optional<std::int64_t> parse_commit_seconds_as_ms(std::string_view text)
{
    auto const parsed = text::parse_signed_decimal(text, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max());
    if (!parsed)
        return std::nullopt;
    auto const seconds = *parsed;
    std::int64_t ms = 0;
    // Signed overflow is undefined in a plain multiplication, so the built-in reports it instead.
    // 1700000000 s becomes 1700000000000 ms.
    if (__builtin_mul_overflow(seconds, std::int64_t { 1000 }, &ms))
        return std::nullopt;
    return ms;
}

std::vector<std::string> normalize_peer_heads(std::vector<std::string> const& heads)
{
    std::vector<std::string> accepted;
    for (auto const& given : heads) {
        // The cap counts accepted heads, so malformed or repeated entries do not use up a place.
        if (accepted.size() == kMaxPeerHeads)
            break;
        // Lower-casing comes before the tests, so "ABCDEF1" passes the digit check and counts as a
        // repeat of "abcdef1".
        auto const head = text::ascii_lower(trim_unicode_white_space(given));
        if (head.size() < 7 || head.size() > 64)
            continue;
        // With hexadecimal digits only, a head cannot be taken for an option or a range when it is
        // put on a git command line.
        if (!std::all_of(
                head.begin(), head.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        // Repeats are found by text: a short and a full form of one commit both stay.
        if (std::find(accepted.begin(), accepted.end(), head) != accepted.end())
            continue;
        accepted.push_back(head);
    }
    return accepted;
}

void apply_sync_record(SyncRecordView const& record, UniverseGitSyncStatus& status)
{
    // These three are overwritten even when the record holds no time. The error members change
    // only if a branch below applies, so a record without trouble leaves them as they were.
    status.last_pull_at = record.last_pull_at_ms;
    status.last_push_at = record.last_push_at_ms;
    status.paused = record.paused;
    // A commit that cannot be made blocks everything after it, and a paused
    // sync explains its push and pull failures, so those two come first.
    if (record.commit_error) {
        status.last_error = record.commit_error;
        status.error_kind = "commit";
    } else if (record.paused) {
        // A push or pull error in the same record is not shown while paused; this fixed sentence
        // takes its place.
        status.last_error = "Local and remote changes conflict.";
        status.error_kind = "conflict";
    } else if (record.push_error) {
        status.last_error = record.push_error;
        status.error_kind = "push";
    } else if (record.pull_error) {
        status.last_error = record.pull_error;
        status.error_kind = "pull";
    }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ahead_behind_counts(
    GitContext& context, fs::path const& root, std::string_view left, std::string_view right)
{
    // Three dots select the commits reachable from exactly one of the two sides, which
    // --left-right then counts per side. Two dots would leave the left number at 0.
    auto range = std::string(left) + "..." + std::string(right);
    auto const counted = run_git(
        context, root, { "rev-list", "--left-right", "--count", std::move(range) }, std::nullopt, kSyncCountLimit);
    if (!counted || counted->exit_code != 0)
        return std::nullopt;
    return parse_left_right_counts(counted->out);
}

static UniverseGitSyncState state_from_counts(std::pair<std::uint32_t, std::uint32_t> counts)
{
    // The pair must be (ahead, behind): (3, 0) is Ahead, (0, 2) is Behind and (3, 2) is Diverged.
    auto const [ahead, behind] = counts;
    if (ahead == 0 && behind == 0)
        return UniverseGitSyncState::InSync;
    if (behind == 0)
        return UniverseGitSyncState::Ahead;
    if (ahead == 0)
        return UniverseGitSyncState::Behind;
    return UniverseGitSyncState::Diverged;
}

UniverseGitSyncStatus read_sync_status(GitContext& context, fs::path const& root,
    std::vector<std::string> const& peer_heads, std::optional<SyncRecordView> const& record)
{
    UniverseGitSyncStatus status;
    std::error_code error;
    // The error_code overload reports a missing or unreadable path without throwing, and git is
    // not asked about it. The caller then gets the defaults, with the state NotGit.
    auto const metadata = fs::status(root, error);
    if (error || !fs::exists(metadata) || !is_repo_root(context, root))
        return status;
    status.is_git = true;
    // This state stays when there is no branch, no upstream, or an upstream name that resolves to
    // no commit.
    status.state = UniverseGitSyncState::NoUpstream;

    status.branch = current_branch(context, root);
    status.head = resolve_rev(context, root, "HEAD");
    // The first remote with a URL is shown, whether or not the branch's upstream belongs to it.
    for (auto const& remote : list_git_remotes(context, root)) {
        if (!remote.url.empty()) {
            status.remote_url = remote.url;
            break;
        }
    }

    if (status.branch && has_upstream(context, root)) {
        status.upstream_head = resolve_rev(context, root, "@{upstream}");
        if (status.upstream_head) {
            // HEAD stands on the left, so the first count is ahead and the second behind; swapping
            // the arguments would swap the states too.
            auto const counts = ahead_behind_counts(context, root, "HEAD", "@{upstream}");
            if (counts) {
                status.ahead = counts->first;
                status.behind = counts->second;
                status.state = state_from_counts(*counts);
            } else {
                // Both counts stay 0 here, so only the state tells this case from being in sync.
                status.state = UniverseGitSyncState::Unknown;
            }
        }
    }

    // Every untracked file counts, whatever status.showUntrackedFiles says:
    // the commit takes each one, and a new paper folder is many files.
    auto const porcelain = run_git(context, root,
        { "--no-optional-locks", "status", "--porcelain", "--untracked-files=all" }, std::nullopt, kSyncStatusLimit);
    if (porcelain && porcelain->exit_code == 0)
        status.dirty = count_porcelain_entries(porcelain->out);

    if (status.head) {
        // %ct is the committer time in seconds. Git ends it with a newline, which has to be
        // trimmed because the parser accepts nothing but a sign and digits.
        auto const shown
            = run_git(context, root, { "show", "-s", "--format=%ct", "HEAD" }, std::nullopt, kSyncSmallQueryLimit);
        if (shown && shown->exit_code == 0)
            status.last_commit_at = parse_commit_seconds_as_ms(text::trim_ascii_space(shown->out));
    }

    if (record) {
        // Having a record at all is what sets this, so a paused sync still reports auto_sync as
        // true.
        status.auto_sync = true;
        apply_sync_record(*record, status);
    }

    for (auto const& head : normalize_peer_heads(peer_heads)) {
        UniverseGitPeer peer { head };
        // The "^{commit}" suffix makes the check fail for an object that is there but does not
        // lead to a commit.
        auto const exists = run_git(
            context, root, { "cat-file", "-e", head + "^{commit}" }, std::nullopt, kSyncSmallQueryLimit);
        if (exists && exists->exit_code == 0 && status.head) {
            // The hash read earlier is used instead of "HEAD", so the counts belong to the head
            // this status reports even if HEAD moves meanwhile. If the local side has 2 commits of
            // its own and the peer 5, missing is 2 and extra is 5.
            if (auto const counts = ahead_behind_counts(context, root, *status.head, head)) {
                peer.known = true;
                peer.missing = counts->first;
                peer.extra = counts->second;
            }
        }
        // A peer whose commit is not here is still listed, with known false. Refused heads are
        // not, so callers must match entries by head and not by position.
        status.peers.push_back(std::move(peer));
    }
    return status;
}

} // namespace quorval::git
