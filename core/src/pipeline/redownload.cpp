#include "pipeline/redownload.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/runtime.h"
#include "events/pipeline_log.h"
#include "fetch/pdf_download.h"
#include "net/service_urls.h"
#include "pdf/pdfium.h"
#include "records/metadata_yaml.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorval::pipeline {

namespace {

namespace redownload_fs = std::filesystem;

constexpr std::string_view kRedownloadBackedUp = "redownload: corrupt PDF backed up";
constexpr std::string_view kRedownloadBackupFailed
    = "redownload: failed to move corrupt PDF aside; proceeding with overwrite";
constexpr std::string_view kRedownloadFetched = "redownload: fresh PDF fetched";
constexpr std::string_view kRedownloadRestoreFailed = "redownload: failed to restore original PDF from backup";
constexpr std::string_view kRedownloadFetchFailed = "redownload: arxiv fetch failed; keeping existing PDF";

// One re-download from the moment a file may have been moved aside until
// `done` has its answer. Whoever drops the last reference without an answer
// (the runtime refusing a job at shutdown) ends it as a failure, so a backup
// is put back and `done` still hears.
class RedownloadRun {
public:
    RedownloadRun(std::string paper_id, std::string arxiv_id, std::string address, redownload_fs::path target,
        RedownloadDone done)
        : m_paper_id(std::move(paper_id))
        , m_arxiv_id(std::move(arxiv_id))
        , m_address(std::move(address))
        , m_target(std::move(target))
        , m_done(std::move(done))
    {
    }
    RedownloadRun(RedownloadRun const&) = delete;
    RedownloadRun& operator=(RedownloadRun const&) = delete;
    ~RedownloadRun()
    {
        if (m_done)
            fail("background task failed");
    }

    std::string const& paper_id() const { return m_paper_id; }
    std::string const& address() const { return m_address; }
    redownload_fs::path const& target() const { return m_target; }

    // Moves whatever sits at the target name aside, so neither a failed
    // download nor the atomic write of a good one loses it. Any existing
    // entry counts, not only the recorded PDF: the file at the paper's own
    // name may be the only copy of something the user kept.
    void back_up_target(rt::SystemTime now)
    {
        std::error_code error;
        auto const status = redownload_fs::symlink_status(m_target, error);
        if (error || !redownload_fs::exists(status))
            return;
        auto backup = m_target.parent_path() / (m_paper_id + ".corrupt-" + std::to_string(unix_seconds(now)) + ".bak.pdf");
        redownload_fs::rename(m_target, backup, error);
        if (error) {
            log::warn(events::kPipelineLogTarget, kRedownloadBackupFailed,
                { { "paper", m_paper_id }, { "from", m_target.string() }, { "to", backup.string() },
                    { "error", os_error_text(error) } });
            return;
        }
        log::info(events::kPipelineLogTarget, kRedownloadBackedUp, { { "paper", m_paper_id }, { "backup", backup.string() } });
        m_backup = std::move(backup);
    }

    // The PDF opens after all: nothing to do, and nothing was moved.
    void answer_nothing()
    {
        if (auto done = std::exchange(m_done, nullptr))
            done(std::nullopt);
    }

    void succeed()
    {
        log::info(events::kPipelineLogTarget, kRedownloadFetched, { { "paper", m_paper_id }, { "arxiv_id", m_arxiv_id } });
        if (auto done = std::exchange(m_done, nullptr))
            done(m_target);
    }

    void fail(std::string const& cause)
    {
        if (m_backup) {
            std::error_code error;
            redownload_fs::rename(*m_backup, m_target, error);
            if (error) {
                log::error(events::kPipelineLogTarget, kRedownloadRestoreFailed,
                    { { "paper", m_paper_id }, { "backup", m_backup->string() }, { "error", os_error_text(error) } });
            }
            m_backup.reset();
        }
        log::warn(events::kPipelineLogTarget, kRedownloadFetchFailed,
            { { "paper", m_paper_id }, { "arxiv_id", m_arxiv_id }, { "error", cause } });
        if (auto done = std::exchange(m_done, nullptr))
            done(std::unexpected("PDF missing or unreadable; re-downloading it from " + m_address + " failed: " + cause));
    }

private:
    static std::int64_t unix_seconds(rt::SystemTime time)
    {
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
        return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
    }

    std::string m_paper_id;
    std::string m_arxiv_id;
    std::string m_address;
    redownload_fs::path m_target;
    std::optional<redownload_fs::path> m_backup;
    RedownloadDone m_done;
};

// A failed existence check counts as a missing file: either way there is no
// PDF to keep.
bool redownload_pdf_usable(std::optional<redownload_fs::path> const& pdf_path)
{
    if (!pdf_path)
        return false;
    std::error_code error;
    if (!redownload_fs::exists(*pdf_path, error) || error)
        return false;
    return pdf::pdfium_accepts_pdf(*pdf_path);
}

} // namespace

void redownload_pdf_if_needed(std::string paper_id, redownload_fs::path folder,
    std::optional<redownload_fs::path> pdf_path, std::optional<std::string> arxiv_id, RedownloadAccess access,
    RedownloadDone done)
{
    if (!arxiv_id) {
        done(std::nullopt);
        return;
    }
    auto address = access.urls.url(net::Service::Arxiv, "/pdf/" + *arxiv_id + ".pdf");
    auto target = folder / (paper_id + ".pdf");
    auto run = std::make_shared<RedownloadRun>(std::move(paper_id), std::move(*arxiv_id), std::move(address),
        std::move(target), std::move(done));

    auto& runtime = access.runtime;
    runtime.spawn_blocking([run = std::move(run), pdf_path = std::move(pdf_path), access = std::move(access)]() mutable {
        if (redownload_pdf_usable(pdf_path)) {
            run->answer_nothing();
            return;
        }
        // The id names a file in the paper folder; anything but one plain
        // name could move or overwrite a file elsewhere.
        if (!records::paper_id_is_folder_name(run->paper_id())) {
            run->fail("invalid paper id: " + json::quoted_for_message(run->paper_id()));
            return;
        }
        run->back_up_target(access.clock.system_now());
        auto address = run->address();
        auto target = run->target();
        fetch::download_pdf_checked(access.runtime, std::move(access.client), std::move(address), std::move(target),
            [run](fetch::PdfDownloadResult result) {
                if (result)
                    run->succeed();
                else
                    run->fail(result.error().message);
            });
    });
}

} // namespace quorval::pipeline
