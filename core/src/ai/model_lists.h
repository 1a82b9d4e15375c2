// Which models a chat provider offers, for the window's model picker. The
// model servers (Ollama, OpenAI-compatible servers, OpenRouter, Anthropic)
// are asked once per call through the shared short-request client; the agent
// programs and the on-device model have lists fixed here. Every outcome,
// failures included, is one result record, so the command never fails once
// its arguments read. The reading of a server's answer is a pure function of
// its status and body, which tests and the fuzz target drive without a server.
#pragma once

#include "base/json.h"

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

/// {"id","label","description"} and then whichever of "contextLength",
/// "supportsTools", "supportsVision", "pricePrompt", "priceCompletion" are known.
[[nodiscard]] Json model_info_json(ModelInfo const& model);
/// {"ok","status","error","models"}.
[[nodiscard]] Json model_list_result_json(ModelListResult const& result);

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

/// {"available","reason"}, `reason` null when there is none.
[[nodiscard]] Json on_device_model_status_json(OnDeviceModelStatus const& status);

} // namespace quorval::ai
