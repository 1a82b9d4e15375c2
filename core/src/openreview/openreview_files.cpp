#include "openreview/openreview_files.h"

#include "base/log.h"
#include "base/url.h"
#include "net/http_client.h"
#include "openreview/openreview.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorval::openreview {

namespace {

constexpr std::string_view kOpenReviewFilesLogTarget = "orvantis_core::fetch::openreview";
// A note answer is a few kilobytes; anything near this is not one.
constexpr std::uint64_t kOpenReviewNoteMaxBytes = 16ull << 20;
// The unpacker's cap on what one archive may decompress to, which a
// compressed attachment within bounds never exceeds.
constexpr std::uint64_t kOpenReviewAttachmentMaxBytes = 1ull << 30;

bool openreview_is_file_reference(std::string_view value)
{
    return value.starts_with("/attachment/") || value.starts_with("/pdf/");
}

pipeline::OpenReviewFileError openreview_file_error(OpenReviewError failure)
{
    return { std::string(openreview_error_code_text(failure.code)), std::move(failure.message) };
}

// The program's reads over the two API hosts. The base addresses are taken
// when it is made; every request goes to one of them, so the token, which
// only ever rides on these requests, cannot reach any other host.
class OpenReviewApiFiles final : public pipeline::OpenReviewFiles {
public:
    explicit OpenReviewApiFiles(std::shared_ptr<OpenReviewContext> context)
        : m_api(std::move(context), OpenReviewAuth::Optional)
    {
    }

    Result<std::vector<pipeline::OpenReviewAttachment>> note_attachments(std::string_view note_id) override;
    std::expected<std::string, pipeline::OpenReviewFileError> get(std::string_view note_id,
        pipeline::OpenReviewAttachment const& attachment, std::chrono::seconds limit) override;

private:
    void remember(std::string_view note_id, OpenReviewApiVersion api);
    OpenReviewApiVersion host_of(std::string_view note_id) const;

    OpenReviewApiClient m_api;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, OpenReviewApiVersion> m_note_hosts;
};

void OpenReviewApiFiles::remember(std::string_view note_id, OpenReviewApiVersion api)
{
    std::lock_guard lock(m_mutex);
    m_note_hosts.insert_or_assign(std::string(note_id), api);
}

OpenReviewApiVersion OpenReviewApiFiles::host_of(std::string_view note_id) const
{
    std::lock_guard lock(m_mutex);
    auto const it = m_note_hosts.find(std::string(note_id));
    return it == m_note_hosts.end() ? OpenReviewApiVersion::V2 : it->second;
}

Result<std::vector<pipeline::OpenReviewAttachment>> OpenReviewApiFiles::note_attachments(std::string_view note_id)
{
    auto const path = openreview_note_path(note_id);
    net::HttpRequest request;
    request.max_body_bytes = kOpenReviewNoteMaxBytes;

    for (auto const api : { OpenReviewApiVersion::V2, OpenReviewApiVersion::V1 }) {
        auto const response = m_api.get(api, path, request);
        if (!response.has_value()) {
            auto const& failure = response.error();
            int const status = failure.status;
            // No answer at all: the other host is behind the same line.
            if (status == 0)
                return std::unexpected(failure.message);
            if (status == 404)
                continue;
            // A refusal or a rate limit from one host holds for the other too.
            if (api == OpenReviewApiVersion::V1 || status == 401 || status == 403 || status == 429)
                return std::unexpected(failure.message);
            log::warn(kOpenReviewFilesLogTarget, "openreview v2 failed; trying v1",
                { { "id", note_id }, { "status", status } });
            continue;
        }
        auto attachments
            = QV_TRY(openreview_note_attachments_from_json(net::response_body_text(*response, response->body), api));
        if (!attachments)
            continue;
        remember(note_id, api);
        return std::move(*attachments);
    }
    return std::unexpected("openreview id not found in v1 or v2: " + std::string(note_id));
}

std::expected<std::string, pipeline::OpenReviewFileError> OpenReviewApiFiles::get(std::string_view note_id,
    pipeline::OpenReviewAttachment const& attachment, std::chrono::seconds limit)
{
    // The note's own reference is never used as an address: an address taken
    // from a note could name any host, and the token would go with it.
    auto const path = "/attachment?" + form_query({ { "id", note_id }, { "name", attachment.name } });
    net::HttpRequest request;
    request.timeout = limit;
    request.max_body_bytes = kOpenReviewAttachmentMaxBytes;
    // The file as stored: a gzip layer declared as the answer's encoding is
    // part of the archive, and the length check counts the bytes as sent.
    request.decoding = net::ContentDecoding::Off;

    auto response = m_api.get(host_of(note_id), path, std::move(request));
    if (!response.has_value())
        return std::unexpected(openreview_file_error(std::move(response).error()));
    if (response->content_length && *response->content_length != response->body.size()) {
        return std::unexpected(pipeline::OpenReviewFileError { "network",
            fmt::format("OpenReview attachment download truncated: got {} bytes, expected {} (per Content-Length)",
                response->body.size(), *response->content_length) });
    }
    return std::move(response->body);
}

} // namespace

Result<std::optional<std::vector<pipeline::OpenReviewAttachment>>> openreview_note_attachments_from_json(
    std::string_view body, OpenReviewApiVersion api)
{
    auto const note = QV_TRY(openreview_answer_note(body, api));
    if (!note)
        return std::nullopt;

    std::vector<pipeline::OpenReviewAttachment> attachments;
    auto const content = note->find("content");
    if (content == note->end() || !content->is_object())
        return attachments;
    for (auto const& [name, member] : content->items()) {
        auto const* value = openreview_member_value(member, api);
        if (value && value->is_string() && openreview_is_file_reference(value->get_ref<std::string const&>()))
            attachments.push_back({ name, value->get<std::string>() });
    }
    return attachments;
}

std::shared_ptr<pipeline::OpenReviewFiles> make_openreview_api_files(std::shared_ptr<OpenReviewContext> context)
{
    return std::make_shared<OpenReviewApiFiles>(std::move(context));
}

} // namespace quorval::openreview
