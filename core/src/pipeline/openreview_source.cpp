#include "pipeline/openreview_source.h"

#include "pipeline/source_stage.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "events/pipeline_log.h"
#include "fetch/http_client.h"
#include "fetch/service_urls.h"
#include "latex/source_archive.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quorval::pipeline {

namespace fs = std::filesystem;

OpenReviewFiles::~OpenReviewFiles() = default;

namespace {

constexpr std::string_view kOpenReviewFilesLogTarget = "orvantis_core::fetch::openreview";
constexpr std::string_view kOpenReviewSubmissionFull = "submission_full";
// A note answer is a few kilobytes; anything near this is not one.
constexpr std::uint64_t kOpenReviewNoteMaxBytes = 16ull << 20;
// The unpacker's cap on what one archive may decompress to, which a
// compressed attachment within bounds never exceeds.
constexpr std::uint64_t kOpenReviewAttachmentMaxBytes = 1ull << 30;
// The client's own limit; an attachment request sets its own.
constexpr std::chrono::seconds kOpenReviewClientTimeout { 180 };

bool openreview_is_file_reference(std::string_view value)
{
    return value.starts_with("/attachment/") || value.starts_with("/pdf/");
}

std::string_view openreview_api_label(OpenReviewApiVersion api)
{
    switch (api) {
    case OpenReviewApiVersion::V1:
        return "v1";
    case OpenReviewApiVersion::V2:
        return "v2";
    }
    std::unreachable();
}

// The server's own account of a refusal: a JSON body's "message", trimmed.
std::optional<std::string> openreview_server_message(std::string_view body)
{
    auto parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const message = parsed->find("message");
    if (message == parsed->end() || !message->is_string())
        return std::nullopt;
    auto const trimmed = text::trim_ascii_space(message->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

enum class OpenReviewTokenSent : bool { No, Yes };

OpenReviewFileError openreview_status_error(int status, std::string_view body, OpenReviewTokenSent token_sent)
{
    auto const server_said = [&] {
        return openreview_server_message(body).value_or(fmt::format("OpenReview answered HTTP {}", status));
    };
    if (status == 401) {
        return { "signin-required",
            token_sent == OpenReviewTokenSent::Yes
                ? "Your OpenReview session ended. Sign in again under Settings → OpenReview."
                : "OpenReview needs you to sign in. Sign in under Settings → OpenReview." };
    }
    if (status == 403)
        return { "forbidden", server_said() };
    if (status == 404)
        return { "not-found", server_said() };
    if (status == 429)
        return { "rate-limited", "OpenReview is limiting requests right now. Try again in a minute." };
    if (status >= 400 && status <= 499)
        return { "invalid", server_said() };
    if (status >= 500 && status <= 599)
        return { "server", fmt::format("OpenReview had a problem (HTTP {}). Try again later.", status) };
    // Redirects are not followed while a token is sent, so a 3xx ends here.
    return { "network", server_said() };
}

OpenReviewFileError openreview_transport_error(fetch::HttpError const& failure)
{
    if (failure.kind == fetch::HttpErrorKind::TooLarge)
        return { "network", "OpenReview sent more than this program reads in one answer." };
    return { "network", fmt::format("Could not reach OpenReview: {}", failure.message) };
}

// The program's reads over the two API hosts. The base addresses are taken
// when it is made; every request goes to one of them, so the token, which
// only ever rides on these requests, cannot reach any other host.
class OpenReviewApiFiles final : public OpenReviewFiles {
public:
    OpenReviewApiFiles(std::string v1_base, std::string v2_base, OpenReviewTokenSource token)
        : m_v1_base(std::move(v1_base))
        , m_v2_base(std::move(v2_base))
        , m_token(std::move(token))
        , m_client(fetch::shared_http_client(std::nullopt, kOpenReviewClientTimeout))
    {
    }

    Result<std::vector<OpenReviewAttachment>> note_attachments(std::string_view note_id) override;
    std::expected<std::string, OpenReviewFileError> get(std::string_view note_id,
        OpenReviewAttachment const& attachment, std::chrono::seconds limit) override;

private:
    struct Sent {
        fetch::HttpResult result;
        OpenReviewTokenSent token_sent = OpenReviewTokenSent::No;
    };

    Sent send(OpenReviewApiVersion api, std::string const& path, fetch::HttpRequest request) const;
    void remember(std::string_view note_id, OpenReviewApiVersion api);
    OpenReviewApiVersion host_of(std::string_view note_id) const;

    std::string m_v1_base;
    std::string m_v2_base;
    OpenReviewTokenSource m_token;
    fetch::HttpClient m_client;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, OpenReviewApiVersion> m_note_hosts;
};

OpenReviewApiFiles::Sent OpenReviewApiFiles::send(OpenReviewApiVersion api, std::string const& path,
    fetch::HttpRequest request) const
{
    request.url = (api == OpenReviewApiVersion::V2 ? m_v2_base : m_v1_base) + path;
    Sent sent;
    if (m_token) {
        if (auto token = m_token(); token && !token->empty()) {
            request.headers.push_back({ "Authorization", "Bearer " + *token });
            // A redirect could lead anywhere; the token stays with the API
            // host, so the answer is taken as it is.
            request.redirects = fetch::FollowRedirects::No;
            sent.token_sent = OpenReviewTokenSent::Yes;
        }
    }
    sent.result = m_client.send(request);
    return sent;
}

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

Result<std::vector<OpenReviewAttachment>> OpenReviewApiFiles::note_attachments(std::string_view note_id)
{
    auto const path = "/notes?id=" + form_urlencode(note_id);
    fetch::HttpRequest request;
    request.max_body_bytes = kOpenReviewNoteMaxBytes;

    for (auto const api : { OpenReviewApiVersion::V2, OpenReviewApiVersion::V1 }) {
        auto const sent = send(api, path, request);
        if (!sent.result.has_value())
            return std::unexpected(openreview_transport_error(sent.result.error()).message);
        auto const& response = *sent.result;
        if (!response.is_success()) {
            int const status = response.status;
            if (status == 404)
                continue;
            // A refusal or a rate limit from one host holds for the other too.
            if (api == OpenReviewApiVersion::V1 || status == 401 || status == 403 || status == 429)
                return std::unexpected(openreview_status_error(status, response.body, sent.token_sent).message);
            log::warn(kOpenReviewFilesLogTarget, "openreview v2 failed; trying v1",
                { { "id", note_id }, { "status", status } });
            continue;
        }
        auto attachments
            = QV_TRY(openreview_note_attachments_from_json(fetch::response_body_text(response, response.body), api));
        if (!attachments)
            continue;
        remember(note_id, api);
        return std::move(*attachments);
    }
    return std::unexpected("openreview id not found in v1 or v2: " + std::string(note_id));
}

std::expected<std::string, OpenReviewFileError> OpenReviewApiFiles::get(std::string_view note_id,
    OpenReviewAttachment const& attachment, std::chrono::seconds limit)
{
    // The note's own reference is never used as an address: an address taken
    // from a note could name any host, and the token would go with it.
    auto const path = "/attachment?" + form_query({ { "id", note_id }, { "name", attachment.name } });
    fetch::HttpRequest request;
    request.timeout = limit;
    request.max_body_bytes = kOpenReviewAttachmentMaxBytes;
    // The file as stored: a gzip layer declared as the answer's encoding is
    // part of the archive, and the length check counts the bytes as sent.
    request.decoding = fetch::ContentDecoding::Off;

    auto sent = send(host_of(note_id), path, std::move(request));
    if (!sent.result.has_value())
        return std::unexpected(openreview_transport_error(sent.result.error()));
    auto& response = *sent.result;
    if (!response.is_success())
        return std::unexpected(openreview_status_error(response.status, response.body, sent.token_sent));
    if (response.content_length && *response.content_length != response.body.size()) {
        return std::unexpected(OpenReviewFileError { "network",
            fmt::format("OpenReview attachment download truncated: got {} bytes, expected {} (per Content-Length)",
                response.body.size(), *response.content_length) });
    }
    return std::move(response.body);
}

} // namespace

Result<std::optional<std::vector<OpenReviewAttachment>>> openreview_note_attachments_from_json(std::string_view body,
    OpenReviewApiVersion api)
{
    auto parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(fmt::format("{} json parse: {}", openreview_api_label(api), parsed.error()));
    Json const& answer = *parsed;
    if (!answer.is_object())
        return std::nullopt;
    auto const notes = answer.find("notes");
    if (notes == answer.end() || !notes->is_array() || notes->empty() || !notes->front().is_object())
        return std::nullopt;

    std::vector<OpenReviewAttachment> attachments;
    Json const& note = notes->front();
    auto const content = note.find("content");
    if (content == note.end() || !content->is_object())
        return attachments;
    for (auto const& [name, member] : content->items()) {
        Json const* value = &member;
        if (api == OpenReviewApiVersion::V2) {
            if (!member.is_object())
                continue;
            auto const inner = member.find("value");
            if (inner == member.end())
                continue;
            value = &*inner;
        }
        if (value->is_string() && openreview_is_file_reference(value->get_ref<std::string const&>()))
            attachments.push_back({ name, value->get<std::string>() });
    }
    return attachments;
}

std::shared_ptr<OpenReviewFiles> make_openreview_api_files(fetch::ServiceUrls const& urls, OpenReviewTokenSource token)
{
    return std::make_shared<OpenReviewApiFiles>(urls.url(fetch::Service::OpenReviewApi),
        urls.url(fetch::Service::OpenReviewApi2), std::move(token));
}

std::vector<OpenReviewAttachment> openreview_source_try_list(std::vector<OpenReviewAttachment> attachments)
{
    auto const full = std::find_if(attachments.begin(), attachments.end(),
        [](OpenReviewAttachment const& attachment) { return attachment.name == kOpenReviewSubmissionFull; });
    if (full != attachments.end())
        std::rotate(attachments.begin(), full, full + 1);
    return attachments;
}

std::optional<fs::path> fetch_openreview_source(std::string_view openreview_id, fs::path const& paper_folder,
    OpenReviewFiles& client)
{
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
        auto const body = client.get(openreview_id, attachment, kOpenReviewAttachmentTimeout);
        if (!body.has_value()) {
            events::log_pipeline_event(events::pipeline_log::kOpenreviewSourceUnavailable,
                { { "code", body.error().code } });
            continue;
        }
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
        return **unpacked;
    }
    return std::nullopt;
}

} // namespace quorval::pipeline
