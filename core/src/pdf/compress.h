// The lossless PDF compressor: 8-bit Flate images stored without a predictor
// are run through PNG row predictors and deflated again at level 9; nothing
// else of the document changes its content. The rewrite is returned only when
// it saves enough and passes every check, the last one through PDFium.
//
// The work on qpdf's object model is done by a module of its own
// (pdf/qpdf/), which the first compression opens: callers of the compressor
// see bytes and sizes, and no program links qpdf. The checks through PDFium,
// the test hooks and the log stay here.
#pragma once

#include "base/error.h"
#include "pdf/pdfium.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorval::pdf {

/// The sizes of one compression.
struct CompressStats {
    std::uint64_t original_size = 0;
    std::uint64_t new_size = 0;
    std::uint64_t images = 0; ///< Image streams re-encoded, at least 1.

    friend bool operator==(CompressStats const&, CompressStats const&) = default;
};

struct CompressedPdf {
    std::vector<std::byte> bytes;
    CompressStats stats;
};

/// Where the qpdf module (libquorval_pdf_qpdf.so) is looked for: the files
/// in order, the first that exists being the one opened.
struct CompressModuleSearch {
    std::vector<std::filesystem::path> files;

    /// binaries/ and resources/binaries/ in the folder of the program (or of
    /// the shared library) holding the core, as installed beside PDFium;
    /// then, for a program of a build tree only, that build's own module.
    [[nodiscard]] static CompressModuleSearch from_process();
};

/// What the compressor and its entry points take besides the bytes; the
/// defaults are those of the program.
struct CompressOptions {
    /// Where the verification looks for PDFium; nothing: this process's search.
    std::optional<PdfiumSearch> pdfium_search;
    /// Where the qpdf module is looked for; nothing: this process's search,
    /// whose module, once opened, serves every later call.
    std::optional<CompressModuleSearch> module_search;
    /// For tests: sees (and may change) the saved rewrite before it is checked.
    std::function<void(std::vector<std::byte>&)> after_save;
    /// For tests: runs in compress_pdf_in_place between the two file stamps.
    std::function<void()> before_second_stamp;
};

/// Nothing when the file is left alone: encrypted, signed, no qualifying
/// image, or too small a saving. An error never carries partial output; a
/// PDFium or a qpdf module that cannot be loaded fails with its load
/// failure, and the next call looks again. Blocking; safe to call from
/// several threads on different inputs.
[[nodiscard]] Result<std::optional<CompressedPdf>> compress_pdf_bytes(std::span<std::byte const> input,
                                                                      CompressOptions const& options = {});

/// The last check of a rewrite, inside one PDF scope: PDFium opens it, finds
/// `page_count` pages, and reads the same first-page text as in `input`
/// (when PDFium can open the input at all).
[[nodiscard]] Result<void> verify_pdf_rewrite(std::span<std::byte const> rewrite, std::span<std::byte const> input,
                                              std::size_t page_count, CompressOptions const& options = {});

/// The text of page 0; empty when there is none or it cannot be read.
[[nodiscard]] std::string first_page_text(Document const& document);

} // namespace quorval::pdf
