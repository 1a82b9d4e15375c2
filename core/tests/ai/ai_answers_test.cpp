// The model picker's answers on the wire: every model member known and none,
// a failed listing and a fixed one, in the order the window has always read
// them, with counts and flags written as before.
#include "ai/model_lists.h"

#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quorval {
namespace {

struct AnswerCase {
    char const* name;
    std::string written;
    char const* expected;
};

TEST(AiAnswers, AreWrittenKeyForKeyAsTheWindowReadsThem)
{
    ai::ModelInfo const known { .id = "anthropic/claude-3.5-sonnet", .label = "Anthropic: Claude 3.5 Sonnet",
        .description = "Fast and capable.", .context_length = 200000, .supports_tools = true,
        .supports_vision = false, .price_prompt = "0.000003", .price_completion = "0.000015" };
    ai::ModelInfo const bare { .id = "llama3:8b" };
    ai::ModelListResult const listed { .ok = true, .status = 200, .error = std::nullopt, .models = { known, bare } };
    ai::ModelListResult const refused { .ok = false, .status = 401, .error = "HTTP 401 - invalid key", .models = {} };
    AnswerCase const cases[] = {
        { "a model with every member", json::encode(known).dump(),
            R"({"id":"anthropic/claude-3.5-sonnet","label":"Anthropic: Claude 3.5 Sonnet","description":"Fast and capable.","contextLength":200000,"supportsTools":true,"supportsVision":false,"pricePrompt":"0.000003","priceCompletion":"0.000015"})" },
        { "a bare model", json::encode(bare).dump(), R"({"id":"llama3:8b","label":null,"description":null})" },
        { "a listing", json::encode(listed).dump(),
            R"({"ok":true,"status":200,"error":null,"models":[{"id":"anthropic/claude-3.5-sonnet","label":"Anthropic: Claude 3.5 Sonnet","description":"Fast and capable.","contextLength":200000,"supportsTools":true,"supportsVision":false,"pricePrompt":"0.000003","priceCompletion":"0.000015"},{"id":"llama3:8b","label":null,"description":null}]})" },
        { "a refused listing", json::encode(refused).dump(),
            R"({"ok":false,"status":401,"error":"HTTP 401 - invalid key","models":[]})" },
        { "an empty result", json::encode(ai::ModelListResult {}).dump(),
            R"({"ok":false,"status":0,"error":null,"models":[]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
} // namespace quorval
