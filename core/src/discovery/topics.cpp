/*
 * Turns OpenAlex JSON answers into topic hits, topic details and feed items, and builds the filter
 * text that asks for recent works on given topics. Every reader looks members up through one
 * helper that answers null for whatever is absent, so missing or oddly typed data drops a field or
 * a record instead of throwing. Topic ids, from JSON or from callers, pass through
 * normalize_topic_id, which gives them one comparable form. For rising works, rising_topic_keys
 * prepares the ids, rising_works_filter joins them, and rising_items_of_answer reads what comes
 * back.
 */
#include "discovery/topics.h"

#include "base/utf8.h"
#include "discovery/search_hit.h"
#include "discovery/search_mappings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorval::discovery {

namespace {

/// The member `key` of an object, or null when absent (or not an object).
Json const& topic_member(Json const& object, char const* key)
{
    // Static because a reference to it is returned and must outlive the call. A found member is
    // instead a reference into `object`, valid only as long as that is.
    static Json const kNull;
    if (!object.is_object())
        return kNull;
    auto const it = object.find(key);
    return it == object.end() ? kNull : *it;
}

/// A text member trimmed, none when absent, not text or blank.
std::optional<std::string> topic_trimmed_text(Json const& object, char const* key)
{
    auto const& value = topic_member(object, key);
    // get_ref throws on another type, so the type is checked first.
    if (!value.is_string())
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(value.get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

/// The `display_name` text inside the object member `key`, exactly as given.
std::optional<std::string> topic_level_name(Json const& object, char const* key)
{
    // When `key` is missing the inner lookup gives null, which is not an object, so the outer one
    // gives null too.
    auto const& name = topic_member(topic_member(object, key), "display_name");
    if (!name.is_string())
        return std::nullopt;
    return name.get<std::string>();
}

/// The id and trimmed name every topic record needs; none without them.
std::optional<std::pair<std::string, std::string>> topic_identity(Json const& record)
{
    if (!record.is_object())
        return std::nullopt;
    auto const& id = topic_member(record, "id");
    if (!id.is_string())
        return std::nullopt;
    auto normalized = normalize_topic_id(id.get_ref<std::string const&>());
    if (!normalized)
        return std::nullopt;
    auto const& name = topic_member(record, "display_name");
    if (!name.is_string())
        return std::nullopt;
    return std::pair { std::move(*normalized), std::string(trim_unicode_white_space(name.get_ref<std::string const&>())) };
}

// Accepts keywords both as plain strings and as objects with a `display_name`. Order and
// duplicates are kept; blank texts and other kinds are skipped.
std::vector<std::string> topic_keywords(Json const& keywords)
{
    std::vector<std::string> out;
    if (!keywords.is_array())
        return out;
    for (auto const& element : keywords) {
        Json const* text = &element;
        if (element.is_object())
            text = &topic_member(element, "display_name");
        if (!text->is_string())
            continue;
        auto const trimmed = trim_unicode_white_space(text->get_ref<std::string const&>());
        if (!trimmed.empty())
            out.emplace_back(trimmed);
    }
    return out;
}

/// The elements of the answer's `results` array, or none.
Json::array_t const* topic_results(Json const& answer)
{
    auto const& results = topic_member(answer, "results");
    // The pointer leads into `answer`, which must outlive its use.
    return results.is_array() ? &results.get_ref<Json::array_t const&>() : nullptr;
}

} // namespace

// Reduces an id or a path ending in one to a capital T and its digits: "topics/t10123 " becomes
// "T10123". Leading zeros stay, as the digits are not read as a number.
std::optional<std::string> normalize_topic_id(std::string_view text)
{
    auto rest = trim_unicode_white_space(text);
    if (auto const slash = rest.rfind('/'); slash != std::string_view::npos)
        rest.remove_prefix(slash + 1);
    // Cutting at the slash can expose new leading white space.
    rest = trim_unicode_white_space(rest);
    // The size test comes first so that rest[0] exists; it also refuses a lone "T" and text that
    // ended in a slash.
    if (rest.size() < 2 || (rest[0] != 'T' && rest[0] != 't'))
        return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::string id(rest);
    id[0] = 'T';
    return id;
}

std::optional<TopicHit> parse_topic_hit(Json const& element)
{
    auto identity = topic_identity(element);
    if (!identity)
        return std::nullopt;
    return TopicHit { std::move(identity->first), std::move(identity->second), topic_trimmed_text(element, "hint"),
        json_count(topic_member(element, "works_count")) };
}

// Keeps the answer's order; elements without a usable identity are left out, so there may be fewer
// hits than results.
std::vector<TopicHit> topic_hits_of_answer(Json const& answer)
{
    std::vector<TopicHit> hits;
    if (auto const* results = topic_results(answer)) {
        for (auto const& element : *results) {
            if (auto hit = parse_topic_hit(element))
                hits.push_back(std::move(*hit));
        }
    }
    return hits;
}

std::optional<TopicDetails> parse_topic_details(Json const& answer)
{
    auto identity = topic_identity(answer);
    if (!identity)
        return std::nullopt;
    TopicDetails details;
    details.id = std::move(identity->first);
    details.name = std::move(identity->second);
    details.description = topic_trimmed_text(answer, "description");
    details.keywords = topic_keywords(topic_member(answer, "keywords"));
    // Unlike the description, these three names are not trimmed, and a blank one stays as a blank
    // text.
    details.subfield = topic_level_name(answer, "subfield");
    details.field = topic_level_name(answer, "field");
    details.domain = topic_level_name(answer, "domain");
    details.works_count = json_count(topic_member(answer, "works_count"));
    return details;
}

// Ids that do not normalize are dropped. The same set of ids gives the same keys in whatever order
// it arrives.
std::vector<std::string> rising_topic_keys(std::span<std::string const> topic_ids)
{
    std::vector<std::string> keys;
    for (auto const& id : topic_ids) {
        if (auto key = normalize_topic_id(id))
            keys.push_back(std::move(*key));
    }
    // unique removes only neighbouring duplicates, so the sort must come first.
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Cutting after the duplicates are gone keeps them from using up places. What remains is the
    // first in byte order, where "T10" precedes "T9".
    if (keys.size() > kRisingMaxTopics)
        keys.resize(kRisingMaxTopics);
    return keys;
}

// In OpenAlex filters a comma means and, a bar means or: keys T1 and T2 give
// "primary_topic.id:T1|T2," followed by the date, retraction and type conditions.
std::string rising_works_filter(std::span<std::string const> keys, std::string_view from, std::string_view to)
{
    std::string filter = "primary_topic.id:";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            filter += '|';
        filter += keys[i];
    }
    filter += ",from_publication_date:";
    filter += from;
    filter += ",to_publication_date:";
    filter += to;
    filter += ",is_retracted:false,type:article|preprint|review";
    return filter;
}

std::optional<std::string> rising_venue_name(std::string_view name)
{
    auto venue = trim_unicode_white_space(name);
    if (venue.ends_with(')')) {
        // Only the last bracketed part goes: "Annals (Print) (Online)" becomes "Annals (Print)". A
        // name that is nothing but "(Online)" has no space before its bracket and stays whole.
        if (auto const open = venue.rfind(" ("); open != std::string_view::npos)
            venue = trim_unicode_white_space(venue.substr(0, open));
    }
    if (venue.empty())
        return std::nullopt;
    return std::string(venue);
}

// Only a work that openalex_work_to_hit refuses is dropped; a missing date or venue merely leaves
// that field unset.
std::optional<FeedItem> parse_rising_work(Json const& work)
{
    auto hit = openalex_work_to_hit(work);
    if (!hit)
        return std::nullopt;
    FeedItem item;
    item.hit = std::move(*hit);
    if (auto const& date = topic_member(work, "publication_date"); date.is_string())
        item.published = iso_date_prefix(date.get_ref<std::string const&>());
    item.citations = json_count(topic_member(work, "cited_by_count"));
    // Any of the three levels may be absent or null; null then carries through to the string
    // check.
    auto const& name = topic_member(topic_member(topic_member(work, "primary_location"), "source"), "display_name");
    if (name.is_string())
        item.venue = rising_venue_name(name.get_ref<std::string const&>());
    return item;
}

std::vector<FeedItem> rising_items_of_answer(Json const& answer)
{
    std::vector<FeedItem> items;
    if (auto const* results = topic_results(answer)) {
        for (auto const& element : *results) {
            if (auto item = parse_rising_work(element))
                items.push_back(std::move(*item));
        }
    }
    return items;
}

} // namespace quorval::discovery
