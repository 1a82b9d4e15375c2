/*
 * Turns one CSL JSON item into a Reference by sorting its members into names, dates and plain
 * variables. reference_from_json is the entry; it calls read_reference, which sends each member by
 * its key to read_names, read_date or scalar_text, copies two alias members to their CSL names,
 * and lastly lets read_note_fields pull "name: value" lines out of the note. That order gives the
 * item's own members priority over the note. A value that cannot be used is left out or kept as
 * literal text, so an item fails only when it is no object, has no usable id, or a library call
 * throws. The three lookup methods then give read access to the filled maps.
 */
#include "csl/reference.h"

#include "base/utf8.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

namespace quorval::csl {

// Null means the variable was not set. The pointer leads into the map itself, so it must not be
// kept past a change or removal of that entry.
std::string const* Reference::variable(std::string_view name) const
{
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : &found->second;
}

// The reader below stores a list only once it has a name to put in it, so a non-null result from a
// freshly read item holds at least one name.
std::vector<PersonName> const* Reference::name_list(std::string_view name) const
{
    auto found = names.find(name);
    return found == names.end() ? nullptr : &found->second;
}

// Null means no date under that name. A date that is found may still have no parts and carry only
// a literal, when its text could not be parsed.
DateValue const* Reference::date(std::string_view name) const
{
    auto found = dates.find(name);
    return found == dates.end() ? nullptr : &found->second;
}

// Everything below reads outside data and is file-local; the namespace keeps
// the helpers' names apart from other files' in unity builds.
namespace reference_json {
namespace {

using Json = nlohmann::json;

// A key listed here has its value read as people. An unlisted key with an array or object value is
// dropped, since scalar_text gives nothing for those, so a new name variable must be added here to
// be read at all.
constexpr std::string_view kNameVariables[] = {
    "author",          "chair",         "collection-editor",  "compiler",           "composer",    "container-author",
    "contributor",     "curator",       "director",           "editor",             "editorial-director",
    "executive-producer", "guest",      "host",               "illustrator",        "interviewer", "narrator",
    "organizer",       "original-author", "performer",        "producer",           "recipient",   "reviewed-author",
    "script-writer",   "series-creator", "translator",
};

// Keys read as dates, both as item members and as note lines. An unlisted key with a plain text
// value would be stored as an ordinary variable, out of reach of Reference::date.
constexpr std::string_view kDateVariables[] = {
    "accessed", "available-date", "event-date", "issued", "original-date", "submitted",
};

// Ordinary and number variables a "name: value" line of a note may set.
// Lines naming anything else stay in the note as text.
constexpr std::string_view kNoteVariables[] = {
    "abstract", "annote", "archive", "archive_collection", "archive_location", "archive-place", "authority",
    "call-number", "chapter-number", "citation-key", "citation-label", "collection-number", "collection-title",
    "collection-title-short", "container-title", "container-title-short", "dimensions", "division", "DOI",
    "edition", "event", "event-place", "event-title", "genre", "ISBN", "ISSN", "issue", "jurisdiction",
    "keyword", "language", "license", "medium", "number", "number-of-pages", "number-of-volumes",
    "original-publisher", "original-publisher-place", "original-title", "page", "part-number", "part-title",
    "PMCID", "PMID", "printing-number", "publisher", "publisher-place", "references", "reviewed-genre",
    "reviewed-title", "scale", "section", "source", "status", "supplement-number", "title", "title-short",
    "URL", "version", "volume", "volume-title", "year-suffix",
};

// The match is exact and case-sensitive: a note line starting "doi:" is not taken for "DOI" and
// stays in the note.
template <std::size_t N>
bool listed(std::string_view const (&list)[N], std::string_view name)
{
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The result is a view into the argument, so the text behind it has to outlive it; callers that
// store it make a std::string first.
std::string_view trimmed(std::string_view text) { return trim_unicode_white_space(text); }

// Numbers read the way a JavaScript processor prints them: whole values
// without a fraction ("3", not "3.0"), others in their shortest form.
std::optional<std::string> number_text(Json const& value)
{
    // Unsigned goes first because the library's is_number_integer is also true for unsigned
    // values, and reading one above the signed maximum as int64_t would turn it negative.
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (!value.is_number_float())
        return std::nullopt;
    double const number = value.get<double>();
    // Infinity and NaN have no decimal text that could serve as a value, so they count as no
    // number.
    if (!std::isfinite(number))
        return std::nullopt;
    // This also catches negative zero, which the formatting below would print as "-0".
    if (number == 0)
        return std::string("0");
    // 1e21 is the point from which JavaScript prints whole numbers with an exponent. Below it
    // 1999.0 gives "1999", while 2.5 goes on to the shortest form and gives "2.5".
    if (number == std::trunc(number) && std::fabs(number) < 1e21)
        return fmt::format("{:.0f}", number);
    return fmt::format("{}", number);
}

// A text member as a text, numbers as their decimal text; blank texts,
// booleans, null, arrays and objects give nothing.
std::optional<std::string> scalar_text(Json const& value)
{
    // Only the blank test trims; the text itself is returned with its outer spaces, and callers
    // that want them gone trim again, as member_text does.
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (trimmed(text).empty())
            return std::nullopt;
        return text;
    }
    return number_text(value);
}

// The truthiness processors give flags written by hand: `true`, 1, "true".
bool truthy(Json const& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    // Any text that is not blank, "false" or "0" counts as true. The comparison is case-sensitive.
    if (value.is_string()) {
        auto const text = trimmed(value.get_ref<std::string const&>());
        return !text.empty() && text != "false" && text != "0";
    }
    return false;
}

// This is not the opposite of truthy: null, a blank text, an array or an object is neither true
// nor explicitly false. read_name relies on that to keep name parsing on unless it is plainly
// switched off.
bool explicitly_false(Json const& value)
{
    if (value.is_boolean())
        return !value.get<bool>();
    if (value.is_string())
        return trimmed(value.get_ref<std::string const&>()) == "false";
    return value.is_number() && value.get<double>() == 0;
}

// A member holding JSON null is still found, so a non-null pointer says only that the key exists;
// the value's kind has to be checked after it.
Json const* member(Json const& object, std::string_view name)
{
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A missing member, a blank text and a value of the wrong kind all come back as an empty string,
// so read_name needs to test for emptiness only.
std::string member_text(Json const& object, std::string_view name)
{
    auto const* value = member(object, name);
    if (value == nullptr)
        return {};
    if (auto text = scalar_text(*value))
        return std::string(trimmed(*text));
    return {};
}

// ---- Names ---------------------------------------------------------------

std::vector<std::string_view> split_words(std::string_view text)
{
    // The words are views into the given text. Callers that split a field of a name must finish
    // building the new texts before they overwrite that field.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Only these four ASCII characters split words, so a no-break space keeps the two parts
        // around it together as one word.
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        std::size_t const start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Joins the words from `from` up to but not including `to`. Runs of blanks in the source shrink to
// one space, and an empty range gives an empty text.
std::string join_words(std::vector<std::string_view> const& words, std::size_t from, std::size_t to)
{
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty())
            out += ' ';
        out += words[i];
    }
    return out;
}

bool is_apostrophe(char32_t cp) { return cp == U'\'' || cp == U'\u2019' || cp == U'\u2018' || cp == U'`'; }

// A particle is written in lower case: "van", "der", "v.d.", "'t", "d'".
// Capitalised words ("La", "Di") are part of the family name.
bool is_particle_word(std::string_view word)
{
    // The first character that is not an apostrophe decides: "'t" skips the apostrophe and finds a
    // lower-case t. Letters of scripts without case are not lower case, so such words are never
    // particles, and neither is a word of apostrophes alone.
    std::size_t i = 0;
    while (i < word.size()) {
        char32_t const cp = next_code_point(word, i);
        if (is_apostrophe(cp))
            continue;
        return u_islower(static_cast<UChar32>(cp));
    }
    return false;
}

// "d'Aubignac" and "al-One" carry their particle on the family name: lower-case
// letters, an apostrophe or hyphen, then a capital. Gives where the family
// name proper starts, or 0.
std::size_t attached_particle_end(std::string_view word)
{
    // Both the index and the result are byte offsets, not character counts. "d'Aubignac" gives 2
    // and "al-One" gives 3, but with a curly apostrophe, three bytes in UTF-8, "d’Aubignac" gives
    // 4.
    std::size_t i = 0;
    std::size_t letters = 0;
    while (i < word.size()) {
        char32_t const cp = next_code_point(word, i);
        if (u_islower(static_cast<UChar32>(cp))) {
            ++letters;
            continue;
        }
        // With no lower-case letter before the mark there is no particle: "O'Brien" stops at its
        // capital O and gives 0.
        if (letters == 0 || !(is_apostrophe(cp) || cp == U'-'))
            return 0;
        // The mark is the last character, so no family name follows it within this word.
        if (i >= word.size())
            return 0;
        std::size_t next = i;
        char32_t const first = next_code_point(word, next);
        // The capital after the mark tells a particle from an ordinary compound: "al-One" splits,
        // "anne-marie" does not. Title case covers digraph letters that have a form of their own
        // at the start of a word.
        bool const capital = u_isupper(static_cast<UChar32>(first)) || u_istitle(static_cast<UChar32>(first));
        return capital ? i : 0;
    }
    return 0;
}

// Moves leading particles from the family name to non_dropping_particle: "van der Berg" becomes
// the particle "van der" and the family "Berg". It is called only while that field is empty,
// because it overwrites it.
void parse_family_particles(PersonName& name)
{
    auto const words = split_words(name.family);
    if (words.empty())
        return;
    std::size_t first = 0;
    // The last word is never taken, so a family name that is just "van" stays a family name and
    // words[first] below always exists.
    while (first + 1 < words.size() && is_particle_word(words[first]))
        ++first;
    std::string particle = join_words(words, 0, first);
    std::string rest = join_words(words, first, words.size());
    // "de' Frinkle" was written with a space after the apostrophe; only a
    // particle fused to the name ("d'Wander") is printed without one.
    bool spaced = !particle.empty();
    // The first word left may carry one more particle. In "de l'Estoile" the loop takes "de", the
    // split is 2, and the result is the particle "de l'" with the family "Estoile", printed
    // without a space between them.
    if (auto const split = attached_particle_end(words[first]); split != 0) {
        if (!particle.empty())
            particle += ' ';
        particle += words[first].substr(0, split);
        // `rest` begins with words[first], so the offset found in that word is valid here too.
        rest.erase(0, split);
        spaced = false;
    }
    // Without a particle the name is left exactly as it was, inner spacing included.
    if (particle.empty())
        return;
    name.particle_spaced = spaced;
    name.non_dropping_particle = std::move(particle);
    // The family is replaced last because `words` still points into its old text.
    name.family = std::move(rest);
}

// Takes particles off the end of the given name: "Ludwig van" becomes the given name "Ludwig" and
// the dropping particle "van".
void parse_given_particles(PersonName& name)
{
    auto const words = split_words(name.given);
    std::size_t last = words.size();
    // Walks back from the end and stops before the first word, so a given name written wholly in
    // lower case keeps at least one word.
    while (last > 1 && is_particle_word(words[last - 1]))
        --last;
    if (last == words.size() || words.empty())
        return;
    // The particle has to be copied out before the next statement replaces the text that `words`
    // points into.
    name.dropping_particle = join_words(words, last, words.size());
    name.given = join_words(words, 0, last);
}

// "John, Jr." in the given name is a suffix; "John,! Jr." one that keeps its
// comma when the name is written given name first.
void parse_given_suffix(PersonName& name)
{
    // Only the first comma splits, so anything after it, further commas included, goes to the
    // suffix.
    auto const comma = name.given.find(',');
    if (comma == std::string::npos)
        return;
    std::string_view after = trimmed(std::string_view(name.given).substr(comma + 1));
    bool comma_suffix = false;
    if (after.starts_with('!')) {
        comma_suffix = true;
        after = trimmed(after.substr(1));
    }
    // With nothing behind the comma there is no suffix, and the given name keeps its comma.
    if (after.empty())
        return;
    name.suffix = std::string(after);
    // A comma-suffix flag set by the item stays set; the "!" can only add it.
    name.comma_suffix = name.comma_suffix || comma_suffix;
    // Shortening the given name comes last, since `after` is a view into it.
    name.given = std::string(trimmed(std::string_view(name.given).substr(0, comma)));
}

// Besides basic and accented Latin, the ranges cover Greek, Cyrillic, Armenian, Hebrew and Arabic,
// and the extended Latin and Greek blocks.
bool is_spaced_script_letter(char32_t cp)
{
    return (cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= 0xC0 && cp <= 0x24F)
        || (cp >= 0x370 && cp <= 0x52F) || (cp >= 0x530 && cp <= 0x6FF) || (cp >= 0x1E00 && cp <= 0x1FFF);
}

// Digits, spaces and punctuation belong to no script listed here, and most are not spaced-script
// letters either, so they do not sway the decision. For an invalid code point the library returns
// a script that falls to the default.
bool is_unspaced_script_letter(char32_t cp)
{
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(static_cast<UChar32>(cp), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_YI:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
        return true;
    default:
        return false;
    }
}

// Names in scripts written without spaces between words (Chinese, Japanese,
// Korean and their neighbours) are written family name first, run together.
// One Latin or other spaced-script letter anywhere makes the name Western.
bool written_in_unspaced_script(PersonName const& name)
{
    // Starts false so that a name without a letter of such a script, for example an empty one, is
    // not taken for one. The literal is not looked at.
    bool unspaced = false;
    for (std::string_view part : { std::string_view(name.family), std::string_view(name.given) }) {
        std::size_t i = 0;
        while (i < part.size()) {
            char32_t const cp = next_code_point(part, i);
            if (is_spaced_script_letter(cp))
                return false;
            unspaced = unspaced || is_unspaced_script_letter(cp);
        }
    }
    return unspaced;
}

std::optional<PersonName> read_name(Json const& value)
{
    PersonName name;
    // This covers array elements and whole values that are not objects. A number becomes its text,
    // and anything without usable text gives no name.
    if (!value.is_object()) {
        // A plain text is a name written as one piece.
        auto text = scalar_text(value);
        if (!text)
            return std::nullopt;
        name.literal = std::string(trimmed(*text));
        return name;
    }
    // A literal wins outright: the other members are not read, and nothing is parsed out of it.
    name.literal = member_text(value, "literal");
    if (!name.literal.empty())
        return name;
    name.family = member_text(value, "family");
    name.given = member_text(value, "given");
    name.suffix = member_text(value, "suffix");
    name.non_dropping_particle = member_text(value, "non-dropping-particle");
    name.dropping_particle = member_text(value, "dropping-particle");
    if (auto const* flag = member(value, "comma-suffix"))
        name.comma_suffix = truthy(*flag);
    if (auto const* flag = member(value, "static-ordering"))
        name.static_ordering = truthy(*flag);
    auto const* institution = member(value, "isInstitution");
    // An institution given through its family name becomes a literal before particles are parsed,
    // so "van Gogh Museum" keeps its first word. With a given name present the flag has no effect.
    if (institution != nullptr && truthy(*institution) && name.given.empty() && !name.family.empty()) {
        name.literal = std::move(name.family);
        // A moved-from string has no promised content, so it is cleared explicitly.
        name.family.clear();
        return name;
    }
    // Returning nothing here lets read_names skip the entry instead of storing a nameless person.
    if (name.family.empty() && name.given.empty() && name.suffix.empty() && name.non_dropping_particle.empty()
        && name.dropping_particle.empty())
        return std::nullopt;

    // A family name in double quotes ("\"van Happel\"") is one word as
    // written: no particle is taken off it.
    bool const family_as_written = name.family.size() >= 2 && name.family.front() == '"' && name.family.back() == '"';
    // The size test above keeps a lone quote mark from counting as both the opening and the
    // closing one; the length here would then wrap around.
    if (family_as_written)
        name.family = name.family.substr(1, name.family.size() - 2);
    auto const* parse = member(value, "parse-names");
    // Parsing is the default: a missing member, or one that is not plainly false, leaves it on.
    // Each step runs only if the item did not fill the target field itself.
    if (parse == nullptr || !explicitly_false(*parse)) {
        // The suffix goes first because it hides the end of the given name: in "Ludwig van, Jr."
        // the particle "van" becomes the last word only once "Jr." is cut off.
        if (name.suffix.empty())
            parse_given_suffix(name);
        if (name.dropping_particle.empty())
            parse_given_particles(name);
        if (name.non_dropping_particle.empty() && !family_as_written)
            parse_family_particles(name);
    }
    // Runs whether or not names were parsed, on the family and given names as they now stand. The
    // script test can set the flag but never clears one the item set.
    name.static_ordering = name.static_ordering || written_in_unspaced_script(name);
    return name;
}

// Accepts a list of names or a single name without a list. Entries that hold no name are skipped,
// so the result can be shorter than the array, or empty.
std::vector<PersonName> read_names(Json const& value)
{
    std::vector<PersonName> names;
    if (value.is_array()) {
        names.reserve(value.size());
        for (auto const& element : value) {
            if (auto name = read_name(element))
                names.push_back(std::move(*name));
        }
    } else if (auto name = read_name(value)) {
        names.push_back(std::move(*name));
    }
    return names;
}

// ---- Dates ---------------------------------------------------------------

// Largest year magnitude kept; anything beyond is noise, not a date.
constexpr std::int64_t kYearLimit = 999999;

std::optional<std::int64_t> integer_of_text(std::string_view text)
{
    text = trimmed(text);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be digits that fit: "12a" stops early and a number too large for 64 bits
    // reports an error, and both give nothing.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return negative ? -number : number;
}

// One date-parts entry: a whole number, or a text holding one.
std::optional<std::int64_t> date_part_number(Json const& value)
{
    // Unsigned values are tested first, as in number_text, so that one beyond the signed maximum
    // is refused rather than wrapped to a negative number.
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::nullopt
            : std::optional<std::int64_t>(static_cast<std::int64_t>(number));
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double const number = value.get<double>();
        // The bound lies well inside the 64-bit range, which keeps the cast below defined.
        // Fractions are cut towards zero, so 5.9 gives 5.
        if (!std::isfinite(number) || std::fabs(number) > 1e15)
            return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(number));
    }
    if (value.is_string())
        return integer_of_text(value.get_ref<std::string const&>());
    return std::nullopt;
}

// Months 13-24 are the seasons, counted round three times (13, 17 and 21
// are spring) as processors number them; they become 13-16. Impossible
// months and days are dropped rather than shown.
DateValue::Point make_point(std::int64_t year, std::int64_t month, std::int64_t day)
{
    // A year out of range returns the point untouched, without its month and day, since those mean
    // nothing without the year.
    DateValue::Point point;
    if (year < -kYearLimit || year > kYearLimit)
        return point;
    point.year = static_cast<int>(year);
    // For example 22 gives 13 + 9 % 4 = 14, summer, and 24 gives 13 + 11 % 4 = 16, winter.
    if (month >= 17 && month <= 24)
        month = 13 + (month - 13) % 4;
    if (month >= 1 && month <= 16) {
        point.month = static_cast<int>(month);
        // A day is kept only under a real month: a season, 13 to 16, never has one.
        if (month <= 12 && day >= 1 && day <= 31)
            point.day = static_cast<int>(day);
    }
    return point;
}

// Zero stands for "not given" in every field, so a point of three zeros carries no date.
bool point_is_blank(DateValue::Point const& point) { return point.year == 0 && point.month == 0 && point.day == 0; }

// Used to spot a range whose two ends are equal, which is then kept as a single date.
bool same_point(DateValue::Point const& a, DateValue::Point const& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::optional<DateValue::Point> read_point(Json const& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::int64_t numbers[3] = { 0, 0, 0 };
    std::size_t count = 0;
    for (auto const& entry : value) {
        if (count == 3)
            break;
        auto const number = date_part_number(entry);
        // Reading stops at the first bad part instead of skipping it, so a day can never slide
        // into the month's place: [1999, "x", 5] gives the year 1999 alone.
        if (!number)
            break;
        numbers[count++] = *number;
    }
    // An empty array gives nothing, while [0] gives a blank point; read_date treats the two
    // separately.
    if (count == 0)
        return std::nullopt;
    return make_point(numbers[0], numbers[1], numbers[2]);
}

// "spring" and the other season names, 1-4, or 0.
int season_of_word(std::string_view word)
{
    std::string lower;
    for (char const c : word)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "spring")
        return 1;
    if (lower == "summer")
        return 2;
    if (lower == "autumn" || lower == "fall")
        return 3;
    if (lower == "winter")
        return 4;
    return 0;
}

// Maps the accepted spellings to 1-4, with 0 for none: "summer", 2, 14 and 22 all give 2.
int read_season(Json const& value)
{
    if (value.is_string()) {
        if (int const season = season_of_word(trimmed(value.get_ref<std::string const&>())))
            return season;
    }
    // Also reached by a text that is no season word, so "3" written as a text still counts as
    // autumn.
    auto const number = date_part_number(value);
    if (!number)
        return 0;
    if (*number >= 1 && *number <= 4)
        return static_cast<int>(*number);
    if (*number >= 13 && *number <= 16)
        return static_cast<int>(*number - 12);
    if (*number >= 21 && *number <= 24)
        return static_cast<int>(*number - 20);
    return 0;
}

// A date written as text: its pieces before they are checked and combined.
struct RawDate {
    // In each of these fields zero means the text did not give it. The year is negative for BC,
    // and a month of 13-16 holds a season.
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    bool bare_number = false; // a lone small number: a day, or a month in "5-6/2000"
};

// Expects a word already in lower case.
int month_of_word(std::string_view lower)
{
    static constexpr std::string_view kMonths[] = {
        "january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
        "november", "december",
    };
    // Three letters are the fewest that tell all the months apart: "ma" could be March or May,
    // "ju" June or July.
    if (lower.size() < 3)
        return 0;
    for (std::size_t i = 0; i < 12; ++i) {
        // Any longer beginning matches as well, so "jan", "janu" and "january" all give 1.
        if (kMonths[i].starts_with(lower))
            return static_cast<int>(i + 1);
    }
    if (lower == "sept")
        return 9;
    return 0;
}

// Signs and blanks fail it too, and so does an empty text, so a text that passes begins with a
// digit.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2000", "2000-05", "2000-05-17", with an optional time after "T".
std::optional<RawDate> parse_iso_date(std::string_view text)
{
    if (auto const t = text.find('T'); t != std::string_view::npos)
        text = text.substr(0, t);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        // The first piece is stored even when there is no hyphen, so pieces[0] exists for every
        // input, an empty one included.
        auto const dash = text.find('-', start);
        pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos)
            break;
        start = dash + 1;
    }
    // Asking for a year of three or four digits keeps "5-6" from being read as a date here, so it
    // can still be tried as part of a range.
    if (pieces.size() > 3 || !all_digits(pieces[0]) || pieces[0].size() < 3 || pieces[0].size() > 4)
        return std::nullopt;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // At most two digits: "1999-2000" fails here and is later read as a range of years.
        if (!all_digits(pieces[i]) || pieces[i].size() > 2)
            return std::nullopt;
    }
    RawDate date;
    // The digit and length checks above guarantee that these conversions succeed. Whether a month
    // or day is possible is left to raw_date_usable.
    date.year = *integer_of_text(pieces[0]);
    if (pieces.size() > 1)
        date.month = *integer_of_text(pieces[1]);
    if (pieces.size() > 2)
        date.day = *integer_of_text(pieces[2]);
    return date;
}

