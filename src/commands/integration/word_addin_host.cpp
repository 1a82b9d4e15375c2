/*
 * Builds the JSON error body that the add-in's routes and layers share, and lets a host leave out
 * the notice about a failed save.
 */
#include "commands/integration/word_addin_host.h"

#include "server/http_router.h"

#include <nlohmann/json.hpp>

namespace quorval {

void WordAddinHost::settings_save_failed(std::string const&) { }

http::Response addin_error_reply(int status, std::string_view code, std::string_view message)
{
    Json body = Json::object();
    body["code"] = code;
    body["error"] = message;
    body["ok"] = false;
    return http::json_response(status, body, http::Keys::Sorted);
}

} // namespace quorval
