// The source archive stage of the per-paper job: fetching a paper's LaTeX
// source from arXiv and unpacking it into the folder `source` of the paper
// folder, where the references stage later reads its .bib and .bbl files.
//
// A source is unpacked into a fresh folder beside `source` and put in its
// place only once the unpack succeeded, so a failed or empty attempt never
// destroys a good earlier source, and a new source never mixes with an old
// one. Every problem is logged; none counts as a failed step of the job.
//
// Requests and unpacking block the calling thread: run these functions on the
// blocking pool.
#pragma once

#include "base/error.h"
#include "net/retry.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::pipeline {

/// The folder of a paper's unpacked LaTeX source, inside the paper folder.
inline constexpr std::string_view kSourceFolderName = "source";
/// Unpacks in progress are named this followed by something unique. One left
/// by an earlier process (a crash mid-unpack) is removed by the next unpack
/// into the same paper folder.
inline constexpr std::string_view kSourceTempPrefix = "source.tmp-";

/// The limit of each whole request for a source archive.
inline constexpr std::chrono::seconds kArxivSourceHttpTimeout { 120 };
/// How many times the archive is asked for before the stage gives up.
inline constexpr int kArxivSourceAttempts = 3;
/// The largest archive body read: the unpacker's cap on the decompressed
/// total, which a compressed archive within bounds never exceeds.
inline constexpr std::uint64_t kArxivSourceMaxBodyBytes = 1ull << 30;

/// Fills the fresh, empty folder it is given. True when something was
/// unpacked; false when the body held nothing usable (the folder is then
/// thrown away and the old source kept). An error is thrown away the same way
/// and passed on.
using SourceUnpacker = std::function<Result<bool>(std::filesystem::path const& folder)>;

/// Runs `unpack` on a fresh folder beside `<paper_folder>/source` and, when
/// it unpacked something, puts that folder in place of `source` (an old one
/// is removed, never merged with). Gives the source folder's path, nothing
/// when the unpacker found nothing usable, or an error ("create source dir",
/// "clean source dir", "replace source dir", each followed by ": " and the
/// system's text, or the unpacker's own error). On any outcome but success the
/// old source is left as it was.
[[nodiscard]] Result<std::optional<std::filesystem::path>> replace_source_folder(
    std::filesystem::path const& paper_folder, SourceUnpacker const& unpack);

/// Fetches the arXiv source archive of `arxiv_id` (as stored: see
/// records::strip_arxiv_prefix) from the arXiv service of `urls` and unpacks it into
/// `<paper_folder>/source`. The request is made through `client` (the
/// batch's, see make_arxiv_source_client).
///
/// Up to three attempts, waiting 1 s and then 2 s before the second and the
/// third: a transport failure, a failed body read, 429 and any status outside
/// 200-299 and 400-499 are tried again. 404 gives nothing at once and silently;
/// any other 4xx gives nothing with a warning. Gives the source folder's
/// path, nothing (an empty id, no archive, or every attempt failed), or an
/// error when the downloaded archive could not be unpacked. `waiting`
/// without a sleeper waits for real; tests hand in one that records the waits.
[[nodiscard]] Result<std::optional<std::filesystem::path>> fetch_arxiv_source(std::string_view arxiv_id,
    std::filesystem::path const& paper_folder, net::HttpClient const& client,
    net::ServiceUrls const& urls, net::RetryWaiting const& waiting = {});

/// A new client for arXiv source archives: the contact e-mail in its user
/// agent and a kArxivSourceHttpTimeout limit.
[[nodiscard]] net::HttpClient make_arxiv_source_client(std::optional<std::string_view> contact_email);

} // namespace quorval::pipeline
