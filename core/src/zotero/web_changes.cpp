/*
 * Turns version-based queries into a ZoteroWebChanges. detect_zotero_web_changes reads the changed
 * records and the deleted keys first, then decides whether to load the collections, and fetches
 * items by key last. ChangedSetBuilder and the loop over the deletions feed one ordered set of
 * keys, using a LinkLookup built from the scanned links to get from a child to its owner without a
 * request where it can. Trouble with a single item goes into ctx and the pass goes on, while a
 * failed changed-items or deletions query ends the call. probe_zotero_library_version shares no
 * state with this.
 */
#include "zotero/web_changes.h"

#include "base/log.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "zotero/web.h"
#include "zotero/web_records.h"
#include "zotero/web_send.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorval::zotero {

namespace {

constexpr std::string_view kWebChangesLogTarget = "quorval::zotero::web_changes";

/// One entry of the changed-items answer, as much of it as the folding needs.
struct ChangedRecord {
    std::string key;
    std::string item_type;
    // Empty for a record at the top level. The folding then takes an attachment as an item of its
    // own and drops a note or an annotation.
    std::optional<std::string> parent_item;
};

/// What the links of the universe say about keys that are not items.
struct LinkLookup {
    // Both maps lead from a child's key to the key of the linked item that owns it.
    std::unordered_map<std::string, std::string> item_of_attachment;
    std::unordered_map<std::string, std::string> item_of_annotation;
    std::unordered_set<std::string> linked_items;
};

std::string changes_status_failure(std::string_view what, int status)
{
    return std::string(what) + " failed: HTTP " + std::to_string(status);
}

// Reads page after page until `total` records are in, a page comes back empty, or the server
// answers 304. An error on a later page discards the pages already read.
Result<std::vector<ChangedRecord>> changes_read_changed_records(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key, std::uint64_t since)
{
    auto const since_text = std::to_string(since);
    std::vector<net::HttpHeader> const headers { { "If-Modified-Since-Version", since_text } };
    std::vector<ChangedRecord> records;
    std::uint64_t start = 0;
    for (;;) {
        auto const url = zotero_user_url(web, user_id,
            "/items?since=" + since_text + "&includeTrashed=1&format=json&limit=" + std::to_string(kZoteroPageSize)
                + "&start=" + std::to_string(start));
        auto const response = QV_TRY(zotero_web_send(web, "GET", url, api_key, headers));
        // On the first page: nothing changed. Later: nothing changed since the
        // first page was served, so what was read stands.
        if (response.status == 304)
            return records;
        if (!response.is_success())
            return std::unexpected(changes_status_failure("GET /items?since=" + since_text, response.status));
        // Without the header only the first page is read, full or not.
        auto const total = zotero_total_results(response).value_or(0);
        auto page = QV_TRY(parse_raw_items(net::response_body_text(response, response.body), "changed items"));
        for (auto& raw : page) {
            records.push_back({ .key = std::move(raw.key),
                .item_type = std::move(raw.data.item_type),
                .parent_item = std::move(raw.data.parent_item) });
        }
        // Advances by what arrived, not by the limit asked for, so a short page leaves no gap.
        // With a total of 250 and pages of 100, start goes 100, 200, 250 and the loop ends. An
        // empty page has to end it too, because start would no longer move.
        start += page.size();
        if (page.empty() || start >= total)
            return records;
    }
}

// Unlike the changed-items query, this one sends no If-Modified-Since-Version header and treats a
// 304 as a failure like other statuses outside 2xx.
Result<Raw> changes_read_deleted(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key,
    std::uint64_t since)
{
    auto const response = QV_TRY(zotero_web_send(web, "GET",
        zotero_user_url(web, user_id, "/deleted?since=" + std::to_string(since)), api_key));
    if (!response.is_success())
        return std::unexpected(changes_status_failure("GET /deleted", response.status));
    return zotero_parse_error(read_zotero_text<Raw>(net::response_body_text(response, response.body)),
        "parse /deleted");
}

/// False only when Zotero plainly said that no collection changed: a 2xx
/// answer with nothing but white space. Any doubt means reading them all.
bool changes_collections_changed(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key,
    std::uint64_t since)
{
    auto const response = zotero_web_send(web, "GET",
        zotero_user_url(web, user_id, "/collections?since=" + std::to_string(since) + "&format=keys"), api_key);
    // A failed query is logged at debug level and reported as "changed". The cost is one full read
    // of the collections, whereas "unchanged" could hide a real change.
    if (!response) {
        log::debug(kWebChangesLogTarget, "zotero: collections since query failed", { { "error", response.error() } });
        return true;
    }
    if (!response->is_success()) {
        log::debug(kWebChangesLogTarget, "zotero: collections since query failed",
            { { "error", changes_status_failure("GET /collections?since", response->status) } });
        return true;
    }
    return !trim_unicode_white_space(net::response_body_text(*response, response->body)).empty();
}

LinkLookup changes_link_lookup(std::vector<ZoteroLinkedPaper> const& scanned)
{
    // Two links naming one key: the first in scan order wins, as it does for
    // the links themselves.
    LinkLookup lookup;
    for (auto const& paper : scanned) {
        auto const& link = paper.link;
        for (auto const& attachment : link.attachments)
            lookup.item_of_attachment.try_emplace(attachment, link.key);
        // The hash stored with an annotation plays no part here; the key alone decides the owner.
        for (auto const& [annotation, hash] : link.annotations)
            lookup.item_of_annotation.try_emplace(annotation, link.key);
        lookup.linked_items.insert(link.key);
    }
    return lookup;
}

/// The item that owns attachment `parent` according to Zotero: its parent
/// item, or `parent` itself when it has none or Zotero does not know it.
Result<std::string> changes_look_up_owner(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key,
    std::string const& parent)
{
    auto const response = QV_TRY(zotero_web_send(web, "GET",
        zotero_user_url(web, user_id, "/items/" + zotero_path_segment(parent) + "?format=json"), api_key));
    // Handing back the key itself leaves the decision to the fetch in detect_zotero_web_changes,
    // which files the key under deleted if no item comes back.
    if (response.status == 404)
        return parent;
    if (!response.is_success())
        return std::unexpected(changes_status_failure("GET /items/" + parent, response.status));
    // This endpoint answers with a single object, so brackets make it the one-element array that
    // parse_raw_items is also given for whole pages.
    auto const records
        = QV_TRY(parse_raw_items("[" + net::response_body_text(response, response.body) + "]", "item"));
    if (records.empty() || !records.front().data.parent_item)
        return parent;
    return *records.front().data.parent_item;
}

/// Folds the changed records onto the items to fetch.
class ChangedSetBuilder {
public:
    // Keeps references and views, not copies: the context, lookup, records and both strings must
    // outlive the builder.
    ChangedSetBuilder(ZoteroSyncContext& ctx, ZoteroWeb const& web, std::string_view user_id, std::string_view api_key,
        LinkLookup const& lookup, std::vector<ChangedRecord> const& records)
        : m_ctx(ctx)
        , m_web(web)
        , m_user_id(user_id)
        , m_api_key(api_key)
        , m_lookup(lookup)
        , m_records(records)
    {
        // Indexed before build() starts, so an annotation listed ahead of its changed attachment
        // still finds it. For a repeated key the first record counts.
        for (auto const& record : records)
            m_parent_of_changed.try_emplace(record.key, record.parent_item);
    }

