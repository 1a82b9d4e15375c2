// A loopback stand-in for the Zotero Web API (version 3): an HTTP server on
// 127.0.0.1 and a free port holding one user library and answering in the
// Web API's own format, for the Web API client, the import and the sync.
//
// It serves, under "/users/<id>":
//   GET /items, /items/top            item lists (itemType, itemKey, since, includeTrashed,
//                                     format=versions or keys)
//   GET /items/<key>                  one item, 404 when unknown
//   GET /items/<key>/children         the item's children
//   GET /items/<key>/file             the stored file's bytes (a ZIP for a snapshot)
//   GET /collections                  the collections (since, format=keys)
//   GET /collections/<key>/items/top  the top-level members of a collection
//   GET /deleted?since=<n>            keys deleted after version n
//   PATCH /items/<key>                the members of the JSON body written into
//                                     the item's data: 204 with the new
//                                     Last-Modified-Version, 412 when
//                                     If-Unmodified-Since-Version is older than
//                                     the item, 428 without that header
//   POST /items                       a write of up to 50 new items (notes with a
//                                     "parentItem" become that item's children),
//                                     answered with the write answer's
//                                     "successful", "success", "unchanged" and
//                                     "failed" maps; 413 for more than 50
// with paging by "limit" (at most 100, 25 when absent) and "start", the
// headers Total-Results, Link (rel="next" and rel="last") and
// Last-Modified-Version, and 304 for If-Modified-Since-Version when nothing
// is newer. Requests without "Zotero-API-Version: 3" get 400, those with
// neither "Authorization: Bearer <key>" nor "Zotero-API-Key: <key>" 403.
//
// Tests script failures (a 429 with Retry-After, a 5xx, a Backoff header on
// a real answer) per path, add their own handlers for what the library does
// not serve (writes), hold a request until they let it go (to act while a
// client is in the middle of a call), and read back every request it saw.
#pragma once

#include "net/http_client.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/tar_maker.h"
#include "zotero/web_send.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorval::testing {

class FakeZoteroWeb {
public:
    using Json = nlohmann::ordered_json;

    struct Request {
        std::string method;
        std::string path;   // Without the query.
        std::string query;  // As sent, without "?".
        std::string target; // Path and query as sent.
        httplib::Headers headers; // Names compared without regard to case.
        std::string body;

        std::string header(std::string const& name) const
        {
            auto const it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
        std::optional<std::string> param(std::string const& name) const
        {
            std::istringstream pairs(query);
            std::string pair;
            while (std::getline(pairs, pair, '&')) {
                auto const eq = pair.find('=');
                if (pair.substr(0, eq) == name)
                    return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            }
            return std::nullopt;
        }
    };

    /// A scripted answer.
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        /// Answer from the library as usual, with `headers` added (a Backoff
        /// on a real page); `status` and `body` are then not used.
        bool library_answer = false;

        static Reply status_only(int status, std::vector<std::pair<std::string, std::string>> headers = {})
        {
            return { .status = status, .headers = std::move(headers), .body = {}, .library_answer = false };
        }
        static Reply library_with(std::vector<std::pair<std::string, std::string>> headers)
        {
            return { .status = 200, .headers = std::move(headers), .body = {}, .library_answer = true };
        }
    };

    using Handler = std::function<void(Request const&, httplib::Response&)>;

