// Dates as CSL-JSON writes them: date-parts with numbers or texts, ranges,
// seasons, circa, literal texts, raw texts a processor has to read, and the
// obsolete year/month/day members.
#include "csl/reference.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace {

using quorval::csl::DateValue;
using quorval::csl::reference_from_json;

// Rows leave out trailing members that keep their defaults, so a row with just a JSON text and {
// 2005, 11, 15 } also expects season 0, no circa and an empty literal. Member order matters: a row
// that wants a literal must first write out 0 and false.
struct DateCase {
    std::string_view date_json;      // the value of "issued"
    // A month or day of 0 means that none was given or that it was dropped. A point of all zeros
    // still counts as the second end of a range, as in [[1987], [0]], but on its own it is no
    // date.
    std::vector<DateValue::Point> parts;
    // Filled from the "season" member alone; a season written as a month shows up in the point
    // instead, as month 13 to 16.
    int season = 0;
    bool circa = false;
    std::string_view literal;
    // Kept apart from empty parts, since a date that holds just a literal has no parts either and
    // yet is present.
    bool absent = false;             // the item ends up without the date
};

TEST(ReferenceDates, DatePartsRawTextsAndLiteralsGiveTheDate)
{
    // Season months come out as 13 + (month - 13) % 4, so 19 gives 15 and 21 gives 13, and the day
    // is dropped with them; 25 is past the last round and leaves the bare year. Raw text counts
    // when the parts give no date: [[0]] with raw "2001" yields 2001. The literal "(in press)"
    // needs the raw string delimiter j, because its own bracket and quote would close a plain raw
    // string.
    DateCase const cases[] = {
        { R"({"date-parts": [[2005, 11, 15]]})", { { 2005, 11, 15 } } },
        { R"({"date-parts": [["1965", "6", "1"]]})", { { 1965, 6, 1 } } },
        { R"({"date-parts": [["2000", "", ""]]})", { { 2000, 0, 0 } } },
        { R"({"date-parts": [[" 2000 ", "+5"]]})", { { 2000, 5, 0 } } },
        { R"({"date-parts": [[2000.0, 3]]})", { { 2000, 3, 0 } } },
        { R"({"date-parts": [[-44, 3, 15]]})", { { -44, 3, 15 } } },
        // Ranges: two points; the same point twice is one date.
        { R"({"date-parts": [[2003, 8, 3], [2003, 10, 23]]})", { { 2003, 8, 3 }, { 2003, 10, 23 } } },
        { R"({"date-parts": [[1999, 1, 2], [1999, 1, 2]]})", { { 1999, 1, 2 } } },
        { R"({"date-parts": [[1987], [0]]})", { { 1987, 0, 0 }, { 0, 0, 0 } } },
        { R"({"date-parts": [[1987], [1990], [2000]]})", { { 1987, 0, 0 }, { 1990, 0, 0 } } },
        // Seasons: months 17-24 count the seasons round again and become
        // 13-16; impossible months and days go.
        { R"({"date-parts": [["1999", "21"], ["2001", "22"]], "raw": "Spring 1999 - Summer 2001"})",
          { { 1999, 13, 0 }, { 2001, 14, 0 } } },
        { R"({"date-parts": [[2000, 14, 3]]})", { { 2000, 14, 0 } } },
        { R"({"date-parts": [[2000, 13]]})", { { 2000, 13, 0 } } },
        { R"({"date-parts": [[2000, 19, 5]]})", { { 2000, 15, 0 } } },
        { R"({"date-parts": [[2000, 25, 5]]})", { { 2000, 0, 0 } } },
        { R"({"date-parts": [[2000, 2, 40]]})", { { 2000, 2, 0 } } },
        { R"({"date-parts": [[2000]], "season": 3})", { { 2000, 0, 0 } }, 3 },
        { R"({"date-parts": [[2000]], "season": "Winter"})", { { 2000, 0, 0 } }, 4 },
        { R"({"date-parts": [[2000]], "season": "22:56:08"})", { { 2000, 0, 0 } }, 0 },
        { R"({"date-parts": [[2005, 12, 15]], "circa": 1})", { { 2005, 12, 15 } }, 0, true },
        { R"({"date-parts": [[2005]], "circa": "true"})", { { 2005, 0, 0 } }, 0, true },
        // Literal texts stand beside the parts, or alone.
        { R"j({"date-parts": [], "literal": "(in press)"})j", {}, 0, false, "(in press)" },
        { R"({"literal": "maybe around 2000bc sometime?"})", {}, 0, false, "maybe around 2000bc sometime?" },
        // Raw texts: read where they can be, kept as text where not.
        { R"({"raw": "1999-2000"})", { { 1999, 0, 0 }, { 2000, 0, 0 } } },
        { R"({"raw": "May 1999"})", { { 1999, 5, 0 } } },
        { R"({"raw": "15 May 1999"})", { { 1999, 5, 15 } } },
        { R"({"raw": "May 15, 1999"})", { { 1999, 5, 15 } } },
        { R"({"raw": "Spring 2000"})", { { 2000, 13, 0 } } },
        { R"({"raw": "2000-05-17"})", { { 2000, 5, 17 } } },
        { R"({"raw": "2000-05-17T10:00:00Z"})", { { 2000, 5, 17 } } },
        { R"({"raw": "2000-05"})", { { 2000, 5, 0 } } },
        { R"({"raw": "2004-10-01/2004-10-14"})", { { 2004, 10, 1 }, { 2004, 10, 14 } } },
        { R"({"raw": "1999-05-01-1999-06-01"})", { { 1999, 5, 1 }, { 1999, 6, 1 } } },
        { R"({"raw": "May-June 2000"})", { { 2000, 5, 0 }, { 2000, 6, 0 } } },
        { R"({"raw": "1–5 May 2000"})", { { 2000, 5, 1 }, { 2000, 5, 5 } } },
        { R"({"raw": "Spring 1999 - Summer 2001"})", { { 1999, 13, 0 }, { 2001, 14, 0 } } },
        { R"({"raw": "5/15/1999"})", { { 1999, 5, 15 } } },
        { R"({"raw": "15.06.2000"})", { { 2000, 6, 15 } } },
        { R"({"raw": "44 BC"})", { { -44, 0, 0 } } },
        { R"({"raw": "Sept. 3, 1970"})", { { 1970, 9, 3 } } },
        { R"({"raw": "Bogus Date"})", {}, 0, false, "Bogus Date" },
        { R"({"raw": "the 5th of never"})", {}, 0, false, "the 5th of never" },
        { R"({"raw": "5/15 - 1999"})", {}, 0, false, "5/15 - 1999" },
        { R"({"date-parts": [["1999", "21"]], "raw": "ignored when parts are there"})", { { 1999, 13, 0 } } },
        { R"({"date-parts": [[0]], "raw": "2001"})", { { 2001, 0, 0 } } },
        { R"("2010-02")", { { 2010, 2, 0 } } },
        { R"(1984)", { { 1984, 0, 0 } } },
        // The obsolete members.
        { R"({"year": 1999, "month": "5", "day": 4})", { { 1999, 5, 4 } } },
        { R"({"year": "1999"})", { { 1999, 0, 0 } } },
        // Nothing to show: the date is left out.
        { R"({"date-parts": []})", {}, 0, false, "", true },
        { R"({"date-parts": [[0]]})", {}, 0, false, "", true },
        { R"({"date-parts": [["spring"]]})", {}, 0, false, "", true },
        { R"({"date-parts": [[99999999999]]})", {}, 0, false, "", true },
        { R"({"season": 2})", {}, 0, false, "", true },
        { R"({"raw": "   "})", {}, 0, false, "", true },
        { R"(null)", {}, 0, false, "", true },
        { R"([2000])", {}, 0, false, "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.date_json);
        // The id has to be there because an item without one is refused, and no date could then be
        // looked up.
        auto item = nlohmann::json::object({ { "id", "a" } });
        // Each text is a whole JSON document, so a row can also pass a bare number, a text, null
        // or an array as the date.
        item["issued"] = nlohmann::json::parse(c.date_json);
        auto const reference = reference_from_json(item);
        // A failed ASSERT ends the whole test, so the rows after it do not run. The streamed
        // error() is evaluated on failure only, so it is not called on a result that holds a
        // value.
        ASSERT_TRUE(reference.has_value()) << reference.error();
        auto const* date = reference->date("issued");
        if (c.absent) {
            EXPECT_EQ(date, nullptr);
            continue;
        }
        ASSERT_NE(date, nullptr);
        // The sizes must agree before the loop indexes both lists with the same i. This also
        // catches a doubled point: [1999, 1, 2] given twice must leave one.
        ASSERT_EQ(date->parts.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(date->parts[i].year, c.parts[i].year);
            EXPECT_EQ(date->parts[i].month, c.parts[i].month);
            EXPECT_EQ(date->parts[i].day, c.parts[i].day);
        }
        EXPECT_EQ(date->season, c.season);
        EXPECT_EQ(date->circa, c.circa);
        EXPECT_EQ(date->literal, c.literal);
    }
}

TEST(ReferenceDates, EveryDateVariableIsReadAsADate)
{
    constexpr std::string_view kVariables[] = {
        "accessed", "available-date", "event-date", "issued", "original-date", "submitted",
    };
    auto item = nlohmann::json::object({ { "id", "a" } });
    // The inner list has two elements and starts with a text, so the JSON library reads the braces
    // as an object with one member, not as an array.
    for (auto const variable : kVariables)
        item[std::string(variable)] = { { "date-parts", { { 2001, 2, 3 } } } };
    auto const reference = reference_from_json(item);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    // A date must not be kept a second time as an ordinary variable. The id may not appear there
    // either, or the map would not be empty.
    EXPECT_TRUE(reference->variables.empty());
    for (auto const variable : kVariables) {
        SCOPED_TRACE(variable);
        auto const* date = reference->date(variable);
        ASSERT_NE(date, nullptr);
        ASSERT_EQ(date->parts.size(), 1u);
        // The day is the last of the three numbers, so finding 3 here shows that the list was read
        // to its end.
        EXPECT_EQ(date->parts[0].day, 3);
    }
}

} // namespace
