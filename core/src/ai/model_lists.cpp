/*
 * Produces the list of models a provider offers, either from a table built into the program or by
 * asking the provider's server. For a server, list_models cleans the base URL and key, builds a
 * request for that kind of server, checks where a key would go, and sends it. The answer is then
 * judged by status, parsed, reduced to ModelInfo entries and sorted. Failures travel as a
 * ModelListResult with a sentence for the user, not as exceptions. The helpers share no changing
 * state; the table is constant once built.
 */
#include "ai/model_lists.h"

#include "ai/chat_stream.h"
#include "ai/json_count.h"
#include "base/json_strict.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/shared_http_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace quorval::ai {

namespace {

constexpr std::string_view kModelListLogTarget = "orvantis_lib::ai::models";

/// A listing answer larger than this is not a model list; it would only hold
/// memory (OpenRouter's full list is a few megabytes).
constexpr std::uint64_t kModelListMaxBodyBytes = 64ull * 1024 * 1024;

/// How much of the first body line a refused answer's sentence shows.
constexpr std::size_t kModelListErrorLineChars = 200;

// Both views point at string literals, which live as long as the program. An entry made from a
// temporary string would dangle.
struct ModelListFixedEntry {
    std::string_view id;
    std::string_view label;
};

struct ModelListFixedList {
    std::string_view provider;
    std::vector<ModelListFixedEntry> entries;
};

// Built on the first call and shared afterwards; C++ makes that first initialization safe across
// threads. The entries are shown in the order written here, because fixed lists do not pass
// through model_list_sort.
std::vector<ModelListFixedList> const& model_list_fixed_lists()
{
    static std::vector<ModelListFixedList> const lists {
        { "claude-code-cli",
            {
                { "sonnet", "Sonnet (tier alias - tracks your account's Sonnet)" },
                { "opus", "Opus (tier alias - tracks your account's Opus)" },
                { "haiku", "Haiku (tier alias - tracks your account's Haiku)" },
                { "default", "Account default" },
            } },
        { "codex-cli",
            {
                { "default", "Account default (recommended)" },
                { "gpt-5-codex", "gpt-5-codex" },
                { "gpt-5", "gpt-5" },
                { "o4-mini", "o4-mini" },
                { "o3", "o3" },
            } },
        { "cursor-agent",
            {
                { "auto", "Auto (Cursor picks)" },
                { "sonnet-4.5", "sonnet-4.5" },
                { "gpt-5", "gpt-5" },
                { "opus-4.1", "opus-4.1" },
            } },
        { "opencode",
            {
                { "anthropic/claude-sonnet-4-5", "anthropic/claude-sonnet-4-5" },
                { "openai/gpt-4o", "openai/gpt-4o" },
                { "openai/gpt-4.1", "openai/gpt-4.1" },
                { "opencode/big-pickle", "opencode/big-pickle (hosted)" },
            } },
        { "openclaw", { { "default", "Default agent (configure with `openclaw models`)" } } },
        { "apple-foundation", { { "system", "On-device (Apple Intelligence)" } } },
    };
    return lists;
}

// Status 0 means the failure came without an HTTP answer, as with an empty base URL. A refused or
// unreadable answer keeps its own status, so invalid JSON in a 200 answer is a failure with status
// 200.
ModelListResult model_list_failure(std::string error, std::uint16_t status = 0)
{
    return { .ok = false, .status = status, .error = std::move(error), .models = {} };
}

// An empty string is returned as present, so callers that need text must test for it themselves.
std::optional<std::string> model_list_string(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The pointer leads into `object` and is valid only while that lives. A member holding JSON null
// still gives a non-null pointer, which is why callers test the kind of value as well.
Json const* model_list_member(Json const& object, std::string_view key)
{
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

/// The text before the first "\n", without a "\r" that ends it.
std::string_view model_list_first_line(std::string_view text)
{
    // Without a "\n", find() returns npos and substr() takes the whole text. "Bad key\r\nmore"
    // gives "Bad key".
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

// Compares whole elements, so "tool_choice" does not count as "tools". Elements that are not
// strings are passed over, since get_ref would throw on them.
bool model_list_array_holds_string(Json const& array, std::string_view wanted)
{
    return std::any_of(array.begin(), array.end(),
        [&](Json const& element) { return element.is_string() && element.get_ref<std::string const&>() == wanted; });
}

// Fills in what an OpenRouter entry says about a model. A member that is missing or of the wrong
// kind leaves its field as ModelInfo set it, so one odd member does not cost the model its place
// in the list.
void model_list_fill_openrouter(ModelInfo& model, Json const& entry)
{
    if (auto const description = model_list_string(entry, "description")) {
        auto const line = trim_unicode_white_space(model_list_first_line(*description));
        if (!line.empty())
            model.description = std::string(line);
    }
    if (auto const* parameters = model_list_member(entry, "supported_parameters");
        parameters != nullptr && parameters->is_array())
        model.supports_tools = model_list_array_holds_string(*parameters, "tools");
    if (auto const* architecture = model_list_member(entry, "architecture");
        architecture != nullptr && architecture->is_object()) {
        // An "input_modalities" array decides alone, even when it is empty; the "modality" string
        // is read only when there is no such array.
        auto const* inputs = model_list_member(*architecture, "input_modalities");
        if (inputs != nullptr && inputs->is_array())
            model.supports_vision = model_list_array_holds_string(*inputs, "image");
        else if (auto const modality = model_list_string(*architecture, "modality"))
            model.supports_vision = modality->find("image") != std::string::npos;
    }
    model.context_length = json_count_at(entry, "context_length");
    // A length of 0 is a count and stops the fallback. A missing, negative or fractional length
    // such as 8192.5 is none, so top_provider is asked instead.
    if (!model.context_length) {
        if (auto const* top = model_list_member(entry, "top_provider"); top != nullptr && top->is_object())
            model.context_length = json_count_at(*top, "context_length");
    }
    // Prices stay the strings the server wrote, which avoids rounding a small decimal. A price
    // sent as a JSON number is ignored.
    if (auto const* pricing = model_list_member(entry, "pricing"); pricing != nullptr && pricing->is_object()) {
        if (auto prompt = model_list_string(*pricing, "prompt"); prompt && !prompt->empty())
            model.price_prompt = std::move(prompt);
        if (auto completion = model_list_string(*pricing, "completion"); completion && !completion->empty())
            model.price_completion = std::move(completion);
    }
}

// Turns a parsed answer into models in the server's order. A body of an unexpected shape gives an
// empty list rather than an error, so the caller reports success with no models.
std::vector<ModelInfo> model_list_entries(ModelServer server, Json const& body)
{
    std::string_view array_key = "data";
    std::string_view id_key = "id";
    if (server == ModelServer::Ollama) {
        array_key = "models";
        id_key = "name";
    }
    std::vector<ModelInfo> models;
    if (!body.is_object())
        return models;
    auto const* entries = model_list_member(body, array_key);
    if (entries == nullptr || !entries->is_array())
        return models;
    for (auto const& entry : *entries) {
        if (!entry.is_object())
            continue;
        // The id is what identifies a model, so an entry without a string id is dropped while the
        // rest of the list is kept.
        auto id = model_list_string(entry, id_key);
        if (!id)
            continue;
        ModelInfo model { .id = std::move(*id) };
        // Ollama and OpenAI entries get an id alone; the label and details are left unset.
        switch (server) {
        case ModelServer::Ollama:
        case ModelServer::OpenAi:
            break;
        case ModelServer::Anthropic:
            model.label = model_list_string(entry, "display_name");
            break;
        case ModelServer::OpenRouter:
            model.label = model_list_string(entry, "name");
            model_list_fill_openrouter(model, entry);
            break;
        }
        models.push_back(std::move(model));
    }
    return models;
}

// Stable, so ids that differ only in case keep the server's order.
void model_list_sort(std::vector<ModelInfo>& models)
{
    std::vector<std::pair<std::string, ModelInfo>> keyed;
    keyed.reserve(models.size());
    // The lowercase key is a finished string before the model is moved, because std::move is only
    // a cast and the move itself happens inside emplace_back.
    for (auto& model : models)
        keyed.emplace_back(text::unicode_lower(model.id), std::move(model));
    // Ids "B", "a", "b" have the keys "b", "a", "b" and come out as "a", "B", "b". Comparing
    // ready-made keys also avoids lowering each id again at every comparison.
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    models.clear();
    for (auto& [key, model] : keyed)
        models.push_back(std::move(model));
}

// What differs between servers, ready to be copied into an HttpRequest. `carries_key` must be set
// wherever a header holds the key, since list_models checks the destination only when it is true.
struct ModelListRequest {
    std::string url;
    std::vector<net::HttpHeader> headers;
    bool carries_key = false;
    net::FollowRedirects redirects = net::FollowRedirects::Yes;
};

// Expects a base without trailing slashes and a key that is either absent or trimmed and not
// empty, as list_models prepares them. The error is a sentence for the user.
Result<ModelListRequest> model_list_request(
    ModelServer server, std::string_view base, std::optional<std::string_view> api_key)
{
    ModelListRequest request;
    switch (server) {
    case ModelServer::Ollama: {
        // Users often paste the API root itself ("http://host:11434/api/").
        while (base.ends_with("/api"))
            base.remove_suffix(4);
        request.url = std::string(base) + "/api/tags";
        break;
    }
    case ModelServer::OpenAi:
        if (!api_key)
            return std::unexpected("API key required to list OpenAI models.");
        request.url = std::string(base) + "/models";
        request.headers.push_back({ "Authorization", "Bearer " + std::string(*api_key) });
        request.carries_key = true;
        break;
    case ModelServer::OpenRouter:
        request.url = std::string(base) + "/models";
        // The key is optional here. Without one no header is added and `carries_key` stays false,
        // so the destination check is skipped.
        if (api_key) {
            request.headers.push_back({ "Authorization", "Bearer " + std::string(*api_key) });
            request.carries_key = true;
        }
        break;
    case ModelServer::Anthropic:
        if (!api_key)
            return std::unexpected("API key required to list Anthropic models.");
        request.url = std::string(base) + "/models";
        request.headers.push_back({ "x-api-key", std::string(*api_key) });
        request.headers.push_back({ "anthropic-version", "2023-06-01" });
        request.carries_key = true;
        // The client keeps Authorization from a redirect to another origin,
        // but a header of another name would go along to wherever the
        // redirect points; a redirect is answered as a refusal instead.
        request.redirects = net::FollowRedirects::No;
        break;
    }
    return request;
}

// DNS and TLS failures happen while the connection is made, so they read as
// an unreachable server too.
bool model_list_unreachable(net::HttpError const& error)
{
    // There is no default case, so a compiler can warn when a new error kind is not sorted into
    // one of the groups. Getting past the switch would be undefined behaviour.
    switch (error.kind) {
    case net::HttpErrorKind::Timeout:
    case net::HttpErrorKind::Resolve:
    case net::HttpErrorKind::Connect:
    case net::HttpErrorKind::Tls:
        return true;
    case net::HttpErrorKind::TooManyRedirects:
    case net::HttpErrorKind::UnsupportedProtocol:
    case net::HttpErrorKind::TooLarge:
    case net::HttpErrorKind::Stopped:
    case net::HttpErrorKind::Cancelled:
    case net::HttpErrorKind::Other:
        return false;
    }
    std::unreachable();
}

std::string model_list_transport_failure(ModelServer server, net::HttpError const& error)
{
    if (!model_list_unreachable(error))
        return "Network error: " + error.message;
    // For Ollama the library's message gives way to a hint, which covers timeouts and name lookup
    // failures as well as refused connections.
    if (server == ModelServer::Ollama)
        return "Connection refused - is `ollama serve` running?";
    return "Connection error: " + error.message;
}

} // namespace

// Names must match exactly, including case. An empty result becomes the "Unknown provider" failure
// in list_models.
std::optional<ModelServer> model_server_for(std::string_view provider)
{
    if (provider == "ollama")
        return ModelServer::Ollama;
    if (provider == "openai")
        return ModelServer::OpenAi;
    if (provider == "openrouter")
        return ModelServer::OpenRouter;
    if (provider == "anthropic")
        return ModelServer::Anthropic;
    return std::nullopt;
}

// An empty optional means the provider has no built-in list and must be asked over the network.
// The first list with a matching name is used, and its views are copied into strings the caller
// owns.
std::optional<std::vector<ModelInfo>> fixed_model_list(std::string_view provider)
{
    for (auto const& list : model_list_fixed_lists()) {
        if (list.provider != provider)
            continue;
        std::vector<ModelInfo> models;
        for (auto const& entry : list.entries)
            models.push_back({ .id = std::string(entry.id), .label = std::string(entry.label) });
        return models;
    }
    return std::nullopt;
}

ModelListResult read_model_list_answer(ModelServer server, std::uint16_t status, std::string_view body)
{
    // A 401 with the body "Unauthorized\r\n..." becomes "HTTP 401 - Unauthorized", and a 503 with
    // an empty body becomes "HTTP 503". The cut counts code points, so no UTF-8 character is
    // split.
    if (status < 200 || status > 299) {
        auto const shown = first_code_points(model_list_first_line(body), kModelListErrorLineChars);
        auto error = "HTTP " + std::to_string(status);
        if (!shown.empty())
            error += " - " + std::string(shown);
        return model_list_failure(std::move(error), status);
    }
    // When an object repeats a key, the last value is kept instead of the whole list being
    // refused.
    auto const parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return model_list_failure("Invalid JSON: " + parsed.error(), status);
    auto models = model_list_entries(server, *parsed);
    model_list_sort(models);
    return { .ok = true, .status = status, .error = std::nullopt, .models = std::move(models) };
}

ModelListResult list_models(net::SharedHttpClient& http, std::string_view provider, std::string_view base_url,
    std::optional<std::string_view> api_key)
{
    // Comes before the checks on the base URL, so providers with a fixed list need no address, key
    // or network. Status 0 appears here together with ok = true.
    if (auto models = fixed_model_list(provider))
        return { .ok = true, .status = 0, .error = std::nullopt, .models = std::move(*models) };

    auto base = base_url;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    if (base.empty())
        return model_list_failure("Base URL is empty.");

    auto client = http.client();
    if (!client)
        return model_list_failure("HTTP client init failed: " + client.error());

    auto const server = model_server_for(provider);
    if (!server)
        return model_list_failure("Unknown provider '" + std::string(provider) + "'.");

    // A key of blanks counts as no key: OpenAI and Anthropic then answer that one is required,
    // while OpenRouter is asked without it. The trimmed view still points into the caller's text.
    if (api_key) {
        api_key = trim_unicode_white_space(*api_key);
        if (api_key->empty())
            api_key.reset();
    }
    auto built = model_list_request(*server, base, api_key);
    if (!built)
        return model_list_failure(std::move(built).error());
    // Must run before the send, and on the finished URL, since that is where the key will go.
    // Requests without a key may go to any address.
    if (built->carries_key) {
        if (auto refusal = refuse_key_destination(built->url))
            return model_list_failure(std::move(*refusal));
    }

    net::HttpRequest request;
    request.url = built->url;
    request.headers = std::move(built->headers);
    request.redirects = built->redirects;
    request.max_body_bytes = kModelListMaxBodyBytes;
    auto const answer = client->send(request);
    if (!answer) {
        // Neither the key (a header) nor the address (which may hold a user
        // name and password) goes into the record.
        log::info(kModelListLogTarget, "model list request failed",
            { { "provider", provider }, { "error", answer.error().message } });
        return model_list_failure(model_list_transport_failure(*server, answer.error()));
    }
    auto const text = net::response_body_text(*answer, answer->body);
    auto result = read_model_list_answer(*server, static_cast<std::uint16_t>(answer->status), text);
    // The record gets the provider and status but not the sentence, which may quote the server's
    // own text.
    if (!result.ok)
        log::info(kModelListLogTarget, "model list refused",
            { { "provider", provider }, { "status", answer->status } });
    return result;
}

} // namespace quorval::ai
