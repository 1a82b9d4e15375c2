#include <gtest/gtest.h>

#include "net/url_checks.h"

#include <string>
#include <string_view>

using namespace quorval::net;

namespace {

struct HostCase {
    std::string_view host;
    bool loopback;
    bool local_network;
};

constexpr HostCase kHostCases[] = {
    { "localhost", true, false },
    { "LocalHost", true, false },
    { "127.0.0.1", true, false },
    { "127.255.3.9", true, false },
    { "::1", true, false },
    { "[::1]", true, false },
    { "[0:0:0:0:0:0:0:1]", true, false },
    { "127.1", false, false },      // Short forms are not read.
    { "0x7f.0.0.1", false, false },
    { "128.0.0.1", false, false },
    { "localhost.example", false, false },
    { "[::1", false, false },
    { "", false, false },
    { "10.1.2.3", false, true },
    { "172.16.0.1", false, true },
    { "172.31.255.255", false, true },
    { "172.32.0.1", false, false },
    { "172.15.0.1", false, false },
    { "192.168.1.20", false, true },
    { "192.169.1.20", false, false },
    { "169.254.10.1", false, true },
    { "[fc00::5]", false, true },
    { "[fd12:3456::1]", false, true },
    { "[fe80::1]", false, true },
    { "[fec0::1]", false, false },
    { "[2001:db8::1]", false, false },
    { "printer.local", false, true },
    { "PRINTER.LOCAL", false, true },
    { ".local", false, false },
    { "notlocal", false, false },
    { "example.org", false, false },
};

} // namespace

TEST(UrlChecksHosts, LoopbackAndLocalNetworkHosts)
{
    for (auto const& c : kHostCases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
        EXPECT_EQ(is_local_network_host(c.host), c.local_network);
    }
}

namespace {

struct SecretCase {
    std::string_view url;
    bool plain; // LocalNetwork::No
    bool local; // LocalNetwork::Allowed
};

constexpr SecretCase kSecretCases[] = {
    { "https://api.example.org/v1", true, true },
    { "HTTPS://API.EXAMPLE.ORG", true, true },
    { "http://127.0.0.1:8080/x", true, true },
    { "http://localhost/", true, true },
    { "http://[::1]:9000", true, true },
    { "http://user:pw@127.0.0.1/", true, true },
    { "http://192.168.1.5:11434/api", false, true },
    { "http://10.0.0.2", false, true },
    { "http://nas.local:8000", false, true },
    { "http://[fe80::1]/", false, true },
    { "http://example.org/", false, false },
    { "http://127.0.0.1.example.org/", false, false },
    { "http://example.org/?next=http://127.0.0.1", false, false },
    { "http://127.0.0.1@example.org/", false, false }, // The host is after the "@".
    { "ftp://127.0.0.1/", false, false },
    { "https://", false, false },
    { "https:///path", false, false },
    { "127.0.0.1:8080", false, false },
    { "", false, false },
};

} // namespace

TEST(UrlChecksSecrets, HttpsOrThisComputerAndTheLocalNetworkOnlyWhenAllowed)
{
    for (auto const& c : kSecretCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(may_carry_secret(c.url, LocalNetwork::No), c.plain);
        EXPECT_EQ(may_carry_secret(c.url, LocalNetwork::Allowed), c.local);
    }
}

namespace {

struct AddressCase {
    std::string_view ip;
    bool is_private;
};

constexpr AddressCase kAddressCases[] = {
    { "93.184.216.34", false },
    { "8.8.8.8", false },
    { "2606:4700::1111", false },
    { "::ffff:93.184.216.34", false },
    { "100.128.0.1", false }, // Just past the shared range.
    { "172.32.0.1", false },
    { "223.255.255.255", false },
    { "127.0.0.1", true },
    { "127.9.9.9", true },
    { "0.0.0.0", true },
    { "10.0.0.5", true },
    { "100.64.0.1", true },
    { "169.254.169.254", true }, // The cloud metadata address.
    { "172.16.0.1", true },
    { "192.168.0.1", true },
    { "224.0.0.1", true },
    { "255.255.255.255", true },
    { "::", true },
    { "::1", true },
    { "fd00::1", true },
    { "fe80::1", true },
    { "ff02::1", true },
    { "::ffff:127.0.0.1", true },
    { "::ffff:10.0.0.1", true },
    { "", true }, // Unreadable text never passes for public.
    { "localhost", true },
    { "example.org", true },
};

} // namespace

TEST(UrlChecksAddresses, PrivateAndPublicConnectedAddresses)
{
    for (auto const& c : kAddressCases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(is_private_address(c.ip), c.is_private);
    }
}

TEST(UrlChecksAddresses, ARedirectFromAPublicAddressNeverEntersAPrivateOne)
{
    struct HopCase {
        std::string_view first;
        std::string_view hop;
        bool allowed;
    };
    constexpr HopCase cases[] = {
        { "93.184.216.34", "8.8.8.8", true },
        { "93.184.216.34", "127.0.0.1", false },
        { "93.184.216.34", "::1", false },
        { "93.184.216.34", "192.168.1.1", false },
        { "93.184.216.34", "169.254.169.254", false },
        { "93.184.216.34", "::ffff:127.0.0.1", false },
        { "2606:4700::1111", "fd00::1", false },
        { "127.0.0.1", "127.0.0.1", true },
        { "127.0.0.1", "10.0.0.1", true },
        { "10.0.0.1", "93.184.216.34", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " -> " + std::string(c.hop));
        EXPECT_EQ(redirect_hop_allowed(c.first, c.hop), c.allowed);
    }
}
