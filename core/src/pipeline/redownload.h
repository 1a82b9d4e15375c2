// Repairing the one file a paper folder must have: a PDF that opens. A paper
// with an arXiv id whose PDF is missing or does not load gets its PDF fetched
// again from arXiv and stored under its own name, "<paper id>.pdf". A file
// already at that name is first moved aside to a dated backup, which stays
// beside the new PDF after a good download and is put back after a failed one.
// A paper without an arXiv id, or with a PDF that opens, is left alone.
#pragma once

#include "base/error.h"
#include "net/http_client.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::rt {
class Clock;
class Runtime;
} // namespace quorval::rt

namespace quorval::pipeline {

/// What the re-download reaches the outside through. `runtime` and `clock`
/// must outlive the call's `done`; `urls` is read before the call returns.
struct RedownloadAccess {
    rt::Runtime& runtime;           ///< Its blocking pool runs the file work, the engine and the download.
    net::ServiceUrls const& urls; ///< The base of net::Service::Arxiv.
    net::HttpClient client;       ///< The batch's PaperJobClients::pdf in the program.
    rt::Clock const& clock;         ///< Wall-clock time for the backup's name.
};

/// The path of a newly fetched PDF, nothing when nothing was needed or
/// possible, or the display text of the failure.
using RedownloadResult = Result<std::optional<std::filesystem::path>>;
using RedownloadDone = std::move_only_function<void(RedownloadResult)>;

/// Checks the paper's PDF and, when it has an arXiv id and `pdf_path` is
/// absent, missing or does not open (pdf::pdfium_accepts_pdf: without a
/// loadable engine every existing PDF counts as opening), GETs
/// "<arXiv base>/pdf/<arxiv_id>.pdf" (the id exactly as stored) into
/// `folder` / "<paper_id>.pdf". Whatever
/// exists at that name beforehand is renamed to
/// "<paper_id>.corrupt-<Unix seconds, 0 before 1970>.bak.pdf" and renamed
/// back when the download fails; a recorded PDF under another name is never
/// touched. The download is checked and stored as fetch::download_pdf_checked
/// does. Every failure is
///   "PDF missing or unreadable; re-downloading it from <address> failed: <cause>"
/// with the cause as the check gave it (for example "HTTP 404 from <address>"),
/// or "invalid paper id: " and the quoted id when the id is not one plain
/// file name, or "background task failed" when the runtime drops the work
/// at shutdown (a backup is put back then too). Logs under the pipeline's
/// target. `done` runs exactly once: before the call returns when there is
/// no arXiv id, otherwise on a pool thread of `access.runtime`.
void redownload_pdf_if_needed(std::string paper_id, std::filesystem::path folder,
    std::optional<std::filesystem::path> pdf_path, std::optional<std::string> arxiv_id, RedownloadAccess access,
    RedownloadDone done);

} // namespace quorval::pipeline
