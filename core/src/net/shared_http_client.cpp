/*
 * Keeps one HTTP client behind a mutex, so threads that race for the first use wait for a single
 * build, and each caller then gets a copy of the stored result.
 */
#include "net/shared_http_client.h"

#include <utility>

namespace quorval::net {

HttpClientOptions SharedHttpClient::default_options()
{
    HttpClientOptions options;
    options.user_agent = std::string(kDefaultUserAgent);
    options.timeout = kDefaultHttpTimeout;
    return options;
}

SharedHttpClient::SharedHttpClient(HttpClientOptions options, Builder build)
    : m_options(std::move(options))
    , m_build(std::move(build))
{
}

std::expected<HttpClient, std::string> SharedHttpClient::client()
{
    std::lock_guard lock(m_mutex);
    if (!m_built)
        m_built = m_build(m_options);
    return *m_built;
}

} // namespace quorval::net
