#include "git/push.h"

#include "base/text.h"
#include "git/git_runner.h"
#include "git/pull.h"
#include "git/remote_url.h"
#include "git/repo_queries.h"

#include <algorithm>
#include <chrono>

namespace quorval::git {

namespace {

// A large universe over a slow line can take long; the runner kills it at this limit.
constexpr auto kPushLimit = std::chrono::seconds(1800);

bool push_should_take_main(GitContext& context, PushRequest const& request)
{
    if (request.branch != "master")
        return false;
    auto const remote = std::ranges::find(request.remotes, request.remote, &GitRemote::name);
    if (remote == request.remotes.end() || !is_own_git_host(context, remote->url))
        return false;
    // The own host names its default branch main; an existing master there wins.
    return !resolve_rev(context, request.root, "refs/remotes/" + request.remote + "/master");
}

} // namespace

PushReport push_to_remote(GitContext& context, PushRequest const& request)
{
    std::vector<std::string> args { "push" };
    if (!has_upstream(context, request.root)) {
        // A refused rename (a local main exists) leaves the push on master.
        if (push_should_take_main(context, request))
            (void)rename_branch_to_remote(context, request.root, "master", "main");
        args = { "push", "-u", request.remote, "HEAD" };
    }
    PushReport report;
    auto const ran = run_git(context, request.root, std::move(args), std::nullopt, kPushLimit);
    if (!ran)
        report.error = redact_url_credentials(ran.error());
    else if (ran->exit_code != 0)
        report.error = redact_url_credentials(text::trim_ascii_space(ran->err));
    else
        report.pushed = true;
    return report;
}

void report_push(SyncRecordSink& sink, PushReport const& report)
{
    if (!report.pushed) {
        sink.report_push_failed(report.error);
        return;
    }
    sink.clear_push_error();
    sink.mark_pushed();
}

std::optional<NormalizedUrl> normalize_remote_url(std::string_view url)
{
    url = text::trim_ascii_space(url);
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    auto const rest = url.substr(scheme_end + 3);
    auto const slash = rest.find('/');
    auto host = rest.substr(0, slash);
    NormalizedUrl normalized;
    if (slash != std::string_view::npos)
        normalized.path = std::string(rest.substr(slash + 1));
    if (auto const at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    host = host.substr(0, host.find(':'));
    // Only the lower-case prefix goes, before lower-casing: "WWW." stays as "www.".
    while (host.starts_with("www."))
        host.remove_prefix(4);
    normalized.host = text::ascii_lower(host);
    return normalized;
}

bool is_own_git_host(GitContext& context, std::string_view url)
{
    auto const session = context.sessions.current();
    if (!session)
        return false;
    auto const remote = normalize_remote_url(url);
    auto const site = normalize_remote_url(session->site_url);
    if (!remote || !site || remote->host != site->host)
        return false;
    return remote->path.starts_with("git/") || remote->path.find("/git/") != std::string::npos;
}

std::optional<std::string> strip_git_url_owner(std::string_view url)
{
    auto const marker = url.find("/git/");
    if (marker == std::string_view::npos)
        return std::nullopt;
    auto const prefix = url.substr(0, marker);
    auto const rest = url.substr(marker + 5);
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto const owner = rest.substr(0, slash);
    auto const name = rest.substr(slash + 1);
    if (owner.empty() || owner.ends_with(".git") || !name.ends_with(".git") || name.find('/') != std::string_view::npos)
        return std::nullopt;
    return std::string(prefix) + "/git/" + std::string(name);
}

} // namespace quorval::git
