/*
 * Sorts hosts and numeric addresses by comparing their leading bytes with fixed ranges, with no
 * name lookup. Two helpers turn text into bytes through inet_pton, and the range checks build on
 * them. may_carry_secret judges the host written in a URL, while redirect_hop_allowed compares two
 * addresses already connected to.
 */
#include "net/url_checks.h"

#include "base/text.h"
#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quorval::net {

namespace {

std::string_view secret_check_unbracketed(std::string_view host)
{
    // The size test comes first because front() and back() must not be called on an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// inet_pton reads only the strict forms (a dotted quad of decimals), so a
// host curl would read another way is never taken for a local one.
std::optional<std::array<std::uint8_t, 4>> secret_check_ipv4(std::string_view host)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string const text(host);
    in_addr address {};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 4> bytes {};
    auto const* raw = reinterpret_cast<std::uint8_t const*>(&address.s_addr);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = raw[i];
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> secret_check_ipv6(std::string_view host)
{
    std::string const text(secret_check_unbracketed(host));
    in6_addr address {};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = address.s6_addr[i];
    return bytes;
}

} // namespace

bool is_loopback_host(std::string_view host)
{
    if (text::equal_ignoring_ascii_case(host, "localhost"))
        return true;
    if (auto const v4 = secret_check_ipv4(host))
        return (*v4)[0] == 127;
    if (auto const v6 = secret_check_ipv6(host)) {
        std::array<std::uint8_t, 16> loopback {};
        loopback[15] = 1;
        return *v6 == loopback;
    }
    return false;
}

bool is_local_network_host(std::string_view host)
{
    if (auto const v4 = secret_check_ipv4(host)) {
        auto const& b = *v4;
        // The mask handles a prefix that ends inside a byte: for 172.31.x.x, 31 & 0xf0 is 16 and
        // matches; for 172.32.x.x it is 32 and does not.
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)
            || (b[0] == 169 && b[1] == 254);
    }
    if (auto const v6 = secret_check_ipv6(host)) {
        auto const& b = *v6;
        return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    }
    // ".local" alone names no host.
    auto const lower = text::ascii_lower(host);
    return lower.size() > 6 && lower.ends_with(".local");
}

bool is_private_address(std::string_view ip)
{
    auto private_v4 = [](std::array<std::uint8_t, 4> const& b) {
        return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] == 127
            || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)
            || b[0] >= 224;
    };
    if (auto const v4 = secret_check_ipv4(ip))
        return private_v4(*v4);
    auto const v6 = secret_check_ipv6(ip);
    if (!v6)
        return true;
    auto const& b = *v6;
    bool const upper_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    if (upper_zero && b[10] == 0xff && b[11] == 0xff)
        return private_v4({ b[12], b[13], b[14], b[15] });
    bool const all_but_last_zero
        = upper_zero && std::all_of(b.begin() + 10, b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (all_but_last_zero && (b[15] == 0 || b[15] == 1))
        return true;
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

bool redirect_hop_allowed(std::string_view first, std::string_view hop)
{
    // The hop matters only when the chain began on a public address; a private start allows every
    // hop.
    return is_private_address(first) || !is_private_address(hop);
}

bool may_carry_secret(std::string_view url, LocalNetwork local_network)
{
    auto const parsed = Url::parse(url);
    if (!parsed || !parsed->host || parsed->host->empty())
        return false;
    // https returns before the host is classified; only plain http depends on where the host
    // points.
    if (parsed->scheme == "https")
        return true;
    if (parsed->scheme != "http")
        return false;
    auto const& host = *parsed->host;
    return is_loopback_host(host) || (local_network == LocalNetwork::Allowed && is_local_network_host(host));
}

} // namespace quorval::net
