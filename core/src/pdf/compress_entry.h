// How the rest of the system compresses PDFs: a stored file replaced in place
// when it did not change meanwhile, the bytes of an import, and the two
// asynchronous forms, which share their runtime's limit on how many heavy
// jobs run at once (each compression holds several copies of large images).
#pragma once

#include "base/error.h"
#include "base/permits.h"
#include "pdf/compress.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Runtime;
}

namespace quorval::pdf {

/// What tells a changed file: its length and last-write time.
struct PdfFileStamp {
    std::uint64_t len = 0;
    std::int64_t modified = 0; ///< Nanoseconds of the file system's clock.

    friend bool operator==(PdfFileStamp const&, PdfFileStamp const&) = default;
};

/// Stored files larger than this are not compressed in place (exactly this size still is).
inline constexpr std::uint64_t kMaxStoredPdfBytes = 536'870'912;

/// Fails with "pdf compress: stat {path}: {reason}".
[[nodiscard]] Result<PdfFileStamp> pdf_file_stamp(std::filesystem::path const& path);

/// Compresses a stored PDF and replaces it atomically with the rewrite. Nothing
/// when the file is left as it is: too large (logged at debug level), no
/// worthwhile saving, or changed while the compressor worked (logged at info
/// level). Blocking.
[[nodiscard]] Result<std::optional<CompressStats>> compress_pdf_in_place(std::filesystem::path const& path,
                                                                         CompressOptions const& options = {});

struct CompressedImport {
    std::vector<std::byte> bytes;        ///< The rewrite when taken, otherwise the input.
    std::optional<CompressStats> stats;  ///< Present exactly when `bytes` is the rewrite.
};

/// The bytes to store for an import. Never fails: a compressor error is
/// logged at debug level and the input comes back unchanged. Blocking.
[[nodiscard]] CompressedImport compress_pdf_on_import(std::vector<std::byte> bytes, CompressOptions const& options = {});

/// The limit on compressions running at once (see base/permits.h).
using CompressPermits = rt::Permits;

using CompressFileDone = std::move_only_function<void(Result<std::optional<CompressStats>>)>;
using CompressDownloadDone = std::move_only_function<void(Result<void>)>;

/// compress_pdf_in_place on `runtime`'s blocking pool under a permit of
/// `permits`, or of the runtime's heavy_job_permits() when null; `done` runs
/// once, on a pool thread. A job that ends without a result gives
/// "pdf compress: worker panicked: " and the reason.
void compress_pdf_file_async(rt::Runtime& runtime, std::filesystem::path path, CompressFileDone done,
                             CompressPermits* permits = nullptr, CompressOptions options = {});

/// compress_pdf_on_import on the blocking pool under a permit (as for
/// compress_pdf_file_async), then the bytes
/// (compressed or not) written to `path` with the atomic write, after the
/// permit is returned. Fails only with "pdf compress: worker failed: " and
/// the reason when the job ends without a result (nothing is written), or
/// with the atomic write's error.
void compress_downloaded_pdf(rt::Runtime& runtime, std::vector<std::byte> bytes, std::filesystem::path path,
                             CompressDownloadDone done, CompressPermits* permits = nullptr,
                             CompressOptions options = {});
/// The same, waited for: for an importer that runs on a blocking-pool thread
/// already.
[[nodiscard]] Result<void> compress_downloaded_pdf_blocking(rt::Runtime& runtime, std::vector<std::byte> bytes,
    std::filesystem::path const& path);
/// The same for a body read as text.
[[nodiscard]] Result<void> compress_downloaded_pdf_blocking(rt::Runtime& runtime, std::string_view body,
    std::filesystem::path const& path);

} // namespace quorval::pdf