// Dates in words and numbers: "May 1999", "15 May 1999", "May 15, 1999",
// "Spring 2000", "5/15/1999", "44 BC". Any word it does not know fails it.
std::optional<RawDate> parse_worded_date(std::string_view text)
{
    // The ISO form is tried first because a hyphen does not separate words below: "2000-05" would
    // be one unknown word and fail.
    if (auto iso = parse_iso_date(text))
        return iso;
    RawDate date;
    bool before_christ = false;
    std::vector<std::int64_t> small_numbers;
    bool numeric_month = false;
    std::size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '.' || text[i] == '/' || text[i] == '\t'))
            ++i;
        std::size_t const start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == ',' || text[i] == '.' || text[i] == '/' || text[i] == '\t'))
            ++i;
        // Only separators were left at the end of the text; the loop condition ends the loop.
        if (i == start)
            continue;
        std::string_view token = text.substr(start, i - start);
        std::string lower;
        for (char const c : token)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        any = true;
        if (all_digits(lower)) {
            auto const number = integer_of_text(lower);
            if (!number)
                return std::nullopt;
            // Three or more digits, or a value above 31, can only be a year: in "44 BC" the 44 is
            // the year, while 15 waits until the whole text has been seen.
            if (lower.size() >= 3 || *number > 31) {
                // A second year, like a second month or ordinal day below, means the text is not
                // one date, so it fails rather than letting the last one win.
                if (date.year != 0)
                    return std::nullopt;
                date.year = *number;
            } else {
                small_numbers.push_back(*number);
            }
            continue;
        }
        if (lower.size() > 2 && all_digits(lower.substr(0, lower.size() - 2))) {
            auto const ending = std::string_view(lower).substr(lower.size() - 2);
            if (ending == "st" || ending == "nd" || ending == "rd" || ending == "th") {
                if (date.day != 0)
                    return std::nullopt;
                date.day = *integer_of_text(lower.substr(0, lower.size() - 2));
                continue;
            }
        }
        if (int const month = month_of_word(lower)) {
            if (date.month != 0)
                return std::nullopt;
            date.month = month;
            continue;
        }
        if (int const season = season_of_word(lower)) {
            if (date.month != 0)
                return std::nullopt;
            // Seasons share the month's place as 13-16, so "Spring 2000" is stored with month 13,
            // and a text naming both a month and a season fails.
            date.month = 12 + season;
            continue;
        }
        // Dots separate words, so "B.C." arrives as "b" and "c": the first sets the flag and the
        // second is passed over below. The year is negated after the loop, once it is known.
        if (lower == "bc" || lower == "bce" || lower == "b") {
            before_christ = true;
            continue;
        }
        if (lower == "ad" || lower == "ce" || lower == "c" || lower == "a" || lower == "d")
            continue;
        // Failing on any other word makes the caller keep the text as written instead of a date
        // built from half of it.
        return std::nullopt;
    }
    if (!any)
        return std::nullopt;
    if (date.month != 0) {
        // With a month in words, a small number is the day, or with no other
        // number at all a two-digit year ("May 99") is too short to tell.
        if (small_numbers.size() > 1 || (!small_numbers.empty() && date.day != 0))
            return std::nullopt;
        if (!small_numbers.empty())
            date.day = small_numbers[0];
    } else if (small_numbers.size() == 2) {
        // Numbers alone: month first unless the first cannot be a month.
        numeric_month = true;
        // "15.5.1999" gives 15 May, since 15 cannot be a month, and "5.15.1999" gives 15 May as
        // well. When both could be months, the first is the month.
        if (small_numbers[0] > 12) {
            date.day = small_numbers[0];
            date.month = small_numbers[1];
        } else {
            date.month = small_numbers[0];
            date.day = small_numbers[1];
        }
    } else if (small_numbers.size() == 1) {
        // A year with one small number is a month and year, as in "5/1999". Without a year the
        // number is held as a day and marked, because only the other end of a range can show
        // whether it was a month.
        if (date.year != 0 && date.day == 0) {
            date.month = small_numbers[0];
            numeric_month = true;
        } else if (date.day == 0) {
            date.day = small_numbers[0];
            date.bare_number = true;
        } else {
            return std::nullopt;
        }
    } else if (!small_numbers.empty()) {
        // Three or more small numbers, as in "5/6/07", leave open which one is the year, so
        // nothing is guessed.
        return std::nullopt;
    }
    // A month written as a number is a month, never a season.
    if (numeric_month && date.month > 12)
        return std::nullopt;
    if (before_christ) {
        // An era without a year says nothing that could be made negative.
        if (date.year == 0)
            return std::nullopt;
        date.year = -date.year;
    }
    // Reached when only era words were found, such as a lone "AD".
    if (date.year == 0 && date.month == 0 && date.day == 0)
        return std::nullopt;
    return date;
}

