// Hosts and remote URLs as the window sends them: the credential host must be
// free of what would make it name a path or two words, and the host a URL's token goes to
// must be the host of the authority the request is sent to, never a name
// that follows "/", "?" or "#".
#include "fuzz_target.h"

#include "git/credentials.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    if (auto const host = credential_host(text)) {
        check(!host->empty(), "a host is never empty");
        check(host->find('/') == std::string::npos, "a host holds no slash");
        check(host->find_first_of(" \t\r\n") == std::string::npos, "a host holds no white space");
        check(!host->ends_with('.'), "a host has no trailing dot");
    }

    auto const authority = url_authority(text);
    if (authority) {
        check(!authority->empty(), "an authority is never empty");
        check(authority->find_first_of("/?#\\") == std::string::npos, "an authority ends before a path");
        check(authority->find('@') == std::string::npos, "user information is dropped");
    }
    if (auto const host = host_of_url(text)) {
        check(authority.has_value(), "a host comes from an authority");
        if (authority) {
            auto const name = std::string_view(*authority).substr(0, authority->find(':'));
            check(credential_host(name) == host, "the host is the authority's host");
        }
    }
    return 0;
}
