/*
 * Lets the front end see, download, cancel and remove the export tools. The bodies share one
 * ToolState, through which a cancel reaches a download started by another call. Status, download
 * and removal each build a new tools context around that state and answer with status JSON, so the
 * front end reads one shape throughout. QV_TRY ends a body early when an argument does not decode.
 */
#include "commands/export/tool_commands.h"

#include "areas/area_setup.h"
#include "commands/export/export_tools_context.h"
#include "dispatch/dispatcher.h"
#include "export/export_tools.h"
#include "export/tool_download.h"
#include "net/service_urls.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace quorval {

namespace {

// The tool names the front end may send; "typst", for example, decodes to ExportTool::Typst. A new
// tool needs a row here and a place in the loop of export_tools_status_body.
constexpr std::array<json::Variant<exporting::ExportTool>, 2> kExportToolWords = { {
    { "pandoc", exporting::ExportTool::Pandoc },
    { "typst", exporting::ExportTool::Typst },
} };

Result<exporting::ExportTool> decode_export_tool_word(Json const& value)
{
    return json::decode_unit_variant(value, kExportToolWords);
}

Reply export_tools_status_body(AppServices const&, ToolState const& state, CommandCall& call)
{
    // Without `refresh` the flag is false; a value of the wrong type is an error, not false.
    auto const refresh = QV_TRY(call.optional_arg<bool>("refresh")).value_or(false);
    auto const context = export_tools_context(state);
    Json answer = Json::array();
    // The answer has Pandoc first and Typst second, one entry each.
    for (auto const tool : { exporting::ExportTool::Pandoc, exporting::ExportTool::Typst })
        answer.push_back(exporting::export_tool_status_json(exporting::build_export_tool_status(context, tool, refresh)));
    return answer;
}

Reply export_tool_download_body(AppServices const& services, ToolState const& state, CommandCall& call)
{
    auto const tool = QV_TRY(call.arg_read_by("tool", decode_export_tool_word));
    auto const id = QV_TRY(call.arg<std::string>("id"));
    auto const channel = QV_TRY(call.channel("channel"));
    if (!services.service_urls)
        return std::unexpected(Json("The export tool downloads are not set up in this build."));
    // The progress callback borrows `channel` from this frame, so it must not be called after this
    // body has returned.
    auto const status = exporting::download_export_tool(export_tools_context(state), *services.service_urls, tool,
        id, [&channel](net::DownloadEvent const& event) {
            // A page that went away stops hearing progress; the download goes on.
            (void)channel.send(net::download_event_json(event));
        });
    if (!status)
        return std::unexpected(Json(status.error()));
    return exporting::export_tool_status_json(*status);
}

Reply export_tool_download_cancel_body(AppServices const&, ToolState const& state, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("id"));
    // Matches on the `id` that the front end gave to export_tool_download; the null reply does not
    // tell whether such a download was running.
    state->cancel_download(id);
    return Json(nullptr);
}

Reply export_tool_remove_body(AppServices const&, ToolState const& state, CommandCall& call)
{
    auto const tool = QV_TRY(call.arg_read_by("tool", decode_export_tool_word));
    auto const status = exporting::remove_export_tool(export_tools_context(state), tool);
    if (!status)
        return std::unexpected(Json(status.error()));
    return exporting::export_tool_status_json(*status);
}

} // namespace

void register_export_tool_commands(AreaSetup& setup, ToolState state)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    // Gives the bodies the handler signature. Each handler holds its own copy of the services and
    // of the shared pointer, since the references used here end with this function.
    auto bind = [&](auto body) {
        return [services, state, body](CommandCall& call) { return body(services, state, call); };
    };
    dispatcher.set_handler(CommandId::export_tools_status, bind(export_tools_status_body));
    dispatcher.set_handler(CommandId::export_tool_download, bind(export_tool_download_body));
    dispatcher.set_handler(CommandId::export_tool_download_cancel, bind(export_tool_download_cancel_body));
    dispatcher.set_handler(CommandId::export_tool_remove, bind(export_tool_remove_body));
}

} // namespace quorval