// Unlike make_point, which drops an impossible month or day, this refuses the whole date, so the
// caller can fall back to the text as written. A zero month or day passes as not given.
bool raw_date_usable(RawDate const& date)
{
    if (date.year == 0)
        return false;
    if (date.month != 0 && !((date.month >= 1 && date.month <= 16) || (date.month >= 21 && date.month <= 24)))
        return false;
    // A day needs a real month: neither a day with no month nor a day in a season passes.
    if (date.day != 0 && (date.day < 1 || date.day > 31 || date.month == 0 || date.month > 12))
        return false;
    return date.year >= -kYearLimit && date.year <= kYearLimit;
}

// The start of a range borrows what it leaves out from the end: "May-June
// 2000", "1-5 May 2000", "1999/2000".
bool complete_range(RawDate& from, RawDate& to)
{
    // Both dates are changed in place, even when the result is false, so the caller must parse
    // fresh ones for each attempt.
    if (from.year == 0) {
        // "5/15 / 1999" is no range: an end vaguer than its start is a year.
        if (from.month != 0 && to.month == 0)
            return false;
        from.year = to.year;
        // In "5-6/2000" the end is June 2000 without a day, so the marked 5 was a month: the start
        // becomes May 2000. In "1-5 May 2000" the end has a day, so the 1 stays a day and borrows
        // May.
        if (from.bare_number && to.month != 0 && to.day == 0) {
            from.month = from.day;
            from.day = 0;
        } else if (from.day != 0 && from.month == 0) {
            from.month = to.month;
        }
    }
    // The end may borrow as well: in "1 May 2000 - 5" the 5 takes its year here and its month
    // below, giving 1 to 5 May 2000. If neither side has a year, both stay at zero and the last
    // check fails.
    if (to.year == 0)
        to.year = from.year;
    if (to.day != 0 && to.month == 0)
        to.month = from.month;
    return raw_date_usable(from) && raw_date_usable(to);
}

