#include "commands/universe/universe_picker.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "services/app_services.h"
#include "dispatch/dispatcher.h"
#include "universe/stats.h"

#include <exception>
#include <string>

namespace quorval {

namespace {
struct UniverseStatsArgs {
    std::string root_path;
};
} // namespace

// Universes are taken by their plain root path here, so the picker shows no
// dialog and hands out no bookmark.
static Reply universe_pick_folder(CommandCall&)
{
    return Json(nullptr);
}

static Reply universe_resolve_bookmark(CommandCall& call)
{
    QV_TRY(call.arg<std::string>("bookmark"));
    return Json(nullptr);
}

static Json stats_json(universe::UniverseStats const& stats)
{
    Json out = Json::object();
    out["total_bytes"] = stats.total_bytes;
    out["file_count"] = stats.file_count;
    out["dir_count"] = stats.dir_count;
    out["truncated"] = stats.truncated;
    return out;
}

static Reply universe_stats_get(CommandCall& call, std::uint64_t entry_limit)
{
    auto const args = call.arg_read_by("args", [](Json const& value) {
        return json::decode_struct<UniverseStatsArgs>(value, "UniverseStatsArgs",
            json::StructOptions(json::ArrayForm::Allowed), json::field("rootPath", &UniverseStatsArgs::root_path));
    });
    if (!args.has_value())
        return std::unexpected(Json(args.error()));
    // The body already runs on the blocking pool; a fault inside the walk
    // fails this command alone, worded as a failed join of the walk.
    try {
        return stats_json(universe::universe_stats_walk(args->root_path, entry_limit));
    } catch (std::exception const& e) {
        return std::unexpected(Json(std::string("universe stats walk join: ") + e.what()));
    }
}

void register_universe_picker_commands(AreaSetup& setup, std::uint64_t entry_limit)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::universe_pick_folder, universe_pick_folder);
    dispatcher.set_handler(CommandId::universe_resolve_bookmark, universe_resolve_bookmark);
    dispatcher.set_handler(CommandId::universe_stats_get,
        [entry_limit](CommandCall& call) { return universe_stats_get(call, entry_limit); });
}

} // namespace quorval
