// The clipboard's PNG decoder on hostile bytes. Properties: a decoded image
// holds exactly width x height x 4 bytes within the decode limit, and
// encoding it again gives a file that decodes to the same pixels.
#include "fuzz_target.h"

#include "base/png_image.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    auto const decoded = decode_png_rgba(std::span<std::uint8_t const>(data, size));
    if (!decoded.has_value()) {
        fuzz::check(!decoded.error().empty(), "a refusal has a text");
        return 0;
    }
    std::uint64_t const want = std::uint64_t(decoded->width) * decoded->height * 4;
    fuzz::check(decoded->pixels.size() == want, "the pixels fill the image exactly");
    fuzz::check(want <= kPngDecodeLimitBytes, "the image is within the decode limit");
    // Small images only: the round trip is about the encoder's rows, not its speed.
    if (want > (std::uint64_t(1) << 22) || want == 0)
        return 0;
    auto const encoded = encode_png_rgba(decoded->width, decoded->height, decoded->pixels);
    fuzz::check(encoded.has_value(), "a decoded image encodes");
    auto const again = decode_png_rgba(*encoded);
    fuzz::check(again.has_value() && again->pixels == decoded->pixels, "the encoded image decodes to the same pixels");
    return 0;
}
