// Where an address points, for the one decision that matters most: whether a
// key, token, bearer or password may be sent there.
#pragma once

#include <string_view>

namespace quorval::net {

/// Whether plain http to the local network may carry a secret, besides plain
/// http to this computer. Allowed is for a server the user names himself,
/// such as a model server on another machine at home.
enum class LocalNetwork : bool { No, Allowed };

/// Whether `host` names this computer: "localhost" (any ASCII case), an IPv4
/// address in 127.0.0.0/8 written as a dotted quad, or the IPv6 loopback
/// address, bare or in brackets ("::1", "[::1]", "[0:0:0:0:0:0:0:1]").
/// Other spellings ("127.1", "0x7f.0.0.1") are not recognised.
[[nodiscard]] bool is_loopback_host(std::string_view host);

/// Whether `host` is on the local network: 10/8, 172.16/12, 192.168/16,
/// 169.254/16, fc00::/7, fe80::/10, or a name under ".local". Loopback hosts
/// are not included.
[[nodiscard]] bool is_local_network_host(std::string_view host);

/// The only rule for where a secret may travel: an https URL with a host, or
/// plain http to this computer, and with LocalNetwork::Allowed plain http to
/// the local network too. Anything that is not an absolute http(s) URL with
/// a host gives false.
[[nodiscard]] bool may_carry_secret(std::string_view url, LocalNetwork local_network);

} // namespace quorval::net