    // The set merges duplicates and sorts by key: an item that changed together with its note and
    // two of its annotations yields one key, hence one fetch.
    std::set<std::string> build()
    {
        std::set<std::string> changed;
        for (auto const& record : m_records) {
            if (record.item_type == "attachment") {
                changed.insert(record.parent_item.value_or(record.key));
            } else if (record.item_type == "note") {
                // A note without a parent stands alone and belongs to no item, so it is left out.
                if (record.parent_item)
                    changed.insert(*record.parent_item);
            } else if (record.item_type == "annotation") {
                if (!record.parent_item)
                    continue;
                // Without an owner the annotation is skipped; annotation_owner has already
                // recorded the failure, and the other records are still folded.
                if (auto owner = annotation_owner(record.key, *record.parent_item))
                    changed.insert(std::move(*owner));
            } else {
                changed.insert(record.key);
            }
        }
        return changed;
    }

private:
    // Tries the sources from cheapest to dearest: the local links, then the records already read,
    // then a request to Zotero.
    std::optional<std::string> annotation_owner(std::string const& annotation, std::string const& parent)
    {
        if (auto const known = m_lookup.item_of_attachment.find(parent); known != m_lookup.item_of_attachment.end())
            return known->second;
        // The attachment changed itself: the answer already says where it
        // belongs, and a lookup would only repeat it.
        if (auto const changed = m_parent_of_changed.find(parent); changed != m_parent_of_changed.end())
            return changed->second.value_or(parent);
        // Many annotations of one attachment cost one lookup, not one each.
        auto looked_up = m_looked_up.find(parent);
        // Failed lookups are kept as well, so an attachment that could not be resolved is not
        // asked for again. Each of its annotations still reports its own failure from the stored
        // error.
        if (looked_up == m_looked_up.end())
            looked_up = m_looked_up.emplace(parent, changes_look_up_owner(m_web, m_user_id, m_api_key, parent)).first;
        if (!looked_up->second) {
            m_ctx.incomplete = true;
            m_ctx.fail(annotation, std::nullopt, "resolve annotation: " + looked_up->second.error());
            return std::nullopt;
        }
        return *looked_up->second;
    }

    ZoteroSyncContext& m_ctx;
    ZoteroWeb const& m_web;
    std::string_view m_user_id;
    std::string_view m_api_key;
    LinkLookup const& m_lookup;
    std::vector<ChangedRecord> const& m_records;
    // A present entry holding nullopt means the attachment changed and has no parent; a missing
    // entry means it is not among the changed records.
    std::unordered_map<std::string, std::optional<std::string>> m_parent_of_changed;
    std::unordered_map<std::string, Result<std::string>> m_looked_up;
};

// The vector keeps the order in which keys were found, which the sorted set alone would lose. Both
// callers must pass the same `seen` for a key to be listed once.
void changes_add_deleted(std::vector<std::string>& deleted, std::set<std::string>& seen, std::string const& key)
{
    if (seen.insert(key).second)
        deleted.push_back(key);
}

} // namespace

