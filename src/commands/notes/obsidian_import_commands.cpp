/*
 * Handles the Obsidian vault import from JSON arguments to JSON summary. The record descriptions
 * at the top drive the decoding of the arguments. The body then loads the title map and, if
 * merging is asked for, the paper match index, starts a cancellable task, and hands the import run
 * a set of hooks that lead back to the task guard and the caller's channel. The run is
 * synchronous, and its outcome decides whether the guard ends in complete_task or fail_task. An
 * index that can't be read costs only the matching, not the import.
 */
#include "commands/notes/obsidian_import_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/log.h"
#include "db/index_db.h"
#include "db/matching.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "library/import_match.h"
#include "note_import/obsidian_import.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

namespace quorval::json {

// Maps the camelCase keys of the front end to the option fields. keepObsidianSyntax may be left
// out, in which case the struct's own default stands.
template <>
struct Record<note_import::ObsidianImportOptions> {
    using O = note_import::ObsidianImportOptions;
    static constexpr auto description = describe<O>("ImportOptions", ArrayForm::Allowed,
        field("convertWikilinks", &O::convert_wikilinks), field("copyAttachments", &O::copy_attachments),
        field("convertCalloutsAndMath", &O::convert_callouts_and_math), field("stripComments", &O::strip_comments),
        field("mergeIntoPapers", &O::merge_into_papers),
        field("keepObsidianSyntax", &O::keep_obsidian_syntax, WhenAbsent::KeepDefault));
};

// Reads the nested options through the record above, so that specialisation has to come before
// this one is used. An absent destSubpath keeps its default.
template <>
struct Record<note_import::ObsidianImportArgs> {
    using A = note_import::ObsidianImportArgs;
    static constexpr auto description = describe<A>("ObsidianImportArgs", ArrayForm::Allowed,
        field("vaultPath", &A::vault_path), field("rootPath", &A::root_path),
        field("destSubpath", &A::dest_subpath, WhenAbsent::KeepDefault), field("options", &A::options));
};

} // namespace quorval::json

namespace quorval {

static constexpr std::string_view kObsidianImportLogTarget = "quorval::commands::obsidian_import";

// Job ids start at 1 with the program's run and are never reused.
struct ObsidianImportJobs {
    std::atomic<std::uint64_t> next { 1 };
};

// Maps normalised titles to paper ids for the import run. An unreadable database gives an empty
// map and a warning, not an error.
static note_import::PaperTitleMap obsidian_import_title_map(std::string const& root)
{
    note_import::PaperTitleMap titles;
    auto db = db::open_index_db(root);
    // Folds a failed open and a failed listing into one result, so a single check handles both.
    // The decltype gives both arms of the conditional the same type.
    auto listed = db ? db::list_paper_titles(**db) : decltype(db::list_paper_titles(**db))(std::unexpected(db.error()));
    if (!listed) {
        log::warn(kObsidianImportLogTarget, "obsidian_import: skipping title-match (db unavailable)",
            { { "error", listed.error().text() } });
        return titles;
    }
    for (auto const& paper : *listed) {
        std::string key = note_import::normalize_title_key(paper.title);
        // Empty keys are skipped because unrelated papers would collide on them; for a repeated
        // key the first paper listed wins.
        if (!key.empty())
            titles.try_emplace(std::move(key), paper.id);
    }
    return titles;
}

// A task body: the dispatcher already runs it on the blocking pool, so the
// import runs here from start to end.
static Reply obsidian_import_body(AppServices const& services, ObsidianImportJobs& jobs, CommandCall& call)
{
    auto const channel = QV_TRY(call.channel("channel"));
    auto const args = QV_TRY(call.arg<note_import::ObsidianImportArgs>("args"));
    // Returns the old value while adding one, so the first import gets 1 and leaves 2 behind; two
    // calls at once can't get the same number.
    std::uint64_t const job_id = jobs.next.fetch_add(1);

    auto titles = obsidian_import_title_map(args.root_path);
    // Null means no merging, either because it was not asked for or because the index failed to
    // load. It is shared so that the match hook can hold its own reference.
    std::shared_ptr<library::ImportMatchIndex const> match_index;
    if (args.options.merge_into_papers) {
        if (auto loaded = library::load_import_match_index(args.root_path))
            match_index = std::make_shared<library::ImportMatchIndex const>(std::move(*loaded));
        else
            log::warn(kObsidianImportLogTarget, "obsidian_import: skipping paper-merge (db unavailable)",
                { { "error", loaded.error() } });
    }

    Json meta = Json::object();
    meta["jobId"] = job_id;
    meta["vaultPath"] = args.vault_path;
    auto guard = services.tasks->start_task({ .kind = "import.obsidian",
                                                .label = "Importing Obsidian vault",
                                                .root_path = args.root_path,
                                                .meta = std::make_shared<Json const>(std::move(meta)),
                                                .cancellable = true },
        make_app_event_sink(call.app()));

    // The progress, message and cancel hooks refer to the guard and the channel by reference. The
    // guard must therefore stay in place until the run has returned, and it is moved away only
    // after that.
    note_import::ObsidianImportHooks hooks;
    hooks.send_progress = [&channel](note_import::ImportProgress const& progress) {
        // A page that went away stops hearing progress; the import goes on.
        (void)channel.send(note_import::import_progress_json(progress));
    };
    hooks.cancel_requested = [&guard] { return guard.is_cancelled(); };
    hooks.set_task_progress = [&guard](std::uint64_t done, std::uint64_t total) { guard.set_progress(done, total); };
    hooks.set_task_message = [&guard](std::string const& message) { guard.set_message(message); };
    // A steady clock never goes backwards, so intervals measured with it are unaffected by changes
    // to the system time.
    hooks.now = [] { return std::chrono::steady_clock::now(); };
    if (match_index) {
        std::filesystem::path const root(args.root_path);
        hooks.match_paper = [match_index, root](std::string_view front_matter) -> std::optional<std::filesystem::path> {
            auto const* target = library::match_import_to_library(*match_index, front_matter);
            if (target == nullptr)
                return std::nullopt;
            // Only a paper folder of this universe receives the note.
            auto const folder = (root / target->folder_path).lexically_normal();
            // Joining and normalising can lead out of the root: /u joined with ../x gives /x, and
            // an absolute stored path replaces the root altogether. The note is then handled as
            // unmatched.
            if (!note_import::path_lies_under(root.lexically_normal(), folder))
                return std::nullopt;
            return folder;
        };
    }

    Result<note_import::ObsidianImportSummary> outcome;
    try {
        // The title map is given up to the run here; nothing below may read it.
        outcome = note_import::obsidian_import_run(job_id, args, std::move(titles), hooks);
    } catch (std::exception const& error) {
        outcome = std::unexpected(std::string("import worker panicked: ") + error.what());
    }
    if (!outcome) {
        // The error goes to two places: the task, which ends as failed, and the caller, whose call
        // is rejected with the same text.
        tasks::fail_task(std::move(guard), outcome.error());
        return std::unexpected(Json(outcome.error()));
    }
    tasks::complete_task(std::move(guard));
    return note_import::obsidian_import_summary_json(*outcome);
}

void register_obsidian_import_commands(AreaSetup& setup)
{
    setup.dispatcher().set_handler(CommandId::obsidian_import,
        with_services(setup.services(), setup.state<ObsidianImportJobs>(), obsidian_import_body));
}

} // namespace quorval
