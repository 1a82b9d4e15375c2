/*
 * Answers plain request values by exact path and then by method, running the matched path's layers
 * around the handler. Setup order matters: a path takes its methods first and its layers after,
 * and merging carries finished entries over as they are. The body and query readers return either
 * the decoded value or a finished refusal, which a handler can return unchanged.
 */
#include "server/http_router.h"

#include "base/check.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <set>

namespace quorval::http {

static bool same_header_name(std::string_view a, std::string_view b)
{
    // Equal lengths are established first, so the loop can index both names with one counter.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_lower(a[i]) != text::ascii_lower(b[i]))
            return false;
    }
    return true;
}

// The view points into this request's header list, so it must not outlive the request or a change
// to that header.
std::optional<std::string_view> Request::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (same_header_name(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

void Response::set_header(std::string name, std::string value)
{
    for (auto& [key, existing] : headers) {
        if (same_header_name(key, name)) {
            // The stored name keeps its first spelling, and a later entry of the same name, if one
            // was appended directly to the list, stays.
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (same_header_name(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

Response json_response(int status, Json const& value, Keys keys)
{
    Response response;
    response.status = status;
    response.content_type = "application/json";
    response.body = json::to_compact(value, keys == Keys::Sorted ? json::KeyOrder::Sorted : json::KeyOrder::Declared);
    return response;
}

Response text_response(int status, std::string body)
{
    Response response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

Response empty_response(int status)
{
    Response response;
    response.status = status;
    return response;
}

Router& Router::route(std::string method, std::string path, Handler handler)
{
    // Creates the path's entry on first use; a second method on the same path joins the existing
    // one.
    auto& entry = m_paths[std::move(path)];
    // Layers wrap a path's routes as a whole; a method added after a layer
    // would silently run inside it, so the table is built before any layer.
    QV_CHECK(entry.layers.empty(), "route added to a path that already has layers");
    auto const [_, inserted] = entry.methods.emplace(std::move(method), std::move(handler));
    QV_CHECK(inserted, "two handlers for one method and path");
    return *this;
}

Router& Router::fallback(Handler handler)
{
    m_fallback = std::move(handler);
    // Layers belong to the fallback they were put around, so a fallback set after layer() starts
    // without them.
    m_fallback_layers.clear();
    return *this;
}

Router& Router::route_layer(Layer layer)
{
    // Each path gets its own copy of the layer, and a path added or merged in later does not have
    // it.
    for (auto& [_, entry] : m_paths)
        entry.layers.push_back(layer);
    return *this;
}

Router& Router::layer(Layer layer)
{
    route_layer(layer);
    // Storing the default 404 as a real fallback also makes merge() carry it and its layers into
    // the receiving router, replacing the fallback there.
    if (!m_fallback)
        m_fallback = [](Request const&) { return empty_response(404); };
    m_fallback_layers.push_back(std::move(layer));
    return *this;
}

Router& Router::merge(Router other)
{
    for (auto& [path, entry] : other.m_paths) {
        // Entries move with their layers; layers already put on this router's paths are not added
        // to them.
        auto const [_, inserted] = m_paths.emplace(path, std::move(entry));
        QV_CHECK(inserted, "a path in both merged routers");
    }
    if (other.m_fallback) {
        m_fallback = std::move(other.m_fallback);
        m_fallback_layers = std::move(other.m_fallback_layers);
    }
    return *this;
}

Response Router::run_layers(std::vector<Layer> const& layers, std::size_t depth, Request const& request,
    Handler const& inner)
{
    if (depth == 0)
        return inner(request);
    // With layers {a, b}, depth 2 runs b, whose next runs a at depth 1, whose next reaches the
    // inner handler at depth 0. The lambda refers to the caller's layers and inner handler, so a
    // layer must not keep next after it returns.
    Handler const next = [&layers, depth, &inner](Request const& passed) {
        return run_layers(layers, depth - 1, passed, inner);
    };
    return layers[depth - 1](request, next);
}

static Response method_not_allowed(std::map<std::string, Handler, std::less<>> const& methods)
{
    std::string allow;
    // The map iterates in name order, so a path with POST and GET routes yields "GET,HEAD,POST".
    for (auto const& [method, _] : methods) {
        if (!allow.empty())
            allow += ",";
        allow += method;
        if (method == "GET")
            allow += ",HEAD";
    }
    auto response = empty_response(405);
    response.set_header("allow", std::move(allow));
    return response;
}

Response Router::handle(Request const& request) const
{
    if (auto const found = m_paths.find(request.path); found != m_paths.end()) {
        auto const& entry = found->second;
        // The method is looked up inside the layers, from the request they pass on, while the path
        // entry was already chosen from the original request.
        Handler const by_method = [&entry](Request const& passed) {
            auto method = entry.methods.find(passed.method);
            // A HEAD route of its own wins over GET; the GET handler still sees "HEAD" as the
            // method.
            if (method == entry.methods.end() && passed.method == "HEAD")
                method = entry.methods.find("GET");
            if (method == entry.methods.end())
                return method_not_allowed(entry.methods);
            return method->second(passed);
        };
        return run_layers(entry.layers, entry.layers.size(), request, by_method);
    }
    Handler const plain_404 = [](Request const&) { return empty_response(404); };
    return run_layers(m_fallback_layers, m_fallback_layers.size(), request, m_fallback ? *m_fallback : plain_404);
}

// application/json, or any application/<x>+json, parameters allowed.
static bool is_json_content_type(std::string_view value)
{
    // "Application/JSON; charset=utf-8" is reduced to "application/json"; without a semicolon the
    // whole value is taken.
    auto const essence = text::ascii_lower(text::trim_ascii_space(value.substr(0, value.find(';'))));
    if (!essence.starts_with("application/"))
        return false;
    // Skips the 12 characters of "application/"; the length test below refuses a bare "+json" with
    // nothing before it.
    std::string_view const subtype = std::string_view(essence).substr(12);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<Json, Response> read_json_body(Request const& request, std::size_t limit)
{
    auto const content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type))
        return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
    // Checked before parsing, so an oversized body costs no parse; a body of exactly the limit
    // passes.
    if (request.body.size() > limit)
        return std::unexpected(text_response(413, "Failed to buffer the request body: length limit exceeded"));
    auto parsed = json::parse(request.body);
    if (!parsed)
        return std::unexpected(text_response(400, "Failed to parse the request body as JSON: " + parsed.error()));
    return std::move(*parsed);
}

Response body_shape_refusal(std::string_view reason)
{
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

Response query_refusal(std::string_view reason)
{
    return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

std::expected<std::vector<std::pair<std::string, std::string>>, Response> read_query_pairs(Request const& request)
{
    auto pairs = form_pairs(request.query);
    // The set holds views into the names in pairs, which must stay unchanged while the loop runs.
    std::set<std::string_view> seen;
    for (auto const& [name, value] : pairs) {
        if (!is_valid_utf8(name) || !is_valid_utf8(value))
            return std::unexpected(query_refusal("invalid UTF-8 in the query string"));
        // Names are compared after decoding, so "a=1&%61=2" counts as giving "a" twice.
        if (!seen.insert(name).second)
            return std::unexpected(query_refusal(json::duplicate_field(name)));
    }
    return pairs;
}

} // namespace quorval::http
