/*
 * Answers the Zotero commands for import, sync, connection tests, the default data folder, sync
 * status and collection folders. Each handler that takes arguments decodes them through the Record
 * specializations and leaves at the first one that fails, before any Zotero work starts. The
 * zotero functions then do the work, and their outcome goes back as JSON. Import and sync are both
 * handed the busy_roots of one ZoteroRuns, while sync and the collection-folder command share its
 * state_writes.
 */
#include "commands/zotero/zotero_area.h"

#include "areas/area_setup.h"
#include "base/env.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "net/http_client.h"
#include "imports/import_steps.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"
#include "zotero/connection_checks.h"
#include "zotero/library_import.h"
#include "zotero/local_sqlite.h"
#include "zotero/profiles.h"
#include "zotero/sync_run.h"
#include "zotero/sync_state.h"
#include "zotero/web_send.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace quorval {

struct ZoteroSyncRootArgs {
    std::string root_path;
};

struct ZoteroSyncFoldersArgs {
    std::string root_path;
    // A std::map holds one value per key, so two folders cannot be stored under the same key.
    std::map<std::string, std::string> folders;
};

struct ZoteroTestWebArgs {
    std::string user_id;
    std::string api_key;
};

struct ZoteroTestLocalArgs {
    std::string data_dir;
};

} // namespace quorval

namespace quorval::json {

template <>
struct Record<zotero::ZoteroImportArgs> {
    using A = zotero::ZoteroImportArgs;
    // rootPath and source must be present; the other three keep the struct's own values when left
    // out, so a caller names only what its source needs. A JSON array carries no key names, so the
    // order of the fields matters to callers that use the array form.
    static constexpr auto description = describe<A>("ZoteroImportArgs", ArrayForm::Allowed,
        field("rootPath", &A::root_path), field("source", &A::source),
        field("userId", &A::user_id, WhenAbsent::KeepDefault), field("apiKey", &A::api_key, WhenAbsent::KeepDefault),
        field("dataDir", &A::data_dir, WhenAbsent::KeepDefault));
};

template <>
struct Record<zotero::ZoteroSyncArgs> {
    using A = zotero::ZoteroSyncArgs;
    // Unlike the four options after it, mode has no KeepDefault: a sync call has to say which mode
    // it wants, while conflict, importNew, membership and full may be left out.
    static constexpr auto description = describe<A>("ZoteroSyncArgs", ArrayForm::Allowed,
        field("rootPath", &A::root_path), field("source", &A::source),
        field("userId", &A::user_id, WhenAbsent::KeepDefault), field("apiKey", &A::api_key, WhenAbsent::KeepDefault),
        field("dataDir", &A::data_dir, WhenAbsent::KeepDefault), field("mode", &A::mode),
        field("conflict", &A::conflict, WhenAbsent::KeepDefault),
        field("importNew", &A::import_new, WhenAbsent::KeepDefault),
        field("membership", &A::membership, WhenAbsent::KeepDefault),
        field("full", &A::full, WhenAbsent::KeepDefault));
};

template <>
struct Record<ZoteroSyncRootArgs> {
    using A = ZoteroSyncRootArgs;
    static constexpr auto description
        = describe<A>("ZoteroSyncRootArgs", ArrayForm::Allowed, field("rootPath", &A::root_path));
};

template <>
struct Record<ZoteroSyncFoldersArgs> {
    using A = ZoteroSyncFoldersArgs;
    static constexpr auto description = describe<A>("ZoteroSyncFoldersArgs", ArrayForm::Allowed,
        field("rootPath", &A::root_path), field("folders", &A::folders));
};

template <>
struct Record<ZoteroTestWebArgs> {
    using A = ZoteroTestWebArgs;
    // Both fields are required here, although the import and sync records let the same two keys be
    // absent.
    static constexpr auto description = describe<A>("ZoteroTestWebArgs", ArrayForm::Allowed,
        field("userId", &A::user_id), field("apiKey", &A::api_key));
};

template <>
struct Record<ZoteroTestLocalArgs> {
    using A = ZoteroTestLocalArgs;
    static constexpr auto description
        = describe<A>("ZoteroTestLocalArgs", ArrayForm::Allowed, field("dataDir", &A::data_dir));
};

} // namespace quorval::json

