/*
 * Turns feed and search arguments into alphaXiv tool calls and the tools' answers into completed
 * entries. A feed request has its limit clamped first, and that one count goes into the cache key,
 * into the tool call where the tool takes a limit, and into the final cut. On a cache miss the
 * list kind picks the tool and its parser; then repeats go, the list is cut, the entries are
 * enriched and the result is stored under the same key. The search shares the clamp and the
 * enrichment but uses neither the cache nor the de-duplication.
 */
#include "alphaxiv/feeds.h"

#include "alphaxiv/credentials.h"
#include "alphaxiv/enrichment.h"
#include "alphaxiv/tool_calls.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

namespace quorval::alphaxiv {

namespace {

// The list kinds without members of their own: the rest of an object is
// ignored, an array holds nothing after the kind.
Result<AlphaxivList> alphaxiv_unit_list(Json const& rest, AlphaxivListKind kind, std::string_view name)
{
    if (rest.is_object())
        return AlphaxivList { kind, {} };
    if (rest.is_array()) {
        if (rest.empty())
            return AlphaxivList { kind, {} };
        // `["Hot", 5]` ends here: one element is left after the kind where none is allowed.
        return std::unexpected(json::detail::too_many_elements(rest.size(), 0));
    }
    return std::unexpected(json::invalid_type(rest, json::detail::record_expecting(json::struct_variant(name))));
}

Result<AlphaxivList> alphaxiv_folder_list(Json const& rest)
{
    using json::field;
    struct FolderMembers {
        std::string id;
    };
    auto members = QV_TRY(json::decode_struct<FolderMembers>(rest, json::struct_variant("AlphaxivList::Folder"),
        json::ArrayForm::Allowed, field("id", &FolderMembers::id)));
    return AlphaxivList { AlphaxivListKind::Folder, std::move(members.id) };
}

std::string_view alphaxiv_list_key_word(AlphaxivListKind kind)
{
    // Without a default label a compiler can warn when a new kind has no case. Folder leaves the
    // switch, so the function still returns on every path.
    switch (kind) {
    case AlphaxivListKind::Hot:
        return "hot";
    case AlphaxivListKind::ForYou:
        return "forYou";
    case AlphaxivListKind::Following:
        return "following";
    case AlphaxivListKind::Folder:
        break;
    }
    return "folder";
}

// The entries of the Following list: the followed researchers' recent
// papers, newest first. Following nobody asks nothing more.
Result<std::vector<AlphaxivEntry>> alphaxiv_following_entries(AlphaxivContext& context)
{
    auto const followed = QV_TRY(call_alphaxiv_tool_json(context, "list_followed_researchers", Json::object()));
    // The cap on researchers bounds the request: 25 researchers with 5 papers each ask for at most
    // 125 papers, more than the 50 a feed can hold.
    auto slugs = researcher_slugs(alphaxiv_json_member(followed, "researchers"), kAlphaxivMaxResearchers);
    if (slugs.empty())
        return std::vector<AlphaxivEntry> {};
    Json arguments = Json::object();
    arguments["limit_per_researcher"] = kAlphaxivPapersPerResearcher;
    arguments["published_after"] = alphaxiv_following_since(context.clock().system_now());
    arguments["researchers"] = std::move(slugs);
    arguments["sort"] = "recent";
    auto const text = QV_TRY(call_alphaxiv_tool_text(context, "get_researcher_papers", arguments));
    auto entries = parse_sectioned_entries(text);
    // The feed cuts this list from its end, so it has to be sorted before it is handed back.
    // Unsorted, the cut would drop papers by their place in the answer and not by their age.
    sort_entries_by_published(entries);
    return entries;
}

Result<std::vector<AlphaxivEntry>> alphaxiv_list_entries(AlphaxivContext& context, AlphaxivList const& list,
    std::uint32_t count)
{
    switch (list.kind) {
    case AlphaxivListKind::Hot:
    case AlphaxivListKind::ForYou: {
        auto const tool = list.kind == AlphaxivListKind::Hot ? "get_hot_feed" : "get_for_you_feed";
        // `count` is already clamped to 1 through 50 by alphaxiv_feed, so the tool is not asked
        // for 0 entries.
        auto const answer = QV_TRY(call_alphaxiv_tool_json(context, tool, Json { { "limit", count } }));
        return entries_from_paper_ids(answer);
    }
    case AlphaxivListKind::Folder: {
        auto const answer = QV_TRY(call_alphaxiv_tool_json(context, "list_library", Json { { "include_papers", true } }));
        // No limit is sent for a folder, so its length is bounded only by the caller's cut. A
        // missing value means the folder was not found and becomes the error; an empty vector is a
        // valid, empty feed.
        auto entries = folder_entries(answer, list.folder_id);
        if (!entries)
            return std::unexpected(std::string(kAlphaxivFolderGoneMessage));
        return std::move(*entries);
    }
    case AlphaxivListKind::Following:
        break;
    }
    return alphaxiv_following_entries(context);
}

} // namespace

Result<AlphaxivList> decode_alphaxiv_list(Json const& value)
{
    // Each reader gets what is left of the value once the kind has been matched, so the three
    // plain kinds can share one function and differ only in the kind and the name used in
    // messages.
    static constexpr std::array<json::TaggedVariant<AlphaxivList>, 4> kKinds = {
        json::TaggedVariant<AlphaxivList> { "Hot",
            [](Json const& rest) { return alphaxiv_unit_list(rest, AlphaxivListKind::Hot, "AlphaxivList::Hot"); } },
        json::TaggedVariant<AlphaxivList> { "ForYou",
            [](Json const& rest) {
                return alphaxiv_unit_list(rest, AlphaxivListKind::ForYou, "AlphaxivList::ForYou");
            } },
        json::TaggedVariant<AlphaxivList> { "Following",
            [](Json const& rest) {
                return alphaxiv_unit_list(rest, AlphaxivListKind::Following, "AlphaxivList::Following");
            } },
        json::TaggedVariant<AlphaxivList> { "Folder", alphaxiv_folder_list },
    };
    return json::decode_internally_tagged(value, "AlphaxivList", "kind", kKinds);
}

Result<AlphaxivFeedArgs> decode_alphaxiv_feed_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = AlphaxivFeedArgs;
    // Only `list` has to be there: an absent `limit` stays 30 and an absent `force` stays false,
    // the defaults set in the struct.
    return json::decode_struct<A>(value, "AlphaxivFeedArgs", json::ArrayForm::Allowed,
        field("list", &A::list, WhenAbsent::Fail, decode_alphaxiv_list),
        field("limit", &A::limit, WhenAbsent::KeepDefault), field("force", &A::force, WhenAbsent::KeepDefault));
}

