#include "commands/latex/latex_area.h"

#include "areas/area_setup.h"

#include "base/log.h"
#include "dispatch/dispatcher.h"
#include "latex/bib_collect.h" // Also gives records::BibCollection and bib_entry_to_json.
#include "services/app_services.h"

#include <nlohmann/json.hpp>

namespace quorval {

constexpr std::string_view kLatexReferencesLogTarget = "orvantis_lib::commands::latex";

// The reading runs on the blocking pool; this body only waits for it, so no
// worker thread is held while a large project is read. The per-file accounts
// are not part of the answer: a file that cannot be read simply adds no entries.
static void latex_collect_references(AppServices const& services, CommandCall& call, std::function<void(Reply)> done)
{
    auto project_dir = call.arg<std::string>("projectDir");
    if (!project_dir) {
        done(std::unexpected(Json(std::move(project_dir).error())));
        return;
    }
    latex::collect_project_references(*services.runtime, *project_dir,
        [project_dir = *project_dir, done = std::move(done)](records::BibCollection collection) {
            log::debug(kLatexReferencesLogTarget, "latex_collect_references",
                { { "project_dir", project_dir }, { "files", collection.files.size() },
                    { "entries", collection.references.size() } });
            Json entries = Json::array();
            for (auto const& entry : collection.references)
                entries.push_back(records::bib_entry_to_json(entry));
            done(std::move(entries));
        });
}

void register_latex_references(AreaSetup& setup)
{
    setup.dispatcher().set_async_handler(CommandId::latex_collect_references,
        [services = setup.services()](CommandCall call, std::function<void(Reply)> done) {
            latex_collect_references(services, call, std::move(done));
        });
}

} // namespace quorval
