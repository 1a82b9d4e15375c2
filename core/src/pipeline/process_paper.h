// The per-paper job of a reprocessing batch: one paper folder brought up to
// date by the stages in their fixed order (UUID folder, PDF check, source,
// HTML or document text, references, Crossref, OpenAlex, backfill, tags,
// compression, reindex). Each stage is its own module; this one is the frame
// around them: which switch and which fact open a stage, the progress
// reports between stages, and how a failed stage is counted before the next
// one runs. A failing stage never ends the job.
#pragma once

#include "net/http_client.h"
#include "pipeline/lookups.h"
#include "pipeline/paper_job.h"
#include "pipeline/source_stage.h"
#include "universe/universe_settings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::db {
class LibraryCanonMap;
}
namespace quorval::events {
class EventSink;
}
namespace quorval::rt {
class KeyedLocks;
class Permits;
class Runtime;
}
namespace quorval::tasks {
class Task;
}

namespace quorval::pipeline {

class OpenAlexWorksCache;
class OpenReviewFiles;

/// What the job reaches the world through. The program hands every job the
/// same; tests put loopback addresses and fakes in.
struct PaperJobServices {
    rt::Runtime* runtime = nullptr; ///< Its blocking pool and its clock.
    net::ServiceUrls const* urls = nullptr;
    /// Null: papers with an OpenReview id get no OpenReview source.
    std::shared_ptr<OpenReviewFiles> openreview;
    /// The arXiv source stage's back-off waits; without a sleeper, on the
    /// runtime's clock.
    net::RetryWaiting source_waiting;
    /// Null: the runtime's limit on heavy jobs (Runtime::heavy_job_permits()).
    rt::Permits* compress_permits = nullptr;
    /// The program's one table of paper folder locks, which the stages
    /// write the sidecars under, as every other writer of a paper folder
    /// does. Required.
    std::shared_ptr<rt::KeyedLocks> paper_folder_locks;
    /// Holds the program's UUID migrations to one at a time. Required.
    std::shared_ptr<rt::KeyedLocks> uuid_migrations;
};

/// The clients of the outside services one batch's jobs share. They are made
/// for each batch from its universe's contact e-mail, never kept for the
/// process, so a changed e-mail is used from the next batch on; a batch's jobs
/// share them and so their connections.
struct PaperJobClients {
    net::HttpClient pdf;          ///< Re-downloads of missing PDFs: the program's own user agent.
    net::HttpClient arxiv_source; ///< See make_arxiv_source_client.
    net::HttpClient arxiv_html;   ///< See make_arxiv_html_client.
    net::HttpClient crossref;     ///< Crossref and the DOI resolver.
    net::HttpClient openalex;
};

/// The clients for a batch whose contact e-mail is `contact_email` (trimmed;
/// none or blank: the program's own user agent).
[[nodiscard]] PaperJobClients make_paper_job_clients(std::optional<std::string_view> contact_email);

/// Everything but the paper itself. One batch shares one context among its
/// jobs, read-only; only the completed counter moves, and only the batch's
/// wrapper moves it.
struct PaperJobContext {
    std::filesystem::path root;
    ReprocessOptions options;
    /// The batch's task; its cancel flag closes the gated stages. Null: never cancelled.
    std::shared_ptr<tasks::Task> task;
    std::shared_ptr<events::EventSink> sink; ///< Null: no progress events.
    std::uint64_t batch_id = 0;
    std::shared_ptr<std::atomic<std::uint64_t> const> completed; ///< Null: reported as 0.
    std::uint64_t total = 0;
    /// Made from the universe's contact e-mail; the default ones carry the
    /// program's own user agent.
    PaperJobClients clients;
    /// The batch's library snapshot; null when it could not be read.
    std::shared_ptr<db::LibraryCanonMap const> library;
    universe::OpenAlexCreds openalex;
    std::shared_ptr<OpenAlexWorksCache> openalex_cache; ///< Null: a cache of this run alone.
    std::shared_ptr<std::vector<std::string> const> known_tags; ///< Null or empty: no auto-tag stage.
    PaperJobServices services;

    [[nodiscard]] bool cancelled() const;
};

/// Runs every stage for `target`, writing into `counts`; `target` follows the
/// paper when it moves to a UUID folder or gets a new PDF. Blocking: it runs
/// on the runtime's blocking pool and waits there for the stages.
void process_paper_job_blocking(PaperRef& target, PaperJobContext const& context, PipelineCounts& counts);

} // namespace quorval::pipeline
