// The program's loopback HTTP servers see requests and answer them through
// these plain types, so routes and the layers around them are ordinary
// functions that tests call without a socket. local_server.h puts a router on
// a real listener.
//
//     http::Router router;
//     router.get("/status", status_route);
//     router.route_layer(check_token);   // wraps /status only
//     router.layer(check_origin);        // wraps /status and the 404 fallback
//     http::Response reply = router.handle(request);
#pragma once

#include "base/json.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::http {

struct Request {
    std::string method; ///< "GET", "POST", ... as sent.
    std::string path;   ///< The target up to "?", as sent (not percent-decoded).
    std::string query;  ///< The text after the first "?", without it; empty when none.
    std::vector<std::pair<std::string, std::string>> headers; ///< In the order received.
    std::string body;
    /// True once the client has closed its side of the connection. A handler
    /// that waits long (for the user's answer) asks it now and then. Requests
    /// made without a connection leave it empty, which reads as never gone.
    std::function<bool()> client_gone;

    /// The first header of that name, compared without regard to ASCII case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    [[nodiscard]] bool is_client_gone() const { return client_gone && client_gone(); }
};

struct Response {
    int status = 200;
    /// Sent in this order after the content type.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Empty: no Content-Type header.
    std::string content_type;
    std::string body;

    /// Replaces the first header of that name (ASCII case ignored) or adds it.
    void set_header(std::string name, std::string value);
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// `value` as compact JSON, "application/json". Object members are written
/// in the value's own order, or sorted by key at every depth.
enum class Keys : bool { AsBuilt, Sorted };
[[nodiscard]] Response json_response(int status, Json const& value, Keys keys = Keys::AsBuilt);
/// A plain-text answer, "text/plain; charset=utf-8".
[[nodiscard]] Response text_response(int status, std::string body);
/// A status with no body and no content type.
[[nodiscard]] Response empty_response(int status);

using Handler = std::function<Response(Request const&)>;
/// Runs around a handler: answers itself, or calls `next` and may change its answer.
using Layer = std::function<Response(Request const&, Handler const& next)>;

/// Routes by exact path, then by method. A path that is known with another
/// method answers 405 with an "allow" header; a path that is not known goes
/// to the fallback (a plain 404 unless set). HEAD is served by a GET route.
class Router {
public:
    Router& get(std::string path, Handler handler) { return route("GET", std::move(path), std::move(handler)); }
    Router& post(std::string path, Handler handler) { return route("POST", std::move(path), std::move(handler)); }
    /// A second handler for the same method and path is a programming error.
    Router& route(std::string method, std::string path, Handler handler);
    Router& fallback(Handler handler);

    /// Wraps every route added so far, 405 answers included, but not the
    /// fallback. A layer added later runs before one added earlier.
    Router& route_layer(Layer layer);
    /// Wraps every route added so far and the fallback.
    Router& layer(Layer layer);

    /// Takes over `other`'s routes, each with the layers it has, and its
    /// fallback with its layers when `other` has one of its own. A path in
    /// both routers is a programming error.
    Router& merge(Router other);

    [[nodiscard]] Response handle(Request const& request) const;

private:
    struct PathRoutes {
        std::map<std::string, Handler, std::less<>> methods;
        std::vector<Layer> layers; ///< Innermost first.
    };
    [[nodiscard]] static Response run_layers(std::vector<Layer> const& layers, std::size_t depth, Request const& request,
        Handler const& inner);

    std::map<std::string, PathRoutes, std::less<>> m_paths;
    std::optional<Handler> m_fallback;
    std::vector<Layer> m_fallback_layers; ///< Innermost first.
};

/// Bodies larger than this are refused unless a route allows more.
inline constexpr std::size_t kDefaultBodyLimit = 2u << 20;

/// The body as JSON, or the plain-text refusal a client gets: 415 "Expected
/// request with `Content-Type: application/json`" unless the content type is
/// application/json or application/…+json; 413 "Failed to buffer the request
/// body: length limit exceeded" above `limit` bytes; 400 "Failed to parse the
/// request body as JSON: <reason>" when the text is not JSON. Keys given
/// twice are kept, so a record decoder can refuse them.
[[nodiscard]] std::expected<Json, Response> read_json_body(Request const& request,
    std::size_t limit = kDefaultBodyLimit);
/// 422 "Failed to deserialize the JSON body into the target type: <reason>".
[[nodiscard]] Response body_shape_refusal(std::string_view reason);

/// The query string as decoded name and value pairs (form encoding: "+" is a
/// space, percent escapes decoded), in order; 400 "Failed to deserialize
/// query string: <reason>" when a name is given twice or an escape does not
/// decode to UTF-8.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, Response> read_query_pairs(
    Request const& request);
/// 400 "Failed to deserialize query string: <reason>".
[[nodiscard]] Response query_refusal(std::string_view reason);

} // namespace quorval::http
