// What the feeds make of their services' answers: the markup clean-up, the
// topics and the arXiv query, the days and ISO weeks of the Hugging Face
// windows (the weeks checked against GNU date), and the rules by which a
// Hugging Face paper, a Europe PMC result and a Hacker News story become
// items.
#include <gtest/gtest.h>

#include "discovery/feed_sources.h"
#include "support/temp_folder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono;
using discovery::FeedItem;

// Takes C string literals so the case tables below can spell lists inline. An empty list gives an
// empty vector, and each text ends at its terminating zero.
std::vector<std::string> feed_test_strings(std::initializer_list<char const*> texts)
{
    // Two pointers to C strings cannot themselves become std::string elements, so the braces
    // select the iterator-range constructor, which copies each text into its own string.
    return { texts.begin(), texts.end() };
}

// Block-level tags, opening or closing and in any letter case, each turn into one space, while
// inline tags vanish, so "H<sub>2</sub>O" stays one word. Spaces are not merged at this stage:
// "</h4><p>" leaves two. Callers that want tidy text must collapse white space afterwards, as the
// Europe PMC titles further down show.
TEST(FeedTextCleanUp, RemovesTagsAndDecodesTheFiveEntitiesOnce)
{
    struct Case {
        char const* input;
        char const* expected;
    };
    // Tags have to go before entities are decoded; otherwise "&lt;b&gt;" would become a tag and be
    // removed. Decoding runs once, so "&amp;lt;" ends as "&lt;" and not "<". Any "<" opens a tag:
    // "x < y and z > w" loses everything from "<" to ">", leaving both outer spaces, and an
    // unclosed "<" drops the rest of the text. A lone ">" is kept.
    Case const cases[] = {
        { "<h4>Background</h4><p>Cells grow.</p><br>Methods<br/>We looked.",
            " Background  Cells grow.  Methods We looked." },
        { "H<sub>2</sub>O and <i>in vivo</i>", "H2O and in vivo" },
        { "a<P>b</DIV>c<br/>d<p class=\"x\">e", "a b c d e" },
        { "<li>x</li><section>y</SECTION><title>t</title>", " x  y  t " },
        // The name ends at white space or "/", after any leading slashes.
        { "a<//br>b<br\tclass=1>c<brx>d< br>e", "a b cde" },
        { "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>" },
        { "&amp;lt; &quot;q&quot; &#39;s&#39; &nbsp; &#60;", "&lt; \"q\" 's' &nbsp; &#60;" },
        { "x < y and z > w", "x  w" },
        { "kept > as text", "kept > as text" },
        { "cut <b unclosed", "cut " },
        { "Plain text, no markup.", "Plain text, no markup." },
        { "é<i>ü</i>ß", "éüß" },
    };
    // The input is printed on failure because the rows have no titles.
    for (auto const& c : cases)
        EXPECT_EQ(discovery::strip_feed_html(c.input), c.expected) << c.input;
}

