#include "pipeline/source_stage.h"

#include "records/identifiers.h"

#include "base/log.h"
#include "base/utf8.h"
#include "events/pipeline_log.h"
#include "fetch/crossref.h"
#include "net/http_client.h"
#include "net/service_urls.h"
#include "latex/source_archive.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <variant>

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
struct SourceStageRetry {};
struct SourceStageNone {};
using SourceStageAttempt = std::variant<SourceStageRetry, SourceStageNone, std::string>;

SourceStageAttempt source_stage_request(net::HttpClient const& client, std::string const& url, int attempt)
{
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = kArxivSourceMaxBodyBytes;
    // The archive is wanted as served: a gzip layer that the answer declares
    // as its encoding is part of the .tar.gz or .gz file the unpacker reads.
    request.decoding = net::ContentDecoding::Off;
    // Only a 2xx body is read; any other answer is judged by its status alone.
    std::optional<int> head_status;
    request.on_head = [&head_status](net::HttpResponseHead const& head) {
        head_status = head.status;
        return head.is_success();
    };
    auto response = client.send(request);
    int status = 0;
    if (response.has_value()) {
        status = response->status;
    } else if (head_status.has_value() && !(*head_status >= 200 && *head_status <= 299)) {
        status = *head_status;
    } else if (head_status.has_value()) {
        events::log_pipeline_event(events::pipeline_log::kArxivSourceBodyReadFailed,
            { { "error", response.error().message }, { "url", url }, { "attempt", attempt } });
        return SourceStageRetry {};
    } else {
        events::log_pipeline_event(events::pipeline_log::kArxivSourceNetworkError,
            { { "error", response.error().message }, { "url", url }, { "attempt", attempt } });
        return SourceStageRetry {};
    }

    if (status == 404)
        return SourceStageNone {};
    if (status >= 400 && status <= 499 && status != 429) {
        events::log_pipeline_event(events::pipeline_log::kArxivSourceClientError,
            { { "status", fetch::http_status_text(status) }, { "url", url } });
        return SourceStageNone {};
    }
    if (status >= 200 && status <= 299)
        return std::move(response->body);
    events::log_pipeline_event(events::pipeline_log::kArxivSourceNon2xx,
        { { "status", fetch::http_status_text(status) }, { "url", url }, { "attempt", attempt } });
    return SourceStageRetry {};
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
    net::HttpClient const& client, net::ServiceUrls const& urls, SourceStageSleep const& sleep)
{
    auto const id = records::strip_arxiv_prefix(arxiv_id);
    if (id.empty())
        return std::nullopt;
    auto const url = urls.url(net::Service::Arxiv, "/src/" + id);

    for (int attempt = 0; attempt < kArxivSourceAttempts; ++attempt) {
        if (attempt >= 1) {
            std::chrono::milliseconds const wait = std::chrono::seconds(attempt);
            if (sleep)
                sleep(wait);
            else
                std::this_thread::sleep_for(wait);
        }
        auto outcome = source_stage_request(client, url, attempt);
        if (std::holds_alternative<SourceStageRetry>(outcome))
            continue;
        if (std::holds_alternative<SourceStageNone>(outcome))
            return std::nullopt;
        auto const& body = std::get<std::string>(outcome);
        return replace_source_folder(paper_folder, [&body](fs::path const& folder) -> Result<bool> {
            QV_TRY(latex::unpack_arxiv_source(body, folder));
            return true;
        });
    }
    events::log_pipeline_event(events::pipeline_log::kArxivSourceGaveUp, { { "url", url }, { "attempts", kArxivSourceAttempts } });
    return std::nullopt;
}

} // namespace quorval::pipeline
