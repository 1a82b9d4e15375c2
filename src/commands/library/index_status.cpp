#include "commands/library/index_status.h"

#include "areas/area_setup.h"
#include "base/json_value.h"
#include "db/index_db.h"
#include "db/migrations.h"
#include "dispatch/dispatcher.h"

#include <nlohmann/json.hpp>

namespace quorval {

// Opening the index applies every pending migration first, so after a
// successful open each row reads applied, with its time.
static Reply db_migration_status(CommandCall& call)
{
    auto root = QV_TRY(call.arg<std::string>("rootPath"));
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::unexpected(Json(db.error().text()));
    auto listing = (*db)->call([](db::Connection& connection) { return db::list_index_migrations(connection); });
    if (!listing.has_value())
        return std::unexpected(Json(listing.error().text()));
    Json rows = Json::array();
    for (auto const& info : *listing) {
        Json row = Json::object();
        row["id"] = info.id;
        row["description"] = info.description;
        row["applied"] = info.applied;
        row["appliedAt"] = json::value_or_null(info.applied_at);
        rows.push_back(std::move(row));
    }
    return rows;
}

void register_index_status_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::db_migration_status, db_migration_status);
}

} // namespace quorval