    explicit FakeZoteroWeb(std::string user_id = "475425", std::string api_key = "fake-zotero-key")
        : m_user_id(std::move(user_id))
        , m_api_key(std::move(api_key))
    {
        auto on = [this](std::string method, std::string path, Serve serve) {
            m_server.route(std::move(method), std::move(path), library_route(serve));
        };
        auto on_prefix = [this](std::string method, std::string prefix, Serve serve) {
            m_server.route_prefix(std::move(method), std::move(prefix), library_route(serve));
        };
        on("GET", user_path("/items"), &FakeZoteroWeb::serve_items);
        on("GET", user_path("/items/top"), &FakeZoteroWeb::serve_top_items);
        on("POST", user_path("/items"), &FakeZoteroWeb::serve_item_write);
        on_prefix("GET", user_path("/items/"), &FakeZoteroWeb::serve_item);
        on_prefix("PATCH", user_path("/items/"), &FakeZoteroWeb::serve_item_patch);
        on("GET", user_path("/collections"), &FakeZoteroWeb::serve_collections);
        on_prefix("GET", user_path("/collections/"), &FakeZoteroWeb::serve_collection_top);
        on("GET", user_path("/deleted"), &FakeZoteroWeb::serve_deleted);
        m_server.fallback([](httplib::Request const&, httplib::Response& response) { send_not_found(response); });
        m_server.set_gate(
            [this](httplib::Request const& raw, httplib::Response& response) { return gate(to_request(raw), response); });
    }
    FakeZoteroWeb(FakeZoteroWeb const&) = delete;
    FakeZoteroWeb& operator=(FakeZoteroWeb const&) = delete;
    ~FakeZoteroWeb()
    {
        {
            std::lock_guard lock(m_mutex);
            for (auto& [path, hold] : m_holds)
                hold.released = true;
        }
        m_hold_changed.notify_all();
    }

    /// "http://127.0.0.1:<port>": the "zotero" service's base address.
    std::string base_url() const { return m_server.base_url(); }
    std::string const& user_id() const { return m_user_id; }
    std::string const& api_key() const { return m_api_key; }
    /// "/users/<id>" followed by `rest`.
    std::string user_path(std::string const& rest = {}) const { return "/users/" + m_user_id + rest; }

    // --- The library -------------------------------------------------------

    /// Stores an item given by its data members (without "key" and "version",
    /// which are put first): a child when `data` has a "parentItem". Replaces
    /// an item with the same key in place. The library version goes up by
    /// one and becomes the item's version. Returns the stored record.
    Json put_item(std::string const& key, Json const& data)
    {
        std::lock_guard lock(m_mutex);
        return put_item_locked(key, data);
    }

    /// The keys of the items the write endpoint created, in order.
    std::vector<std::string> written_keys() const
    {
        std::lock_guard lock(m_mutex);
        return m_written_keys;
    }

