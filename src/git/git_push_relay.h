// The loopback push relay: git pushes to the account's own site go to this
// small HTTP server on 127.0.0.1, which checks the token git presents, adds
// the account's bearer token and passes each request on to the site. A push
// body above 1 MiB is uploaded in resumable 1 MiB chunks and then named in
// the receive-pack request, so a push is never held whole in memory and a
// dropped connection costs one chunk.
//
//     auto relay = start_git_push_relay(services.git); // once, at set-up
//     ...
//     relay->stop(); // at exit: ends every request and joins every thread
#pragma once

#include "base/error.h"
#include "net/http_client.h"
#include "net/retry.h"
#include "git/account_session.h"
#include "git/chunked_upload.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorval {

namespace git {

/// How long the relay lets a client fall silent mid-request: git may pause
/// between parts of a push while it writes the pack.
inline constexpr std::chrono::seconds kPushRelayReadTimeout { 5 };

class GitContext;
}

class GitPushRelay {
public:
    struct Options {
        /// Read afresh for every request; the copy serves that request to its end.
        std::function<std::optional<git::AccountSession>()> session;
        /// The client for every request to the site; the relay's own when unset.
        std::optional<net::HttpClient> client;
        /// How a chunk waits before it is sent again; without a sleeper, in
        /// real time.
        net::RetryWaiting retry_wait;
    };

    /// Binds 127.0.0.1 on a free port, draws a fresh token and serves on a
    /// thread of its own until stop(). Fails with "bind: <reason>" or when
    /// the random source cannot be read.
    [[nodiscard]] static Result<std::unique_ptr<GitPushRelay>> start(Options options);
    ~GitPushRelay();
    GitPushRelay(GitPushRelay const&) = delete;
    GitPushRelay& operator=(GitPushRelay const&) = delete;

    /// "http://127.0.0.1:<port>", without a trailing "/".
    [[nodiscard]] std::string const& base_url() const;
    /// 32 lower-case hexadecimal digits, new at every start.
    [[nodiscard]] std::string const& token() const;
    /// The most push bytes one request has held at once so far.
    [[nodiscard]] std::size_t peak_held_bytes() const;
    /// Stops serving and joins every thread the relay started, within
    /// moments: a request waiting on the site, or still reading from git, is
    /// cut short. Idempotent; the destructor calls it.
    void stop();

    struct Impl;

private:
    explicit GitPushRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// Starts the relay for the context's account session and returns at once
/// (binding a loopback port does not wait); its address is published in the
/// git context, where the git runner finds it, and stays there for the whole
/// run. The relay serves until the caller stops it. A relay that cannot start
/// is logged and nothing is published: pushes then go to the site directly.
/// Nothing is started (null) then, or when the context already has a relay.
[[nodiscard]] std::unique_ptr<GitPushRelay> start_git_push_relay(std::shared_ptr<git::GitContext> context);

} // namespace quorval
