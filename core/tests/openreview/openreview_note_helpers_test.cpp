/*
 * Checks the small text helpers for OpenReview notes with tables of inputs and expected results:
 * reply kinds to text and back, field names and note content, and the labels shown for groups.
 * Nothing here needs a server or shared state.
 */
#include "openreview/openreview_note_helpers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorval::openreview {
namespace {

TEST(OpenReviewReplyKind, EachKindHasItsTextAndReadsBackFromItOnly)
{
    struct Case {
        ReplyKind kind;
        std::string_view text;
    };
    constexpr Case kCases[] = {
        { ReplyKind::Review, "review" },
        { ReplyKind::MetaReview, "metaReview" },
        { ReplyKind::Decision, "decision" },
        { ReplyKind::Rebuttal, "rebuttal" },
        { ReplyKind::Comment, "comment" },
        { ReplyKind::Withdrawal, "withdrawal" },
        { ReplyKind::Other, "other" },
    };
    // All four functions must agree on one spelling, since a kind written as JSON is read back
    // through the decoder.
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reply_kind_text(c.kind), c.text);
        EXPECT_EQ(parse_reply_kind(c.text), c.kind);
        EXPECT_EQ(reply_kind_json(c.kind).dump(), "\"" + std::string(c.text) + "\"");
        auto const decoded = decode_reply_kind(Json(std::string(c.text)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.kind);
    }
    // Near misses: the match is exact, so another case, an underscore or a trailing space is
    // refused.
    for (auto const text : { "Review", "meta_review", "metareview", "", "other " }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_reply_kind(text).has_value());
        EXPECT_FALSE(decode_reply_kind(Json(text)).has_value());
    }
    // JSON that isn't a string gives an error, not an exception.
    EXPECT_FALSE(decode_reply_kind(Json(3)).has_value());
    EXPECT_FALSE(decode_reply_kind(Json::parse(R"({"review":null})")).has_value());
}

TEST(OpenReviewNoteHelpers, AsciiLowercaseChangesOnlyTheAsciiCapitals)
{
    // Letters outside ASCII keep their bytes; only A to Z change.
    EXPECT_EQ(ascii_lowercase("Official_Review ÄÉ İ Z9"), "official_review ÄÉ İ z9");
    EXPECT_EQ(humanize_field_key("summary_of_the_paper"), "Summary of the paper");
    EXPECT_EQ(note_content_text(Json::parse(R"({"content":{"title":{"value":" A "}}})"), "title",
                  OpenReviewApiVersion::V2),
        std::optional<std::string>("A"));
}

TEST(OpenReviewGroupLabel, ProfilesReadAsNamesAndGroupsByTheirLastPiece)
{
    struct Case {
        std::string_view id;
        std::string_view want;
    };
    // A number counts only if digits alone follow the prefix: "Paper7" gives "Submission 7", while
    // "Paper7x" gives no number. Nothing at all after the prefix passes as an empty number, hence
    // the two spaces in "Submission  Authors".
    constexpr Case kCases[] = {
        { "~First_Last", "First Last" },
        { "~First_Middle_Last12", "First Middle Last" },
        { "~", "" },
        { "Venue/2025/Conference/Submission123/Authors", "Submission 123 Authors" },
        { "Venue/Paper7/Authors", "Submission 7 Authors" },
        { "Venue/Paper7x/Authors", "Authors" },
        // The first prefixed piece decides, even when a later one is numbered.
        { "Venue/Paperx/Submission5/Authors", "Authors" },
        { "Venue/Submission/Authors", "Submission  Authors" },
        { "Venue/2025/Conference/Submission123/Reviewer_aBcD", "Reviewer aBcD" },
        { "Venue/2025/Conference/Program_Chairs", "Program Chairs" },
        { "Authors", "Authors" },
        { "everyone", "everyone" },
        { "Venue/", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(openreview_group_label(c.id), c.want);
    }
}

} // namespace
} // namespace quorval::openreview
