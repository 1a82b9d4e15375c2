// OpenAlex topics as the discovery commands use them: the one rule for a
// topic id ("T" and digits), the records of the topic autocomplete and of one
// topic's details, and the rising-works feed's pure parts (its topic keys,
// its works filter and the item made of one work).
#pragma once

#include "base/json.h"
#include "base/json_record_fields.h"
#include "discovery/feed.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// The topic id of what a user or a record gives: trimmed, the part after
/// its last "/", trimmed again and upper-cased (ASCII), kept when it reads
/// "T" followed by one or more ASCII digits. So "t10203", " T10203 " and
/// "https://openalex.org/T10203" give "T10203"; "10203", "x/" and "W123"
/// give none.
[[nodiscard]] std::optional<std::string> normalize_topic_id(std::string_view text);

/// One result of the topic autocomplete.
struct TopicHit {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::uint32_t> works_count;

    friend bool operator==(TopicHit const&, TopicHit const&) = default;
};

/// One topic's record.
struct TopicDetails {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::vector<std::string> keywords;
    std::optional<std::string> subfield;
    std::optional<std::string> field;
    std::optional<std::string> domain;
    std::optional<std::uint32_t> works_count;

    friend bool operator==(TopicDetails const&, TopicDetails const&) = default;
};

/// An autocomplete result as a hit: none unless it is an object with a text
/// `id` that is a topic id and a text `display_name` (kept trimmed, maybe
/// empty). The trimmed `hint` is the description (none when blank).
[[nodiscard]] std::optional<TopicHit> parse_topic_hit(Json const& element);

/// The hits of an autocomplete answer's `results`, in its order; empty when
/// the answer holds no such array.
[[nodiscard]] std::vector<TopicHit> topic_hits_of_answer(Json const& answer);

/// A topic answer as a record, with the same conditions on `id` and
/// `display_name` as parse_topic_hit. The hierarchy names are kept exactly
/// as given; keywords are texts or objects' `display_name`s, trimmed, blank
/// ones left out, repeats kept.
[[nodiscard]] std::optional<TopicDetails> parse_topic_details(Json const& answer);

/// The most topics one rising-works request filters on.
inline constexpr std::size_t kRisingMaxTopics = 10;

/// The topic ids of `topic_ids` that normalise, in byte order without
/// repeats, the first ten of them.
[[nodiscard]] std::vector<std::string> rising_topic_keys(std::span<std::string const> topic_ids);

/// The works filter of the rising feed: the topics as alternatives of the
/// primary topic, the publication dates from `from` to `to` (YYYY-MM-DD),
/// no retracted works and only articles, preprints and reviews.
[[nodiscard]] std::string rising_works_filter(std::span<std::string const> keys, std::string_view from,
    std::string_view to);

/// A source's name as a venue: trimmed, a last " (...)" at its end cut off
/// and trimmed again; none when nothing is left.
[[nodiscard]] std::optional<std::string> rising_venue_name(std::string_view name);

/// One work of the rising-works answer as a feed item: the work's hit with
/// its publication date, citation count and venue; none when the work makes
/// no hit.
[[nodiscard]] std::optional<FeedItem> parse_rising_work(Json const& work);

/// The items of a rising-works answer's `results`, in its order.
[[nodiscard]] std::vector<FeedItem> rising_items_of_answer(Json const& answer);

} // namespace quorval::discovery

namespace quorval::json {

/// An absent description or count is written as null.
template <>
struct Record<discovery::TopicHit> {
    using S = discovery::TopicHit;
    static constexpr auto description = describe<S>("TopicHit", ArrayForm::Refused, field("id", &S::id),
        field("name", &S::name), field("description", &S::description), field("worksCount", &S::works_count));
};

/// Absent values are written as null.
template <>
struct Record<discovery::TopicDetails> {
    using S = discovery::TopicDetails;
    static constexpr auto description = describe<S>("TopicDetails", ArrayForm::Refused, field("id", &S::id),
        field("name", &S::name), field("description", &S::description), field("keywords", &S::keywords),
        field("subfield", &S::subfield), field("field", &S::field), field("domain", &S::domain),
        field("worksCount", &S::works_count));
};

} // namespace quorval::json