// Characters other than letters, numbers and hyphens act as separators, runs of white space shrink
// to one space and the ends are trimmed. "Q&A" therefore becomes "Q A", and "!!!" becomes empty
// and is dropped. Repeats are found after this clean-up, and the first spelling stays: "Graph
// neural" wins over "GRAPH NEURAL!". Numbers include Unicode ones such as a superscript two or a
// Roman numeral character.
TEST(FeedKeywords, KeepLettersNumbersAndHyphensDropRepeatsAndStopAtEight)
{
    struct Case {
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        { feed_test_strings({ "Graph  neural", "graph neural", "GRAPH NEURAL!" }), feed_test_strings({ "Graph neural" }) },
        { feed_test_strings({ "Q&A", "!!!", "   ", "" }), feed_test_strings({ "Q A" }) },
        { feed_test_strings({ " self-attention\t", "a\u2014b", "x\u00b2 \u216b" }),
            feed_test_strings({ "self-attention", "a b", "x\u00b2 \u216b" }) },
        // Only ASCII letters compare without case.
        { feed_test_strings({ "stra\u00dfe", "STRASSE", "\u00c4rger", "\u00e4rger" }),
            feed_test_strings({ "stra\u00dfe", "STRASSE", "\u00c4rger", "\u00e4rger" }) },
        { feed_test_strings({ "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9" }),
            feed_test_strings({ "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8" }) },
        // Dropped texts do not count towards the eight.
        { feed_test_strings({ "k1", "K1", "??", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9" }),
            feed_test_strings({ "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8" }) },
    };
    // PrintToString is needed here because a vector of strings has no stream operator of its own.
    for (auto const& c : cases)
        EXPECT_EQ(discovery::normalize_feed_keywords(c.input), c.expected) << ::testing::PrintToString(c.input);
}

// Categories are trimmed and checked, keywords go through the same clean-up as above, and the two
// groups are joined with AND. A group gets parentheses only when it holds more than one term, so a
// single keyword appears bare after AND. With no usable term in either group the result is
// nullopt, not an empty query.
TEST(FeedArxivQuery, ValidCategoriesAndKeywordsMakeTheSearchQuery)
{
    struct Case {
        char const* title;
        std::vector<std::string> categories;
        std::vector<std::string> keywords;
        std::optional<std::string> expected;
    };
    // Unlike keywords, categories are neither deduplicated nor reordered: "cs.LG" given twice is
    // searched twice. The limit of eight counts valid ones only, so in the row with "X" the query
    // runs from a1 to a8 and a9 is left out.
    Case const cases[] = {
        { "both parts", feed_test_strings({ "cs.LG", "cs.CL" }), feed_test_strings({ "diffusion models" }),
            "(cat:cs.LG OR cat:cs.CL) AND all:\"diffusion models\"" },
        { "nothing", {}, {}, std::nullopt },
        { "nothing usable", feed_test_strings({ "CS.LG", "cs_LG", "", "1cs" }), feed_test_strings({ "!!", " " }),
            std::nullopt },
        { "one trimmed category", feed_test_strings({ " hep-th\n" }), {}, "cat:hep-th" },
        { "keywords only", {}, feed_test_strings({ "Graph  neural", "protein!" }),
            "(all:\"Graph neural\" OR all:\"protein\")" },
        { "repeats stay", feed_test_strings({ "cs.LG", "cs.LG" }), {}, "(cat:cs.LG OR cat:cs.LG)" },
        { "eight valid ones, invalid ones not counted",
            feed_test_strings({ "a1", "X", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9" }), {},
            "(cat:a1 OR cat:a2 OR cat:a3 OR cat:a4 OR cat:a5 OR cat:a6 OR cat:a7 OR cat:a8)" },
        { "order matters", feed_test_strings({ "cs.CL", "cs.LG" }), {}, "(cat:cs.CL OR cat:cs.LG)" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(discovery::arxiv_new_query(c.categories, c.keywords), c.expected) << c.title;

    // The text is a std::string, not a C string as in the other tables, so that rows can be built
    // to an exact length.
    struct Category {
        std::string text;
        bool valid;
    };
    // Upper case is accepted after the dot ("astro-ph.CO") but not in front of it ("CS.LG").
    // Underscores, inner spaces and non-ASCII letters fail. The longest accepted text has 24
    // characters; the rows with 24 and 25 letters pin both sides of that limit.
    Category const categories[] = { { "cs.LG", true }, { "astro-ph.CO", true }, { "q-bio.NC", true },
        { "hep-th", true }, { "CS.LG", false }, { "cs_LG", false }, { "", false }, { "cs LG", false },
        { std::string(24, 'a'), true }, { std::string(25, 'a'), false }, { "\u00e9t", false } };
    for (auto const& c : categories)
        EXPECT_EQ(discovery::is_arxiv_category(c.text), c.valid) << c.text;
}

// Entries map one to one and in order to items. A missing or unreadable date clears only the
// published field; the entry itself is kept.
TEST(FeedArxivItems, CarryTheEntrysHitCategoriesAndDate)
{
    discovery::ArxivAtomEntry dated;
    dated.hit.title = "Dated";
    dated.hit.source = "arxiv";
    dated.categories = { "cs.LG", "stat.ML" };
    dated.published = "2024-01-15T09:30:00Z";
    // Copied before anything else changes, so the three entries differ only in what each case is
    // about.
    auto undated = dated;
    undated.hit.title = "Undated";
    undated.published = std::nullopt;
    auto odd = dated;
    // Day-first order is not recognised, so this must give no date rather than a wrong one.
    odd.published = "15.01.2024";

    auto const items = discovery::arxiv_entries_to_feed_items({ dated, undated, odd });
    ASSERT_EQ(items.size(), 3u);
    FeedItem expected;
    expected.hit = dated.hit;
    expected.categories = dated.categories;
    // The time of day is cut off: "2024-01-15T09:30:00Z" becomes the plain day.
    expected.published = "2024-01-15";
    // Comparing the whole item also catches fields that should have stayed unset, such as points
    // or a venue.
    EXPECT_EQ(items[0], expected);
    EXPECT_EQ(items[1].hit.title, "Undated");
    EXPECT_EQ(items[1].published, std::nullopt);
    EXPECT_EQ(items[2].published, std::nullopt);
}

// The primary window holds the given day and the fallback is the one just before it: the previous
// day, ISO week or month. Both always share the same key.
TEST(FeedWindows, DaysWeeksAndMonthsAroundTheTurnsOfTheYear)
{
    using discovery::HfPeriod;
    struct Case {
        HfPeriod period;
        year_month_day today;
        char const* primary;
        char const* fallback;
    };
    // An ISO week belongs to the year that holds its Thursday. 2024-12-31 is a Tuesday whose
    // Thursday is 2025-01-02, hence 2025-W01; 2021-01-03 is a Sunday whose Thursday is 2020-12-31,
    // hence 2020-W53. The month step must work on year and month alone, since one month before
    // 2024-03-31 has no day 31. Years are padded to four digits, as 0999 shows.
    Case const cases[] = {
        { HfPeriod::Today, 2024y / March / 1, "2024-03-01", "2024-02-29" },
        { HfPeriod::Today, 2023y / March / 1, "2023-03-01", "2023-02-28" },
        { HfPeriod::Today, 2024y / January / 1, "2024-01-01", "2023-12-31" },
        { HfPeriod::Today, year(999) / January / 5, "0999-01-05", "0999-01-04" },
        { HfPeriod::Week, 2023y / December / 31, "2023-W52", "2023-W51" },
        { HfPeriod::Week, 2024y / January / 1, "2024-W01", "2023-W52" },
        { HfPeriod::Week, 2024y / December / 31, "2025-W01", "2024-W52" },
        { HfPeriod::Week, 2021y / January / 3, "2020-W53", "2020-W52" },
        { HfPeriod::Week, 2021y / January / 10, "2021-W01", "2020-W53" },
        { HfPeriod::Week, 2024y / January / 17, "2024-W03", "2024-W02" },
        { HfPeriod::Month, 2024y / January / 15, "2024-01", "2023-12" },
        { HfPeriod::Month, 2024y / March / 31, "2024-03", "2024-02" },
    };
    for (auto const& c : cases) {
        auto const windows = discovery::hf_period_query(c.period, c.today);
        // Stops the test here, because the next lines dereference the optional.
        ASSERT_TRUE(windows) << c.primary;
        auto const key = c.period == HfPeriod::Today ? "date" : c.period == HfPeriod::Week ? "week" : "month";
        // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
        // comma inside the braces.
        EXPECT_EQ(windows->primary, (discovery::HfWindow { key, c.primary }));
        EXPECT_EQ(windows->fallback, (discovery::HfWindow { key, c.fallback })) << c.primary;
    }
    // Trending has no calendar window, so there is nothing to ask for by date, and callers must
    // handle the empty result.
    EXPECT_EQ(discovery::hf_period_query(HfPeriod::Trending, 2024y / January / 1), std::nullopt);
}

// The days go to a file, one per line, and a single run of date converts them all, which avoids
// starting a process for each of the 6575 days. The test needs a date command with GNU's -f option
// and a POSIX popen.
TEST(FeedWindows, IsoWeeksAgreeWithGnuDate)
{
    // Every day of 2015 to 2032: all the ways a year can start and end.
    test::TempFolder folder("feed-weeks");
    auto const list = folder.path() / "days.txt";
    // Filled in step with the file, so that line i of the answer belongs to day i.
    std::vector<sys_days> all_days;
    {
        // The stream lives in its own block so that it is closed, and its buffer written out,
        // before date opens the file.
        std::ofstream out(list);
        // Stepping in sys_days counts real days, so month ends and leap days need no special care;
        // year_month_day is only made for printing.
        for (sys_days day = sys_days(2015y / January / 1); day <= sys_days(2032y / December / 31); day += days(1)) {
            all_days.push_back(day);
            out << discovery::feed_date_text(year_month_day(day)) << "\n";
        }
    }
    // %G is the ISO week's own year, which differs from the calendar year around New Year; %Y
    // would give 2024-W01 for 2024-12-31. The -u option keeps the local time zone out of the
    // conversion. The path sits in single quotes for the shell, so it must not contain one itself.
    auto const command = "date -u -f '" + list.string() + "' +%G-W%V";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> peer;
    // A line such as "2015-W01" with its newline and terminating zero takes 10 bytes, so one fgets
    // call reads a whole line.
    char line[64];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // fgets keeps the newline, which has to go before the comparison; the last line may come
        // without one.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        peer.push_back(text);
    }
    // Reading to the end first and then checking the exit status shows that date accepted the
    // whole list. The size check that follows keeps the indexing below in range.
    ASSERT_EQ(::pclose(pipe), 0);
    ASSERT_EQ(peer.size(), all_days.size());
    // ASSERT rather than EXPECT ends at the first differing day, since one wrong rule would
    // otherwise report a great many.
    for (std::size_t i = 0; i < all_days.size(); ++i)
        ASSERT_EQ(discovery::iso_week_text(all_days[i]), peer[i])
            << discovery::feed_date_text(year_month_day(all_days[i]));
}

// A daily-papers element with every field a card shows.
nlohmann::ordered_json hf_test_element()
{
    // The values sit on the edges of the rules: an upvote count above 32 bits, a project page one
    // letter short of "http", authors that are blank, nameless or not objects, and a first media
    // URL that is not https. The paper and the element around it both carry a title and a summary,
    // so the tests can tell which one was used.
    return nlohmann::ordered_json::parse(R"({
        "paper": {
            "id": "2401.01234",
            "title": "  Deep\n  Things ",
            "authors": [{"name": " Ada  Lovelace "}, {"name": "  "}, {"user": "x"}, "Grace Hopper"],
            "summary": "Sum\nmary",
            "publishedAt": "2024-01-03T10:00:00.000Z",
            "upvotes": 5000000000,
            "githubStars": 12,
            "githubRepo": "https://github.com/a/b",
            "projectPage": "htt",
            "ai_summary": " short  tl;dr ",
            "mediaUrls": ["https://cdn.example/p.jpg"]
        },
        "numComments": 3,
        "mediaUrls": ["http://cdn.example/a.png", "https://cdn.example/b.PNG?w=2"],
        "thumbnail": "https://cdn.example/t.png",
        "title": "Element title",
        "summary": "Element summary"
    })");
}

// The paper's own title and summary win over the element's, and white space in texts is collapsed.
// Of the four authors only the object with a non-blank name remains; the bare string is skipped.
TEST(FeedHuggingFace, AnElementBecomesACard)
{
    auto const item = discovery::parse_hf_daily_paper(hf_test_element());
    ASSERT_TRUE(item);
    FeedItem expected;
    // The expected hit comes from the shared helper, so this test checks what is passed to it,
    // while the identifiers and links it derives are taken as given.
    expected.hit = discovery::arxiv_hit_from_id("2401.01234", "Deep Things", { "Ada Lovelace" }, "Sum mary",
        "huggingface");
    expected.published = "2024-01-03";
    // 5000000000 does not fit in 32 bits and is held at the largest unsigned value instead of
    // wrapping round.
    expected.upvotes = 4294967295u;
    expected.comments = 3;
    expected.github_stars = 12;
    expected.github_url = "https://github.com/a/b";
    expected.tldr = "short tl;dr";
    expected.discussion_url = "https://huggingface.co/papers/2401.01234";
    // The element's first URL fails for being http; the second passes although its extension is in
    // upper case and followed by a query.
    expected.image_url = "https://cdn.example/b.PNG?w=2";
    EXPECT_EQ(*item, expected);
}

// A fallback is used only when the key is absent. With the paper's title removed, the element's
// title steps in, but a title that is blank or a number rejects the element even though the outer
// title is there. The summary follows the same pattern with a milder end: a number gives no
// abstract, not the outer one.
TEST(FeedHuggingFace, ElementRulesOneChangeAtATime)
{
    // Each case changes the element above (a JSON merge patch: null removes
    // a key) and says what becomes of it; nullopt: the element is left out.
    struct Case {
        char const* patch;
        // std::function lets the table hold the named lambda and the differing generic ones in one
        // field.
        std::function<void(std::optional<FeedItem> const&)> check;
    };
    auto const rejected = [](std::optional<FeedItem> const& item) { EXPECT_FALSE(item); };
    // Image candidates are tried in a fixed order: the element's mediaUrls, then the paper's, then
    // the thumbnail. The last three rows remove or spoil them one after another, until none is
    // left and the image is unset.
    Case const cases[] = {
        { R"({"paper": {"id": "not an identifier"}})", rejected },
        { R"({"paper": {"id": 2401.01234}})", rejected },
        { R"({"paper": "2401.01234"})", rejected },
        { R"({"paper": {"title": "  \n "}})", rejected },
        { R"({"paper": {"title": 5}})", rejected },
        { R"({"paper": {"title": null}, "title": null})", rejected },
        { R"({"paper": {"id": "https://arxiv.org/abs/2401.01234v3"}})",
            [](auto const& item) { EXPECT_EQ(item->hit.value, "2401.01234"); } },
        { R"({"paper": {"title": null}, "title": " From\tthe element "})",
            [](auto const& item) { EXPECT_EQ(item->hit.title, "From the element"); } },
        { R"({"paper": {"summary": null}})",
            [](auto const& item) { EXPECT_EQ(item->hit.abstract, "Element summary"); } },
        { R"({"paper": {"summary": 5}})", [](auto const& item) { EXPECT_EQ(item->hit.abstract, std::nullopt); } },
        { R"({"paper": {"authors": {"name": "A"}}})", [](auto const& item) { EXPECT_TRUE(item->hit.authors.empty()); } },
        { R"({"paper": {"upvotes": -1, "githubStars": 2.5}, "numComments": "3"})",
            [](auto const& item) {
                // Counts must be non-negative integers. A negative number, a fraction and a number
                // in quotes each leave the field unset instead of becoming zero.
                EXPECT_EQ(item->upvotes, std::nullopt);
                EXPECT_EQ(item->github_stars, std::nullopt);
                EXPECT_EQ(item->comments, std::nullopt);
            } },
        { R"({"paper": {"githubRepo": "ftp://x", "projectPage": "http"}})",
            [](auto const& item) {
                EXPECT_EQ(item->github_url, std::nullopt);
                // The check is on the prefix alone, so a bare "http" passes where "htt" in the
                // unchanged element does not.
                EXPECT_EQ(item->project_url, "http");
            } },
        { R"({"paper": {"ai_summary": " \n"}})", [](auto const& item) { EXPECT_EQ(item->tldr, std::nullopt); } },
        { R"({"paper": {"publishedAt": "Jan 3"}})", [](auto const& item) { EXPECT_EQ(item->published, std::nullopt); } },
        { R"({"mediaUrls": null})",
            [](auto const& item) { EXPECT_EQ(item->image_url, "https://cdn.example/p.jpg"); } },
        { R"({"mediaUrls": ["https://cdn.example/a.svg"], "paper": {"mediaUrls": null}})",
            [](auto const& item) { EXPECT_EQ(item->image_url, "https://cdn.example/t.png"); } },
        { R"({"mediaUrls": null, "paper": {"mediaUrls": null}, "thumbnail": "https:/"})",
            [](auto const& item) { EXPECT_EQ(item->image_url, std::nullopt); } },
    };
    for (auto const& c : cases) {
        // Adds the patch to any failure message from the lambdas, whose own line numbers would not
        // tell which run of the loop failed.
        SCOPED_TRACE(c.patch);
        // merge_patch changes its object in place, so each case starts from a fresh element;
        // reusing one would let the patches pile up.
        auto element = hf_test_element();
        element.merge_patch(nlohmann::ordered_json::parse(c.patch));
        c.check(discovery::parse_hf_daily_paper(element));
    }
    // An element that is not a JSON object is left out as well, without an exception.
    EXPECT_FALSE(discovery::parse_hf_daily_paper(Json(42)));

    struct Image {
        Json value;
        bool accepted;
    };
    // The extension is compared without case and looked for in front of "?" or "#" only.
    // "a.txt?f=b.png" therefore fails although the URL ends in ".png". Values that are not strings
    // are refused.
    Image const images[] = { { "https://x/a.png", true }, { "https://x/A.JPG?raw=1", true },
        { "https://x/a.gif#top", true }, { "https://x/a.jpeg", true }, { "https://x/a.WebP", true },
        { "http://x/a.png", false }, { "https://x/a.pngx", false }, { "https://x/a.txt?f=b.png", false },
        { "https://", false }, { "https:/x.png", false }, { 42, false }, { nullptr, false } };
    for (auto const& image : images)
        EXPECT_EQ(discovery::hf_image_url(image.value), image.accepted) << image.value.dump();
}

// A Europe PMC result with HTML in its title and abstract.
nlohmann::ordered_json europepmc_test_result()
{
    // pubYear and firstPublicationDate name different years on purpose, so that a test can see
    // which of them supplied the year. The authors cover an empty last name, a full pair of names,
    // a last name alone and an entry that is not an object.
    return nlohmann::ordered_json::parse(R"({
        "id": "PPR123456",
        "doi": " 10.1101/2024.01.01.ABC ",
        "title": "<i>A</i> study   of things...",
        "abstractText": "<h4>Background</h4>One<br/>two &amp; three",
        "authorList": {"author": [
            {"firstName": "Zuz", "lastName": "", "fullName": "Zuz Rorirori"},
            {"firstName": " Ada ", "lastName": "Lovelace", "fullName": "ignored"},
            {"lastName": "Solo"},
            "Not an object"
        ]},
        "pubYear": "2023",
        "firstPublicationDate": "2024-01-02",
        "bookOrReportDetails": {"publisher": " bio\nRxiv "},
        "citedByCount": 7
    })");
}

// Title and abstract pass through the markup clean-up and are then collapsed and trimmed, and the
// title also loses its trailing dots. An author is first plus last name when both are there, else
// the full name; "Solo" has neither and is dropped.
TEST(FeedEuropePmc, AResultBecomesAnItem)
{
    auto const item = discovery::parse_europepmc_result(europepmc_test_result());
    ASSERT_TRUE(item);
    FeedItem expected;
    // A reference, so that filling in hit fills in expected; a copy would leave expected.hit
    // empty.
    auto& hit = expected.hit;
    // Only the canonical identifier is in lower case, so that spellings of one DOI meet in one
    // key. The value, the doi field and the link keep the case the service sent.
    hit.canonical_id = "doi:10.1101/2024.01.01.abc";
    hit.kind = "doi";
    hit.value = "10.1101/2024.01.01.ABC";
    hit.title = "A study of things";
    hit.authors = { "Zuz Rorirori", "Ada Lovelace" };
    hit.abstract = "Background One two & three";
    hit.year = 2023;
    hit.doi = "10.1101/2024.01.01.ABC";
    hit.source = "europepmc";
    hit.url = "https://doi.org/10.1101/2024.01.01.ABC";
    expected.published = "2024-01-02";
    expected.venue = "bio Rxiv";
    expected.citations = 7;
    EXPECT_EQ(*item, expected);
}

TEST(FeedEuropePmc, ResultRulesOneChangeAtATime)
{
    struct Case {
        char const* patch;
        std::function<void(std::optional<FeedItem> const&)> check;
    };
    auto const rejected = [](std::optional<FeedItem> const& item) { EXPECT_FALSE(item); };
    // Without a usable DOI, be it missing, blank or not a string, the item stays but has no
    // identity fields, and its link is built from the result's id. If the id is missing too, the
    // link is unset and the item is still returned.
    auto const preprint_page = [](std::optional<FeedItem> const& item) {
        EXPECT_EQ(item->hit.canonical_id, "");
        EXPECT_EQ(item->hit.kind, "");
        EXPECT_EQ(item->hit.value, "");
        EXPECT_EQ(item->hit.doi, std::nullopt);
        EXPECT_EQ(item->hit.url, "https://europepmc.org/article/PPR/PPR123456");
    };
    // 2024 can only come from firstPublicationDate, as pubYear says 2023.
    auto const year_from_date = [](std::optional<FeedItem> const& item) { EXPECT_EQ(item->hit.year, 2024); };
    // The title is tested after its clean-up, so one made of dots or of tags alone counts as
    // missing and rejects the result. pubYear must be a string that reads as a number from its
    // first character: "+2023" is accepted, while " 2023" and the JSON number 2023 fall back to
    // the date.
    Case const cases[] = {
        { R"({"title": "....."})", rejected },
        { R"({"title": "<b></b> <br>"})", rejected },
        { R"({"title": 5})", rejected },
        { R"({"title": null})", rejected },
        { R"({"doi": null})", preprint_page },
        { R"({"doi": "  "})", preprint_page },
        { R"({"doi": 10})", preprint_page },
        { R"({"doi": null, "id": null})", [](auto const& item) { EXPECT_EQ(item->hit.url, std::nullopt); } },
        { R"({"pubYear": null})", year_from_date },
        { R"({"pubYear": 2023})", year_from_date },
        { R"({"pubYear": "n/a"})", year_from_date },
        { R"({"pubYear": " 2023"})", year_from_date },
        { R"({"pubYear": "+2023"})", [](auto const& item) { EXPECT_EQ(item->hit.year, 2023); } },
        { R"({"pubYear": null, "firstPublicationDate": "2024/01/02"})",
            [](auto const& item) {
                EXPECT_EQ(item->published, std::nullopt);
                // The year is taken from the checked date, so a date with slashes yields neither a
                // day nor a year.
                EXPECT_EQ(item->hit.year, std::nullopt);
            } },
        { R"({"citedByCount": -1})", [](auto const& item) { EXPECT_EQ(item->citations, std::nullopt); } },
        { R"({"citedByCount": null})", [](auto const& item) { EXPECT_EQ(item->citations, std::nullopt); } },
        { R"({"abstractText": "<p> </p>"})", [](auto const& item) { EXPECT_EQ(item->hit.abstract, std::nullopt); } },
        { R"({"authorList": {"author": {"fullName": "A"}}})",
            [](auto const& item) { EXPECT_TRUE(item->hit.authors.empty()); } },
        { R"({"bookOrReportDetails": {"publisher": 5}})",
            [](auto const& item) { EXPECT_EQ(item->venue, std::nullopt); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.patch);
        auto result = europepmc_test_result();
        result.merge_patch(nlohmann::ordered_json::parse(c.patch));
        c.check(discovery::parse_europepmc_result(result));
    }
    EXPECT_FALSE(discovery::parse_europepmc_result(Json("PPR1")));

    // The keywords are joined as given, each in quotes. In contrast to the arXiv query, the
    // parentheses are there even around a single keyword.
    EXPECT_EQ(discovery::europepmc_search_query(feed_test_strings({ "graph neural", "protein" }), "2024-03-01",
                  "2024-03-31"),
        "(\"graph neural\" OR \"protein\") AND SRC:PPR AND FIRST_PDATE:[2024-03-01 TO 2024-03-31]");
    EXPECT_EQ(discovery::europepmc_search_query(feed_test_strings({ "one" }), "2024-03-30", "2024-03-31"),
        "(\"one\") AND SRC:PPR AND FIRST_PDATE:[2024-03-30 TO 2024-03-31]");
}

TEST(FeedHackerNews, StoriesLinkingArxivPapersOnePerPaperByPoints)
{
    auto const answer = nlohmann::ordered_json::parse(R"({"hits": [
        {"url": "https://arxiv.org/abs/2401.00001v2", "objectID": "1", "title": " A\n story ", "points": 10, "num_comments": 4},
        {"url": "https://arxiv.org/pdf/2401.00001", "objectID": "2", "title": "PDF", "points": 30, "num_comments": 1},
        {"url": "https://www.www.ARXIV.org/html/2402.00002", "objectID": "3", "points": 30, "num_comments": "x"},
        {"url": "https://export.arxiv.org/abs/2402.00003", "objectID": "4", "points": 30},
        {"url": "https://arxiv.org/abs/2402.00003", "objectID": "5", "points": 30},
        {"url": "https://static.arxiv.org/abs/2403.00004", "objectID": "6", "points": 99},
        {"url": "https://arxiv.org/list/cs.LG/new", "objectID": "7", "points": 99},
        {"url": "https://arxiv.org/ABS/2403.00005", "objectID": "8", "points": 99},
        {"url": "https://arxiv.org/ps/2403.00006", "objectID": "9", "points": 99},
        {"url": "https://arxiv.org/abs/2403.00007", "objectID": 10, "points": 99},
        5,
        {"url": 5, "objectID": "11"},
        {"url": "https://arxiv.org/abs/2403.00008", "objectID": "12", "points": 1000000000000, "num_comments": 2.5},
        {"url": "not a url", "objectID": "13"},
        {"url": "https://arxiv.org/abs/nothing", "objectID": "14"},
        {"url": "https://arxiv.org/abs/2403.00009", "objectID": "15", "points": 7.5, "title": 5},
        {"url": "https://arxiv.org/abs/hep-th/9901001v1", "objectID": "16", "points": 30},
        {"url": "https://arxiv.org.evil.example/abs/2403.00010", "objectID": "17", "points": 99},
        {"url": "https://export.export.arxiv.org/abs/2403.00011", "objectID": "18", "points": 99}
    ]})");
    // Versions are dropped before stories are grouped, so stories 1 and 2 meet under 2401.00001
    // and the one with 30 points wins. The order is by points, highest first, then by identifier
    // as text, which puts "hep-th/9901001" after the numeric ones. Unusable points or comments
    // count as 0 and a missing title is empty; huge points are held at the 32-bit maximum.
    std::vector<discovery::HnHit> const expected = {
        { "2403.00008", "", "12", 4294967295u, 0 },
        { "2401.00001", "PDF", "2", 30, 1 },
        { "2402.00002", "", "3", 30, 0 },
        { "2402.00003", "", "4", 30, 0 },
        { "hep-th/9901001", "", "16", 30, 0 },
        { "2403.00009", "", "15", 0, 0 },
    };
    EXPECT_EQ(discovery::parse_hn_hit(answer), expected);
    // Answers of the wrong shape, whether hits is no array or the top level is no object, give an
    // empty list and not an error.
    EXPECT_TRUE(discovery::parse_hn_hit(Json::parse(R"({"hits": {}})")).empty());
    EXPECT_TRUE(discovery::parse_hn_hit(Json::parse("[]")).empty());

    // Equal points: the earlier story stays; a proper prefix sorts first.
    auto const ties = nlohmann::ordered_json::parse(R"({"hits": [
        {"url": "https://arxiv.org/abs/2401.00011", "objectID": "a", "points": 6},
        {"url": "https://arxiv.org/abs/2401.0001", "objectID": "b", "title": "first", "points": 6},
        {"url": "https://arxiv.org/pdf/2401.0001v3", "objectID": "c", "title": "second", "points": 6}
    ]})");
    auto const kept = discovery::parse_hn_hit(ties);
    // Must hold before the two elements are read below.
    ASSERT_EQ(kept.size(), 2u);
    // Stories b and c are the same paper once "v3" is gone. With 6 points each, the later one must
    // not replace the earlier.
    EXPECT_EQ(kept[0].object_id, "b");
    EXPECT_EQ(kept[1].arxiv_id, "2401.00011");
}

