// A qpdf module as an older program would have shipped it: the entry point
// under an earlier version's name only, which the compressor must refuse
// rather than call with a layout it does not share.
#include <cstddef>
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int quorval_pdf_qpdf_compress_v0(std::uint8_t const*, std::size_t, void*, void*);
}

int quorval_pdf_qpdf_compress_v0(std::uint8_t const*, std::size_t, void*, void*)
{
    return 0;
}
