/*
 * Passes tool requests from the front end to alphaXiv through the shared account record. One
 * command names a tool and gives its arguments, the other asks for the tool list, and a failure of
 * either becomes a JSON error reply.
 */
#include "commands/alphaxiv/tool_commands.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/tool_calls.h"
#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "mcp/tool_info.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace quorval {

namespace {

// The argument `call` of alphaxiv_call: any tool, its arguments handed on
// unchanged.
struct AlphaxivCallArgs {
    std::string tool;
    Json args;
};

} // namespace

// This specialization cannot sit in the unnamed namespace, which does not enclose json, so that
// namespace is closed here and reopened below. It must also come before the first use of the
// record, in alphaxiv_call_command.
template <>
struct json::Record<AlphaxivCallArgs> {
    static constexpr auto description = json::describe<AlphaxivCallArgs>("AlphaxivCallArgs",
        json::ArrayForm::Allowed, json::field("tool", &AlphaxivCallArgs::tool),
        json::field("args", &AlphaxivCallArgs::args));
};

namespace {

Reply alphaxiv_call_command(alphaxiv::AlphaxivContext& context, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<AlphaxivCallArgs>("call"));
    auto answer = alphaxiv::alphaxiv_call(context, args.tool, args.args);
    if (!answer)
        return std::unexpected(Json(std::move(answer).error()));
    // The answer is moved out as it came, while the tool list below is encoded first.
    return std::move(*answer);
}

Reply alphaxiv_tools_command(alphaxiv::AlphaxivContext& context, CommandCall&)
{
    auto tools = alphaxiv::alphaxiv_tool_list(context);
    if (!tools)
        return std::unexpected(Json(std::move(tools).error()));
    return json::encode(*tools);
}

} // namespace

void register_alphaxiv_tool_commands(AreaSetup& setup, std::shared_ptr<alphaxiv::AlphaxivContext> context)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::alphaxiv_call,
        [context](CommandCall& call) { return alphaxiv_call_command(*context, call); });
    dispatcher.set_handler(CommandId::alphaxiv_tools,
        [context](CommandCall& call) { return alphaxiv_tools_command(*context, call); });
}

} // namespace quorval
