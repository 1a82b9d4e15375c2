#include "commands/openreview/openreview_area.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "imports/import_steps.h"
#include "openreview/openreview_import.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "services/app_services.h"

#include <filesystem>
#include <string>

namespace quorval {

static imports::ImportServices openreview_import_services(AppServices const& services)
{
    return { .runtime = services.runtime,
        .urls = services.service_urls.get(),
        .openreview = services.openreview,
        .paper_folder_locks = services.paper_folder_locks };
}

static Reply openreview_import(AppServices const& services, CommandCall& call)
{
    auto const url_or_id = QV_TRY(call.arg<std::string>("urlOrId"));
    auto const parent_dir = QV_TRY(call.arg<std::string>("parentDir"));
    return json::encode(
        openreview::openreview_import_paper(url_or_id, parent_dir, openreview_import_services(services)));
}

static Reply paper_attach_openreview(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<openreview::AttachOpenReviewArgs>("args"));
    // The paper folder and its metadata.yaml must lead, their links resolved,
    // to a place inside the open universe: a paper folder that is a link to
    // somewhere else, or a metadata.yaml linked out, is neither read nor
    // written. A name that is no folder name is left to the attach's own
    // refusal.
    if (!args.paper_id.empty() && args.paper_id != "." && args.paper_id != ".."
        && args.paper_id.find('/') == std::string::npos) {
        std::filesystem::path const root(args.root_path);
        auto const env = platform::user_environment();
        auto const folder = platform::guard_path_from_data(root / args.paper_id, root, platform::DataUse::Write, env);
        if (!folder)
            return json::encode(
                openreview::openreview_attach_failure(folder.error(), "unknown"));
        if (auto const metadata
            = platform::guard_path_from_data(*folder / "metadata.yaml", root, platform::DataUse::Write, env);
            !metadata)
            return json::encode(
                openreview::openreview_attach_failure(metadata.error(), "unknown"));
    }
    return json::encode(
        openreview::attach_openreview_to_paper(args, openreview_import_services(services)));
}

void register_openreview_import_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::openreview_import, with_services(services, openreview_import));
    dispatcher.set_handler(CommandId::paper_attach_openreview, with_services(services, paper_attach_openreview));
}

} // namespace quorval
