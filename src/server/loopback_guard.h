// The guard every loopback server of the program puts first: a request goes
// on only when its Host header names this machine's loopback address, so a
// page elsewhere cannot reach the server through a name it controls (DNS
// rebinding).
#pragma once

#include "server/http_router.h"

#include <optional>
#include <string_view>

namespace quorval {

/// Whether a Host value names this machine's loopback address as the
/// extension would write it: "127.0.0.1", "localhost" or "[::1]", with or
/// without a port, compared byte for byte (so "LOCALHOST" and a bare "::1"
/// are refused).
[[nodiscard]] bool is_loopback_host_header(std::string_view host);

/// 403 with an empty body for a request whose Host is not a loopback name
/// (a missing Host, or one with bytes outside tab and printable ASCII,
/// counts as ""); nullopt lets the request through.
[[nodiscard]] std::optional<http::Response> loopback_host_guard(http::Request const& request);

/// 403 with an empty body for a request that carries an Origin header
/// naming anything but a loopback address ("http://127.0.0.1:<port>",
/// "http://localhost:<port>", "http://[::1]:<port>", any scheme): a browser
/// page elsewhere may send a request to a loopback server, but never with a
/// loopback Origin. A request without Origin (every program but a browser)
/// goes on.
[[nodiscard]] std::optional<http::Response> refuse_foreign_origin(http::Request const& request);

} // namespace quorval
