/*
 * Tests a Zotero Web API login with one small request and folds whatever happens into a
 * ZoteroTestResult. Blank input, a failed send and an unsuccessful status each pass through
 * zotero_test_failure, so all failures have the same shape: an error text and no counts.
 * zotero_test_result_json then turns a result into JSON.
 */
#include "zotero/connection_checks.h"

#include "base/utf8.h"
#include "zotero/web_send.h"

namespace quorval::zotero {

Json zotero_test_result_json(ZoteroTestResult const& result)
{
    // An absent count is written as null, so all four keys are present in each result.
    auto const count = [](std::optional<std::uint64_t> value) { return value ? Json(*value) : Json(nullptr); };
    Json json = Json::object();
    json["ok"] = result.ok;
    json["error"] = result.error ? Json(*result.error) : Json(nullptr);
    json["itemCount"] = count(result.item_count);
    json["attachmentCount"] = count(result.attachment_count);
    return json;
}

static ZoteroTestResult zotero_test_failure(std::string error)
{
    return { .ok = false, .error = std::move(error), .item_count = std::nullopt, .attachment_count = std::nullopt };
}

std::string zotero_web_status_failure(int status)
{
    auto const text = "HTTP " + std::to_string(status);
    switch (status) {
    case 400:
        return text + ": Zotero did not accept the request. Check the user id (a number) under Settings → Zotero.";
    case 401:
    case 403:
        return text + ": the API key is invalid or lacks access to this library. Check the key under Settings → Zotero.";
    case 404:
        return text + ": Zotero knows no library for this user id. Check the user id under Settings → Zotero.";
    case 429:
        return text + ": Zotero is limiting requests. Try again in a few minutes.";
    default:
        // 503 gets the server text, while a status without a hint, such as 418, gives just "HTTP
        // 418".
        if (status >= 500)
            return text + ": Zotero's server had a problem. Try again later.";
        return text;
    }
}

ZoteroTestResult zotero_test_web(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key)
{
    if (trim_unicode_white_space(user_id).empty())
        return zotero_test_failure("user id is empty");
    if (trim_unicode_white_space(api_key).empty())
        return zotero_test_failure("API key is empty");
    // One item is enough: the count is read by zotero_total_results, not from the length of the
    // returned list.
    auto const url = web.base_url + "/users/" + std::string(user_id) + "/items?format=json&limit=1&start=0";
    auto const answer = zotero_web_send(web, "GET", url, api_key);
    if (!answer)
        return zotero_test_failure(answer.error());
    if (!answer->is_success())
        return zotero_test_failure(zotero_web_status_failure(answer->status));
    // The attachment count stays empty because this request does not ask for it.
    return { .ok = true, .error = std::nullopt, .item_count = zotero_total_results(*answer).value_or(0),
        .attachment_count = std::nullopt };
}

} // namespace quorval::zotero
