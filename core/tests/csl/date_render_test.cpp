/*
 * Checks how dates become output nodes and sort keys, by running detail::render_date and
 * detail::date_sort_key on small hand-built dates. Helper functions build the date element and the
 * value, DateFixture supplies the style, en-US locale and citation state, and date_test_text
 * flattens the resulting node for comparison with a plain string. A test stores its value under
 * "issued" in the fixture's reference, takes a context from the fixture and renders with it. The
 * context points back into the fixture, so the fixture has to outlive it, and contexts from one
 * fixture share the flag that records whether the year suffix was written.
 */
#include "csl/render_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorval::csl {
namespace {

// The text of a node, formatting left aside.
std::string date_test_text(Node const& node)
{
    std::string inner;
    // A node's own text counts just when it has no children; otherwise the text is built from
    // them.
    if (node.children.empty()) {
        inner = node.text;
    } else {
        bool first = true;
        for (auto const& child : node.children) {
            // Empty children are passed over before the delimiter is added, so year, month and a
            // missing day give "1999-03" and not "1999-03-".
            if (child.empty())
                continue;
            if (!first)
                inner += node.delimiter;
            inner += date_test_text(child);
            first = false;
        }
    }
    // Without inner text the affixes go too, so an empty node cannot leave a stray bracket or
    // space.
    if (inner.empty())
        return {};
    return node.prefix + inner + node.suffix;
}

// One point is a single date, two are a range. A point holds year, month and day, with 0 for a
// part that is not given.
DateValue date_value(std::vector<DateValue::Point> points)
{
    DateValue value;
    value.parts = std::move(points);
    return value;
}

// The has_ flags follow from whether the string is empty. They matter when a part overrides a
// locale's: an unset form keeps the locale's form. An explicitly empty form or affix cannot be
// made with this helper.
DatePart date_part(DatePartName name, std::string form = {}, std::string prefix = {}, std::string suffix = {})
{
    DatePart part;
    part.name = name;
    part.has_form = !form.empty();
    part.form = std::move(form);
    part.has_prefix = !prefix.empty();
    part.prefix = std::move(prefix);
    part.has_suffix = !suffix.empty();
    part.suffix = std::move(suffix);
    return part;
}

// The member order matters: the locale is built from the style and the renderer from both, and
// members are initialised in the order they are declared.
struct DateFixture {
    Style style;
    ResolvedLocale locale{ style, builtin_locales(), "en-US" };
    Renderer renderer{ style, locale };
    Reference reference;
    CiteState cite;
    bool year_suffix_done = false;