// `to` is null for a single date. The result holds one point or two, and a range with equal ends
// shrinks to one.
std::vector<DateValue::Point> points_of(RawDate const& from, RawDate const* to)
{
    std::vector<DateValue::Point> points;
    points.push_back(make_point(from.year, from.month, from.day));
    if (to != nullptr) {
        auto end = make_point(to->year, to->month, to->day);
        if (!same_point(points.front(), end))
            points.push_back(end);
    }
    return points;
}

std::optional<std::vector<DateValue::Point>> parse_raw_date(std::string_view text)
{
    text = trimmed(text);
    // The length limit bounds the work below, where every separator found can cause both sides to
    // be parsed again.
    if (text.empty() || text.size() > 200)
        return std::nullopt;
    // A complete ISO date must be recognised before the hyphen is tried as a range separator, or
    // "2000-05-17" would be open to being cut at its own hyphens.
    if (auto single = parse_iso_date(text); single && raw_date_usable(*single))
        return points_of(*single, nullptr);
    // Ranges: the strongest separator first, and of several hyphens the first
    // that leaves a date on both sides ("1999-05-01-1999-06-01").
    for (std::string_view separator : { std::string_view("/"), std::string_view("\u2013"), std::string_view("\u2014"),
                                        std::string_view(" - "), std::string_view("-") }) {
        // "1999-05-01-1999-06-01" fails at its first two hyphens, since what follows them is no
        // date, and succeeds at the third with 1 May and 1 June 1999.
        std::size_t at = text.find(separator);
        while (at != std::string_view::npos) {
            auto from = parse_worded_date(trimmed(text.substr(0, at)));
            auto to = parse_worded_date(trimmed(text.substr(at + separator.size())));
            if (from && to && complete_range(*from, *to))
                return points_of(*from, &*to);
            at = text.find(separator, at + 1);
        }
    }
    // Reached when no cut gave a usable range. "5/15/1999" ends up here: 15 is no month at the
    // first slash, and at the second the end is vaguer than the start, so it is read as one date,
    // 15 May 1999.
    if (auto single = parse_worded_date(text); single && raw_date_usable(*single))
        return points_of(*single, nullptr);
    return std::nullopt;
}

