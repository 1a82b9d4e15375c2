// What an embedded page hands the host, on hostile text: the first line is
// an address the front end asks a view to load, the rest a window request
// made with the view at the first line's address. Reading must end with an
// answer, an address to load holds no space or control character, and no
// open request carries an address that is not a web address.
#include "fuzz_target.h"

#include "base/url.h"
#include "commands/web/page_requests.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const newline = text.find('\n');
    std::string const first(text.substr(0, newline));
    std::string const rest(newline == std::string_view::npos ? std::string_view {} : text.substr(newline + 1));

    if (auto const address = read_web_address(first)) {
        for (char const c : *address)
            fuzz::check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, "no space or control character is loaded");
        if (check_embedded_scheme(*address)) {
            auto const url = Url::parse(*address);
            fuzz::check(*address == "about:blank" || (url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "blob")),
                "only web addresses are loaded");
        }
    }
    (void)check_embedded_label(first);

    auto const asked = read_page_request(rest, first);
    using Kind = PageRequest::Kind;
    if (asked.kind == Kind::Navigated)
        fuzz::check(asked.url == first, "an address report names where the view is");
    if (asked.kind == Kind::OpenTab || asked.kind == Kind::OpenWindow) {
        auto const url = Url::parse(asked.url);
        fuzz::check(url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "blob"),
            "only web addresses are opened");
    }
    return 0;
}
