// One output line of the on-device helper: the reader never fails, a delta
// is never empty, an error message is never empty and at most 400
// characters, white space around the line changes nothing, and a tool
// call's reply line is one line of JSON whatever the call held.
#include "fuzz_target.h"

#include "ai/on_device_chat.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::ai;
    using quorval::fuzz::check;
    std::string_view const line(reinterpret_cast<char const*>(data), size);

    auto const parsed = parse_on_device_line(line);
    auto const padded = parse_on_device_line(" \t" + std::string(line) + "\r\n");
    check(padded == parsed, "white space around a line changes nothing");
    if (!parsed)
        return 0;
    if (auto const* delta = std::get_if<OnDeviceDelta>(&*parsed)) {
        check(!delta->text.empty(), "a delta is never empty");
    } else if (auto const* error = std::get_if<OnDeviceError>(&*parsed)) {
        check(!error->message.empty(), "an error says something");
        std::size_t chars = 0;
        for (std::size_t i = 0; i < error->message.size(); ++chars)
            quorval::next_code_point(error->message, i);
        check(chars <= kOnDeviceErrorChars, "an error message is cut to 400 characters");
    } else if (auto const* call = std::get_if<OnDeviceToolCall>(&*parsed)) {
        // No universe: the tool answers with its sentence and touches nothing.
        auto const result = run_on_device_tool(call->name, call->args, std::nullopt);
        check(!result.has_value(), "without a universe no tool runs");
        auto const reply = on_device_tool_reply(call->id, result);
        check(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1, "a reply is one line");
        auto const value = nlohmann::json::parse(reply, nullptr, false);
        check(value.is_object() && value["type"] == "tool-result" && value["isError"] == true, "a reply is an error result");
    }
    return 0;
}
