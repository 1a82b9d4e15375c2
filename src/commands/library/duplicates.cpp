#include "commands/library/duplicates.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "pipeline/duplicates.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quorval {

namespace {

struct FindDuplicatesArgs {
    std::string root_path;
};

} // namespace

static Result<FindDuplicatesArgs> decode_find_duplicates_args(Json const& value)
{
    return json::decode_struct<FindDuplicatesArgs>(value, "FindDuplicatesArgs",
        json::StructOptions(json::ArrayForm::Allowed, json::UnknownFields::Ignored),
        json::field("rootPath", &FindDuplicatesArgs::root_path));
}

static Reply library_find_duplicates(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", decode_find_duplicates_args));
    auto groups = pipeline::find_duplicate_groups(args.root_path);
    if (!groups.has_value())
        return std::unexpected(Json(groups.error()));
    return pipeline::duplicate_groups_json(*groups);
}

void register_duplicate_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::library_find_duplicates, with_services(services, library_find_duplicates));
}

} // namespace quorval
