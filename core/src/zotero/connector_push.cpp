/*
 * Sends prepared items to the Zotero connector in batches and adds up the outcome.
 * zotero_push_local first picks the items to send, then posts them one batch after another on the
 * calling thread. A failed batch adds its size to the failed count and one text to the errors, and
 * the loop goes on, so a push can succeed in part.
 */
#include "zotero/connector_push.h"

#include "base/json_write.h"
#include "base/uuid.h"
#include "net/service_urls.h"
#include "zotero/link.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorval::zotero {

ZoteroConnector make_zotero_connector(net::ServiceUrls const& urls, net::HttpClient http)
{
    return { .http = std::move(http),
        .base_url = urls.url(net::Service::ZoteroConnector),
        .new_session_id = [] { return random_uuid_v4(); } };
}

bool zotero_local_connector_ping(ZoteroConnector const& connector)
{
    net::HttpRequest request;
    request.url = connector.base_url + "/connector/ping";
    request.timeout = kZoteroConnectorPingTimeout;
    auto const response = connector.http.send(request);
    // A transport error, such as nothing listening on the port, gives false just as an
    // unsuccessful status does.
    return response && response->is_success();
}

ZoteroPushResult zotero_push_local(ZoteroConnector const& connector, ZoteroPushArgs const& args)
{
    ZoteroPushResult result;
    // Points into args.items, which must stay unchanged during the call; an item is copied only
    // when its batch is built.
    std::vector<Json const*> kept;
    // Ids and items are paired by position, so lists of different length cannot be matched and
    // everything is sent unfiltered.
    if (args.root_path.empty() || args.paper_ids.size() != args.items.size()) {
        for (auto const& item : args.items)
            kept.push_back(&item);
    } else {
        // Any library counts: an item sent again would be a second copy in Zotero.
        auto const linked = linked_paper_id_set(collect_zotero_linked_papers(args.root_path), std::nullopt);
        for (std::size_t i = 0; i < args.items.size(); ++i) {
            if (linked.contains(args.paper_ids[i]))
                ++result.already_linked;
            else
                kept.push_back(&args.items[i]);
        }
    }

    auto const url = connector.base_url + "/connector/saveItems";
    // With batches of 50, 120 kept items go out as 0-49, 50-99 and 100-119. When nothing is kept,
    // no request is made.
    for (std::size_t start = 0; start < kept.size(); start += kZoteroPushBatchSize) {
        auto const end = std::min(kept.size(), start + kZoteroPushBatchSize);
        auto const size = end - start;
        // Calling an empty std::function would throw, so a missing generator is treated like one
        // that could not make an id.
        auto const session = connector.new_session_id ? connector.new_session_id() : std::nullopt;
        if (!session) {
            result.failed += size;
            result.errors.push_back("connect: no session id could be made (the system's random source failed)");
            continue;
        }
        Json items = Json::array();
        for (auto i = start; i < end; ++i)
            items.push_back(*kept[i]);
        Json body = Json::object();
        body["items"] = std::move(items);
        body["uri"] = kZoteroConnectorSourceUri;
        body["sessionID"] = *session;

        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = { { "Content-Type", "application/json" }, { "X-Zotero-Connector-API-Version", "2" },
            { "Origin", std::string(kZoteroConnectorOrigin) } };
        request.body = json::to_compact(body);
        request.timeout = kZoteroConnectorSaveTimeout;
        auto const answer = connector.http.send(request);
        if (!answer) {
            result.failed += size;
            result.errors.push_back("connect: " + answer.error().message);
            continue;
        }
        if (answer->is_success()) {
            result.pushed += size;
            continue;
        }
        result.failed += size;
        result.errors.push_back("HTTP " + std::to_string(answer->status) + ": "
            + truncate_with_ellipsis(net::response_body_text(*answer, answer->body), 300));
    }
    // Items skipped as already linked do not count against success, so a push with nothing left to
    // send is ok.
    result.ok = result.failed == 0 && result.errors.empty();
    return result;
}

} // namespace quorval::zotero
