#include "fetch/openreview_reply_kind.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quorval::fetch {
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
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reply_kind_text(c.kind), c.text);
        EXPECT_EQ(parse_reply_kind(c.text), c.kind);
        EXPECT_EQ(reply_kind_json(c.kind).dump(), "\"" + std::string(c.text) + "\"");
        auto const decoded = decode_reply_kind(Json(std::string(c.text)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.kind);
    }
    for (auto const text : { "Review", "meta_review", "metareview", "", "other " }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_reply_kind(text).has_value());
        EXPECT_FALSE(decode_reply_kind(Json(text)).has_value());
    }
    EXPECT_FALSE(decode_reply_kind(Json(3)).has_value());
}

TEST(OpenReviewNoteHelpers, AsciiLowercaseChangesOnlyTheAsciiCapitals)
{
    EXPECT_EQ(ascii_lowercase("Official_Review ÄÉ İ Z9"), "official_review ÄÉ İ z9");
    EXPECT_EQ(humanize_field_key("summary_of_the_paper"), "Summary of the paper");
    EXPECT_EQ(note_content_text(Json::parse(R"({"content":{"title":{"value":" A "}}})"), "title",
                  OpenReviewApiVersion::V2),
        std::optional<std::string>("A"));
}

} // namespace
} // namespace quorval::fetch
