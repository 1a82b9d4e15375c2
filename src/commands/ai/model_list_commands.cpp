#include "commands/ai/ai_area.h"

#include "areas/area_setup.h"
#include "ai/model_lists.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorval {

// Only arguments that do not read fail the call; every outcome of the
// listing itself is the result record.
static Reply ai_list_models(AiArea const& area, CommandCall& call)
{
    auto const provider = QV_TRY(call.arg<std::string>("provider"));
    auto const base_url = QV_TRY(call.arg<std::string>("baseUrl"));
    auto const api_key = QV_TRY(call.optional_arg<std::string>("apiKey"));
    return json::encode(ai::list_models(*area.services.http_client, provider, base_url,
        api_key ? std::optional<std::string_view>(*api_key) : std::nullopt));
}

void register_model_list_commands(AreaSetup& setup, AiArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::ai_list_models, [area](CommandCall& call) { return ai_list_models(area, call); });
}

} // namespace quorval
