#include "server/loopback_guard.h"

#include "base/log.h"

namespace quorval {

namespace {

// The records keep the import server's target: the guard was first its own,
// and log readers look for its rejections there.
constexpr std::string_view kLoopbackGuardLogTarget = "orvantis_lib::commands::import_server";

} // namespace

bool is_loopback_host_header(std::string_view host)
{
    std::string_view name;
    if (host.starts_with('[')) {
        auto const close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
    } else {
        name = host.substr(0, host.find(':'));
    }
    return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

static bool is_header_text(std::string_view value)
{
    for (unsigned char const c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

std::optional<http::Response> loopback_host_guard(http::Request const& request)
{
    auto const given = request.header("host");
    std::string_view const host = given && is_header_text(*given) ? *given : std::string_view {};
    if (is_loopback_host_header(host))
        return std::nullopt;
    if (given)
        log::warn(kLoopbackGuardLogTarget, "import bridge: rejected non-loopback Host header", { { "host", *given } });
    else
        log::warn(kLoopbackGuardLogTarget, "import bridge: rejected non-loopback Host header");
    return http::empty_response(403);
}

std::optional<http::Response> refuse_foreign_origin(http::Request const& request)
{
    auto const origin = request.header("origin");
    if (!origin)
        return std::nullopt;
    auto const scheme_end = origin->find("://");
    if (scheme_end != std::string_view::npos && is_header_text(*origin)
        && is_loopback_host_header(origin->substr(scheme_end + 3)))
        return std::nullopt;
    log::warn(kLoopbackGuardLogTarget, "loopback server: rejected a request from another origin", { { "origin", *origin } });
    return http::empty_response(403);
}

} // namespace quorval
