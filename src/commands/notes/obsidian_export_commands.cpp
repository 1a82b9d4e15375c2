#include "commands/notes/obsidian_export_commands.h"

#include "areas/area_setup.h"
#include "base/keyed_lock.h"
#include "base/utf8.h"
#include "dispatch/dispatcher.h"
#include "obsidian_export/export_records.h"
#include "obsidian_export/export_run.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval {

// The Obsidian exports of this process, one at a time.
struct ObsidianExportRuns {
    rt::KeyedLocks runs;
};

// A task body: the run's file work already happens on the blocking pool.
// No tracked task and no progress: the front end waits for the answer.
static Reply obsidian_export_papers_body(ObsidianExportRuns& exports, CommandCall& call)
{
    auto args = QV_TRY(call.arg_read_by("args", obsidian::decode_obsidian_export_args));
    if (trim_unicode_white_space(args.root_path).empty())
        return std::unexpected(Json("no universe is open"));
    auto const vault = trim_unicode_white_space(args.vault_path);
    if (vault.empty())
        return std::unexpected(Json("choose an Obsidian vault folder first"));
    auto const result = QV_TRY(obsidian::obsidian_export_papers_run(args.root_path, vault, args.subfolder,
        std::move(args.papers), exports.runs));
    return obsidian::obsidian_export_result_to_json(result);
}

void register_obsidian_export_commands(AreaSetup& setup)
{
    setup.dispatcher().set_handler(
        CommandId::obsidian_export_papers, with_state(setup.state<ObsidianExportRuns>(), obsidian_export_papers_body));
}

} // namespace quorval