// A text that cannot be parsed is kept as the literal, so the date can still be shown as written.
// A literal already present is not overwritten.
void read_raw_into(DateValue& date, std::string_view raw)
{
    if (auto points = parse_raw_date(raw)) {
        date.parts = std::move(*points);
        return;
    }
    if (date.literal.empty())
        date.literal = std::string(trimmed(raw));
}

DateValue read_date(Json const& value)
{
    DateValue date;
    if (value.is_string()) {
        read_raw_into(date, value.get_ref<std::string const&>());
        return date;
    }
    // A bare number takes the same way as a text, so 1999 is read as the year "1999".
    if (value.is_number()) {
        if (auto text = number_text(value))
            read_raw_into(date, *text);
        return date;
    }
    if (!value.is_object())
        return date;

    if (auto const* parts = member(value, "date-parts"); parts != nullptr && parts->is_array()) {
        for (auto const& element : *parts) {
            // A date has a start and at most one end, so further entries are ignored.
            if (date.parts.size() == 2)
                break;
            auto point = read_point(element);
            if (!point)
                break;
            date.parts.push_back(*point);
        }
        // A blank start, as from [[0]], counts as no date at all, which lets the older forms below
        // have their turn.
        if (!date.parts.empty() && point_is_blank(date.parts.front()))
            date.parts.clear();
        if (date.parts.size() == 2 && same_point(date.parts[0], date.parts[1]))
            date.parts.pop_back();
    }
    if (date.parts.empty()) {
        // The members of the obsolete form {"year": 1999, "month": 5}.
        if (auto const* year = member(value, "year")) {
            auto const y = date_part_number(*year);
            auto const* month = member(value, "month");
            auto const* day = member(value, "day");
            auto const m = month != nullptr ? date_part_number(*month) : std::nullopt;
            auto const d = day != nullptr ? date_part_number(*day) : std::nullopt;
            // A year is needed here; month and day count as not given when they are missing or no
            // number.
            if (y && *y != 0)
                date.parts.push_back(make_point(*y, m.value_or(0), d.value_or(0)));
        }
    }
    // The season is stored beside the parts and does not depend on them.
    if (auto const* season = member(value, "season"))
        date.season = read_season(*season);
    if (auto const* circa = member(value, "circa"))
        date.circa = truthy(*circa);
    if (auto const* literal = member(value, "literal")) {
        if (auto text = scalar_text(*literal))
            date.literal = std::move(*text);
    }
    // The raw text is the last resort, used only when nothing above gave parts. The literal has
    // been read by now, so it stays even if the raw text cannot be parsed.
    if (date.parts.empty()) {
        if (auto const* raw = member(value, "raw"); raw != nullptr && raw->is_string()
            && !trimmed(raw->get_ref<std::string const&>()).empty())
            read_raw_into(date, raw->get_ref<std::string const&>());
    }
    return date;
}

