/*
 * Looks for a paper's source among its OpenReview attachments: lists them, moves the full
 * submission to the front, then downloads and unpacks one after another until one succeeds, and
 * returns the path that unpacking gives. A failed attempt is logged and the next attachment is
 * tried, so callers see just a path or nothing.
 */
#include "pipeline/openreview_source.h"

#include "pipeline/source_stage.h"

#include "base/log.h"
#include "events/pipeline_log.h"
#include "latex/source_archive.h"

#include <algorithm>
#include <utility>

namespace quorval::pipeline {

namespace fs = std::filesystem;

OpenReviewFiles::~OpenReviewFiles() = default;

namespace {

constexpr std::string_view kOpenReviewSubmissionFull = "submission_full";

} // namespace

std::vector<OpenReviewAttachment> openreview_source_try_list(std::vector<OpenReviewAttachment> attachments)
{
    // Rotating instead of swapping keeps the others in order: a, b, full, c becomes full, a, b, c.
    // If several share the name, the first is moved; if none has it, the order stays as given.
    auto const full = std::find_if(attachments.begin(), attachments.end(),
        [](OpenReviewAttachment const& attachment) { return attachment.name == kOpenReviewSubmissionFull; });
    if (full != attachments.end())
        std::rotate(attachments.begin(), full, full + 1);
    return attachments;
}

std::optional<fs::path> fetch_openreview_source(std::string_view openreview_id, fs::path const& paper_folder,
    OpenReviewFiles& client)
{
    // Without the list there is nothing to try, so a failure here ends the search.
    auto note = client.note_attachments(openreview_id);
    if (!note.has_value()) {
        events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceMetaFailed, { { "error", note.error() } });
        return std::nullopt;
    }
    auto const tries = openreview_source_try_list(std::move(*note));
    if (tries.empty()) {
        events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceNoAttachments, { { "id", openreview_id } });
        return std::nullopt;
    }

    for (auto const& attachment : tries) {
        // The timeout is passed anew for each attachment, so the longest possible wait grows with
        // their number.
        auto const body = client.get(openreview_id, attachment, kOpenReviewAttachmentTimeout);
        if (!body.has_value()) {
            events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceUnavailable,
                { { "code", body.error().code } });
            continue;
        }
        // An empty body is ruled out before replace_source_folder is called, so it cannot affect
        // an existing source.
        if (body->empty()) {
            events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceNotArchive,
                { { "id", openreview_id }, { "name", attachment.name } });
            continue;
        }
        // The attachment is unpacked beside the old source, which it replaces
        // only once it unpacked: a later attachment that is no archive never
        // costs the paper a source an earlier run unpacked.
        auto const unpacked = replace_source_folder(paper_folder, [&body](fs::path const& folder) {
            return latex::unpack_openreview_source(*body, folder);
        });
        // The result has two levels: an outer error means the attempt failed, while an empty inner
        // value means the attachment is not an archive. They are logged as different events.
        if (!unpacked.has_value()) {
            events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceAttemptFailed,
                { { "id", openreview_id }, { "name", attachment.name }, { "error", unpacked.error() } });
            continue;
        }
        if (!unpacked->has_value()) {
            events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceNotArchive,
                { { "id", openreview_id }, { "name", attachment.name } });
            continue;
        }
        events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceAttachmentUnpacked,
            { { "id", openreview_id }, { "name", attachment.name } });
        // The first success ends the search, and later attachments are not downloaded.
        return **unpacked;
    }
    // Reached when no attachment unpacked. The caller gets the same empty value as for a failed
    // listing or an empty list; only the log tells them apart.
    return std::nullopt;
}

} // namespace quorval::pipeline
