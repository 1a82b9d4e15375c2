// The workspace document reader on hostile bytes: orvantis.json as a hand
// edit, a merge or another program may leave it. Whatever it reads must
// write back in a form that reads as the same state, and the compact and
// pretty forms must hold the same value.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "workspace/workspace_state.h"

#include <nlohmann/json.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!parsed)
        return 0;
    auto const state = workspace::workspace_state_from_json(*parsed, 1);
    auto const pretty = workspace::workspace_state_to_json(state, workspace::JsonForm::Pretty);
    auto const compact = workspace::workspace_state_to_json(state, workspace::JsonForm::Compact);
    auto again = json::parse_strict(pretty, json::DuplicateKeys::LastWins);
    fuzz::check(again.has_value(), "the pretty form is JSON");
    auto const read_back = workspace::read_workspace_document(*again, 2);
    fuzz::check(read_back.has_value(), "the pretty form reads as a document");
    fuzz::check(*read_back == state, "the pretty form reads as the same state");
    auto const compact_value = json::parse_strict(compact, json::DuplicateKeys::LastWins);
    fuzz::check(compact_value.has_value() && *compact_value == *again, "both forms hold the same value");
    return 0;
}
