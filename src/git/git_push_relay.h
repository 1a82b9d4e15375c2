// The loopback push relay: git pushes to the account's own site go to this
// small HTTP server on 127.0.0.1, which checks the token git presents, adds
// the account's bearer token and passes each request on to the site. A push
// body above 1 MiB is uploaded in resumable 1 MiB chunks and then named in
// the receive-pack request, so a push is never held whole in memory and a
// dropped connection costs one chunk.
//
//     start_git_push_relay(services.git); // once, at set-up
#pragma once

#include "base/error.h"
#include "net/http_client.h"
#include "git/account_session.h"
#include "git/chunked_upload.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorval {

namespace git {
class GitContext;
}

class GitPushRelay {
public:
    struct Options {
        /// Read afresh for every request; the copy serves that request to its end.
        std::function<std::optional<git::AccountSession>()> session;
        /// The client for every request to the site; the relay's own when unset.
        std::optional<net::HttpClient> client;
        /// How a chunk waits before it is sent again; a sleep when unset.
        git::RetryWait retry_wait;
    };

    /// Binds 127.0.0.1 on a free port, draws a fresh token and serves on a
    /// thread of its own until stop(). Fails with "bind 127.0.0.1: <reason>"
    /// or when the random source cannot be read.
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
    /// Stops serving; requests in flight finish first.
    void stop();
    /// Blocks while the relay serves (until another thread stops it).
    void wait();

    struct Impl;

private:
    explicit GitPushRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// Starts the relay for the context's account session on a thread of its
/// own and returns at once; once it listens its address is published in the
/// git context, where the git runner finds it. The relay serves until the
/// process ends. A relay that cannot start is logged and nothing is
/// published: pushes then go to the site directly. Call once per process.
void start_git_push_relay(std::shared_ptr<git::GitContext> context);

} // namespace quorval
