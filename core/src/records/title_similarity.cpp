/*
 * Scores two titles by the character pairs their normalised keys share, and turns author and date
 * texts into values that can be compared directly. The score rests on the bigram counter, which in
 * turn rests on a UTF-8 walk that finds where each character begins. The author and year helpers
 * narrow a view of the caller's text step by step and copy nothing until the result. No state is
 * kept between calls, and only the time stamp depends on something outside its arguments' text,
 * the clock.
 */
#include "records/title_similarity.h"

#include "base/text.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "records/identifiers.h"

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <vector>

namespace quorval::records {

namespace {

/// Byte offsets where each character of `text` starts, plus the end.
std::vector<std::size_t> character_starts(std::string_view text)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    for (std::int32_t i = 0; i < length;) {
        starts.push_back(static_cast<std::size_t>(i));
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
    }
    // The end offset closes the last character: "abc" gives 0, 1, 2, 3, so a pair is the text
    // between one start and the start two places on.
    starts.push_back(text.size());
    return starts;
}

/// The next character at `i` (advanced past it); negative for a bad byte.
UChar32 next_character(std::string_view text, std::int32_t& i)
{
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<std::uint8_t const*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

bool is_space(UChar32 c)
{
    // A negative value marks a bad byte, which counts as part of a word and not as a space.
    return c >= 0 && u_isUWhiteSpace(c);
}

/// The last run of non-space characters; `text` is already trimmed.
std::string_view last_word(std::string_view text)
{
    std::size_t word_start = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        // `i` already stands past the space here, so "Jan Berg" gives 4; without a space the whole
        // text is the word.
        if (is_space(next_character(text, i)))
            word_start = static_cast<std::size_t>(i);
    }
    return text.substr(word_start);
}

std::optional<std::int32_t> parse_year(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the text is;
        // "2147483648" is refused at its last digit.
        if (value > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

BigramCounts char_bigram_counts(std::string_view text)
{
    BigramCounts counts;
    auto const starts = character_starts(text);
    // starts holds n + 1 offsets for n characters, so n - 1 bigrams.
    for (std::size_t i = 0; i + 2 < starts.size(); ++i)
        ++counts[std::string(text.substr(starts[i], starts[i + 2] - starts[i]))];
    return counts;
}

double title_similarity(std::string_view a, std::string_view b)
{
    auto const key_a = title_dedup_key(a);
    auto const key_b = title_dedup_key(b);
    if (key_a.empty() || key_b.empty())
        return 0.0;
    // This must come before the length test below, or two equal one-character keys would score 0.
    if (key_a == key_b)
        return 1.0;
    if (key_a.size() == 1 || key_b.size() == 1)
        return 0.0;

    auto const bigrams_a = char_bigram_counts(key_a);
    auto const bigrams_b = char_bigram_counts(key_b);
    std::uint64_t common = 0;
    for (auto const& [bigram, count] : bigrams_a) {
        // The smaller count is what both keys share: "aaa" holds "aa" twice and "aaaa" three
        // times, so two are common.
        if (auto it = bigrams_b.find(bigram); it != bigrams_b.end())
            common += std::min(count, it->second);
    }
    // Keys hold ASCII only, so bytes are characters.
    auto const total = (key_a.size() - 1) + (key_b.size() - 1);
    if (total == 0)
        return 0.0;
    // The keys "night" and "nacht" have four bigrams each and share only "ht", which gives 2 * 1 /
    // 8 = 0.25.
    return 2.0 * static_cast<double>(common) / static_cast<double>(total);
}

std::string author_family_key(std::string_view author)
{
    auto const trimmed = trim_unicode_white_space(author);
    auto const comma = trimmed.find(',');
    auto const family = comma != std::string_view::npos ? trim_unicode_white_space(trimmed.substr(0, comma)) : last_word(trimmed);
    return text::unicode_lower(family);
}

std::optional<std::int32_t> year_from_date_text(std::optional<std::string_view> primary, std::optional<std::string_view> fallback)
{
    auto const text = primary ? primary : fallback;
    if (!text)
        return std::nullopt;
    // Without a "-" the whole text is taken. A leading "-" leaves an empty part and so nullopt,
    // and a present `primary` that does not parse is not retried with `fallback`.
    return parse_year(text->substr(0, text->find('-')));
}

std::string utc_now_timestamp(rt::Clock const& clock)
{
    using namespace std::chrono;
    auto const since_epoch = duration_cast<seconds>(clock.system_now().time_since_epoch());
    auto const time = sys_seconds(std::max(since_epoch, seconds(0)));
    auto const day = floor<days>(time);
    year_month_day const date(day);
    hh_mm_ss const clock_time(time - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock_time.hours().count(),
        clock_time.minutes().count(), clock_time.seconds().count());
}

std::string utc_now_timestamp()
{
    return utc_now_timestamp(*rt::system_clock());
}

} // namespace quorval::records