Result<std::uint64_t> probe_zotero_library_version(ZoteroWeb const& web, std::string_view user_id,
    std::string_view api_key)
{
    auto const response = QV_TRY(zotero_web_send(web, "GET",
        zotero_user_url(web, trim_unicode_white_space(user_id), "/items?limit=1&format=versions"),
        trim_unicode_white_space(api_key)));
    if (!response.is_success())
        return std::unexpected(changes_status_failure("GET /items (version)", response.status));
    auto const version = zotero_header_number(response, "Last-Modified-Version");
    if (!version)
        return std::unexpected(std::string("Zotero response carried no Last-Modified-Version"));
    return *version;
}

Result<ZoteroWebChanges> detect_zotero_web_changes(ZoteroSyncContext& ctx, std::uint64_t since,
    std::vector<ZoteroLinkedPaper> const& scanned)
{
    if (ctx.web == nullptr)
        return std::unexpected(std::string("the Zotero Web API is not set up for this sync"));
    auto const& web = *ctx.web;
    auto const user_id = trim_unicode_white_space(ctx.args.user_id);
    auto const api_key = trim_unicode_white_space(ctx.args.api_key);

    auto const records = QV_TRY(changes_read_changed_records(web, user_id, api_key, since));
    auto deletions = QV_TRY(changes_read_deleted(web, user_id, api_key, since));
    // Stored before the collections are fetched, so the summary holds the deleted keys even if
    // that fetch fails the call.
    ctx.summary.deleted_collections = deletions.collections;

    ZoteroWebChanges changes;
    // A deleted collection already proves a change, so the since query is skipped in that case.
    if (!deletions.collections.empty() || changes_collections_changed(web, user_id, api_key, since))
        changes.collections = QV_TRY(fetch_zotero_collections(web, user_id, api_key));

    auto const lookup = changes_link_lookup(scanned);
    auto changed = ChangedSetBuilder(ctx, web, user_id, api_key, lookup, records).build();

    std::set<std::string> deleted_seen;
    // A deleted linked item goes to the deleted list, while a deleted child makes its owner a
    // changed item to fetch again. The linked-item test comes first, so a key that is both counts
    // as an item. Keys that no link mentions are ignored.
    for (auto const& key : deletions.items) {
        if (lookup.linked_items.contains(key)) {
            changes_add_deleted(changes.deleted, deleted_seen, key);
        } else if (auto const annotation = lookup.item_of_annotation.find(key);
                   annotation != lookup.item_of_annotation.end()) {
            changed.insert(annotation->second);
        } else if (auto const attachment = lookup.item_of_attachment.find(key);
                   attachment != lookup.item_of_attachment.end()) {
            changed.insert(attachment->second);
        }
    }
    // A deleted item can have entered the set through one of its children, for example when its
    // attachment was deleted with it. Removing it here saves a fetch for something known to be
    // gone.
    for (auto const& key : changes.deleted)
        changed.erase(key);

    std::uint64_t handled = 0;
    std::uint64_t const total = changed.size();
    for (auto const& key : changed) {
        if (ctx.cancelled()) {
            ctx.incomplete = true;
            break;
        }
        // Counts the items finished before this one: three keys report 0, 1 and 2 of 3.
        ctx.report("fetch", handled++, total);
        auto fetched = fetch_zotero_item_by_key(web, user_id, api_key, key, ctx.resolve_linked);
        if (!fetched) {
            ctx.incomplete = true;
            ctx.fail(key, std::nullopt, "fetch: " + fetched.error(), ZoteroFailureKind::Fetch);
            continue;
        }
        // The request worked but gave no item, so the key counts as deleted and not as a failure;
        // ctx.incomplete stays as it was.
        if (!*fetched) {
            changes_add_deleted(changes.deleted, deleted_seen, key);
            continue;
        }
        if ((*fetched)->item_type == "annotation" || (*fetched)->item_type == "note")
            continue;
        changes.items.push_back(std::move(**fetched));
    }

    // A key asked for may come back as the item that now owns it, so two
    // keys can give one item: keep it once, and keep the order by key that
    // the item pass relies on.
    std::stable_sort(changes.items.begin(), changes.items.end(),
        [](ZoteroItem const& a, ZoteroItem const& b) { return a.key < b.key; });
    // std::unique drops only neighbours with equal keys, so it depends on the sort above. The item
    // fetched first survives, as the sort is stable.
    auto const repeated = std::unique(changes.items.begin(), changes.items.end(),
        [](ZoteroItem const& a, ZoteroItem const& b) { return a.key == b.key; });
    changes.items.erase(repeated, changes.items.end());
    return changes;
}

} // namespace quorval::zotero
