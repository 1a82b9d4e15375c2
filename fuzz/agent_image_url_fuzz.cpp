// An image URL from the window, as an agent run reads it: a data: URL gives
// bytes only when its trimmed payload is canonical base64 (so encoding them
// again gives the payload back) and an extension of the known set; anything
// that is not a data: URL is kept as it is.
#include "fuzz_target.h"

#include "ai/agent_runner.h"
#include "base/base64.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::ai;
    using quorval::fuzz::check;
    std::string_view const url(reinterpret_cast<char const*>(data), size);

    auto const source = read_image_url(url);
    if (auto const* kept = std::get_if<ImageUrl>(&source)) {
        check(!url.starts_with("data:"), "only other URLs are kept");
        check(kept->url == url, "a URL is kept as it is");
    } else if (auto const* image = std::get_if<ImageData>(&source)) {
        check(url.starts_with("data:"), "data only from a data: URL");
        auto const comma = url.find(',');
        check(comma != std::string_view::npos, "a data: URL with data has a comma");
        auto const payload = quorval::trim_unicode_white_space(url.substr(comma + 1));
        auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(image->bytes.data()), image->bytes.size());
        check(quorval::encode_base64(bytes) == payload, "the payload is canonical base64 of the bytes");
        constexpr std::string_view kKnown[] = { "png", "jpg", "webp", "svg", "gif", "bmp" };
        bool known = false;
        for (auto extension : kKnown)
            known = known || image->extension == extension;
        check(known, "the extension is one of the known set");
    } else {
        check(url.starts_with("data:"), "only a data: URL is unavailable");
    }
    return 0;
}