    detail::RenderContext context()
    {
        // The citation points at the fixture's own reference, so dates stored after this call are
        // still seen by the context.
        cite.reference = &reference;
        detail::RenderContext c{ renderer, style, locale, cite, RenderMode::citation, RenderLimits{} };
        // The flag lives in the fixture and is not reset here, so a second context from the same
        // fixture would find the suffix already done.
        c.year_suffix_done = &year_suffix_done;
        return c;
    }
};

// Parts joined by a delimiter: 1999, 3, 5 gives "1999-03-05".
Date iso_date()
{
    Date date;
    date.variable = "issued";
    date.delimiter = "-";
    date.parts = { date_part(DatePartName::year), date_part(DatePartName::month, "numeric-leading-zeros"),
                   date_part(DatePartName::day, "numeric-leading-zeros") };
    return date;
}

// Has no delimiter; the spaces are suffixes of the day and month, which lets the range cases check
// which affixes survive beside the dash.
Date text_date()
{
    Date date;
    date.variable = "issued";
    date.parts = { date_part(DatePartName::day, "numeric", "", " "), date_part(DatePartName::month, "long", "", " "),
                   date_part(DatePartName::year) };
    return date;
}

// Names a form and no parts, so the layout comes from the locale; parts_shown then limits which
// parts of it appear.
Date localized_date(DatePartsShown shown = DatePartsShown::year_month_day)
{
    Date date;
    date.variable = "issued";
    date.form = DateForm::text;
    date.parts_shown = shown;
    return date;
}

struct DateCase {
    char const* what;
    Date date;
    DateValue value;
    std::string want;
};

std::vector<DateCase> date_cases()
{
    using P = DateValue::Point;
    std::vector<DateCase> cases;
    cases.push_back({ "numeric parts with leading zeros", iso_date(), date_value({ P{ 1999, 3, 5 } }), "1999-03-05" });
    cases.push_back({ "missing day leaves its delimiter out", iso_date(), date_value({ P{ 1999, 3, 0 } }), "1999-03" });
    cases.push_back({ "month term", text_date(), date_value({ P{ 1999, 3, 5 } }), "5 March 1999" });

    Date short_year = iso_date();
    short_year.parts = { date_part(DatePartName::year, "short") };
    cases.push_back({ "short year", short_year, date_value({ P{ 1999, 0, 0 } }), "99" });

    Date year_only = iso_date();
    year_only.parts = { date_part(DatePartName::year) };
    // The sign is not printed: -50 becomes "50 BC". A positive year below 1000 gets "AD", as with
    // 800.
    cases.push_back({ "year before year one", year_only, date_value({ P{ -50, 0, 0 } }), "50 BC" });
    cases.push_back({ "year under a thousand", year_only, date_value({ P{ 800, 0, 0 } }), "800 AD" });

    DateValue spring = date_value({ P{ 2001, 0, 0 } });
    spring.season = 1;
    cases.push_back({ "season stands in for the month", text_date(), spring, "Spring 2001" });
    // Months past 12 stand for seasons. Here 14 - 12 = 2, the second season, Summer.
    cases.push_back({ "season written as month 13", text_date(), date_value({ P{ 2001, 14, 0 } }), "Summer 2001" });

    // In this block the offset is 20: 21 and 22 are seasons 1 and 2. The year is equal at both
    // ends and is written once, after the range.
    cases.push_back({ "season range written as months 21-24", text_date(),
                      date_value({ P{ 1999, 21, 0 }, P{ 1999, 22, 0 } }), "Spring\u2013Summer 1999" });
    // The offset here is 16, so 17 is season 1, Spring.
    cases.push_back({ "months 17-20 read as seasons too", text_date(), date_value({ P{ 1965, 17, 0 } }), "Spring 1965" });
    // Parts are repeated from the smallest up to the largest that differs. Here that is the day
    // alone; in the next case day and month are written twice, and in the one after that the year
    // as well. The space after the first 5 is dropped before the dash.
    cases.push_back({ "day range shares month and year", text_date(), date_value({ P{ 1999, 3, 5 }, P{ 1999, 3, 9 } }),
                      "5\u20139 March 1999" });
    cases.push_back({ "month range shares the year", text_date(),
                      date_value({ P{ 1999, 3, 5 }, P{ 1999, 4, 9 } }), "5 March\u20139 April 1999" });
    cases.push_back({ "year range writes both dates", text_date(),
                      date_value({ P{ 1999, 3, 5 }, P{ 2000, 4, 9 } }), "5 March 1999\u20139 April 2000" });
    cases.push_back({ "range of equal ends is one date", text_date(),
                      date_value({ P{ 1999, 3, 5 }, P{ 1999, 3, 5 } }), "5 March 1999" });

    // A range delimiter set on the differing part takes the place of the default en dash.
    Date custom_range = year_only;
    custom_range.parts[0].range_delimiter = "/";
    cases.push_back({ "the year part's range delimiter", custom_range,
                      date_value({ P{ 1999, 0, 0 }, P{ 2001, 0, 0 } }), "1999/2001" });
    // Just the shown parts decide whether the ends differ. March and May are not shown, so both
    // ends read 1999 and collapse into one.
    cases.push_back({ "a year-only date ignores months that differ", year_only,
                      date_value({ P{ 1999, 3, 0 }, P{ 1999, 5, 0 } }), "1999" });

    // An end point of zeros marks an open range: the dash is written with nothing after it.
    cases.push_back({ "a range without an end stays open", text_date(), date_value({ P{ 1987, 0, 0 }, P{ 0, 0, 0 } }),
                      "1987\u2013" });

    // A literal has no points, and its text bypasses the element's parts and their affixes.
    DateValue literal;
    literal.literal = "ca. 1850";
    cases.push_back({ "literal date as written", text_date(), literal, "ca. 1850" });
    return cases;
}

TEST(RenderDate, PartsFormsAndRanges)
{
    for (auto const& c : date_cases()) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps dates and the year-suffix flag from carrying over.
        DateFixture f;
        f.reference.dates["issued"] = c.value;
        auto context = f.context();
        auto const node = detail::render_date(context, c.date);
        ASSERT_TRUE(node.has_value()) << node.error();
        EXPECT_EQ(date_test_text(*node), c.want);
        EXPECT_EQ(node->mark, NodeMark::date);
    }
}