// ---- Notes ---------------------------------------------------------------

// Zotero users put variables it has no field for into the note, one
// "name: value" per line (also written "{:name: value}"); processors read them
// as if they were members, when the item does not set them itself, and take
// those lines out of the note.
void read_note_fields(Reference& reference, std::set<std::string, std::less<>> const& from_item)
{
    auto note = reference.variables.find("note");
    if (note == reference.variables.end())
        return;
    std::string kept;
    // This is a view into the stored note, so the note itself may be rewritten only after the
    // loop.
    std::string_view const text = note->second;
    std::size_t start = 0;
    bool changed = false;
    // The comparison includes equality so that a note ending in a line break still has its empty
    // last line handled; the check at the loop's end then stops it.
    while (start <= text.size()) {
        auto const end = std::min(text.find('\n', start), text.size());
        std::string_view const line = text.substr(start, end - start);
        start = end + 1;
        std::string_view field = trimmed(line);
        // For "{:DOI: 10.1}" this leaves "DOI: 10.1". Both marks together need at least three
        // characters, so the length cannot go below zero.
        if (field.starts_with("{:") && field.ends_with("}"))
            field = field.substr(2, field.size() - 3);
        // The first colon splits, so the value may contain colons of its own.
        auto const colon = field.find(':');
        bool used = false;
        if (colon != std::string_view::npos && colon > 0) {
            std::string_view const key = field.substr(0, colon);
            std::string_view const value = trimmed(field.substr(colon + 1));
            // Spaces are not allowed in a key, so a sentence such as "See also: chapter 2" stays
            // in the note.
            bool const key_ok = std::all_of(key.begin(), key.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
            });
            // The check is against the item's own members, not the maps, because the maps also
            // hold what earlier note lines added. Otherwise a second "author:" line would be
            // refused.
            if (key_ok && !value.empty() && !from_item.contains(key)) {
                if (listed(kNameVariables, key)) {
                    PersonName name;
                    // "Doe || Jane" gives family and given name. Without the bars the value is one
                    // literal name. Neither form has particles or suffixes parsed out of it.
                    if (auto const bars = value.find("||"); bars != std::string_view::npos) {
                        name.family = std::string(trimmed(value.substr(0, bars)));
                        name.given = std::string(trimmed(value.substr(bars + 2)));
                    } else {
                        name.literal = std::string(value);
                    }
                    // Repeated lines add up in the order written, so several authors take one line
                    // each.
                    reference.names[std::string(key)].push_back(std::move(name));
                    used = true;
                } else if (listed(kDateVariables, key)) {
                    DateValue date;
                    read_raw_into(date, value);
                    // For dates and plain variables the first line wins. A repeated one changes
                    // nothing but is still taken out of the note.
                    if (!reference.dates.contains(key))
                        reference.dates.emplace(std::string(key), std::move(date));
                    used = true;
                } else if (listed(kNoteVariables, key) && key != "note") {
                    reference.variables.try_emplace(std::string(key), std::string(value));
                    used = true;
                }
            }
        }
        if (used) {
            changed = true;
        } else {
            if (!kept.empty())
                kept += '\n';
            kept += line;
        }
        if (end == text.size())
            break;
    }
    // Leaves a note without such lines exactly as it was, outer blanks included.
    if (!changed)
        return;
    auto const rest = trimmed(kept);
    // An emptied note is removed altogether, so looking up "note" gives null rather than a blank
    // text.
    if (rest.empty())
        reference.variables.erase(note);
    else
        note->second = std::string(rest);
}

