/*
 * Binds the import commands to the core's import routines. Each handler reads its arguments,
 * gathers the services an import needs, runs the routine and encodes its result record as the
 * answer. The local document import reports through a callback, so its handler waits for that
 * callback before it answers.
 */
#include "areas/area_list.h"
#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "imports/arxiv_import.h"
#include "imports/local_import.h"
#include "manual_import/manual_import.h"
#include "services/app_services.h"
#include "universe/lock_table.h"

#include <future>
#include <string>

namespace quorval {

// Gathered afresh for each call. The service addresses are handed over as a plain pointer without
// ownership, so the AppServices must outlive the import.
static imports::ImportServices import_services(AppServices const& services)
{
    return { .runtime = services.runtime,
        .urls = services.service_urls.get(),
        .openreview = services.openreview,
        .arxiv_limiter = services.arxiv_limiter,
        .paper_folder_locks = services.paper_folder_locks };
}

static Reply arxiv_import(AppServices const& services, CommandCall& call)
{
    auto const url_or_id = QV_TRY(call.arg<std::string>("urlOrId"));
    auto const parent_dir = QV_TRY(call.arg<std::string>("parentDir"));
    return json::encode(
        imports::arxiv_import_run(url_or_id, parent_dir, import_services(services)));
}

static Reply manual_import(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<imports::ManualImportArgs>("args"));
    return json::encode(imports::manual_import_run(args, import_services(services)));
}

static Reply paper_attach_arxiv(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<imports::AttachArxivArgs>("args"));
    return json::encode(imports::attach_arxiv_to_paper(args, import_services(services)));
}

static Reply manual_import_local_pdf(AppServices const& services, CommandCall& call)
{
    auto args = QV_TRY(call.arg<imports::LocalPdfImportArgs>("args"));
    auto const lock_table = services.lock_table;
    // The lambda holds its own copy of the table handle. With no table, no root counts as open.
    auto const is_open = [lock_table](std::string_view root) { return lock_table && lock_table->contains(root); };
    // Turns the callback into a plain return value: get() blocks this thread until the result is
    // set. The callback refers to the promise on this stack frame, which stays alive because the
    // function waits. It must be called exactly once: without a call the wait would not end, and a
    // second set_value throws.
    std::promise<imports::ManualImportResult> promise;
    auto answer = promise.get_future();
    imports::import_local_document(*services.runtime, services.paper_folder_locks, std::move(args), is_open,
        [&promise](imports::ManualImportResult result) { promise.set_value(std::move(result)); });
    return json::encode(answer.get());
}

void register_imports_area(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::arxiv_import, with_services(services, arxiv_import));
    dispatcher.set_handler(CommandId::manual_import, with_services(services, manual_import));
    dispatcher.set_handler(CommandId::paper_attach_arxiv, with_services(services, paper_attach_arxiv));
    dispatcher.set_handler(CommandId::manual_import_local_pdf, with_services(services, manual_import_local_pdf));
}

} // namespace quorval