    /// The stored record of an item, as served.
    Json item_record(std::string const& key) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& item : m_items) {
            if (item.key == key)
                return item.record;
        }
        throw std::runtime_error("no item " + key);
    }

    /// The keys of the children of an item, in order.
    std::vector<std::string> child_keys(std::string const& parent) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> keys;
        for (auto const& item : m_items) {
            if (item.parent == parent)
                keys.push_back(item.key);
        }
        return keys;
    }

    /// Stores a whole element of an item list as given (to serve records the
    /// client must refuse). `parent` places it as a child.
    void put_item_record(std::string const& key, Json record, std::optional<std::string> parent = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        ++m_library_version;
        store_item(key, std::move(record), std::move(parent), true);
    }

    /// The stored "data" object of an item, as served.
    Json item_data(std::string const& key) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& item : m_items) {
            if (item.key == key)
                return item.record.at("data");
        }
        throw std::runtime_error("no item " + key);
    }

    /// Removes an item (the single-item path then answers 404) and records
    /// its deletion at a new library version.
    void delete_item(std::string const& key)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_items, [&](StoredItem const& item) { return item.key == key; });
        m_deleted_items.push_back({ key, ++m_library_version });
    }

    /// Forgets the recorded item deletions, as a server that no longer
    /// reports them.
    void clear_deleted()
    {
        std::lock_guard lock(m_mutex);
        m_deleted_items.clear();
    }

    /// Stores a collection; `parent` empty gives the Web API's false.
    void put_collection(std::string const& key, std::string const& name, std::optional<std::string> parent = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        auto const version = ++m_library_version;
        Json record = Json::object();
        record["key"] = key;
        record["version"] = version;
        record["library"] = library_block();
        record["links"] = { { "self",
            { { "href", base_url() + user_path("/collections/" + key) }, { "type", "application/json" } } } };
        record["meta"] = { { "numCollections", 0 }, { "numItems", 0 } };
        record["data"] = { { "key", key }, { "version", version }, { "name", name },
            { "parentCollection", parent ? Json(*parent) : Json(false) }, { "relations", Json::object() } };
        std::erase_if(m_collections, [&](StoredCollection const& c) { return c.key == key; });
        m_collections.push_back({ key, std::move(record), version });
    }

    void delete_collection(std::string const& key)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_collections, [&](StoredCollection const& c) { return c.key == key; });
        m_deleted_collections.push_back({ key, ++m_library_version });
    }

    /// The bytes the file endpoint of an attachment serves.
    void put_file(std::string const& key, std::string bytes, std::string content_type = "application/pdf")
    {
        std::lock_guard lock(m_mutex);
        m_files[key] = { std::move(bytes), std::move(content_type) };
    }

    /// A ZIP of `files` (name inside the archive → content), the form in which
    /// the Web API delivers a saved web snapshot.
    static std::string snapshot_zip(std::map<std::string, std::string> const& files)
    {
        std::string out;
        archive* writer = archive_write_new();
        archive_write_set_format_zip(writer);
        archive_write_set_bytes_in_last_block(writer, 1);
        quorval::test::open_archive_into_string(writer, out);
        for (auto const& [name, content] : files) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
            if (archive_write_header(writer, entry) != ARCHIVE_OK)
                std::abort();
            archive_write_data(writer, content.data(), content.size());
            archive_entry_free(entry);
        }
        archive_write_close(writer);
        archive_write_free(writer);
        return out;
    }

    std::uint64_t library_version() const
    {
        std::lock_guard lock(m_mutex);
        return m_library_version;
    }

    /// Leaves items in the trash (a true "deleted" in their data) out of item
    /// lists that do not ask for "includeTrashed=1", as Zotero does. Off by
    /// default: the lists then hold every item.
    void hide_trashed(bool hide = true)
    {
        std::lock_guard lock(m_mutex);
        m_hide_trashed = hide;
    }

    /// The next change to the library gets version `version` + 1.
    void set_library_version(std::uint64_t version)
    {
        std::lock_guard lock(m_mutex);
        m_library_version = version;
    }

    /// Leaves Total-Results out of every list answer.
    void omit_total_results(bool omit = true)
    {
        std::lock_guard lock(m_mutex);
        m_omit_total_results = omit;
    }

    // --- Scripting ----------------------------------------------------------

    /// The next `times` requests for exactly `path` (query ignored, any
    /// method) get `reply`; replies scripted for one path are used up in the
    /// order they were scripted.
    void script(std::string const& path, Reply reply, int times = 1)
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < times; ++i)
            m_scripts[path].push_back(reply);
    }

    /// Drops the scripted replies not used yet.
    void clear_scripts()
    {
        std::lock_guard lock(m_mutex);
        m_scripts.clear();
    }

    /// Answers `method` requests for exactly `path` (query ignored) with a
    /// handler of the test's own, after scripts and before the library.
    void on(std::string method, std::string path, Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_handlers[{ std::move(method), std::move(path) }] = std::move(handler);
    }

    /// The next request for exactly `path` (query ignored) waits, before it
    /// is answered as usual, until release(path), or a minute at most.
    void hold(std::string const& path)
    {
        std::lock_guard lock(m_mutex);
        m_holds[path] = {};
    }

    /// Waits until the held request for `path` has come; false after `limit`.
    bool wait_held(std::string const& path, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        return m_hold_changed.wait_for(lock, limit, [&] {
            auto const it = m_holds.find(path);
            return it != m_holds.end() && it->second.arrived;
        });
    }

    /// Lets the held request for `path` go on (or the next one, when none has come yet).
    void release(std::string const& path)
    {
        {
            std::lock_guard lock(m_mutex);
            m_holds[path].released = true;
        }
        m_hold_changed.notify_all();
    }

    /// Drops the handler set for `method` and `path`: the library answers again.
    void off(std::string const& method, std::string const& path)
    {
        std::lock_guard lock(m_mutex);
        m_handlers.erase({ method, path });
    }

    /// Every request seen so far, in arrival order.
    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        for (auto& seen : m_server.requests()) {
            out.push_back({ std::move(seen.method), std::move(seen.path), std::move(seen.query), std::move(seen.target),
                std::move(seen.headers), std::move(seen.body) });
        }
        return out;
    }

    /// The targets (path and query) of the requests seen so far.
    std::vector<std::string> targets() const
    {
        std::vector<std::string> out;
        for (auto& seen : m_server.requests())
            out.push_back(std::move(seen.target));
        return out;
    }

    void clear_requests() { m_server.clear_requests(); }