TEST(RenderDate, LocalizedDatesTakeTheStyleOverridesAndShownParts)
{
    struct Case {
        char const* what;
        DatePartsShown shown;
        std::vector<DatePart> overrides;
        std::string want;
    };
    // The locale's format is month, day, year. Hiding the day also removes its comma, giving
    // "March 1999". An override replaces just what it sets: a numeric month turns "March" into "3"
    // and leaves the rest, while brackets on the year leave its form alone.
    std::vector<Case> const cases = {
        { "the locale's text format", DatePartsShown::year_month_day, {}, "March 5, 1999" },
        { "year and month only", DatePartsShown::year_month, {}, "March 1999" },
        { "year only", DatePartsShown::year, {}, "1999" },
        { "the style's month form wins", DatePartsShown::year_month_day,
          { date_part(DatePartName::month, "numeric") }, "3 5, 1999" },
        { "an override without a form keeps the locale's", DatePartsShown::year_month_day,
          { date_part(DatePartName::year, "", "(", ")") }, "March 5, (1999)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DateFixture f;
        f.reference.dates["issued"] = date_value({ DateValue::Point{ 1999, 3, 5 } });
        Date date = localized_date(c.shown);
        date.parts = c.overrides;
        auto context = f.context();
        auto const node = detail::render_date(context, date);
        ASSERT_TRUE(node.has_value()) << node.error();
        EXPECT_EQ(date_test_text(*node), c.want);
    }
}

TEST(RenderDate, RangeDropsTheAffixOfThePartThatMeetsTheDelimiter)
{
    // The locale's "month day, year" format: without days, the month is the
    // last part of each end and its trailing space must not reach the dash.
    DateFixture f;
    f.reference.dates["issued"] = date_value({ DateValue::Point{ 1999, 3, 0 }, DateValue::Point{ 1999, 5, 0 } });
    auto context = f.context();
    auto const node = detail::render_date(context, localized_date());
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(date_test_text(*node), "March\u2013May 1999");
}

TEST(RenderDate, ImplicitYearSuffixFollowsTheFirstYearOnly)
{
    DateFixture f;
    f.reference.dates["issued"] = date_value({ DateValue::Point{ 1999, 3, 5 } });
    // Suffix number 2 is written as the letter "b".
    f.cite.year_suffix = 2;
    auto context = f.context();
    context.implicit_year_suffix = true;
    Date date = iso_date();
    // The part's own suffix shows where the letter goes: after the year and before the affix, as
    // in "1999b!".
    date.parts.front().suffix = "!";
    date.parts.front().has_suffix = true;

    auto const first = detail::render_date(context, date);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(date_test_text(*first), "1999b!-03-05");
    EXPECT_TRUE(f.year_suffix_done);
    // The same context is used again on purpose. The first call set the flag, so this one leaves
    // the letter out.
    auto const second = detail::render_date(context, date);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(date_test_text(*second), "1999!-03-05");

    // Without the style leaving it implicit, the date never adds it.
    DateFixture g;
    g.reference.dates["issued"] = f.reference.dates["issued"];
    // The suffix number is the same as before, so the implicit flag is what makes the difference.
    g.cite.year_suffix = 2;
    auto plain = g.context();
    auto const none = detail::render_date(plain, date);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(date_test_text(*none), "1999!-03-05");
}

TEST(RenderDate, SortKeysOrderDates)
{
    using P = DateValue::Point;
    // Earliest first. Years before year one must sort by age, -500 before -20, and a range comes
    // after the single date equal to its start, yet before a day in that month.
    std::vector<DateValue> const ordered = {
        date_value({ P{ -500, 0, 0 } }),
        date_value({ P{ -20, 0, 0 } }),
        date_value({ P{ 800, 0, 0 } }),
        date_value({ P{ 1999, 0, 0 } }),
        date_value({ P{ 1999, 3, 0 } }),
        date_value({ P{ 1999, 3, 0 }, P{ 1999, 4, 0 } }),
        date_value({ P{ 1999, 3, 5 } }),
        date_value({ P{ 2000, 1, 1 } }),
    };
    // Comparing neighbours is enough: strict order between each pair gives the order of the whole
    // list.
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(detail::date_sort_key(ordered[i - 1]), detail::date_sort_key(ordered[i]));
    }
    // Keys compare as text, so the year is padded to eight digits. Unpadded, "800" would sort
    // after "1999".
    EXPECT_EQ(detail::date_sort_key(ordered[6]), "00001999-03-05");
    // A season beside the date-parts says no month: spring 1999 sorts with
    // the bare year, before March, not after December; one written as the
    // month sorts after the months.
    DateValue spring = date_value({ P{ 1999, 0, 0 } });
    spring.season = 1;
    EXPECT_EQ(detail::date_sort_key(spring), detail::date_sort_key(ordered[3]));
    EXPECT_LT(detail::date_sort_key(spring), detail::date_sort_key(ordered[4]));
    EXPECT_GT(detail::date_sort_key(date_value({ P{ 1999, 13, 0 } })),
              detail::date_sort_key(date_value({ P{ 1999, 12, 31 } })));
    DateValue literal;
    literal.literal = "someday";
    // An empty key sorts before that of a dated item, because an empty string is less than a
    // non-empty one.
    EXPECT_EQ(detail::date_sort_key(literal), "");
}