// The story's arXiv identifier is the key into the index. On a match the arXiv record supplies
// title, authors, abstract, categories and date, and the story adds its points, comments and link.
// Without a match the item is made from the identifier and the story's title.
TEST(FeedHackerNews, ItemsTakeArxivsRecordWhenTheLookupHasIt)
{
    discovery::ArxivAtomEntry entry;
    entry.hit = discovery::arxiv_hit_from_id("2401.00001", "The arXiv title", { "Ada Lovelace" }, "Abstract", "arxiv");
    entry.categories = { "cs.LG" };
    entry.published = "2024-01-15T09:30:00Z";
    discovery::ArxivEntryIndex index;
    discovery::index_hits_by_key({ entry }, index);

    discovery::HnHit const known { "2401.00001", "Story title", "42", 7, 0 };
    FeedItem expected;
    expected.hit = entry.hit;
    // The source has to be replaced, since the record from the index still says "arxiv".
    expected.hit.source = "hackernews";
    expected.categories = { "cs.LG" };
    expected.published = "2024-01-15";
    expected.points = 7;
    // Zero is stored as a real count here, not left unset, and the same goes for the points of the
    // second story.
    expected.comments = 0;
    expected.discussion_url = "https://news.ycombinator.com/item?id=42";
    EXPECT_EQ(discovery::hn_feed_item(known, index), expected);

    discovery::HnHit const unknown { "2402.00002", "Story title", "43", 0, 9 };
    FeedItem bare;
    // No authors, abstract, categories or date: a story on its own does not supply them.
    bare.hit = discovery::arxiv_hit_from_id("2402.00002", "Story title", {}, std::nullopt, "hackernews");
    bare.points = 0;
    bare.comments = 9;
    bare.discussion_url = "https://news.ycombinator.com/item?id=43";
    EXPECT_EQ(discovery::hn_feed_item(unknown, index), bare);
    // The year comes from the identifier alone: the "24" at the start of "2402.00002" gives 2024
    // even when no date is known.
    EXPECT_EQ(bare.hit.year, 2024);
}

} // namespace
} // namespace quorval
