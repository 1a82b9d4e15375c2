// Sending papers to the Zotero desktop application through its connector,
// the HTTP server it runs on this machine's loopback: whether it answers,
// and the push of the front end's prepared items in batches. The connector
// needs no credentials and tells nothing about the items it made, so this
// push writes nothing into the universe; it only counts and reports.
//
// Requests block the calling thread: run them on the blocking pool.
#pragma once

#include "net/http_client.h"
#include "zotero/web_push.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::net {
class ServiceUrls;
} // namespace quorval::net

namespace quorval::zotero {

/// Names this program as the source of the items it saves.
inline constexpr std::string_view kZoteroConnectorSourceUri = "https://orvantis.local/export";
/// The origin the connector expects of a client on this machine.
inline constexpr std::string_view kZoteroConnectorOrigin = "http://127.0.0.1:23119";
inline constexpr std::chrono::seconds kZoteroConnectorSaveTimeout { 30 };
inline constexpr std::chrono::seconds kZoteroConnectorPingTimeout { 2 };

/// What a connector call needs from its surroundings, made by the caller
/// from the services context.
struct ZoteroConnector {
    net::HttpClient http;
    /// The connector's base address, without a trailing "/".
    std::string base_url;
    /// A new session id for every save request; nothing when none can be
    /// made (the system's random source failed).
    std::function<std::optional<std::string>()> new_session_id;
};

/// A connector on the table's "zotero_connector" address, with random
/// version 4 UUIDs as session ids.
[[nodiscard]] ZoteroConnector make_zotero_connector(net::ServiceUrls const& urls, net::HttpClient http);

/// Whether GET "/connector/ping" answers 200-299 within 2 seconds. Never fails.
[[nodiscard]] bool zotero_local_connector_ping(ZoteroConnector const& connector);

/// Posts the items, unchanged, to "/connector/saveItems" in batches of 50,
/// each with a new session id and 30 seconds to answer. With a `rootPath`
/// and `paperIds` as long as `items`, papers linked to any Zotero library
/// (and not marked deletedRemote) are left out and counted in
/// `alreadyLinked`. A batch that gets no answer counts as failed with
/// "connect: " and the transport's error; one answered outside 200-299 with
/// "HTTP <status>: " and the first 300 characters of the answer. The user id
/// and API key are not used.
[[nodiscard]] ZoteroPushResult zotero_push_local(ZoteroConnector const& connector, ZoteroPushArgs const& args);

} // namespace quorval::zotero
