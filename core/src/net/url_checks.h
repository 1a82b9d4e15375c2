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

/// Whether a connected address, numeric as a socket reports it, is this
/// computer or a network not reachable from the internet: 0/8, 10/8,
/// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16, 224/3 (multicast and
/// reserved), "::", "::1", fc00::/7, fe80::/10, ff00::/8, and these IPv4
/// ranges written as IPv4-mapped IPv6. Text that is no numeric address
/// counts as private, so an address it cannot read is never taken for a
/// public one.
[[nodiscard]] bool is_private_address(std::string_view ip);

/// Whether a redirect may go on to the connected address `hop` when the
/// chain's first request connected to `first`: a chain that began on this
/// computer or a private network may stay there; one that began on a public
/// address may not be sent into one.
[[nodiscard]] bool redirect_hop_allowed(std::string_view first, std::string_view hop);

/// The only rule for where a secret may travel: an https URL with a host, or
/// plain http to this computer, and with LocalNetwork::Allowed plain http to
/// the local network too. Anything that is not an absolute http(s) URL with
/// a host gives false.
[[nodiscard]] bool may_carry_secret(std::string_view url, LocalNetwork local_network);

} // namespace quorval::net