private:
    using Serve = void (FakeZoteroWeb::*)(Request const&, httplib::Response&);

    struct StoredItem {
        std::string key;
        Json record;
        std::optional<std::string> parent;
        std::string item_type;
        std::uint64_t version = 0;
    };
    struct StoredCollection {
        std::string key;
        Json record;
        std::uint64_t version = 0;
    };
    struct Deletion {
        std::string key;
        std::uint64_t version = 0;
    };
    struct StoredFile {
        std::string bytes;
        std::string content_type;
    };
    struct Hold {
        bool arrived = false;
        bool released = false;
    };

    Json put_item_locked(std::string const& key, Json const& data)
    {
        auto const version = ++m_library_version;
        Json full_data = Json::object();
        full_data["key"] = key;
        full_data["version"] = version;
        for (auto const& [name, value] : data.items()) {
            if (name != "key" && name != "version")
                full_data[name] = value;
        }
        Json record = Json::object();
        record["key"] = key;
        record["version"] = version;
        record["library"] = library_block();
        record["links"] = { { "self", { { "href", base_url() + user_path("/items/" + key) }, { "type", "application/json" } } },
            { "alternate", { { "href", "https://www.zotero.org/fake/items/" + key }, { "type", "text/html" } } } };
        record["meta"] = Json::object();
        record["data"] = std::move(full_data);
        store_item(key, record);
        return record;
    }

    Json library_block() const
    {
        bool const numeric = !m_user_id.empty()
            && std::all_of(m_user_id.begin(), m_user_id.end(), [](char c) { return c >= '0' && c <= '9'; });
        return { { "type", "user" }, { "id", numeric ? Json(std::stoull(m_user_id)) : Json(m_user_id) }, { "name", "fake" },
            { "links", { { "alternate", { { "href", "https://www.zotero.org/fake" }, { "type", "text/html" } } } } } };
    }

    void store_item(std::string const& key, Json record, std::optional<std::string> parent = std::nullopt,
        bool as_given = false)
    {
        StoredItem stored { key, std::move(record), std::move(parent), {}, m_library_version };
        if (!as_given) {
            auto const& data = stored.record.at("data");
            if (auto it = data.find("parentItem"); it != data.end() && it->is_string())
                stored.parent = it->get<std::string>();
        }
        if (stored.record.is_object()) {
            if (auto data = stored.record.find("data"); data != stored.record.end() && data->is_object()) {
                if (auto type = data->find("itemType"); type != data->end() && type->is_string())
                    stored.item_type = type->get<std::string>();
            }
        }
        for (auto& item : m_items) {
            if (item.key == key) {
                item = std::move(stored);
                return;
            }
        }
        m_items.push_back(std::move(stored));
    }

    static std::vector<std::string> split_path(std::string const& path)
    {
        std::vector<std::string> parts;
        std::istringstream in(path);
        std::string part;
        while (std::getline(in, part, '/')) {
            if (!part.empty())
                parts.push_back(part);
        }
        return parts;
    }

    static std::uint64_t number_param(Request const& request, std::string const& name, std::uint64_t fallback)
    {
        auto const value = request.param(name);
        if (!value || value->empty())
            return fallback;
        return std::stoull(*value);
    }

    static void send_not_found(httplib::Response& response)
    {
        response.status = 404;
        response.set_content("Not found", "text/plain");
    }

    static Request to_request(httplib::Request const& raw)
    {
        auto const question = raw.target.find('?');
        return { raw.method, raw.path, question == std::string::npos ? std::string() : raw.target.substr(question + 1),
            raw.target, raw.headers, raw.body };
    }

    // The library answers under the lock, as one Web API server would.
    FakeHttpServer::Handler library_route(Serve serve)
    {
        return [this, serve](httplib::Request const& raw, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            (this->*serve)(to_request(raw), response);
        };
    }

    static void set_json(httplib::Response& response, Json const& value)
    {
        response.status = 200;
        response.set_content(value.dump(), "application/json");
    }

    // A page of `records` by limit/start, with the list headers.
    void serve_list(Request const& request, httplib::Response& response, std::vector<Json const*> const& records,
        std::uint64_t version)
    {
        if (auto since = request.header("If-Modified-Since-Version"); !since.empty() && std::stoull(since) >= version) {
            response.status = 304;
            response.set_header("Last-Modified-Version", std::to_string(version));
            return;
        }
        if (request.param("format") == "keys") {
            // One key a line, as Zotero sends them; nothing at all for none.
            std::string keys;
            for (auto const* record : records)
                keys += record->at("key").get<std::string>() + "\n";
            response.status = 200;
            response.set_content(keys, "text/plain");
            response.set_header("Last-Modified-Version", std::to_string(version));
            response.set_header("Total-Results", std::to_string(records.size()));
            return;
        }
        if (request.param("format") == "versions") {
            Json versions = Json::object();
            for (auto const* record : records)
                versions[record->at("key").get<std::string>()] = record->at("version");
            set_json(response, versions);
            response.set_header("Last-Modified-Version", std::to_string(version));
            response.set_header("Total-Results", std::to_string(records.size()));
            return;
        }
        auto const limit = std::min<std::uint64_t>(number_param(request, "limit", 25), 100);
        auto const start = number_param(request, "start", 0);
        Json page = Json::array();
        for (std::uint64_t i = start; i < records.size() && i < start + limit; ++i)
            page.push_back(*records[i]);
        set_json(response, page);
        response.set_header("Last-Modified-Version", std::to_string(version));
        if (!m_omit_total_results)
            response.set_header("Total-Results", std::to_string(records.size()));
        auto const link = [&](std::uint64_t at) {
            return "<" + base_url() + request.path + "?limit=" + std::to_string(limit) + "&start=" + std::to_string(at) + ">";
        };
        std::string links;
        if (start + limit < records.size())
            links = link(start + limit) + "; rel=\"next\", ";
        auto const last = records.empty() || limit == 0 ? 0 : (records.size() - 1) / limit * limit;
        links += link(last) + "; rel=\"last\", <https://www.zotero.org/fake/items>; rel=\"alternate\"";
        response.set_header("Link", links);
    }

    std::vector<Json const*> item_list(Request const& request, bool top_only) const
    {
        auto const type = request.param("itemType");
        auto const since = number_param(request, "since", 0);
        std::optional<std::vector<std::string>> keys;
        if (auto const wanted = request.param("itemKey")) {
            keys.emplace();
            std::istringstream in(*wanted);
            std::string key;
            while (std::getline(in, key, ','))
                keys->push_back(key);
        }
        bool const without_trash = m_hide_trashed && request.param("includeTrashed") != "1";
        std::vector<Json const*> out;
        for (auto const& item : m_items) {
            if (top_only && item.parent)
                continue;
            if (without_trash && in_trash(item))
                continue;
            if (type) {
                bool const negated = type->starts_with('-');
                bool const same = item.item_type == (negated ? type->substr(1) : *type);
                if (same == negated)
                    continue;
            }
            if (since > 0 && item.version <= since)
                continue;
            if (keys && std::find(keys->begin(), keys->end(), item.key) == keys->end())
                continue;
            out.push_back(&item.record);
        }
        return out;
    }

    static bool in_trash(StoredItem const& item)
    {
        if (!item.record.is_object())
            return false;
        auto const data = item.record.find("data");
        if (data == item.record.end() || !data->is_object())
            return false;
        auto const deleted = data->find("deleted");
        return deleted != data->end()
            && ((deleted->is_boolean() && deleted->get<bool>()) || (deleted->is_number() && *deleted != 0));
    }

    // A write to one item as the Web API takes it: only when the client saw
    // the item's current version, the body's members replacing the data's.
    void serve_item_patch(Request const& request, httplib::Response& response)
    {
        auto const parts = split_path(request.path);
        if (parts.size() != 4)
            return send_not_found(response);
        auto const& key = parts[3];
        auto const item = std::find_if(m_items.begin(), m_items.end(), [&](StoredItem const& i) { return i.key == key; });
        if (item == m_items.end()) {
            response.status = 404;
            response.set_content("Not found", "text/plain");
            return;
        }
        auto const seen = request.header("If-Unmodified-Since-Version");
        if (seen.empty()) {
            response.status = 428;
            response.set_content("If-Unmodified-Since-Version not provided", "text/plain");
            return;
        }
        if (std::stoull(seen) < item->version) {
            response.status = 412;
            response.set_content("Item has been modified since specified version (expected " + seen + ", found "
                    + std::to_string(item->version) + ")",
                "text/plain");
            return;
        }
        auto const patch = Json::parse(request.body, nullptr, false);
        if (!patch.is_object()) {
            response.status = 400;
            response.set_content("Invalid JSON", "text/plain");
            return;
        }
        auto const version = ++m_library_version;
        auto& data = item->record["data"];
        for (auto const& [name, value] : patch.items())
            data[name] = value;
        data["version"] = version;
        item->record["version"] = version;
        item->version = version;
        response.status = 204;
        response.set_header("Last-Modified-Version", std::to_string(version));
    }

    void serve_items(Request const& request, httplib::Response& response)
    {
        serve_list(request, response, item_list(request, false), m_library_version);
    }

    void serve_top_items(Request const& request, httplib::Response& response)
    {
        serve_list(request, response, item_list(request, true), m_library_version);
    }

    // "/items/<key>", "/items/<key>/children" and "/items/<key>/file".
    void serve_item(Request const& request, httplib::Response& response)
    {
        auto const parts = split_path(request.path);
        if (parts.size() == 5 && parts[4] == "file") {
            auto const file = m_files.find(parts[3]);
            if (file == m_files.end())
                return send_not_found(response);
            response.status = 200;
            response.set_content(file->second.bytes, file->second.content_type.c_str());
            return;
        }
        if (parts.size() < 4)
            return send_not_found(response);
        auto const& key = parts[3];
        auto const item = std::find_if(m_items.begin(), m_items.end(), [&](StoredItem const& i) { return i.key == key; });
        if (item == m_items.end())
            return send_not_found(response);
        if (parts.size() == 4) {
            if (auto since = request.header("If-Modified-Since-Version");
                !since.empty() && std::stoull(since) >= item->version) {
                response.status = 304;
                return;
            }
            set_json(response, item->record);
            response.set_header("Last-Modified-Version", std::to_string(item->version));
            return;
        }
        if (parts.size() == 5 && parts[4] == "children") {
            std::vector<Json const*> children;
            for (auto const& child : m_items) {
                if (child.parent == key)
                    children.push_back(&child.record);
            }
            return serve_list(request, response, children, m_library_version);
        }
        send_not_found(response);
    }

    void serve_collections(Request const& request, httplib::Response& response)
    {
        auto const since = number_param(request, "since", 0);
        std::vector<Json const*> records;
        for (auto const& collection : m_collections) {
            if (collection.version > since)
                records.push_back(&collection.record);
        }
        serve_list(request, response, records, m_library_version);
    }

    // "/collections/<key>/items/top": the collection's top-level members.
    void serve_collection_top(Request const& request, httplib::Response& response)
    {
        auto const parts = split_path(request.path);
        if (parts.size() != 6 || parts[4] != "items" || parts[5] != "top")
            return send_not_found(response);
        auto const& key = parts[3];
        if (std::none_of(
                m_collections.begin(), m_collections.end(), [&](StoredCollection const& c) { return c.key == key; }))
            return send_not_found(response);
        std::vector<Json const*> members;
        for (auto const& item : m_items) {
            if (item.parent || !item.record.is_object())
                continue;
            auto const data = item.record.find("data");
            if (data == item.record.end() || !data->is_object())
                continue;
            auto const in = data->find("collections");
            if (in == data->end() || !in->is_array())
                continue;
            if (std::find(in->begin(), in->end(), Json(key)) != in->end())
                members.push_back(&item.record);
        }
        serve_list(request, response, members, m_library_version);
    }

    void serve_deleted(Request const& request, httplib::Response& response)
    {
        auto const since = number_param(request, "since", 0);
        Json answer = { { "collections", Json::array() }, { "searches", Json::array() }, { "items", Json::array() },
            { "tags", Json::array() }, { "settings", Json::array() } };
        for (auto const& d : m_deleted_items) {
            if (d.version > since)
                answer["items"].push_back(d.key);
        }
        for (auto const& d : m_deleted_collections) {
            if (d.version > since)
                answer["collections"].push_back(d.key);
        }
        set_json(response, answer);
        response.set_header("Last-Modified-Version", std::to_string(m_library_version));
    }

    // A new key in Zotero's alphabet, eight characters, from a counter.
    std::string next_item_key()
    {
        static constexpr std::string_view kAlphabet = "23456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
        auto number = ++m_written_count;
        std::string key(8, kAlphabet[0]);
        for (auto at = key.size(); at-- > 0 && number > 0; number /= kAlphabet.size())
            key[at] = kAlphabet[number % kAlphabet.size()];
        return "W" + key.substr(1);
    }

    // Creates the items of a write request as the Web API does: each valid
    // object gets a new key and version; an element without a text
    // "itemType", or a note whose parent is unknown, is refused alone.
    void serve_item_write(Request const& request, httplib::Response& response)
    {
        auto const body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_array()) {
            response.status = 400;
            response.set_content("Uploaded data must be a JSON array", "text/plain");
            return;
        }
        if (body.size() > 50) {
            response.status = 413;
            response.set_content("Only 50 objects can be saved in a single request", "text/plain");
            return;
        }
        Json successful = Json::object();
        Json success = Json::object();
        Json failed = Json::object();
        for (std::size_t i = 0; i < body.size(); ++i) {
            auto const& element = body[i];
            auto const position = std::to_string(i);
            auto const refuse = [&](std::string message) {
                failed[position] = { { "key", "" }, { "code", 400 }, { "message", std::move(message) } };
            };
            if (!element.is_object() || !element.contains("itemType") || !element["itemType"].is_string()) {
                refuse("'itemType' property not provided");
                continue;
            }
            if (auto parent = element.find("parentItem"); parent != element.end()) {
                bool const known = parent->is_string()
                    && std::any_of(m_items.begin(), m_items.end(),
                        [&](StoredItem const& item) { return item.key == parent->get<std::string>(); });
                if (!known) {
                    refuse("Parent item " + (parent->is_string() ? parent->get<std::string>() : std::string("?"))
                        + " doesn't exist");
                    continue;
                }
            }
            auto const key = next_item_key();
            successful[position] = put_item_locked(key, element);
            success[position] = key;
            m_written_keys.push_back(key);
        }
        set_json(response, { { "successful", successful }, { "success", success }, { "unchanged", Json::object() },
            { "failed", failed } });
        response.set_header("Last-Modified-Version", std::to_string(m_library_version));
    }

    // What the Web API checks before any route, and the test's own
    // scripts, handlers and holds. The handler is chosen as the request
    // arrives, before a hold lets it go on.
    bool gate(Request const& request, httplib::Response& response)
    {
        std::optional<Reply> scripted;
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_scripts.find(request.path); it != m_scripts.end() && !it->second.empty()) {
                scripted = std::move(it->second.front());
                it->second.pop_front();
            }
            if (auto it = m_handlers.find({ request.method, request.path }); it != m_handlers.end())
                handler = it->second;
        }
        {
            std::unique_lock lock(m_mutex);
            if (auto it = m_holds.find(request.path); it != m_holds.end() && !it->second.arrived) {
                it->second.arrived = true;
                m_hold_changed.notify_all();
                m_hold_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_holds[request.path].released; });
            }
        }
        if (request.header("Zotero-API-Version") != "3") {
            response.status = 400;
            response.set_content("Zotero-API-Version must be 3", "text/plain");
            return true;
        }
        if (request.header("Authorization") != "Bearer " + m_api_key && request.header("Zotero-API-Key") != m_api_key) {
            response.status = 403;
            response.set_content("Forbidden", "text/plain");
            return true;
        }
        if (scripted && !scripted->library_answer) {
            response.status = scripted->status;
            for (auto const& [name, value] : scripted->headers)
                response.set_header(name, value);
            response.set_content(scripted->body, "application/json");
            return true;
        }
        if (handler)
            handler(request, response);
        // On the library's answer the scripted headers go on before its own;
        // headers are kept sorted by name, so only a header of the same name
        // could come out in another order.
        if (scripted) {
            for (auto const& [name, value] : scripted->headers)
                response.set_header(name, value);
        }
        return static_cast<bool>(handler);
    }

    std::string m_user_id;
    std::string m_api_key;
    mutable std::mutex m_mutex;
    std::vector<StoredItem> m_items;
    std::vector<StoredCollection> m_collections;
    std::vector<Deletion> m_deleted_items;
    std::vector<Deletion> m_deleted_collections;
    std::map<std::string, StoredFile> m_files;
    std::uint64_t m_library_version = 0;
    std::uint64_t m_written_count = 0;
    std::vector<std::string> m_written_keys;
    bool m_omit_total_results = false;
    bool m_hide_trashed = false;
    std::map<std::string, std::deque<Reply>> m_scripts;
    std::map<std::pair<std::string, std::string>, Handler> m_handlers;
    std::map<std::string, Hold> m_holds;
    std::condition_variable m_hold_changed;
    // Last, so that it stops before the state its routes use goes.
    FakeHttpServer m_server;
};

