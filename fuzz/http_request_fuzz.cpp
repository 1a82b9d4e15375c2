// What the loopback servers read of a request before any route runs: the
// JSON body (content type, size, syntax), the query string and the routing
// by method and path, all of which any local program or web page can send.
// Properties: a body read as JSON writes back and reads again; query pairs
// are UTF-8 with every name once; the router answers only its own statuses.
#include "fuzz_target.h"

#include "server/http_router.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/utf8.h"

namespace {

using namespace quorval;

http::Router const& router()
{
    static http::Router const kRouter = [] {
        http::Router made;
        made.get("/status", [](http::Request const&) { return http::text_response(200, "ok"); });
        made.post("/import", [](http::Request const& request) {
            auto body = http::read_json_body(request);
            return body ? http::json_response(200, *body, http::Keys::Sorted) : body.error();
        });
        made.route_layer([](http::Request const& request, http::Handler const& next) {
            return request.header("x-refuse") ? http::empty_response(401) : next(request);
        });
        return made;
    }();
    return kRouter;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view const input(reinterpret_cast<char const*>(data) + 1, size - 1);
    http::Request request;
    switch (data[0] % 3) {
    case 0: {
        request.method = "POST";
        request.path = "/import";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::string(input);
        auto const read = http::read_json_body(request, 4096);
        if (read) {
            auto const written = http::json_response(200, *read);
            auto again = json::parse(written.body);
            fuzz::check(again.has_value(), "a body read as JSON writes back as JSON");
        } else {
            int const status = read.error().status;
            fuzz::check(status == 400 || status == 413, "a JSON body is refused as malformed or too large");
        }
        break;
    }
    case 1: {
        request.method = "GET";
        request.path = "/search";
        request.query = std::string(input);
        auto const pairs = http::read_query_pairs(request);
        if (pairs) {
            std::set<std::string> names;
            for (auto const& [name, value] : *pairs) {
                fuzz::check(is_valid_utf8(name) && is_valid_utf8(value), "query pairs are UTF-8");
                fuzz::check(names.insert(name).second, "each query name once");
            }
        } else {
            fuzz::check(pairs.error().status == 400, "a query is refused with 400");
        }
        break;
    }
    default: {
        auto const split = input.find(' ');
        request.method = std::string(input.substr(0, split));
        request.path = split == std::string_view::npos ? "/" : std::string(input.substr(split + 1));
        if (data[0] & 0x80)
            request.headers.emplace_back("X-Refuse", "1");
        int const status = router().handle(request).status;
        fuzz::check(status == 200 || status == 401 || status == 404 || status == 405 || status == 415
                || status == 400,
            "the router answers only its own statuses");
        break;
    }
    }
    return 0;
}
