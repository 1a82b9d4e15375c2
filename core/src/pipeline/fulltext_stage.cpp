/*
 * Turns a paper's source into the folder's full-text file along two separate paths, one for an
 * arXiv HTML page and one for a PDF or main document. Both end in the same helper, which replaces
 * the file and, when that fails, logs the error and returns the step to count. No state is kept
 * between calls: a run starts from a default result, fills it as it goes and returns it. Neither
 * path calls the other, so the caller decides whether the second is needed after the first.
 */
#include "pipeline/fulltext_stage.h"

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "doctext/document_text.h"
#include "events/pipeline_log.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "pdf/text.h"
#include "records/attachments.h"

#include <system_error>
#include <utility>

namespace quorval::pipeline {

namespace {

namespace fulltext_stage_log = events::pipeline_log;

std::uint64_t fulltext_stage_code_points(std::string_view text)
{
    std::uint64_t count = 0;
    // The decoder advances `at` past each code point, so the loop header only counts. "aé" is
    // three bytes in UTF-8 and gives 2.
    for (std::size_t at = 0; at < text.size(); ++count)
        (void)next_code_point(text, at);
    return count;
}

// Writes the text and turns a failed write into the step to count, logged.
std::optional<StageFailure> fulltext_stage_write(std::string_view paper_id,
    std::filesystem::path const& paper_folder, std::string_view text)
{
    auto written = write_fulltext_blocking(paper_folder, text);
    if (written)
        return std::nullopt;
    // Log first: the return below moves the error text out of `written`.
    events::log_pipeline_event(fulltext_stage_log::kFulltextWriteFailed,
        { { "paper", paper_id }, { "error", written.error() } });
    return StageFailure { fulltext_stage_log::kFulltextWriteFailed.failed_step, std::move(written).error() };
}

} // namespace

Result<void> write_fulltext_blocking(std::filesystem::path const& paper_folder, std::string_view text)
{
    auto const written = files::atomic_write_blocking(paper_folder / kFulltextFileName, text);
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

net::HttpClient make_arxiv_html_client(std::optional<std::string_view> contact_email)
{
    return net::shared_http_client(contact_email, kArxivHtmlHttpTimeout);
}

ArxivHtmlStageResult run_arxiv_html_stage_blocking(ArxivHtmlStageInput const& input, net::HttpClient const& client,
    net::ServiceUrls const& urls)
{
    ArxivHtmlStageResult result;
    // Two layers come back: an error when the fetch failed, and inside a success an optional that
    // is empty when there is no page. They are tested in that order, and only then may `**fetched`
    // be read.
    auto fetched = fetch::fetch_arxiv_html(client, urls, input.arxiv_id);
    if (!fetched) {
        events::log_pipeline_event(fulltext_stage_log::kArxivHtmlFetchFailed,
            { { "paper", input.paper_id }, { "error", fetched.error() } });
        result.outcome = ArxivHtmlOutcome::FetchFailed;
        return result;
    }
    if (!fetched->has_value()) {
        events::log_pipeline_event(fulltext_stage_log::kArxivHtmlMissing, { { "paper", input.paper_id } });
        result.outcome = ArxivHtmlOutcome::NoHtml;
        return result;
    }

    // A non-const reference, so that the references and version can be moved out below instead of
    // copied.
    auto& page = **fetched;
    result.outcome = ArxivHtmlOutcome::PageRead;
    if (input.text && !page.text.empty()) {
        result.failure = fulltext_stage_write(input.paper_id, input.paper_folder, page.text);
        // A failed write changes only the outcome and the failure. The code runs on, so the
        // references and version still reach the caller.
        result.outcome = result.failure ? ArxivHtmlOutcome::WriteFailed : ArxivHtmlOutcome::TextWritten;
    }
    if (input.references)
        result.references = std::move(page.references);
    result.version = std::move(page.version);
    // Logged whether or not a file was written: the page itself was used.
    events::log_pipeline_event(fulltext_stage_log::kArxivHtmlUsed,
        { { "paper", input.paper_id }, { "arxiv_id", input.arxiv_id }, { "version", result.version } });
    return result;
}

bool is_text_document_kind(records::Attachment const& attachment)
{
    using records::AttachmentKind;
    // There is no default case, which lets compilers warn about an unlisted kind. A new kind must
    // be added to one of the two groups, since running into `std::unreachable` is undefined
    // behaviour.
    switch (attachment.kind) {
    case AttachmentKind::Docx:
    case AttachmentKind::Spreadsheet:
    case AttachmentKind::Epub:
    case AttachmentKind::Pptx:
    case AttachmentKind::Text:
    case AttachmentKind::Markdown:
    case AttachmentKind::Latex:
        return true;
    case AttachmentKind::Pdf:
    case AttachmentKind::WebUrl:
    case AttachmentKind::Image:
    case AttachmentKind::Other:
        return false;
    }
    std::unreachable();
}

std::optional<std::filesystem::path> join_optional_path(std::filesystem::path const& folder,
    records::Attachment const& attachment)
{
    if (!attachment.path)
        return std::nullopt;
    return folder / *attachment.path;
}

std::optional<std::filesystem::path> find_main_document_blocking(std::filesystem::path const& paper_folder)
{
    auto const attachments = records::load_attachments_blocking(paper_folder);
    for (auto const& attachment : attachments) {
        if (!attachment.is_main)
            continue;
        // The first attachment marked main decides alone. If it is an image, say, the answer is
        // nothing, even when a later attachment is also marked main and could be read.
        if (!is_text_document_kind(attachment))
            return std::nullopt;
        auto file = join_optional_path(paper_folder, attachment);
        if (!file)
            return std::nullopt;
        std::error_code error;
        // The overload with an error code reports a failed check through `error` instead of
        // throwing, and such a failure counts as no document.
        if (!std::filesystem::exists(*file, error) || error)
            return std::nullopt;
        return file;
    }
    return std::nullopt;
}

FulltextStageResult run_fulltext_stage_blocking(FulltextStageInput const& input, FulltextAnnounce const& announce_text)
{
    // The defaults already describe NoDocument, so the early return for a missing main document
    // needs no further assignment.
    FulltextStageResult result;
    Result<std::string> text;
    if (input.pdf_path) {
        result.source = FulltextSource::Pdf;
        result.file = *input.pdf_path;
        // The callback may be left out, and calling an empty `std::function` throws, hence the
        // test.
        if (announce_text)
            announce_text();
        text = pdf::pdf_extract_text_pages(result.file.string());
        if (!text) {
            events::log_pipeline_event(fulltext_stage_log::kFulltextExtractFailed,
                { { "paper", input.paper_id }, { "error", text.error() } });
            result.outcome = FulltextOutcome::ExtractFailed;
            result.failure = StageFailure { fulltext_stage_log::kFulltextExtractFailed.failed_step,
                std::move(text).error() };
            return result;
        }
    } else {
        auto document = find_main_document_blocking(input.paper_folder);
        if (!document)
            return result;
        result.source = FulltextSource::Document;
        result.file = std::move(*document);
        text = doctext::extract_document_text(result.file);
        // Announced before the result is checked, so a failed extraction is announced too.
        if (announce_text)
            announce_text();
        if (!text) {
            events::log_pipeline_event(fulltext_stage_log::kDocumentTextExtractFailed,
                { { "paper", input.paper_id }, { "error", text.error() } });
            result.outcome = FulltextOutcome::ExtractFailed;
            result.failure = StageFailure { fulltext_stage_log::kDocumentTextExtractFailed.failed_step,
                std::move(text).error() };
            return result;
        }
    }

    // Both branches arrive here only with a successful extraction. An empty text is written as
    // well, which replaces any text left from an earlier run.
    result.failure = fulltext_stage_write(input.paper_id, input.paper_folder, *text);
    if (result.failure) {
        result.outcome = FulltextOutcome::WriteFailed;
        return result;
    }
    result.outcome = FulltextOutcome::Written;
    // Counted only after the write succeeded, so `chars` stays 0 for every other outcome.
    result.chars = fulltext_stage_code_points(*text);
    return result;
}

} // namespace quorval::pipeline
