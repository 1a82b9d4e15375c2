// Which models a chat provider offers, for the window's model picker. The
// model servers (Ollama, OpenAI-compatible servers, OpenRouter, Anthropic)
// are asked once per call through the shared short-request client; the agent
// programs and the on-device model have lists fixed here. Every outcome,
// failures included, is one result record, so the command never fails once
// its arguments read. The reading of a server's answer is a pure function of
// its status and body, which tests and the fuzz target drive without a server.
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::net {
class SharedHttpClient;
}

namespace quorval::ai {

/// One listed model. Absent optional members are written as null (`label`,
/// `description`) or left out (the rest).
struct ModelInfo {
    std::string id; // What the chat sends as the model.
    std::optional<std::string> label;
    std::optional<std::string> description;
    std::optional<std::uint64_t> context_length;
    std::optional<bool> supports_tools;
    std::optional<bool> supports_vision;
    std::optional<std::string> price_prompt;     // The server's own text.
    std::optional<std::string> price_completion; // The server's own text.

    friend bool operator==(ModelInfo const&, ModelInfo const&) = default;
};

/// The answer of `ai_list_models`. `status` is 0 when no HTTP answer was used
/// (fixed lists, failures before or during the request); `models` is empty
/// whenever `ok` is false.
struct ModelListResult {
    bool ok = false;
    std::uint16_t status = 0;
    std::optional<std::string> error; // The sentence for the user when not ok.
    std::vector<ModelInfo> models;

    friend bool operator==(ModelListResult const&, ModelListResult const&) = default;
};

/// The model servers whose list is read from their answer.
enum class ModelServer { Ollama, OpenAi, OpenRouter, Anthropic };

/// The server a provider name ("ollama", "openai", "openrouter",
/// "anthropic", exact bytes) stands for; nullopt for any other name.
[[nodiscard]] std::optional<ModelServer> model_server_for(std::string_view provider);

/// The fixed list of an agent-program or on-device provider, in its order;
/// nullopt for a provider without one.
[[nodiscard]] std::optional<std::vector<ModelInfo>> fixed_model_list(std::string_view provider);

/// What an answer of `server` with this status and body text says: the
/// "HTTP <status> - <first line>" failure outside 200 to 299, "Invalid JSON:
/// …" for a body that is no JSON, else the entries it lists (an entry without
/// a string identifier, or no entry array at all, lists nothing), sorted by
/// their lower-cased id.
[[nodiscard]] ModelListResult read_model_list_answer(ModelServer server, std::uint16_t status, std::string_view body);

/// Answers `ai_list_models`: the fixed list, or one GET of the server's list
/// endpoint through the shared client. `api_key` is trimmed; blank counts as
/// none. A key is sent only to an address that may carry one; it is never
/// logged and never part of a failure text.
[[nodiscard]] ModelListResult list_models(net::SharedHttpClient& http, std::string_view provider,
    std::string_view base_url, std::optional<std::string_view> api_key);

/// Whether the on-device model can be used, and why not when it cannot.
struct OnDeviceModelStatus {
    bool available = false;
    std::optional<std::string> reason;
};

} // namespace quorval::ai

namespace quorval::json {

/// "id", "label" and "description" always, then whichever of the others are
/// known.
template <>
struct Record<ai::ModelInfo> {
    using S = ai::ModelInfo;
    static constexpr auto description = describe<S>("ModelInfo", ArrayForm::Refused, field("id", &S::id),
        field("label", &S::label), field("description", &S::description),
        field("contextLength", &S::context_length, Written::WhenSet),
        field("supportsTools", &S::supports_tools, Written::WhenSet),
        field("supportsVision", &S::supports_vision, Written::WhenSet),
        field("pricePrompt", &S::price_prompt, Written::WhenSet),
        field("priceCompletion", &S::price_completion, Written::WhenSet));
};

template <>
struct Record<ai::ModelListResult> {
    using S = ai::ModelListResult;
    static constexpr auto description = describe<S>("ModelListResult", ArrayForm::Refused, field("ok", &S::ok),
        field("status", &S::status), field("error", &S::error), field("models", &S::models));
};

/// `reason` null when there is none.
template <>
struct Record<ai::OnDeviceModelStatus> {
    using S = ai::OnDeviceModelStatus;
    static constexpr auto description = describe<S>("OnDeviceModelStatus", ArrayForm::Refused,
        field("available", &S::available), field("reason", &S::reason));
};

} // namespace quorval::json