Result<AlphaxivSearchArgs> decode_alphaxiv_search_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = AlphaxivSearchArgs;
    return json::decode_struct<A>(value, "AlphaxivSearchArgs", json::ArrayForm::Allowed, field("query", &A::query),
        field("limit", &A::limit, WhenAbsent::KeepDefault));
}

std::uint32_t alphaxiv_effective_count(std::uint32_t limit) { return std::clamp(limit, 1u, kAlphaxivMaxCount); }

std::string alphaxiv_feed_key(AlphaxivList const& list, std::uint32_t count)
{
    // The folder form has to go on starting with "alphaxiv:folder:", the prefix folders.cpp purges
    // after an edit. With another beginning, an edited folder would be answered from the cache
    // until its lifetime ran out.
    if (list.kind == AlphaxivListKind::Folder)
        return fmt::format("alphaxiv:folder:{}:{}", list.folder_id, count);
    return fmt::format("alphaxiv:{}:{}", alphaxiv_list_key_word(list.kind), count);
}

std::chrono::seconds alphaxiv_feed_lifetime(AlphaxivListKind kind)
{
    switch (kind) {
    case AlphaxivListKind::Hot:
    case AlphaxivListKind::ForYou:
        return std::chrono::seconds(1800);
    case AlphaxivListKind::Following:
        return std::chrono::seconds(10800);
    case AlphaxivListKind::Folder:
        break;
    }
    return std::chrono::seconds(120);
}

std::vector<AlphaxivEntry> dedupe_alphaxiv_entries(std::vector<AlphaxivEntry> entries)
{
    std::unordered_set<std::string> seen;
    std::vector<AlphaxivEntry> kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
        // insert() reports false in `second` for an id already seen, so the first of several wins:
        // ids "Ab", "ab", "c" leave "Ab" and "c". The set holds its own lower-cased string, so
        // moving the entry out afterwards does not disturb it.
        if (seen.insert(text::unicode_lower(entry.id)).second)
            kept.push_back(std::move(entry));
    }
    return kept;
}

