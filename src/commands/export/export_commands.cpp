/*
 * Turns an export_document call into a run of external tools and lets the front end ask for and
 * discard staging folders. The arguments are decoded first, then the tools are looked up through
 * the shared ToolState, and only then does the conversion run with the paths found. A failure at
 * one of these stages ends the call with its message as a JSON error. The two staging commands
 * need no tool state.
 */
#include "commands/export/export_commands.h"

#include "areas/area_setup.h"
#include "base/log.h"
#include "commands/export/export_tools_context.h"
#include "dispatch/dispatcher.h"
#include "export/export_run.h"
#include "export/export_tools.h"
#include "export/staging.h"

#include <nlohmann/json.hpp>

#include <variant>

namespace quorval {

namespace {

constexpr std::string_view kExportDocumentLogTarget = "export";

Result<exporting::ExportResult> export_document_with_tools(ToolState const& state, exporting::ExportArgs const& args)
{
    using exporting::ExportTool;
    auto const tools_context = export_tools_context(state);
    auto const pandoc = exporting::resolve_export_tool(tools_context, ExportTool::Pandoc, false);
    if (!pandoc.path)
        return std::unexpected(std::string("Export needs Pandoc. Download it in the Export window."));
    // Typst starts out empty and is looked up only for PDF, so an export to another format goes
    // ahead with Pandoc alone.
    exporting::ExportToolPaths tools { *pandoc.path, std::nullopt };
    if (args.format == exporting::ExportFormat::Pdf) {
        auto const typst = exporting::resolve_export_tool(tools_context, ExportTool::Typst, false);
        if (!typst.path)
            return std::unexpected(std::string("PDF export needs Typst. Download it in the Export window."));
        tools.typst = exporting::TypstPath { *typst.path, typst.version };
    }
    log::info(kExportDocumentLogTarget, "export", { { "format", exporting::export_format_log_name(args.format) } });
    // Kept in a variable rather than returned at once, because the staging folder may go only
    // after the run is over.
    auto result = exporting::export_document_run(args, tools);
    // The front end's staging folder goes once an export has used it, whether
    // the conversion worked or not; a missing tool above leaves it for a retry.
    if (auto const* markdown = std::get_if<exporting::MarkdownSource>(&args.source); markdown && markdown->stage_dir)
        exporting::remove_export_stage(*markdown->stage_dir);
    return result;
}

Reply export_document_body(ToolState const& state, CommandCall& call)
{
    auto args = call.arg_read_by("args", exporting::decode_export_args);
    // Arguments that do not decode end the call here, before a tool is looked up or a staging
    // folder removed.
    if (!args)
        return std::unexpected(Json(std::move(args).error()));
    auto result = export_document_with_tools(state, *args);
    if (!result)
        return std::unexpected(Json(std::move(result).error()));
    return exporting::export_result_json(*result);
}

Reply export_stage_dir_body(CommandCall&)
{
    auto dir = exporting::export_temp_dir();
    if (!dir)
        return std::unexpected(Json(std::move(dir).error()));
    return Json(dir->string());
}

Reply export_stage_remove_body(CommandCall& call)
{
    auto dir = call.arg<std::string>("dir");
    if (!dir)
        return std::unexpected(Json(std::move(dir).error()));
    // The reply is null once `dir` has decoded; it says nothing of whether a folder was there.
    exporting::remove_export_stage(*dir);
    return Json(nullptr);
}

} // namespace

void register_export_document_commands(AreaSetup& setup, ToolState state)
{
    auto& dispatcher = setup.dispatcher();
    // The lambda holds its own shared pointer, so the tool state lives at least as long as this
    // handler.
    dispatcher.set_handler(
        CommandId::export_document, [state](CommandCall& call) { return export_document_body(state, call); });
    dispatcher.set_handler(CommandId::export_stage_dir, export_stage_dir_body);
    dispatcher.set_handler(CommandId::export_stage_remove, export_stage_remove_body);
}

} // namespace quorval
