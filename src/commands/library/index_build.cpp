#include "commands/library/index_build.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "openreview/openreview_files.h"
#include "pipeline/index_build.h"
#include "pipeline/one_shot_migrations.h"
#include "pipeline/reconcile.h"
#include "pipeline/reprocess_batch.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"

#include <nlohmann/json.hpp>

namespace quorval {

namespace {

/// The argument of `migrate_sidecars_to_index`.
struct MigrateArgs {
    std::string root_path;
    bool clean = true; ///< Absent counts as true: reset the index first.
};

} // namespace

template <>
struct json::Record<MigrateArgs> {
    static constexpr auto description = json::describe<MigrateArgs>("MigrateArgs", json::ArrayForm::Allowed,
        json::field("rootPath", &MigrateArgs::root_path),
        json::field("clean", &MigrateArgs::clean, json::WhenAbsent::KeepDefault));
};

static Reply migrate_sidecars_to_index(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<MigrateArgs>("args"));
    auto sink = make_app_event_sink(call.app());
    auto built = pipeline::migrate_sidecars_to_index(args.root_path,
        args.clean ? pipeline::ResetFirst::Yes : pipeline::ResetFirst::No, *sink, services.tasks.get(),
        services.index_activity.get());
    if (!built.has_value())
        return std::unexpected(Json(built.error()));
    return pipeline::to_json(*built);
}

static Reply reconcile_index(AppServices const& services, CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    pipeline::ReconcileContext const context { services.tasks.get(), make_app_event_sink(call.app()), {},
        services.index_activity.get() };
    auto report = pipeline::reconcile_index_run(root, context);
    if (!report.has_value())
        return std::unexpected(Json(report.error()));
    return pipeline::to_json(*report);
}

static Reply pipeline_reprocess_batch(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<pipeline::ReprocessBatchArgs>("args"));
    pipeline::ReprocessEnvironment environment;
    environment.tasks = services.tasks;
    environment.sink = make_app_event_sink(call.app());
    environment.credentials = services.credentials;
    environment.activity = services.index_activity.get();
    environment.services.runtime = services.runtime;
    environment.services.urls = services.service_urls.get();
    environment.services.paper_folder_locks = services.paper_folder_locks;
    environment.services.uuid_migrations = services.uuid_migrations;
    if (services.openreview)
        environment.services.openreview = openreview::make_openreview_api_files(services.openreview);
    auto result = pipeline::reprocess_batch(args, environment);
    if (!result.has_value())
        return std::unexpected(Json(result.error()));
    return pipeline::reprocess_result_to_json(*result);
}

static Reply migrate_metadata_yaml_v1(AppServices const& services, CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    auto rewritten = pipeline::migrate_metadata_yaml_v1(*services.paper_folder_locks, root);
    if (!rewritten.has_value())
        return std::unexpected(Json(rewritten.error()));
    return Json(*rewritten);
}

static Reply migrate_comment_to_notes_v1(AppServices const& services, CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("rootPath"));
    auto moved = pipeline::migrate_comment_to_notes_v1(*services.paper_folder_locks, root);
    if (!moved.has_value())
        return std::unexpected(Json(moved.error()));
    return Json(*moved);
}

void register_index_build_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::migrate_sidecars_to_index, with_services(services, migrate_sidecars_to_index));
    dispatcher.set_handler(CommandId::reconcile_index, with_services(services, reconcile_index));
    dispatcher.set_handler(CommandId::pipeline_reprocess_batch, with_services(services, pipeline_reprocess_batch));
    dispatcher.set_handler(CommandId::migrate_metadata_yaml_v1, with_services(services, migrate_metadata_yaml_v1));
    dispatcher.set_handler(CommandId::migrate_comment_to_notes_v1,
        with_services(services, migrate_comment_to_notes_v1));
}

} // namespace quorval