void sort_entries_by_published(std::vector<AlphaxivEntry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](AlphaxivEntry const& a, AlphaxivEntry const& b) {
        // Two undated entries compare false both ways and so count as equal, which the sort's
        // strict weak ordering requires. Undated, 2024-01-02, 2024-03-01 comes out as 2024-03-01,
        // 2024-01-02, undated.
        if (!a.published || !b.published)
            return a.published.has_value() && !b.published.has_value();
        // Comparing text gives date order only because month and day are zero-padded; "2024-9-01"
        // would count as later than "2024-10-01".
        return *a.published > *b.published;
    });
}

std::string alphaxiv_following_since(std::chrono::system_clock::time_point now)
{
    // The time of day is dropped before the days are subtracted: 2024-03-01 15:30 UTC becomes
    // 2024-03-01, and 60 days earlier is 2024-01-01. The date therefore stays the same through a
    // whole UTC day.
    auto const day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(kAlphaxivFollowingDays);
    std::chrono::year_month_day const date { day };
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()));
}

Result<std::vector<discovery::SearchHit>> alphaxiv_discover_papers(AlphaxivContext& context,
    AlphaxivEnrichmentContext const& enrichment, std::string_view query, std::uint32_t limit)
{
    auto const question = collapse_unicode_white_space(query);
    // Tested after collapsing, so a query of nothing but white space also ends here, without a
    // tool call.
    if (question.empty())
        return std::vector<discovery::SearchHit> {};
    Json arguments = Json::object();
    arguments["difficulty"] = 3;
    arguments["keywords"] = split_discover_query(question);
    arguments["question"] = question;
    auto const text = QV_TRY(call_alphaxiv_tool_text(context, "discover_papers", arguments));
    auto entries = parse_numbered_entries(text);
    // The tool is given no limit, so the cut happens here, ahead of the enrichment, and no work
    // goes into entries that would be dropped. The test matters because resize() on a shorter list
    // would append blank entries: 12 results with a limit of 25 must stay 12.
    if (entries.size() > alphaxiv_effective_count(limit))
        entries.resize(alphaxiv_effective_count(limit));
    auto items = enrich_alphaxiv_entries(enrichment, std::move(entries));
    std::vector<discovery::SearchHit> hits;
    hits.reserve(items.size());
    for (auto& item : items)
        hits.push_back(std::move(item.hit));
    return hits;
}

Result<discovery::FeedResult> alphaxiv_feed(AlphaxivContext& context, AlphaxivEnrichmentContext const& enrichment,
    AlphaxivFeedArgs const& args)
{
    // Clamping before the key is built lets equal requests share an entry: limits 50 and 200 both
    // use "alphaxiv:hot:50", and 0 and 1 both use "alphaxiv:hot:1".
    auto const count = alphaxiv_effective_count(args.limit);
    auto key = alphaxiv_feed_key(args.list, count);
    auto* const cache = context.services().feed_cache.get();
    // A stale entry stays until the fetch below replaces it; a failed fetch
    // leaves it as it was.
    if (!args.force && cache != nullptr) {
        if (auto cached = cache->get(key, alphaxiv_feed_lifetime(args.list.kind), context.clock().now()))
            return std::move(*cached);
    }
    // Repeats go before the cut so that they take no places: with a count of 2, ids "a", "A", "b"
    // give "a" and "b", while cutting first would leave "a" alone. A failed fetch returns from
    // here and never reaches the store below.
    auto entries = dedupe_alphaxiv_entries(QV_TRY(alphaxiv_list_entries(context, args.list, count)));
    if (entries.size() > count)
        entries.resize(count);
    auto result = discovery::make_feed_result(enrich_alphaxiv_entries(enrichment, std::move(entries)), std::nullopt,
        false, context.clock());
    // `force` skips only the read above, so a forced answer is stored too and serves later
    // callers. The clock is read again so that the lifetime runs from the finished answer and not
    // from the start of a slow fetch.
    if (cache != nullptr)
        cache->put(std::move(key), result, context.clock().now());
    return result;
}

} // namespace quorval::alphaxiv
