#include "commands/discovery/doi_resolve.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "discovery/doi_resolve.h"
#include "dispatch/dispatcher.h"
#include "events/app_event_sink.h"
#include "fetch/openalex.h"
#include "services/app_services.h"
#include "tasks/task_registry.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorval {

namespace {

struct ResolveDoisArgs {
    std::string root_path;
    std::vector<std::string> dois;
};

// Batch numbers are handed out once each, in call order, for the program's
// run; the first call gets 1.
struct DoiResolveBatches {
    std::atomic<std::uint64_t> next { 1 };
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<ResolveDoisArgs> {
    static constexpr auto description = describe<ResolveDoisArgs>("ResolveDoisArgs", ArrayForm::Allowed,
        field("rootPath", &ResolveDoisArgs::root_path), field("dois", &ResolveDoisArgs::dois));
};

} // namespace quorval::json

namespace quorval {

namespace {

// A task body: the dispatcher runs it on the blocking pool, so the lookups
// and the spacing waits block this thread only.
Reply resolve_dois_for_import_command(AppServices const& services, DoiResolveBatches& batches, CommandCall& call)
{
    auto const channel = QV_TRY(call.channel("channel"));
    auto const args = QV_TRY(call.arg<ResolveDoisArgs>("args"));

    auto const settings
        = universe::load_universe_settings_blocking(*services.credentials, std::filesystem::path(args.root_path));
    fetch::OpenAlexAuth const auth { settings.openalex.api_key, settings.openalex.polite_mailto };
    auto const client = fetch::openalex_http_client(auth);
    // The lookups are spaced from start to start: the HTTP library is loaded
    // before the first one starts. When it cannot be, each lookup fails with
    // the reason.
    (void)client.ready();
    std::uint64_t const batch_id = batches.next.fetch_add(1);

    discovery::DoiResolveTaskMeta const meta { batch_id };
    auto guard = services.tasks->start_task({ .kind = "import.doi",
                                                .label = discovery::doi_resolve_task_label(args.dois.size()),
                                                .root_path = args.root_path,
                                                .meta = std::make_shared<Json const>(json::encode(meta)),
                                                .cancellable = true },
        make_app_event_sink(call.app()));

    discovery::DoiResolveHooks hooks;
    hooks.lookup = [&](std::string const& key) {
        return fetch::openalex_fetch_work(client, *services.service_urls, key, auth);
    };
    hooks.send = [&channel](discovery::DoiResolveProgress const& progress) {
        // A window that went away stops hearing progress; the batch goes on.
        (void)channel.send(json::encode(progress));
    };
    hooks.set_progress = [&guard](std::uint64_t completed, std::uint64_t total) {
        guard.set_progress(completed, total);
    };
    hooks.cancelled = [&guard] { return guard.is_cancelled(); };
    hooks.on_cancel = [&guard](std::function<void()> wake) { return guard.task().on_cancel(std::move(wake)); };

    auto const rows = discovery::resolve_dois(*services.clock, batch_id, args.dois, hooks);
    tasks::complete_task(std::move(guard));
    return json::encode(rows);
}

} // namespace

void register_doi_resolve_commands(AreaSetup& setup)
{
    setup.dispatcher().set_handler(CommandId::resolve_dois_for_import,
        with_services(setup.services(), setup.state<DoiResolveBatches>(), resolve_dois_for_import_command));
}

} // namespace quorval
