// A PDF whose one page shows a 500 x 500 RGB gradient deflated at the
// fastest level without a predictor: the compressor's re-encoding of such an
// image pays, so tests of compression have something to gain.
#pragma once

#include "support/pdf_maker.h"

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorval::test {

inline std::string gradient_image_pdf()
{
    std::string pixels;
    pixels.reserve(500 * 500 * 3);
    for (int y = 0; y < 500; ++y) {
        for (int x = 0; x < 500; ++x) {
            pixels += static_cast<char>(x / 2);
            pixels += static_cast<char>(y / 2);
            pixels += static_cast<char>((x + y) / 4);
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(pixels.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<Bytef const*>(pixels.data()), static_cast<uLong>(pixels.size()), 1) != Z_OK)
        std::abort();
    packed.resize(packed_size);
    std::string const content = "q 500 0 0 500 0 0 cm /Im1 Do Q\n";
    return pdf_from_objects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 500 500] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /XObject /Subtype /Image /Width 500 /Height 500 /ColorSpace /DeviceRGB /BitsPerComponent 8"
        " /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    });
}

} // namespace quorval::test
