// The chat request reader on hostile JSON: it never throws, and a request it
// accepts feeds the converters the providers apply to it (the fallback list,
// both tool lists) without fault.
#include "fuzz_target.h"

#include "ai/chat_turn.h"
#include "base/json_record.h"

#include <nlohmann/json.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const parsed = quorval::json::parse(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    auto const args = quorval::ai::read_chat_start_args(*parsed);
    if (!args) {
        quorval::fuzz::check(!args.error().empty(), "a refusal says why");
        return 0;
    }
    auto const messages = quorval::json::find_member(*parsed, "messages");
    quorval::fuzz::check(messages && messages->is_array() && messages->size() == args->messages.size(),
        "every message is read");
    if (auto const list = quorval::ai::fallback_model_list(args->model, args->fallback_models))
        quorval::fuzz::check(list->size() >= 2 && list->size() <= args->fallback_models.size() + 1, "the fallback list is bounded");
    auto const openai = quorval::ai::openai_tool_list(args->tools);
    auto const anthropic = quorval::ai::anthropic_tool_list(args->tools);
    quorval::fuzz::check(openai.size() == args->tools.size() && anthropic.size() == args->tools.size(),
        "one entry a tool");
    (void)openai.dump();
    (void)anthropic.dump();
    return 0;
}
