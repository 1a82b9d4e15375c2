// Unpacking a paper's downloaded LaTeX source into its `source` folder: the
// gzip-compressed tar (or single gzip-compressed file) that arXiv serves, and
// the ZIP, tar.gz or gzip attachment of an OpenReview submission.
//
// Archives are hostile input. Only regular files and folders are written, and
// only below the target folder: links, devices and FIFOs are skipped, names
// that are absolute, hold "..", a backslash or a drive prefix are refused,
// nothing is ever opened through a symbolic link, and the decompressed size
// and the number of entries are capped.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::rt {
class Runtime;
}

namespace quorval::latex {

/// How much one unpack may produce; a passed cap fails the unpack.
struct SourceArchiveLimits {
    /// Decompressed bytes of the whole archive, skipped entries included.
    std::uint64_t total_bytes = 1ull << 30;
    /// Entries of the archive, skipped ones included.
    std::size_t entries = 20'000;
    /// The decompressed file of a single-gzip source.
    std::uint64_t single_file_bytes = 256ull << 20;
};

/// Unpacks an arXiv source (a gzip-compressed tar) into `target`, which is
/// created when missing. A gzip stream that holds no tar archive (the usual
/// one-file submission) is written whole as "main.tex". An archive whose
/// entries were all skipped as unsafe writes nothing and fails. Unsafe
/// entries are logged at WARN. Errors read "<context>: <cause>", the context
/// naming the step ("tar entry", "unpack <path>", "read single-gz", "write
/// main.tex").
[[nodiscard]] Result<void> unpack_arxiv_source(std::string_view bytes, std::filesystem::path const& target,
    SourceArchiveLimits const& limits = {});

/// Unpacks an OpenReview attachment into `target`: a ZIP, a gzip-compressed
/// tar, or a single gzip-compressed file (written as "main.tex"). True when
/// something was unpacked; false for anything else (a PDF, a ZIP of folders
/// only, an empty gzip stream, an archive of unsafe entries only), in which
/// case no file was written.
[[nodiscard]] Result<bool> unpack_openreview_source(std::string_view bytes, std::filesystem::path const& target,
    SourceArchiveLimits const& limits = {});

/// Nothing when `failure` is empty; otherwise the error
/// "zip mkparent <folder>: <failure>".
[[nodiscard]] Result<void> mkparent_error(std::optional<std::string> const& failure,
    std::filesystem::path const& folder);

/// Creates `path` or truncates the regular file there, opened for writing.
/// The last component is never followed when it is a symbolic link, and
/// anything but a regular file (a FIFO, a device) is refused. The error is
/// the system's text, or says that a link or something else stands there.
[[nodiscard]] Result<files::UniqueFd> create_file_for_write(std::filesystem::path const& path);

/// The same relative to an open folder: `name` is one component.
[[nodiscard]] Result<files::UniqueFd> create_file_for_write(int folder_fd, std::string const& name);

/// Empties `target` (removing it when it exists, "clean source dir"),
/// creates it with its parents ("create source dir") and unpacks the arXiv
/// source into it. Blocking: callers run it on the blocking pool.
[[nodiscard]] Result<void> unpack_arxiv_source_blocking(std::string_view bytes, std::filesystem::path const& target);

/// The folder handling of unpack_arxiv_source_blocking, then
/// unpack_openreview_source. Only folder failures are errors: an attachment
/// that cannot be unpacked is logged at DEBUG and gives false.
[[nodiscard]] Result<bool> unpack_openreview_source_blocking(std::string_view bytes,
    std::filesystem::path const& target);

/// The downloaded bytes a source job reads. The job holds its reference only
/// while it runs and lets go of it before it answers, whatever the outcome.
using SourceArchiveBytes = std::shared_ptr<std::string const>;

using ArxivSourceJobDone = std::move_only_function<void(Result<std::string>)>;
using OpenReviewSourceJobDone = std::move_only_function<void(Result<bool>)>;

/// unpack_arxiv_source_blocking on `runtime`'s blocking pool. `done` runs
/// once, on a pool thread, with the folder as text (what is not UTF-8 there
/// as U+FFFD) or the error; a job the pool drops at shutdown answers
/// "unpack arxiv source: the job did not run".
void unpack_arxiv_source_job(rt::Runtime& runtime, std::filesystem::path target, SourceArchiveBytes bytes,
    ArxivSourceJobDone done);

/// unpack_openreview_source_blocking on `runtime`'s blocking pool, answered as
/// unpack_arxiv_source_job answers ("unpack openreview source: the job did
/// not run" for a dropped job).
void unpack_openreview_source_job(rt::Runtime& runtime, std::filesystem::path target, SourceArchiveBytes bytes,
    OpenReviewSourceJobDone done);

} // namespace quorval::latex
