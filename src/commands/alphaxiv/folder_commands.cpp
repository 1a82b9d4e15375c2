/*
 * Binds the alphaXiv library commands to the shared account record. Each handler decodes its
 * argument if it has one, makes one call into the folder functions, and turns the result into a
 * JSON reply or a JSON error. Listing folders and reading a paper encode a record, while saving
 * and removing papers pass back the text they receive.
 */
#include "commands/alphaxiv/folder_commands.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/folders.h"
#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "net/service_urls.h"
#include "records/neighbour_args.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace quorval {

namespace {

// Takes the result by value so that its text or its error can be moved into the reply. Saving and
// removing share it.
Reply alphaxiv_text_reply(Result<std::string> text)
{
    if (!text)
        return std::unexpected(Json(std::move(text).error()));
    return Json(std::move(*text));
}

} // namespace

void register_alphaxiv_folder_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::alphaxiv_folders, [context](CommandCall&) -> Reply {
        auto folders = alphaxiv::alphaxiv_folder_list(*context);
        if (!folders)
            return std::unexpected(Json(std::move(folders).error()));
        return json::encode(*folders);
    });
    dispatcher.set_handler(CommandId::alphaxiv_paper,
        with_services(setup.services(), [context](AppServices const& services, CommandCall& call) -> Reply {
            auto const args = QV_TRY(call.arg_read_by("args", records::decode_alphaxiv_paper_args));
            // This call takes the shared pointer itself, where the other three handlers pass a
            // plain reference to the record.
            auto info = alphaxiv::alphaxiv_paper_info(context,
                services.service_urls->url(net::Service::AlphaXivSite), args.paper_id);
            if (!info)
                return std::unexpected(Json(std::move(info).error()));
            return json::encode(*info);
        }));
    dispatcher.set_handler(CommandId::alphaxiv_save_papers, [context](CommandCall& call) -> Reply {
        // Saving and removing read the same "change" record, and one that does not decode returns
        // here, before the folder function is called.
        auto const change = QV_TRY(call.arg_read_by("change", records::decode_alphaxiv_folder_change));
        return alphaxiv_text_reply(alphaxiv::alphaxiv_save_papers(*context, change.paper_ids, change.folder_id));
    });
    dispatcher.set_handler(CommandId::alphaxiv_remove_papers, [context](CommandCall& call) -> Reply {
        auto const change = QV_TRY(call.arg_read_by("change", records::decode_alphaxiv_folder_change));
        return alphaxiv_text_reply(alphaxiv::alphaxiv_remove_papers(*context, change.paper_ids, change.folder_id));
    });
}

} // namespace quorval