// A text id is kept as written, without trimming. A number becomes its text, so 42 and "42" name
// the same work.
Result<std::string> read_id(Json const& item)
{
    auto const* id = member(item, "id");
    if (id != nullptr) {
        if (id->is_string())
            return id->get<std::string>();
        if (id->is_number()) {
            if (auto text = number_text(*id))
                return *text;
        }
    }
    return std::unexpected(std::string("A CSL item needs an \"id\" that is a text or a number."));
}

Result<Reference> read_reference(Json const& item)
{
    if (!item.is_object())
        return std::unexpected(std::string("A CSL item must be a JSON object."));
    Reference reference;
    reference.id = QV_TRY(read_id(item));
    if (auto const* type = member(item, "type"); type != nullptr && type->is_string())
        reference.type = std::string(trimmed(type->get_ref<std::string const&>()));
    // A type that is missing, blank or not a text falls back to this one.
    if (reference.type.empty())
        reference.type = "article";

    // Holds only the keys that gave a usable value. An item with an empty author list therefore
    // does not block an "author:" line in its note.
    std::set<std::string, std::less<>> from_item;
    for (auto const& [key, value] : item.items()) {
        if (key == "id" || key == "type")
            continue;
        // The key decides the kind before the value is looked at, so "issued": "1999" becomes a
        // date and not a plain text variable.
        if (listed(kNameVariables, key)) {
            auto names = read_names(value);
            if (!names.empty()) {
                from_item.insert(key);
                reference.names.emplace(key, std::move(names));
            }
        } else if (listed(kDateVariables, key)) {
            auto date = read_date(value);
            if (!date.empty()) {
                from_item.insert(key);
                reference.dates.emplace(key, std::move(date));
            }
        } else if (auto text = scalar_text(value)) {
            from_item.insert(key);
            // Any other key with a text or number is stored, whether or not it is a known CSL
            // variable; the alias step below depends on that.
            reference.variables.emplace(key, std::move(*text));
        }
    }
    // Zotero's names for two short forms.
    for (auto const& [alias, name] : { std::pair<std::string_view, std::string_view>("journalAbbreviation", "container-title-short"),
                                       std::pair<std::string_view, std::string_view>("shortTitle", "title-short") }) {
        // The CSL name wins when the item has both, and the alias entry stays as well.
        if (auto const* text = reference.variable(alias); text != nullptr && !reference.variables.contains(name))
            reference.variables.emplace(std::string(name), *text);
    }
    // Runs after the aliases so that a short title from the item, stored under its CSL name by
    // now, is not replaced by one from the note.
    read_note_fields(reference, from_item);
    return reference;
}

} // namespace
} // namespace reference_json

// Gives either a complete Reference or an error text; a partly filled one never reaches the
// caller.
Result<Reference> reference_from_json(nlohmann::json const& item)
{
    try {
        return reference_json::read_reference(item);
    } catch (std::exception const& error) {
        // The reader checks every kind before it reads a value; this is the
        // last guard that keeps a library exception inside the module.
        return std::unexpected(std::string("The CSL item could not be read: ") + error.what());
    }
}

} // namespace quorval::csl