/// A Web API context on a fake, made the way the program makes one (the
/// service table's "zotero" address), whose waits are recorded and end at
/// once (false once `refuse_waits` is set, as a cancelled wait does).
class RecordingZoteroWeb {
public:
    explicit RecordingZoteroWeb(FakeZoteroWeb const& fake, std::optional<rt::CancellationToken> cancel = std::nullopt)
        : web(make_web(fake, std::move(cancel)))
    {
        web.waiting.sleep = [state = m_state](std::chrono::milliseconds duration) {
            std::lock_guard lock(state->mutex);
            state->sleeps.push_back(duration);
            return !state->refuse;
        };
    }

    std::vector<std::chrono::milliseconds> sleeps() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->sleeps;
    }
    void refuse_waits()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->refuse = true;
    }

    zotero::ZoteroWeb web;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::chrono::milliseconds> sleeps;
        bool refuse = false;
    };

    static zotero::ZoteroWeb make_web(FakeZoteroWeb const& fake, std::optional<rt::CancellationToken> cancel)
    {
        net::ServiceUrls urls;
        urls.set(net::Service::Zotero, fake.base_url());
        net::HttpClientOptions options;
        options.timeout = std::chrono::seconds(20);
        return zotero::make_zotero_web(urls, net::HttpClient(options), std::move(cancel));
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace quorval::testing
