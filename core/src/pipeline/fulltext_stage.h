// The full-text stages of the per-paper job: the paper's plain text, written
// as `fulltext.txt` in the paper folder for the index's full-text search.
// The arXiv HTML version is tried first (it also gives the bibliography the
// references stage reads); without text from it, the text comes from the
// paper's PDF or, for a paper without one, from its main document.
//
// `fulltext.txt` holds the text exactly as its source gave it: no header, no
// byte-order mark, no line feed added at the end. It is replaced whole through
// the atomic write, so a failed write leaves the previous file as it was.
//
// Every function here blocks (network, PDF engine, files): run it on the
// blocking pool. Each stage writes its own log records; the job keeps the
// counters and records the failed step that the outcome hands back.
#pragma once

#include "base/error.h"
#include "fetch/arxiv_html.h"
#include "pipeline/stage_failure.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::records {
struct Attachment;
}

namespace quorval::pipeline {

inline constexpr std::string_view kFulltextFileName = "fulltext.txt";

/// The limit of each request for an arXiv HTML page, so that a slow service
/// holds a paper only briefly before its PDF is used instead.
inline constexpr std::chrono::seconds kArxivHtmlHttpTimeout { 30 };

/// Replaces the folder's `fulltext.txt` with exactly `text`. The error is the
/// write's text ("No such file or directory (os error 2)" and the like).
[[nodiscard]] Result<void> write_fulltext_blocking(std::filesystem::path const& paper_folder, std::string_view text);

// ---------------------------------------------------------------------------
// The arXiv HTML version

struct ArxivHtmlStageInput {
    std::string_view paper_id; ///< For the log records.
    std::filesystem::path paper_folder;
    std::string_view arxiv_id; ///< As stored; see fetch_arxiv_html.
    bool text = false;       ///< Write the page's text as `fulltext.txt`.
    bool references = false; ///< Hand the page's bibliography on.
};

enum class ArxivHtmlOutcome {
    TextWritten, ///< The page was read and `fulltext.txt` written from it.
    PageRead,    ///< The page was read; no text was asked for, or it had none.
    WriteFailed, ///< The page was read, but writing `fulltext.txt` failed.
    NoHtml,      ///< No page: none exists, or the request or its status failed.
    FetchFailed, ///< The page's body could not be read.
};

struct ArxivHtmlStageResult {
    ArxivHtmlOutcome outcome = ArxivHtmlOutcome::NoHtml;
    /// The page's bibliography for the references stage, when references were
    /// asked for; otherwise empty.
    std::vector<fetch::ArxivHtmlReference> references;
    /// The page's version text, when a page was read.
    std::string version;
    /// The step to count as failed (a failed write only).
    std::optional<StageFailure> failure;

    /// Whether the page was read, written from or not: the paper counts as
    /// one that used its HTML version.
    [[nodiscard]] bool page_read() const
    {
        return outcome == ArxivHtmlOutcome::TextWritten || outcome == ArxivHtmlOutcome::PageRead
            || outcome == ArxivHtmlOutcome::WriteFailed;
    }
};

/// Fetches the paper's arXiv HTML version through `client` (the batch's, see
/// make_arxiv_html_client). With a page: writes its body text as
/// `fulltext.txt` when `text` is asked for and the text is not empty, keeps
/// its references when asked for, and logs that the HTML version was used.
/// Without one, or when the page could not be read, logs why (none of these
/// is a failed step) and leaves the folder alone.
[[nodiscard]] ArxivHtmlStageResult run_arxiv_html_stage_blocking(ArxivHtmlStageInput const& input,
    net::HttpClient const& client, net::ServiceUrls const& urls);

/// A new client for arXiv HTML pages: the contact e-mail in its user agent
/// and a kArxivHtmlHttpTimeout limit.
[[nodiscard]] net::HttpClient make_arxiv_html_client(std::optional<std::string_view> contact_email);

// ---------------------------------------------------------------------------
// The PDF or the main document

/// The attachment kinds whose files the document reader turns into text.
[[nodiscard]] bool is_text_document_kind(records::Attachment const& attachment);

/// The folder joined with the attachment's path; nothing when it has none.
[[nodiscard]] std::optional<std::filesystem::path> join_optional_path(std::filesystem::path const& folder,
    records::Attachment const& attachment);

/// The paper's main document: the first attachment marked main (of the
/// stored list, or of the one made up from the folder), when it is a document
/// the reader knows, has a path, and that file exists. Nothing otherwise,
/// also when its existence cannot be told.
[[nodiscard]] std::optional<std::filesystem::path> find_main_document_blocking(
    std::filesystem::path const& paper_folder);

struct FulltextStageInput {
    std::string_view paper_id; ///< For the log records.
    std::filesystem::path paper_folder;
    std::optional<std::filesystem::path> pdf_path;
};

enum class FulltextOutcome {
    Written,       ///< `fulltext.txt` was written (possibly empty).
    NoDocument,    ///< No PDF and no main document to read: nothing was done.
    ExtractFailed, ///< The PDF or the document could not be read.
    WriteFailed,   ///< The text was read, but writing `fulltext.txt` failed.
};

enum class FulltextSource { None, Pdf, Document };

struct FulltextStageResult {
    FulltextOutcome outcome = FulltextOutcome::NoDocument;
    FulltextSource source = FulltextSource::None;
    /// The PDF or document read; empty for NoDocument.
    std::filesystem::path file;
    /// Unicode code points of the text written (Written only).
    std::uint64_t chars = 0;
    /// The step to count as failed (ExtractFailed and WriteFailed).
    std::optional<StageFailure> failure;
};

/// Called when the job announces the "text" step: for a PDF before its text
/// is extracted; for a main document after its extraction (whether that
/// succeeded or not), and never when no document was found.
using FulltextAnnounce = std::function<void()>;

/// With a PDF path: the text of its pages (separated by two line feeds) as
/// `fulltext.txt`, even when empty. Without one: the main document's text
/// (see find_main_document_blocking); no main document gives NoDocument with
/// nothing logged, announced or written. Failures are logged at error level
/// ("fulltext extract failed", "document text extract failed", "fulltext
/// write failed") and handed back as the step to count.
[[nodiscard]] FulltextStageResult run_fulltext_stage_blocking(FulltextStageInput const& input,
    FulltextAnnounce const& announce_text = {});

} // namespace quorval::pipeline
