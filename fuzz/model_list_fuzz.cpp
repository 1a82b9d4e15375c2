// The model-list readers on hostile answers: the first byte picks the server
// (Ollama, OpenAI, OpenRouter, Anthropic), the next two the status, the rest
// is the body, decoded to text as the program decodes an answer. Properties:
// a list read is sorted by lower-cased id and every entry has the members its
// server can give; a failure has a sentence, its status and no models; a
// refused answer's sentence is "HTTP <status>" and at most 200 characters of
// the body's first line; the record always writes as JSON text.
#include "fuzz_target.h"

#include "ai/model_lists.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

std::size_t model_list_fuzz_chars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        (void)next_code_point(text, i);
    return count;
}

void check_model_list_entries(ai::ModelServer server, ai::ModelListResult const& result)
{
    fuzz::check(!result.error.has_value(), "a list read has no sentence");
    fuzz::check(result.status >= 200 && result.status <= 299, "a list comes from a 2xx answer");
    for (std::size_t i = 0; i < result.models.size(); ++i) {
        auto const& model = result.models[i];
        if (i > 0)
            fuzz::check(text::unicode_lower(result.models[i - 1].id) <= text::unicode_lower(model.id),
                "the list is sorted by lower-cased id");
        if (server != ai::ModelServer::OpenRouter) {
            fuzz::check(!model.description && !model.context_length && !model.supports_tools
                    && !model.supports_vision && !model.price_prompt && !model.price_completion,
                "only OpenRouter entries carry more than an id and a label");
            if (server != ai::ModelServer::Anthropic)
                fuzz::check(!model.label, "Ollama and OpenAI entries have no label");
            continue;
        }
        if (model.description) {
            fuzz::check(!model.description->empty(), "a description is never empty");
            fuzz::check(model.description->find('\n') == std::string::npos, "a description is one line");
        }
        fuzz::check(!model.price_prompt || !model.price_prompt->empty(), "a prompt price is never empty");
        fuzz::check(!model.price_completion || !model.price_completion->empty(), "a completion price is never empty");
    }
}

void check_model_list_failure(std::uint16_t status, std::string_view body, ai::ModelListResult const& result)
{
    fuzz::check(result.error.has_value() && !result.error->empty(), "a failure has a sentence");
    fuzz::check(result.models.empty(), "a failure lists no models");
    fuzz::check(result.status == status, "a failure keeps the answer's status");
    auto const& error = *result.error;
    if (status >= 200 && status <= 299) {
        fuzz::check(error.starts_with("Invalid JSON: "), "a 2xx answer fails only as invalid JSON");
        return;
    }
    auto const head = "HTTP " + std::to_string(status);
    fuzz::check(error.starts_with(head), "a refused answer names its status");
    if (error.size() == head.size())
        return;
    fuzz::check(std::string_view(error).substr(head.size(), 3) == " - ", "the body's line follows a dash");
    auto const line = std::string_view(error).substr(head.size() + 3);
    fuzz::check(!line.empty() && model_list_fuzz_chars(line) <= 200, "the body's line is cut to 200 characters");
    fuzz::check(line.find('\n') == std::string_view::npos, "only the first line is shown");
    fuzz::check(body.starts_with(line), "the shown line is the start of the body");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 3)
        return 0;
    ai::ModelServer const servers[] = { ai::ModelServer::Ollama, ai::ModelServer::OpenAi,
        ai::ModelServer::OpenRouter, ai::ModelServer::Anthropic };
    auto const server = servers[data[0] % 4];
    // Mostly 200, so that most inputs reach the JSON readers.
    auto const status = (data[1] & 0x80) != 0 ? static_cast<std::uint16_t>(100 + (data[1] & 0x7F) * 4 + data[2] % 4)
                                              : static_cast<std::uint16_t>(200);
    auto const body = utf8_lossy(std::string_view(reinterpret_cast<char const*>(data + 3), size - 3));

    auto const result = ai::read_model_list_answer(server, status, body);
    if (result.ok)
        check_model_list_entries(server, result);
    else
        check_model_list_failure(status, body, result);
    auto const text = json::to_compact(json::encode(result));
    fuzz::check(text.starts_with(result.ok ? R"({"ok":true,)" : R"({"ok":false,)"), "the record starts with ok");
    return 0;
}
