/*
 * Runs a Notion export import as one blocking call wrapped in a tracked, cancellable task. The
 * handler decodes its arguments, takes a job number, loads two optional look-ups from the
 * universe's index (paper titles, and a match index when merging is asked for), then starts the
 * task and passes the import run a set of callbacks. Failure to load either look-up is logged and
 * the import goes on without it. A failure of the run itself ends both the task and the reply with
 * the same error text. Registration ties the job counter's lifetime to the handler.
 */
#include "commands/notes/notion_import_commands.h"

#include "areas/area_setup.h"
#include "base/log.h"
#include "db/index_db.h"
#include "db/matching.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "library/import_match.h"
#include "note_import/notion_import.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorval {

namespace {

constexpr std::string_view kNotionImportLogTarget = "orvantis_lib::commands::notion_import";

// One counter per dispatcher, so the first import after start-up is job 1
// and concurrent imports never share a number.
struct NotionImportState {
    std::atomic<std::uint64_t> next_job_id { 1 };
};

// Builds the map from normalised paper title to paper id. If the database can't be opened or
// listed, it returns an empty index after a warning, so title matching finds nothing but the
// import still runs.
note_import::ImportTitleIndex notion_title_index(std::filesystem::path const& root)
{
    note_import::ImportTitleIndex index;
    auto db = db::open_index_db(root);
    if (!db) {
        log::warn(kNotionImportLogTarget, "notion_import: skipping title-match (db unavailable)",
            { { "error", db.error().text() } });
        return index;
    }
    auto titles = db::list_paper_titles(**db);
    if (!titles) {
        log::warn(kNotionImportLogTarget, "notion_import: skipping title-match (db unavailable)",
            { { "error", titles.error().text() } });
        return index;
    }
    for (auto const& paper : *titles) {
        auto key = note_import::normalize_title_key(paper.title);
        // Titles that normalise to nothing are left out, since they would all share the empty key.
        // When two papers share a key, try_emplace keeps the one listed first.
        if (!key.empty())
            index.try_emplace(std::move(key), paper.id);
    }
    return index;
}

Reply notion_import_command(AppServices const& services, NotionImportState& state, CommandCall& call)
{
    auto const channel = QV_TRY(call.channel("channel"));
    auto const args = QV_TRY(call.arg_read_by("args", note_import::decode_notion_import_args));
    // Taken after both arguments have been read, so a call with bad arguments uses up no number.
    // Relaxed order is enough because only the uniqueness of the number matters, not its order
    // against other memory.
    auto const job_id = state.next_job_id.fetch_add(1, std::memory_order_relaxed);
    std::filesystem::path const root(args.root_path);

    auto const titles = notion_title_index(root);
    std::optional<library::ImportMatchIndex> matches;
    if (args.options.merge_into_papers) {
        auto loaded = library::load_import_match_index(root);
        if (loaded)
            matches = std::move(*loaded);
        else
            log::warn(kNotionImportLogTarget, "notion_import: skipping paper-merge (db unavailable)",
                { { "error", loaded.error() } });
    }
    // Stays empty when merging is off or the match index failed to load. When set, it refers to
    // locals of this call and so must not be used after the handler returns.
    note_import::NotionPaperMatcher matcher;
    if (matches) {
        matcher = [&matches, &root](std::string_view properties) -> std::optional<std::filesystem::path> {
            auto const* target = library::match_import_to_library(*matches, properties);
            if (target == nullptr)
                return std::nullopt;
            // Only a paper folder of this universe receives the page, as in
            // the Obsidian import.
            auto const folder = (root / target->folder_path).lexically_normal();
            // The joined path can leave the root: with root /u, a stored folder of ../x normalises
            // to /x. Such a match counts as no match.
            if (!note_import::path_lies_under(root.lexically_normal(), folder))
                return std::nullopt;
            return folder;
        };
    }

    auto meta = std::make_shared<Json>(Json::object());
    (*meta)["jobId"] = job_id;
    (*meta)["exportPath"] = args.export_path;
    auto guard = services.tasks->start_task(
        tasks::TaskSpec { "import.notion", "Importing Notion export", args.root_path, meta, true },
        make_app_event_sink(call.app()));

    auto& task = guard.task();
    note_import::NotionImportReporting const reporting {
        [&channel](note_import::ImportProgress const& progress) {
            // A page that went away stops hearing progress; the import goes on.
            (void)channel.send(note_import::import_progress_json(progress));
        },
        [&task](std::string_view message) { task.set_message(message); },
        [&task](std::uint64_t completed, std::uint64_t total) { task.set_progress(completed, total); },
        [&task] { return task.is_cancelled(); },
        {},
    };

    Result<note_import::NotionImportSummary> outcome;
    try {
        // An exception is turned into an ordinary error here, so the task is still closed through
        // fail_task and the caller gets a rejection.
        outcome = note_import::notion_import_run(reporting, job_id, args, titles, matcher);
    } catch (std::exception const& failure) {
        outcome = std::unexpected(std::string("import worker panicked: ") + failure.what());
    }
    if (!outcome) {
        tasks::fail_task(std::move(guard), outcome.error());
        return std::unexpected(Json(outcome.error()));
    }
    tasks::complete_task(std::move(guard));
    return note_import::notion_import_summary_json(*outcome);
}

} // namespace

void register_notion_import_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    auto state = std::make_shared<NotionImportState>();
    dispatcher.set_handler(CommandId::notion_import,
        [services, state](CommandCall& call) { return notion_import_command(services, *state, call); });
}

} // namespace quorval
