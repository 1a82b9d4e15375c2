/*
 * Tests the reading half of the fixture support: text is passed to read_fixture and its sections
 * or its error message are compared, without rendering anything. Hand-written samples cover the
 * marker forms and the refusals, and the last test reads each .txt file of the shared suite folder
 * when that folder is available.
 */
#include "csl/fixture.h"
#include "support/shared_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace quorval::csl::fixture;

// One sample for several reading rules: a byte-order mark, markers with two, four and five "=", an
// opening marker without its closing pair, a blank line between sections, a section that is not
// needed, and an INPUT section with CR LF line ends.
constexpr char kFixtureSections[] = "\xEF\xBB\xBF>>===== MODE =====>>\n"
                                    "bibliography\n"
                                    "<<===== MODE =====<<\n"
                                    "\n"
                                    ">>== RESULT ==>>\n"
                                    ">>[0] first\n"
                                    "..[1] second\n"
                                    "<<== RESULT ==<<\n"
                                    ">>===== DESCRIPTION =====>>\n"
                                    "Read past.\n"
                                    "<<===== DESCRIPTION =====<<\n"
                                    ">>==== CSL ====>>\n"
                                    "<style/>\n"
                                    "<<==== CSL ====<<\n"
                                    ">>==== CITATION-ITEMS ====\n"
                                    "[[{\"id\": \"A\"}]]\n"
                                    "<<==== CITATION-ITEMS ====<<\n"
                                    ">>===== INPUT =====>>\r\n"
                                    "[{\"id\": \"A\"}]\r\n"
                                    "<<===== INPUT =====<<\r\n";

TEST(CslFixture, ReadsEveryMarkerFormTheSuiteWrites)
{
    auto const fixture = read_fixture(kFixtureSections, "sample");
    ASSERT_TRUE(fixture.has_value()) << fixture.error();
    EXPECT_EQ(fixture->name, "sample");
    EXPECT_EQ(fixture->mode, FixtureMode::bibliography);
    // A RESULT line that begins like a marker stays part of the section.
    EXPECT_EQ(fixture->result, ">>[0] first\n..[1] second");
    // The line break before the closing marker belongs to the marker, not to the body.
    EXPECT_EQ(fixture->csl, "<style/>");
    // No "\r" is left over from the CR LF lines.
    EXPECT_EQ(fixture->input, "[{\"id\": \"A\"}]");
    ASSERT_TRUE(fixture->citation_items.has_value());
    EXPECT_EQ(*fixture->citation_items, "[[{\"id\": \"A\"}]]");
    // A section that is absent must stay nullopt and not become an empty string, since the render
    // chooses its path by that.
    EXPECT_FALSE(fixture->citations.has_value());
}

TEST(CslFixture, RefusesFixturesItCannotRender)
{
    struct Case {
        char const* label;
        std::string text;
        char const* message;
    };
    // Holds the required sections except MODE, so each case fails for the reason its label gives
    // and for no other.
    std::string const body = ">>== RESULT ==>>\nx\n<<== RESULT ==<<\n>>== CSL ==>>\n<style/>\n<<== CSL ==<<\n"
                             ">>== INPUT ==>>\n[]\n<<== INPUT ==<<\n";
    Case const cases[] = {
        { "no mode", body, "The fixture has no MODE section." },
        { "odd mode", ">>== MODE ==>>\nnote\n<<== MODE ==<<\n" + body,
          "The fixture's MODE \"note\" is neither citation nor bibliography." },
        { "unclosed", ">>== MODE ==>>\ncitation\n<<== MODE ==<<\n" + body + ">>== CITATIONS ==>>\n[]\n",
          "The CITATIONS section is not closed." },
        { "closed by another name", ">>== MODE ==>>\ncitation\n<<== RESULT ==<<\n" + body,
          "The MODE section is not closed." },
    };
    // In the last case the RESULT closer does not end MODE. Everything after it is taken as the
    // body of MODE, and the text runs out with that section still open.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const fixture = read_fixture(c.text, "bad");
        // Stops the test here, because error() may not be called on a result that holds a value.
        ASSERT_FALSE(fixture.has_value());
        EXPECT_EQ(fixture.error(), c.message);
    }
}

TEST(CslFixture, TrailingLineBreaksAloneAreIgnoredInComparisons)
{
    EXPECT_EQ(trim_trailing_breaks("a\nb\n\r\n"), "a\nb");
    // The space before the line break survives: trimming stops at the first character that is not
    // a line break.
    EXPECT_EQ(trim_trailing_breaks("a \n"), "a ");
    EXPECT_EQ(trim_trailing_breaks("\n\n"), "");
}

// Every fixture of the suite has the four sections a render needs, so a
// fixture that fails in the runner fails in the processor, not in reading.
TEST(CslFixture, EverySuiteFixtureReads)
{
    auto const dir = quorval::test::shared_fixture("csl-test-suite/processor-tests/humans");
    QV_NEED_SHARED_FIXTURE(dir);
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".txt")
            continue;
        // Names the file in a failure message, which would otherwise not say which of the many
        // fixtures failed.
        SCOPED_TRACE(entry.path().filename().string());
        auto const fixture = read_fixture_file(entry.path());
        ASSERT_TRUE(fixture.has_value()) << fixture.error();
        EXPECT_FALSE(fixture->csl.empty());
        EXPECT_FALSE(fixture->input.empty());
        ++count;
    }
    // Keeps the test from passing on an empty or partly filled folder, where the loop would have
    // little or nothing to check.
    EXPECT_GT(count, 800);
}

} // namespace
