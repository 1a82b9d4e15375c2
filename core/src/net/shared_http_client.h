// The one client the areas of the program share for short requests to
// outside services: the program's user agent and 60 s for each whole
// request. It is built on first use, not at start-up, so a program that never
// goes online never sets up the network layer; a build that failed keeps its
// reason, and every later use reports it rather than trying again.
#pragma once

#include "net/http_client.h"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quorval::net {

class SharedHttpClient {
public:
    using Builder = std::function<std::expected<HttpClient, std::string>(HttpClientOptions)>;

    /// The shared client's settings: the program's user agent, the default
    /// limit of 60 s per whole request.
    [[nodiscard]] static HttpClientOptions default_options();

    /// `build` makes the client on first use; tests pass one that fails.
    explicit SharedHttpClient(HttpClientOptions options = default_options(), Builder build = HttpClient::create);
    SharedHttpClient(SharedHttpClient const&) = delete;
    SharedHttpClient& operator=(SharedHttpClient const&) = delete;

    /// The client, built by the first call; the failure text of that build,
    /// the same for every call after it.
    [[nodiscard]] std::expected<HttpClient, std::string> client();

private:
    std::mutex m_mutex;
    HttpClientOptions m_options;
    Builder m_build;
    std::optional<std::expected<HttpClient, std::string>> m_built;
};

} // namespace quorval::net
