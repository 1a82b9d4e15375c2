// The two readers of outside text the HTTP layer judges by: a server's
// Retry-After header, and an address a token is about to be sent to (from
// settings, a page or a server answer). Hostile text must not crash either;
// the wait is never above its cap, and an address that may carry a secret is
// always an http or https one, plain http only to this computer.
#include "fuzz_target.h"

#include "net/http_client.h"
#include "net/retry.h"
#include "net/url_checks.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    using namespace quorval;

    net::HttpResponseHead head;
    head.status = 429;
    head.headers.push_back({ "Retry-After", std::string(text) });
    constexpr std::chrono::seconds kCap { 300 };
    auto const now = rt::SystemTime(std::chrono::seconds(1'700'000'000));
    if (auto const wait = net::retry_after(head, now, kCap)) {
        fuzz::check(*wait >= std::chrono::seconds(0), "the wait is not negative");
        fuzz::check(*wait <= kCap, "the wait is held at its cap");
    }

    bool const anywhere = net::may_carry_secret(text, net::LocalNetwork::Allowed);
    bool const here = net::may_carry_secret(text, net::LocalNetwork::No);
    fuzz::check(!here || anywhere, "the local network only adds places");
    if (anywhere) {
        std::string scheme(text.substr(0, 8));
        for (auto& c : scheme)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        fuzz::check(scheme.starts_with("https://") || scheme.starts_with("http://"),
            "a secret only goes to an http or https address");
    }
    return 0;
}
