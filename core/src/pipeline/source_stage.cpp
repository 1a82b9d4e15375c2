#include "pipeline/source_stage.h"

#include "records/identifiers.h"

#include "base/log.h"
#include "base/utf8.h"
#include "events/pipeline_log.h"
#include "fetch/crossref.h"
#include "net/http_client.h"
#include "net/retry.h"
#include "net/service_urls.h"
#include "latex/source_archive.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include <unistd.h>

namespace quorval::pipeline {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_source_stage_temp_counter { 0 };

// Names this process's temporary folders. The start time beside the process
// id keeps a reused id from claiming a crashed process's leftovers.
std::string const& source_stage_process_tag()
{
    static std::string const tag = fmt::format("{}-{}", ::getpid(),
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return tag;
}

// Removes the temporary folders that other processes left behind. Those of
// this process may belong to an unpack that is still running.
void source_stage_sweep_leftovers(fs::path const& paper_folder)
{
    std::string const own = std::string(kSourceTempPrefix) + source_stage_process_tag() + "-";
    std::error_code failure;
    fs::directory_iterator it(paper_folder, failure);
    if (failure)
        return;
    std::vector<fs::path> leftovers;
    for (; it != fs::directory_iterator(); it.increment(failure)) {
        auto const name = it->path().filename().string();
        if (name.starts_with(kSourceTempPrefix) && !name.starts_with(own))
            leftovers.push_back(it->path());
    }
    // A leftover that cannot be removed now is tried again by the next unpack.
    for (auto const& leftover : leftovers)
        fs::remove_all(leftover, failure);
}

Result<fs::path> source_stage_make_temp(fs::path const& paper_folder)
{
    std::error_code failure;
    fs::create_directories(paper_folder, failure);
    if (failure)
        return std::unexpected("create source dir: " + os_error_text(failure));
    for (int tries = 0; tries < 100; ++tries) {
        auto temp = paper_folder
            / fmt::format("{}{}-{}", kSourceTempPrefix, source_stage_process_tag(), ++g_source_stage_temp_counter);
        if (fs::create_directory(temp, failure))
            return temp;
        if (failure)
            return std::unexpected("create source dir: " + os_error_text(failure));
    }
    return std::unexpected(std::string("create source dir: no free temporary name"));
}

void source_stage_discard(fs::path const& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// What one request for the archive came to.
enum class SourceStageVerdict { Retry, None, Archive };

// Judges one outcome and logs it. `head_status` is the status of an answer
// whose body was refused: only a 2xx body is read, so any other answer comes
// back as a stopped request and is judged by its status alone.
SourceStageVerdict source_stage_judge(
    net::HttpResult const& response, std::optional<int> head_status, std::string const& url, int attempt)
{
    int status = 0;
    if (response.has_value()) {
        status = response->status;
    } else if (head_status.has_value() && !(*head_status >= 200 && *head_status <= 299)) {
        status = *head_status;
    } else if (head_status.has_value()) {
        events::log_pipeline_event(events::pipeline_log::kArxivSourceBodyReadFailed,
            { { "error", response.error().message }, { "url", url }, { "attempt", attempt } });
        return SourceStageVerdict::Retry;
    } else {
        events::log_pipeline_event(events::pipeline_log::kArxivSourceNetworkError,
            { { "error", response.error().message }, { "url", url }, { "attempt", attempt } });
        return SourceStageVerdict::Retry;
    }

    if (status == 404)
        return SourceStageVerdict::None;
    if (status >= 400 && status <= 499 && status != 429) {
        events::log_pipeline_event(events::pipeline_log::kArxivSourceClientError,
            { { "status", fetch::http_status_text(status) }, { "url", url } });
        return SourceStageVerdict::None;
    }
    if (status >= 200 && status <= 299)
        return SourceStageVerdict::Archive;
    events::log_pipeline_event(events::pipeline_log::kArxivSourceNon2xx,
        { { "status", fetch::http_status_text(status) }, { "url", url }, { "attempt", attempt } });
    return SourceStageVerdict::Retry;
}

} // namespace

Result<std::optional<fs::path>> replace_source_folder(fs::path const& paper_folder, SourceUnpacker const& unpack)
{
    source_stage_sweep_leftovers(paper_folder);
    auto const temp = QV_TRY(source_stage_make_temp(paper_folder));
    auto unpacked = unpack(temp);
    if (!unpacked.has_value() || !*unpacked) {
        source_stage_discard(temp);
        if (!unpacked.has_value())
            return std::unexpected(std::move(unpacked).error());
        return std::nullopt;
    }

    // The old source is moved aside rather than removed in place: a rename
    // either happens or not, where a removal that fails halfway would leave
    // neither the old source nor the new one.
    auto const source = paper_folder / kSourceFolderName;
    auto aside = temp;
    aside += "-old";
    std::error_code failure;
    fs::rename(source, aside, failure);
    bool const had_source = !failure;
    if (failure && failure != std::errc::no_such_file_or_directory) {
        source_stage_discard(temp);
        return std::unexpected("clean source dir: " + os_error_text(failure));
    }
    fs::rename(temp, source, failure);
    if (failure) {
        std::error_code ignored;
        if (had_source)
            fs::rename(aside, source, ignored);
        source_stage_discard(temp);
        return std::unexpected("replace source dir: " + os_error_text(failure));
    }
    if (had_source)
        source_stage_discard(aside);
    return source;
}

net::HttpClient make_arxiv_source_client(std::optional<std::string_view> contact_email)
{
    return net::shared_http_client(contact_email, kArxivSourceHttpTimeout);
}

Result<std::optional<fs::path>> fetch_arxiv_source(std::string_view arxiv_id, fs::path const& paper_folder,
    net::HttpClient const& client, net::ServiceUrls const& urls, net::RetryWaiting const& waiting)
{
    auto const id = records::strip_arxiv_prefix(arxiv_id);
    if (id.empty())
        return std::nullopt;
    auto const url = urls.url(net::Service::Arxiv, "/src/" + id);

    std::optional<int> head_status;
    auto const make_request = [&head_status, &url](int) {
        head_status.reset();
        net::HttpRequest request;
        request.url = url;
        request.max_body_bytes = kArxivSourceMaxBodyBytes;
        // The archive is wanted as served: a gzip layer that the answer
        // declares as its encoding is part of the .tar.gz or .gz file the
        // unpacker reads.
        request.decoding = net::ContentDecoding::Off;
        request.on_head = [&head_status](net::HttpResponseHead const& head) {
            head_status = head.status;
            return head.is_success();
        };
        return request;
    };
    // The verdict on the latest outcome decides whether it is sent again.
    auto verdict = SourceStageVerdict::Retry;
    auto const observe = [&](int attempt, net::HttpResult const& outcome) {
        verdict = source_stage_judge(outcome, head_status, url, attempt - 1);
    };
    net::RetryPolicy policy;
    policy.attempts = kArxivSourceAttempts;
    // One second after the first try, two after the second.
    policy.base_backoff = std::chrono::seconds(1);
    policy.multiplier = 2;
    policy.retry_status = [&verdict](int) { return verdict == SourceStageVerdict::Retry; };
    policy.retry_error = [&verdict](net::HttpError const&) { return verdict == SourceStageVerdict::Retry; };
    policy.retry_after = net::RetryAfter::Ignore;

    auto sent = net::send_with_retry(client, make_request, policy, waiting, std::nullopt, observe);
    if (verdict == SourceStageVerdict::None)
        return std::nullopt;
    if (verdict == SourceStageVerdict::Archive) {
        auto const& body = sent.result->body;
        return replace_source_folder(paper_folder, [&body](fs::path const& folder) -> Result<bool> {
            QV_TRY(latex::unpack_arxiv_source(body, folder));
            return true;
        });
    }
    events::log_pipeline_event(events::pipeline_log::kArxivSourceGaveUp, { { "url", url }, { "attempts", kArxivSourceAttempts } });
    return std::nullopt;
}

} // namespace quorval::pipeline