TEST(RenderDate, SortingKeysOnlyTheShownParts)
{
    DateFixture f;
    f.reference.dates["issued"] = date_value({ DateValue::Point{ 1999, 3, 5 } });
    auto context = f.context();
    // With sorting set, render_date returns the sort key as the node's text in place of the
    // display form.
    context.sorting = true;
    Date year_only = iso_date();
    year_only.parts = { date_part(DatePartName::year) };
    auto const key = detail::render_date(context, year_only);
    ASSERT_TRUE(key.has_value());
    // The value has a month and day, but the element shows just the year, so the others count as
    // 00 and two dates in 1999 would tie.
    EXPECT_EQ(date_test_text(*key), "00001999-00-00");
    auto const full = detail::render_date(context, iso_date());
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(date_test_text(*full), "00001999-03-05");
}

TEST(RenderDate, MissingOrSuppressedDateRendersNothing)
{
    DateFixture f;
    auto context = f.context();
    auto const missing = detail::render_date(context, iso_date());
    // A missing variable is not an error: the call succeeds with an empty node.
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    // The date now exists, so an empty result below can come just from the suppression.
    f.reference.dates["issued"] = date_value({ DateValue::Point{ 1999, 0, 0 } });
    std::set<std::string, std::less<>> suppressed{ "issued" };
    // The context keeps a pointer to the set, which therefore has to live until rendering is done.
    context.suppressed = &suppressed;
    auto const hidden = detail::render_date(context, iso_date());
    ASSERT_TRUE(hidden.has_value());
    EXPECT_TRUE(hidden->empty());
}

} // namespace
} // namespace quorval::csl
