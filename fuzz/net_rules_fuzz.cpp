// The two readers of outside text the HTTP layer judges by: a server's
// Retry-After header (by the HTTP rules and by a service's own), and an address a token is about to be sent to (from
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
    // A service's own rules, picked by the first byte, read the rest.
    if (!text.empty()) {
        auto const pick = static_cast<unsigned char>(text[0]);
        net::RetryAfterRules rules;
        rules.cap = kCap;
        rules.number.space = (pick & 1) ? net::HeaderNumberForm::Space::Refused : net::HeaderNumberForm::Space::Trimmed;
        rules.number.plus = (pick & 2) ? net::HeaderNumberForm::Plus::Allowed : net::HeaderNumberForm::Plus::Refused;
        rules.number.bytes = (pick & 4) ? net::HeaderNumberForm::Bytes::Visible : net::HeaderNumberForm::Bytes::Any;
        rules.dates = (pick & 8) ? net::RetryAfterRules::Dates::Refused : net::RetryAfterRules::Dates::Read;
        if (pick & 16)
            rules.refuse_above = (pick & 32) ? UINT32_MAX : UINT64_MAX;
        if (auto const wait = net::read_retry_after(text.substr(1), now, rules)) {
            fuzz::check(*wait >= std::chrono::seconds(0), "a service's wait is not negative");
            fuzz::check(*wait <= kCap, "a service's wait is held at its cap");
        }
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