namespace quorval {

/// Every Web API call of a command starts from the services' table, never a
/// process-wide address.
static zotero::ZoteroWeb command_zotero_web(AppServices const& services)
{
    // service_urls is dereferenced without a test, so it must be set before a handler that calls
    // this runs. Each call builds its own HttpClient.
    return zotero::make_zotero_web(*services.service_urls, net::HttpClient());
}

static Reply zotero_import(AppServices const& services, ZoteroRuns& runs, CommandCall& call)
{
    // The channel is read first, so a malformed one ends the call before args is decoded.
    // "__CHANNEL__:7" binds id 7 of the calling webview; "__CHANNEL__:" and "__CHANNEL__:7x" are
    // refused.
    auto const channel = QV_TRY(call.channel("channel"));
    auto const args = QV_TRY(call.arg<zotero::ZoteroImportArgs>("args"));
    // This struct and web below live on the handler's stack, and run_services points at both. They
    // must be declared before it, and nothing may keep those pointers once the handler returns.
    imports::ImportServices const import_services { .runtime = services.runtime,
        .urls = services.service_urls.get(),
        .openreview = services.openreview,
        .arxiv_limiter = services.arxiv_limiter,
        .paper_folder_locks = services.paper_folder_locks };
    auto const web = command_zotero_web(services);
    zotero::ZoteroImportServices const run_services { .tasks = services.tasks.get(),
        .events = make_app_event_sink(call.app()),
        .imports = &import_services,
        .web = &web,
        .busy = &runs.busy_roots };
    // The callback holds channel by reference, so it may be called only while this handler is
    // still running.
    auto const summary = zotero::import_zotero_library(args, run_services, [&channel](zotero::ZoteroProgress const& progress) {
        // A page that went away stops hearing progress; the import goes on.
        (void)channel.send(zotero::zotero_progress_json(progress));
    });
    return zotero::zotero_import_summary_json(summary);
}

static Reply zotero_sync(AppServices const& services, ZoteroRuns& runs, CommandCall& call)
{
    auto const channel = QV_TRY(call.channel("channel"));
    auto const args = QV_TRY(call.arg<zotero::ZoteroSyncArgs>("args"));
    // A key of its own beside args, not a field of ZoteroSyncArgs. It is read as required, so a
    // call without it fails instead of counting as false. The command's row must list all three
    // keys, because required_value checks that with QV_CHECK.
    auto const background = QV_TRY(call.arg<bool>("background"));
    imports::ImportServices const import_services { .runtime = services.runtime,
        .urls = services.service_urls.get(),
        .openreview = services.openreview,
        .arxiv_limiter = services.arxiv_limiter,
        .paper_folder_locks = services.paper_folder_locks };
    auto const web = command_zotero_web(services);
    // Holds what an import gets plus state_writes, the same object
    // zotero_sync_set_collection_folders passes on. Giving either side a different object would
    // separate the state writes of a pass from those of a folder change.
    zotero::ZoteroSyncServices const run_services { .tasks = services.tasks.get(),
        .events = make_app_event_sink(call.app()),
        .imports = &import_services,
        .web = &web,
        .busy = &runs.busy_roots,
        .state_writes = &runs.state_writes };
    auto const summary = zotero::run_zotero_sync(args, background, run_services,
        [&channel](zotero::ZoteroProgress const& progress) {
            // A page that went away stops hearing progress; the pass goes on.
            (void)channel.send(zotero::zotero_progress_json(progress));
        });
    return zotero::zotero_sync_summary_json(summary);
}

static Reply zotero_test_web(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<ZoteroTestWebArgs>("args"));
    // The ZoteroWeb is a temporary that lasts until this full expression ends, so the test must
    // not hold on to it.
    return zotero::zotero_test_result_json(zotero::zotero_test_web(command_zotero_web(services), args.user_id, args.api_key));
}

// A folder that cannot be counted is still a successful reply, with ok set to false and the reason
// in error. Only unreadable arguments make the command itself fail, so a page has to look at ok.
static Reply zotero_test_local(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<ZoteroTestLocalArgs>("args"));
    auto const counted = zotero::count_zotero_sqlite_items(args.data_dir);
    zotero::ZoteroTestResult result;
    // With 120 items and 45 attachments counted, the result is ok true, item_count 120,
    // attachment_count 45 and no error. On failure both counts stay empty rather than 0, which
    // keeps "could not read" apart from "an empty library".
    if (counted) {
        result = { .ok = true, .error = std::nullopt, .item_count = counted->items,
            .attachment_count = counted->attachments };
    } else {
        result = { .ok = false, .error = counted.error(), .item_count = std::nullopt, .attachment_count = std::nullopt };
    }
    return zotero::zotero_test_result_json(result);
}

static Reply zotero_default_data_dir(AppServices const&, CommandCall&)
{
    auto const folder = zotero::default_zotero_data_dir(process_environment());
    // When no default folder is found the answer is an empty string, neither null nor a failure.
    // The native path is converted first because nlohmann's dump throws by default on text that is
    // not valid UTF-8.
    return Json(folder ? utf8_lossy(folder->native()) : std::string());
}

static Reply zotero_sync_status(AppServices const&, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<ZoteroSyncRootArgs>("args"));
    return zotero::zotero_sync_status_to_json(zotero::zotero_sync_status(args.root_path));
}

static Reply zotero_sync_set_collection_folders(ZoteroRuns& runs, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<ZoteroSyncFoldersArgs>("args"));
    // Passes state_writes by reference from the shared runs, which is why this handler takes
    // ZoteroRuns though it starts no run.
    auto const stored
        = zotero::zotero_sync_set_collection_folders(args.root_path, args.folders, runs.state_writes);
    // The failure side of Reply is itself JSON, so the error is wrapped before it is returned.
    if (!stored)
        return std::unexpected(Json(stored.error()));
    return Json(nullptr);
}

void register_zotero_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // Fetched once and given to the three handlers below that need it. With separate ZoteroRuns
    // objects, an import and a sync would no longer see each other's busy_roots.
    auto runs = setup.state<ZoteroRuns>();
    dispatcher.set_handler(CommandId::zotero_import, with_services(services, runs, zotero_import));
    dispatcher.set_handler(CommandId::zotero_sync, with_services(services, runs, zotero_sync));
    dispatcher.set_handler(CommandId::zotero_test_web, with_services(services, zotero_test_web));
    dispatcher.set_handler(CommandId::zotero_test_local, with_services(services, zotero_test_local));
    dispatcher.set_handler(CommandId::zotero_default_data_dir, with_services(services, zotero_default_data_dir));
    dispatcher.set_handler(CommandId::zotero_sync_status, with_services(services, zotero_sync_status));
    // Bound through with_state, since this body takes the runs but no AppServices.
    dispatcher.set_handler(CommandId::zotero_sync_set_collection_folders,
        with_state(runs, zotero_sync_set_collection_folders));
}

} // namespace quorval
