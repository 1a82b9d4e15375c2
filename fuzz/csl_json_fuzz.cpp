// The readers of a Crossref work or a resolver's CSL-JSON record on hostile
// bytes: the text is read as JSON, reshaped like a Crossref work and read into
// the fields the metadata backfill uses; the year and author checks of the
// fuzzy match run on it too, also on a Crossref answer's `message` and its
// search `items`. Properties: the reshape is idempotent and leaves no title
// text outside an array; every field the reader gives is trimmed, non-empty
// valid UTF-8; a date is a year from 1800 to 2999 with an optional month and
// day in range; an abstract has single spaces only; a work year is plausible;
// a paper without authors never overlaps.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/utf8.h"
#include "fetch/crossref.h"
#include "fetch/csl_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

bool csl_fuzz_is_digits(std::string_view text)
{
    for (char const c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.empty();
}

void csl_fuzz_check_trimmed(std::string_view text, std::string_view property)
{
    fuzz::check(!text.empty() && is_valid_utf8(text) && trim_unicode_white_space(text).size() == text.size(), property);
}

void csl_fuzz_check_date(std::string_view date)
{
    fuzz::check(date.size() == 4 || date.size() == 7 || date.size() == 10, "a date is a year, a month or a day");
    fuzz::check(csl_fuzz_is_digits(date.substr(0, 4)), "a date starts with four digits");
    auto const year = std::stoi(std::string(date.substr(0, 4)));
    fuzz::check(year >= 1800 && year <= 2999, "a date's year is plausible");
    if (date.size() >= 7) {
        fuzz::check(date[4] == '-' && csl_fuzz_is_digits(date.substr(5, 2)), "a month follows a dash");
        auto const month = std::stoi(std::string(date.substr(5, 2)));
        fuzz::check(month >= 1 && month <= 12, "a month is in range");
    }
    if (date.size() == 10) {
        fuzz::check(date[7] == '-' && csl_fuzz_is_digits(date.substr(8, 2)), "a day follows a dash");
        auto const day = std::stoi(std::string(date.substr(8, 2)));
        fuzz::check(day >= 1 && day <= 31, "a day is in range");
    }
}

void csl_fuzz_check_work(Json const& value)
{
    auto const reshaped = fetch::crossref_message_from_csl(value);
    fuzz::check(fetch::crossref_message_from_csl(reshaped) == reshaped, "the reshape is idempotent");
    if (reshaped.is_object()) {
        for (auto const* key : { "title", "container-title", "short-container-title" })
            fuzz::check(!reshaped.contains(key) || !reshaped[key].is_string(), "no title stays a text");
    } else {
        fuzz::check(reshaped == value, "a value that is not an object stays as it is");
    }

    auto const candidate = fetch::csl_json_to_metadata(reshaped);
    if (candidate.title)
        csl_fuzz_check_trimmed(*candidate.title, "a title is trimmed and not empty");
    if (candidate.venue)
        csl_fuzz_check_trimmed(*candidate.venue, "a venue is trimmed and not empty");
    for (auto const& author : candidate.authors)
        csl_fuzz_check_trimmed(author, "an author name is trimmed and not empty");
    if (candidate.abstract) {
        csl_fuzz_check_trimmed(*candidate.abstract, "an abstract is trimmed and not empty");
        fuzz::check(candidate.abstract->find("  ") == std::string::npos, "an abstract has single spaces");
        // Without entities nothing can bring back an angle bracket.
        if (reshaped["abstract"].get_ref<std::string const&>().find('&') == std::string::npos) {
            fuzz::check(candidate.abstract->find_first_of("<>") == std::string::npos, "abstract markup is gone");
        }
    }
    if (candidate.published)
        csl_fuzz_check_date(*candidate.published);

    if (auto const year = fetch::crossref_work_year(value))
        fuzz::check(*year >= 1800 && *year <= 2999, "a work year is plausible");
    fuzz::check(!fetch::crossref_authors_overlap({}, value), "a paper without authors never overlaps");
    (void)fetch::crossref_authors_overlap(candidate.authors, value);
    (void)fetch::crossref_authors_overlap({ "Zuz Rorirori", "van der Berg, Jan" }, value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const value = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!value)
        return 0;
    csl_fuzz_check_work(*value);
    if (value->is_object() && value->contains("message")) {
        auto const& message = (*value)["message"];
        csl_fuzz_check_work(message);
        if (message.is_object() && message.contains("items") && message["items"].is_array()) {
            for (auto const& item : message["items"])
                csl_fuzz_check_work(item);
        }
    }
    return 0;
}
