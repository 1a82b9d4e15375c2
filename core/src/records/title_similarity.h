// Small pure functions by which an outside source's answer is matched with a
// paper of the library: how alike two titles are, an author's family-name
// key, the year of a date text, and the UTC time stamp written beside
// fetched records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorval::rt {
class Clock;
}

namespace quorval::records {

/// The multiset of adjacent character pairs of a text, over Unicode
/// characters; empty for fewer than two characters.
using BigramCounts = std::unordered_map<std::string, std::uint64_t>;
BigramCounts char_bigram_counts(std::string_view text);

/// The Sørensen–Dice coefficient, from 0 to 1, over the character bigrams of
/// the two titles' title_dedup_key. Equal keys score 1 (one-character keys
/// too); an empty key, or a one-character key against another, scores 0.
double title_similarity(std::string_view a, std::string_view b);

/// The lower-cased family name of an author: the part before the first comma
/// ("Berg, Jan"), else the last word ("Jan Berg"). Empty when there is none.
std::string author_family_key(std::string_view author);

/// The year at the start of a date text ("2021-05-03" gives 2021): `primary`
/// when present, even empty, else `fallback`. The part before the first "-"
/// must be an optionally "+"-signed decimal that fits 32 bits; nullopt otherwise.
std::optional<std::int32_t> year_from_date_text(std::optional<std::string_view> primary, std::optional<std::string_view> fallback);

/// "2025-03-05T09:05:02Z": the clock's wall time in UTC to the whole second;
/// a time before 1970 gives "1970-01-01T00:00:00Z".
std::string utc_now_timestamp(rt::Clock const& clock);
/// The same with the system clock.
std::string utc_now_timestamp();

} // namespace quorval::records
