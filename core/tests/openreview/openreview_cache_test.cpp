/*
 * Tests how OpenReview answers become forum views, how views are stored as snapshot files, and how
 * a refresh compares a new view with the stored one. The first tests feed JSON straight to the
 * builders, parsers and comparison functions; the later ones run whole refreshes against fake
 * servers through RefreshBed. A refresh fetches the notes, builds a view, diffs it against the
 * snapshot, adds rating events and notification keys, and saves the file. Refreshing and marking
 * as seen share that file, so both go through the per-file lock of the context.
 */
#include "openreview/openreview_cache.h"

#include "base/json_write.h"
#include "openreview/openreview_forum_testbed.h"
#include "openreview/openreview_service.h"
#include "support/golden.h"
#include "support/text_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorval::openreview {
namespace {

// Links in a view start with this address, so it is part of the expected bytes.
constexpr std::string_view kCacheTestSite = "https://openreview.net";

Json cache_test_json(std::string_view text)
{
    return Json::parse(text);
}

// Indented text with a final newline, the form the golden files are compared in.
std::string cache_test_pretty_view(ForumView const& view)
{
    return json::to_pretty(cache_test_json(forum_view_json_text(view))) + "\n";
}

// Builds a view from a stored API answer without any network. The venue comes from defaults for
// its id instead of a fetched group, so a golden view depends on the fixture and the id alone.
ForumView cache_test_view_of(std::string_view fixture, std::string_view forum_id, OpenReviewApiVersion api,
    std::string_view venue_id)
{
    auto const answer = cache_test_json(test::read_text(test::golden_path("openreview", fixture)));
    auto view = build_forum_view(answer, forum_id, api, default_venue_info(venue_id), kCacheTestSite);
    EXPECT_TRUE(view.has_value());
    return view.value_or(ForumView {});
}

TEST(ForumViewBuild, FixtureForumsGiveTheirViewsByteForByte)
{
    struct Case {
        std::string_view notes;
        std::string_view forum_id;
        OpenReviewApiVersion api;
        std::string_view venue_id;
        std::string_view golden;
    };
    constexpr Case kCases[] = {
        // Reviews with ratings and confidences, a rebuttal, comments, a
        // meta-review and the decision, under the invitation details.
        { "forum_v2_notes.json", "Forum2024x", OpenReviewApiVersion::V2, "ABC.cc/2024/Conference", "forum_v2_view.json" },
        // Withdrawn after an accepting decision: withdrawn it stays.
        { "forum_withdrawn_notes.json", "Gone2024", OpenReviewApiVersion::V2, "ABC.cc/2024/Conference",
            "forum_withdrawn_view.json" },
        // Version 1: plain content members, an old review invitation.
        { "forum_v1_notes.json", "V1forum", OpenReviewApiVersion::V1, "XYZ/2018/Conference", "forum_v1_view.json" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.notes);
        auto const view = cache_test_view_of(c.notes, c.forum_id, c.api, c.venue_id);
        test::expect_matches_golden(cache_test_pretty_view(view), test::golden_path("openreview", c.golden));
        // What is written reads back as the same view and writes the same bytes.
        auto const text = forum_view_json_text(view);
        auto const back = parse_forum_view(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        // Equality of the structs and of the text are separate promises: the first shows that
        // reading loses nothing, the second that saving an unchanged view leaves the same bytes.
        EXPECT_EQ(*back, view);
        EXPECT_EQ(forum_view_json_text(*back), text);
    }
}

TEST(ForumViewBuild, WithoutTheSubmissionThereIsNoView)
{
    auto const venue = default_venue_info("V");
    // The note belongs to forum F but has another id. What marks the submission is an id equal to
    // the forum's, so a reply alone is not enough.
    EXPECT_FALSE(build_forum_view(cache_test_json(R"({"notes":[{"id":"other","forum":"F"}]})"), "F",
        OpenReviewApiVersion::V2, venue, kCacheTestSite));
    // Here "notes" is an object where an array is needed; that gives no view instead of an
    // exception.
    EXPECT_FALSE(build_forum_view(cache_test_json(R"({"notes":{}})"), "F", OpenReviewApiVersion::V2, venue, kCacheTestSite));
    // The smallest note that works: the forum id with no content. Everything else must fall back
    // to a default.
    auto const alone = build_forum_view(cache_test_json(R"({"notes":[{"id":"F","cdate":5,"number":1.0}]})"), "F",
        OpenReviewApiVersion::V2, venue, kCacheTestSite);
    ASSERT_TRUE(alone.has_value());
    EXPECT_TRUE(alone->replies.empty());
    EXPECT_EQ(alone->number, std::nullopt); // A float is no number.
    // Absent optional values are written as null and absent lists as [], so a reader of the JSON
    // finds each member at all times. The creation time 5 comes out as cdateMs.
    EXPECT_EQ(forum_view_json_text(*alone),
        R"({"forumId":"F","api":"v2","venue":)" + venue_info_json_text(venue)
            + R"(,"number":null,"title":"","authors":[],"abstractText":"","tldr":null,"keywords":[],"venueLabel":null,)"
              R"("status":{"kind":"unknown","label":"Unknown"},"public":false,"forumUrl":"https://openreview.net/forum?id=F",)"
              R"("cdateMs":5,"replies":[]})");
}

TEST(ForumNoteBuild, FieldKindsFollowTheValueAndTheMembersName)
{
    auto const venue = default_venue_info("V");
    // The values are picked by kind: strings on both sides of a length limit, a string with a line
    // break, a boolean, numbers, a mixed list, and two shapes that have no text form.
    auto const note = build_forum_note(cache_test_json(R"({"id":"n","invitation":"V/-/Official_Comment",
        "cdate":1000,"tmdate":61000,"content":{
        "ack":")" + std::string(120, 'a') + R"(","acknowledgement":")" + std::string(121, 'a') + R"(",
        "llm_use":"two\nlines","note":"Short.","responsible_reviewing":false,"recommendation":"7: good",
        "list":["a",1.5],"nothing":[{}],"blob":{"x":1},"count":3}})"),
        OpenReviewApiVersion::V1, venue);
    ASSERT_TRUE(note.has_value());
    EXPECT_FALSE(note->edited); // Exactly a minute later.
    struct Want {
        std::string_view key;
        NoteFieldKind kind;
        std::string_view text;
        bool secondary;
    };
    // The recommendation comes first and the rest follow by key. "nothing" and "blob" are missing
    // on purpose: an object, or a list holding just an object, gives no field. In "list" the
    // usable items are joined to "a, 1.5".
    constexpr Want kWant[] = {
        { "recommendation", NoteFieldKind::Score, "7: good", false }, // Only a review's recommendation rates it.
        { "ack", NoteFieldKind::Markdown, "", false },
        { "acknowledgement", NoteFieldKind::Markdown, "", true },
        { "count", NoteFieldKind::Score, "3", false },
        { "list", NoteFieldKind::Text, "a, 1.5", false },
        { "llm_use", NoteFieldKind::Markdown, "two\nlines", true },
        { "note", NoteFieldKind::Markdown, "Short.", false },
        { "responsible_reviewing", NoteFieldKind::Text, "No", true },
    };
    // Must stop the test on a mismatch, because the loop below indexes the fields by the length of
    // kWant.
    ASSERT_EQ(note->fields.size(), std::size(kWant));
    for (std::size_t i = 0; i < std::size(kWant); ++i) {
        SCOPED_TRACE(kWant[i].key);
        auto const& field = note->fields[i];
        EXPECT_EQ(field.key, kWant[i].key);
        EXPECT_EQ(field.kind, kWant[i].kind);
        // An empty text in the table means that the text is not compared; it stands for the two
        // long strings of a's.
        if (!kWant[i].text.empty()) {
            EXPECT_EQ(field.text, kWant[i].text);
        }
        EXPECT_EQ(field.secondary, kWant[i].secondary);
        // A score is present exactly when the kind says so, which lets code that has checked the
        // kind read the score.
        EXPECT_EQ(field.score.has_value(), field.kind == NoteFieldKind::Score);
    }
    // "ack" is not a secondary name, so even a short line is Markdown; a
    // secondary one of 120 bytes is text, of 121 bytes Markdown.
    auto const secondary = build_forum_note(cache_test_json(R"({"id":"n","content":{
        "first_time_a":")" + std::string(120, 'a') + R"(","first_time_b":")" + std::string(121, 'a') + R"("}})"),
        OpenReviewApiVersion::V1, venue);
    ASSERT_TRUE(secondary.has_value());
    ASSERT_EQ(secondary->fields.size(), 2u);
    EXPECT_EQ(secondary->fields[0].kind, NoteFieldKind::Text);
    EXPECT_EQ(secondary->fields[1].kind, NoteFieldKind::Markdown);

    // 61001 - 1000 is 60001 ms, one more than the minute that still counts as unedited.
    auto const later = build_forum_note(cache_test_json(R"({"id":"n","cdate":1000,"tmdate":61001})"),
        OpenReviewApiVersion::V1, venue);
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(later->edited);
    // An id that is not a string makes the whole note unusable, since replies, history and
    // notification keys refer to notes by id.
    EXPECT_FALSE(build_forum_note(cache_test_json(R"({"id":5})"), OpenReviewApiVersion::V1, venue));
}

TEST(NoteScore, ReadsTextsAndNumbersAndRefusesWhatNoFileCouldKeep)
{
    // The choices a venue offers for a score. Their greatest value, 8, becomes the maximum of each
    // score read. One label repeats its number and has blanks around it, one has no number at all.
    std::vector<std::pair<double, std::string>> const options { { 2, "2: reject" }, { 6, " 6: marginally above " },
        { 8, "strong" } };
    struct Case {
        std::string_view json;
        std::optional<Score> want;
    };
    // A string is split at its colon into number and label. A plain number looks its label up in
    // the options instead: 6 finds " 6: marginally above ", which is cut to "marginally above",
    // while 5 matches none and gets an empty label. The string " 8 " does no lookup, so its label
    // is empty although the options know 8. Overflow, infinity and NaN are refused because JSON
    // has no way to write them; underflow just becomes 0.
    Case const cases[] = {
        { R"("8: accept, good paper")", Score { 8, "accept, good paper", 8 } },
        { R"(" 8 ")", Score { 8, "", 8 } },
        { R"("-2.5e1 : low")", Score { -25, "low", 8 } },
        { "6", Score { 6, "marginally above", 8 } },
        { "8.0", Score { 8, "strong", 8 } },
        { "5", Score { 5, "", 8 } },
        { R"("1e999: huge")", std::nullopt },
        { R"("1e-999: tiny")", Score { 0, "tiny", 8 } },
        { R"("inf: x")", std::nullopt },
        { R"("nan")", std::nullopt },
        { R"("eight: x")", std::nullopt },
        { "true", std::nullopt },
        { "[6]", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(note_score(cache_test_json(c.json), options), c.want);
    }
    // Without options there is nothing to take a maximum from.
    EXPECT_EQ(note_score(cache_test_json("3"), {}), (Score { 3, "", std::nullopt }));

    // An overflowing rating is no rating: it stays a field the way it was written.
    auto const note = build_forum_note(cache_test_json(R"({"id":"n","content":{"rating":"1e999: huge"}})"),
        OpenReviewApiVersion::V1, default_venue_info("V"));
    // The note itself survives a rating it cannot read.
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->rating, std::nullopt);
    ASSERT_EQ(note->fields.size(), 1u);
    EXPECT_EQ(note->fields[0].text, "1e999: huge");
    EXPECT_EQ(note->fields[0].kind, NoteFieldKind::Markdown);
}

// Covers the reader's strictness for views: which members may be missing, which values are refused
// and with what message. It also shows that members left out on reading are written out as null
// again.
TEST(ForumViewRecord, ReadsStrictlyAndWritesEveryMember)
{
    auto const view = cache_test_view_of("forum_v2_notes.json", "Forum2024x", OpenReviewApiVersion::V2,
        "ABC.cc/2024/Conference");
    auto const text = forum_view_json_text(view);
    // Parses the good text anew for each change, so the cases do not build on one another and each
    // has a single cause for its error.
    auto const edit = [&](auto change) {
        auto value = cache_test_json(text);
        change(value);
        return value.dump();
    };
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view error; // Empty: reads.
    };
    // Optional members may be absent and unknown ones are ignored, so files with additional
    // members still read. Names of kinds and roles match by exact case, and a time must be a whole
    // number.
    Case const cases[] = {
        { "no number, tldr or venue label",
            edit([](Json& v) { v.erase("number"), v.erase("tldr"), v.erase("venueLabel"); }), "" },
        { "unknown members", edit([](Json& v) { v["extra"] = { 1 }, v["replies"][0]["odd"] = nullptr; }), "" },
        { "no status", edit([](Json& v) { v.erase("status"); }), "missing field `status`" },
        { "no public", edit([](Json& v) { v.erase("public"); }), "missing field `public`" },
        { "status without label", edit([](Json& v) { v["status"].erase("label"); }), "missing field `label`" },
        { "kind in another case", edit([](Json& v) { v["replies"][0]["kind"] = "Review"; }),
            "unknown variant `Review`, expected one of `review`, `metaReview`, `decision`, `rebuttal`, `comment`, "
            "`withdrawal`, `other`" },
        { "role with a capital", edit([](Json& v) { v["replies"][0]["author"]["role"] = "Reviewer"; }),
            "unknown variant `Reviewer`, expected one of `reviewer`, `areaChair`, `seniorAreaChair`, `authors`, "
            "`programChairs`, `ethicsReviewer`, `person`, `other`" },
        { "score without label", edit([](Json& v) { v["replies"][0]["rating"].erase("label"); }),
            "missing field `label`" },
        { "time as float", edit([](Json& v) { v["cdateMs"] = 1.5; }), "invalid type: floating point `1.5`, expected i64" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const read = parse_forum_view(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
    auto const twice = parse_forum_view(R"({"forumId":"a","forumId":"b"})");
    // The repeated name is reported even though nearly all required members are missing as well,
    // so it is noticed before the check for missing ones.
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), "duplicate field `forumId`");

    // A reply without its optional members, and a score given as an integer.
    auto const bare = parse_forum_view(edit([](Json& v) {
        auto& reply = v["replies"][0];
        for (auto const* key : { "replyto", "title", "rating", "confidence", "recommendation" })
            reply.erase(key);
        // One hand-made field. The inner braces hold name and value pairs, which the JSON library
        // turns into an object; the outer ones make the array around it.
        reply["fields"] = { { { "key", "k" }, { "label", "K" }, { "kind", "score" }, { "text", "8" },
            { "score", { { "value", 8 }, { "label", "" } } }, { "secondary", false } } };
    }));
    ASSERT_TRUE(bare.has_value()) << bare.error();
    auto const reply = cache_test_json(forum_view_json_text(*bare))["replies"][0];
    for (auto const* key : { "replyto", "title", "rating", "confidence", "recommendation" })
        EXPECT_TRUE(reply.at(key).is_null()) << key;
    // The value was given as the integer 8 and is written as 8.0, because scores are kept as
    // doubles. The maximum, which was not given, is written as null.
    EXPECT_EQ(reply["fields"][0]["score"].dump(), R"({"value":8.0,"label":"","max":null})");
}

// Checks the order in which the clues to a submission's state are weighed. A withdrawal beats a
// decision, a decision beats the venue id and text, and the text alone decides last.
TEST(SubmissionStatus, DecidesByVenueIdsVenueTextAndDecision)
{
    auto venue = default_venue_info("ABC.cc/2024/Conference");
    // A withdrawn id without the usual suffix, so that the case using it can match through the
    // venue's own settings alone.
    venue.withdrawn_venue_id = "ABC.cc/2024/Conference/Gone";
    struct Case {
        std::string_view name;
        // nullopt means that the submission does not carry that member, which differs from
        // carrying a text that says nothing.
        std::optional<std::string_view> venueid, text, decision;
        SubmissionStatusKind kind;
        std::string_view label;
    };
    // Labels are trimmed but keep their case: " ACCEPT (poster) " matches as accepting and is
    // shown as "ACCEPT (poster)". The first case has an accepting decision too and still ends as
    // withdrawn. "Pending" neither accepts nor rejects, so the venue id "X/Submission" leaves the
    // paper under review. Text that begins with "Submitted to" is kept as the label of an unknown
    // state, so it is not taken for the name of an accepting venue.
    Case const cases[] = {
        { "withdrawn id suffix", "X/Withdrawn_Submission", "ABC 2024", "Accept", SubmissionStatusKind::Withdrawn,
            "Withdrawn" },
        { "venue's withdrawn id", "ABC.cc/2024/Conference/Gone", std::nullopt, std::nullopt,
            SubmissionStatusKind::Withdrawn, "Withdrawn" },
        { "withdrawn text wins over a decision", std::nullopt, " Withdrawn by authors", "Accept (oral)",
            SubmissionStatusKind::Withdrawn, "Withdrawn" },
        { "desk rejected", "X/Desk_Rejected_Submission", std::nullopt, std::nullopt,
            SubmissionStatusKind::DeskRejected, "Desk rejected" },
        { "accepting decision", "X/Submission", "ABC Submission", " ACCEPT (poster) ", SubmissionStatusKind::Accepted,
            "ACCEPT (poster)" },
        { "rejecting decision", std::nullopt, std::nullopt, "Reject", SubmissionStatusKind::Rejected, "Reject" },
        { "undecided decision", "X/Submission", std::nullopt, "Pending", SubmissionStatusKind::UnderReview,
            "Under review" },
        { "rejected id", "X/Rejected_Submission", "ABC", std::nullopt, SubmissionStatusKind::Rejected, "Rejected" },
        { "venue id, no text", "ABC.cc/2024/Conference", std::nullopt, std::nullopt, SubmissionStatusKind::Accepted,
            "Accepted" },
        { "venue id with text", "ABC.cc/2024/Conference", " ABC 2024 oral ", std::nullopt,
            SubmissionStatusKind::Accepted, "ABC 2024 oral" },
        { "text ends in submission", std::nullopt, "ABC 2024 Conference SUBMISSION", std::nullopt,
            SubmissionStatusKind::UnderReview, "Under review" },
        { "submitted to", std::nullopt, " Submitted to ABC ", std::nullopt, SubmissionStatusKind::Unknown,
            "Submitted to ABC" },
        { "nothing", std::nullopt, std::nullopt, std::nullopt, SubmissionStatusKind::Unknown, "Unknown" },
        { "other text", std::nullopt, "ABC 2024 poster", std::nullopt, SubmissionStatusKind::Accepted,
            "ABC 2024 poster" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(submission_status(c.venueid, c.text, c.decision, venue),
            (SubmissionStatus { c.kind, std::string(c.label) }));
    }
    // A blank venue id in the settings names no submission.
    venue.rejected_venue_id = "";
    EXPECT_EQ(submission_status(std::nullopt, std::nullopt, std::nullopt, venue).kind, SubmissionStatusKind::Unknown);
}

// Finds the venue a note belongs to, which a refresh needs before it can look up the venue's
// settings.
TEST(NoteVenueDomain, TakesTheDomainElseTheFirstInvitationsVenue)
{
    struct Case {
        std::string_view note;
        std::optional<std::string> want;
    };
    // Without a domain, the part of the invitation before "/-/" is taken and a last segment for a
    // single paper is cut off: "ABC.cc/2024/Conference/Submission42" becomes
    // "ABC.cc/2024/Conference". "Paper" and "Submission" are cut without a number too, but a mere
    // beginning such as "Pape" stays. An invitation without "/-/" and a domain that is not a
    // string give nothing.
    Case const cases[] = {
        { R"({"domain":"D","invitations":["ABC/2024/-/Submission"]})", "D" },
        { R"({"invitations":["ABC.cc/2024/Conference/Submission42/-/Official_Review"]})", "ABC.cc/2024/Conference" },
        { R"({"invitations":["ABC.cc/2024/Conference/-/Submission"]})", "ABC.cc/2024/Conference" },
        { R"({"invitation":"ABC/Paper7/-/Review"})", "ABC" },
        { R"({"invitation":"ABC/Paper/-/Review"})", "ABC" },
        { R"({"invitation":"ABC/Submission/-/Review"})", "ABC" },
        { R"({"invitation":"ABC/Pape/-/Review"})", "ABC/Pape" },
        { R"({"invitation":"ABC/Submissio/-/Review"})", "ABC/Submissio" },
        { R"({"invitation":"NoMarker"})", std::nullopt },
        { R"({"domain":5})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(note_venue_domain(cache_test_json(c.note)), c.want);
    }
}

// Lists the differences between two views that must not be reported, then the format of the key
// for a rating change.
TEST(ForumDiff, QuietCasesGiveNoChange)
{
    // A review with one text field. Rating, time of change and text can be set one by one, so a
    // case varies just what it is about.
    auto review = [](std::optional<double> rating, std::int64_t tmdate, std::string text) {
        ForumNote note;
        note.id = "R";
        note.kind = ReplyKind::Review;
        note.tmdate_ms = tmdate;
        if (rating)
            note.rating = Score { *rating, "", std::nullopt };
        note.fields.push_back(NoteField { "summary", "Summary", NoteFieldKind::Markdown, std::move(text), std::nullopt, false });
        return note;
    };
    // Wraps one reply in a view with the given status; the other members keep their defaults and
    // are equal on both sides.
    auto view_of = [](ForumNote note, SubmissionStatusKind status) {
        ForumView view;
        view.replies.push_back(std::move(note));
        view.status.kind = status;
        return view;
    };
    auto const under = SubmissionStatusKind::UnderReview;
    struct Case {
        std::string_view name;
        ForumView stored, fresh;
    };
    // The same note as it looks when stored as some other kind without a rating, and later when
    // recognised as a review. Its id was known before, so it is neither a new review nor a changed
    // rating.
    auto promoted = review(6, 10, "a");
    auto plain = promoted;
    plain.kind = ReplyKind::Other;
    plain.rating.reset();
    // An edit needs both a later time and different fields; either one alone is quiet. Losing a
    // rating, or a status that can no longer be told, is quiet too.
    Case const cases[] = {
        { "rating removed", view_of(review(6, 10, "a"), under), view_of(review(std::nullopt, 20, "b"), under) },
        { "text changed, time not", view_of(review(6, 10, "a"), under), view_of(review(6, 10, "b"), under) },
        { "later, same fields", view_of(review(6, 10, "a"), under), view_of(review(6, 20, "a"), under) },
        { "status to unknown", view_of(review(6, 10, "a"), under),
            view_of(review(6, 10, "a"), SubmissionStatusKind::Unknown) },
        { "a review only now", view_of(plain, under), view_of(promoted, under) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(diff_forum_views(c.stored, c.fresh).empty());
    }
    // The rating moves while the time stays at 10, and that is still a change: ratings do not need
    // a later time. The key joins note, time and new value, with 6 written without decimals and
    // 6.5 with them.
    auto const changed = diff_forum_views(view_of(review(6.5, 10, "a"), under), view_of(review(6, 10, "a"), under));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].key, "rating:R:10:6");
    auto const halves = diff_forum_views(view_of(review(6, 10, "a"), under), view_of(review(6.5, 10, "a"), under));
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_EQ(halves[0].key, "rating:R:10:6.5");
}

// A snapshot holding the v2 fixture's view.
Snapshot cache_test_snapshot()
{
    Snapshot snapshot;
    snapshot.view = cache_test_view_of("forum_v2_notes.json", "Forum2024x", OpenReviewApiVersion::V2,
        "ABC.cc/2024/Conference");
    snapshot.fetched_at_ms = 50;
    snapshot.seen_at_ms = 40;
    // One event: the note, the reviewer, the rating before, the rating after and the time. No
    // rating before means that this is the first one.
    snapshot.history = { { "Rev1", "Reviewer h7Kx", std::nullopt, 6, 1 } };
    // Already sorted and without repeats, the form in which reading returns the keys. Another
    // order would make the comparison with a parsed snapshot fail.
    snapshot.notified = { "a", "b" };
    snapshot.polls = 3;
    return snapshot;
}

// A snapshot file that is not fully understood counts as no file at all. The cases find the limits
// of that rule both in the snapshot's own members and in the view inside it.
TEST(ForumSnapshotFile, ReadsOnlyWellFormedVersionOneFiles)
{
    test::TempFolder folder;
    auto const text = snapshot_json_text(cache_test_snapshot());
    auto const edit = [&](auto change) {
        auto value = cache_test_json(text);
        change(value);
        return value.dump();
    };
    struct Case {
        std::string_view name;
        std::string text;
        bool reads;
    };
    // 4294967296 is 2 to the power of 32, one more than a 32-bit counter can hold. For the
    // repeated member the closing brace is cut off and a second "polls" is appended. A null view
    // is well formed and reads.
    Case const cases[] = {
        { "as written", text, true },
        { "version 2", edit([](Json& v) { v["version"] = 2; }), false },
        { "no notified", edit([](Json& v) { v.erase("notified"); }), false },
        { "status without label", edit([](Json& v) { v["view"]["status"].erase("label"); }), false },
        { "status kind in another case", edit([](Json& v) { v["view"]["status"]["kind"] = "Accepted"; }), false },
        { "api in capitals", edit([](Json& v) { v["view"]["api"] = "V2"; }), false },
        { "polls beyond 32 bits", edit([](Json& v) { v["polls"] = 4294967296; }), false },
        { "a member twice", text.substr(0, text.size() - 1) + R"(,"polls":4})", false },
        { "view null", edit([](Json& v) { v["view"] = nullptr; }), true },
        { "not JSON", "{\"version\":1", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const file = folder.path() / "forums" / "f.json";
        test::write_text(file, c.text);
        EXPECT_EQ(read_forum_snapshot(file).has_value(), c.reads);
    }
    // A missing file and a damaged one look the same to the caller; the parser's own result
    // carries the reason.
    EXPECT_EQ(read_forum_snapshot(folder.path() / "missing.json"), std::nullopt);
    EXPECT_EQ(parse_forum_snapshot(text.substr(0, text.size() - 1) + R"(,"polls":4})").error(),
        "duplicate field `polls`");

    // The notified keys are a set, and an event without "from" is a first rating.
    auto const loose = parse_forum_snapshot(edit([](Json& v) {
        // Out of order and with "b" twice; reading must sort the keys and drop the repeat, or the
        // comparison with the original below fails.
        v["notified"] = { "b", "a", "b" };
        v["history"][0].erase("from");
    }));
    ASSERT_TRUE(loose.has_value()) << loose.error();
    EXPECT_EQ(loose->notified, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(*loose, cache_test_snapshot());
    // Although it was read from a looser text, the snapshot is written in the strict form again,
    // with the keys sorted and "from" as null.
    EXPECT_EQ(snapshot_json_text(*loose), text);
    EXPECT_NE(text.find(R"("history":[{"noteId":"Rev1","reviewer":"Reviewer h7Kx","from":null,"to":6.0,"atMs":1}])"),
        std::string::npos);
}

// The digest is the short form of a snapshot for lists: what is new since the last look, the
// current scores and how each last moved.
TEST(ForumDigest, CountsUnseenAndTracesScores)
{
    Snapshot snapshot;
    ForumView view;
    view.forum_id = "F";
    view.title = "T";
    view.venue = default_venue_info("ABC.cc/2024/Conference");
    view.cdate_ms = 7;
    snapshot.seen_at_ms = 100;
    snapshot.view = view;
    auto const empty = forum_digest(snapshot);
    ASSERT_TRUE(empty.has_value());
    // Without replies the submission's own creation time, 7, is the latest activity.
    EXPECT_EQ(empty->last_activity_ms, 7);
    EXPECT_EQ(empty->review_count, 0u);
    EXPECT_TRUE(empty->scores.empty());
    // The short name is made from the id "ABC.cc/2024/Conference": the part before the dot and the
    // year.
    EXPECT_EQ(empty->venue_short, "ABC 2024");

    auto reply = [](std::string id, ReplyKind kind, std::int64_t cdate, bool by_authors, std::optional<double> rating) {
        ForumNote note;
        note.id = std::move(id);
        note.kind = kind;
        note.author.label = "Reviewer " + note.id;
        note.cdate_ms = cdate;
        note.tmdate_ms = cdate;
        note.by_authors = by_authors;
        if (rating)
            note.rating = Score { *rating, "", std::nullopt };
        return note;
    };
    // Seen time is 100. R at 150 is new; A at 200 is newer still but was written by the authors
    // and does not count; U at 90 is old.
    snapshot.view->replies = { reply("R", ReplyKind::Review, 150, false, 8), reply("A", ReplyKind::Rebuttal, 200, true, {}),
        reply("U", ReplyKind::Review, 90, false, {}) };
    // An edit of U at 300 moves the latest activity to 300 but does not make U unseen.
    snapshot.view->replies[2].tmdate_ms = 300;
    // Of these events just the step from 6 to 8 at 120 counts as unseen. The step at 10 lies
    // before the seen time, and the two without an earlier rating are first ratings, not changes,
    // even the one at 500.
    snapshot.history = { { "R", "Reviewer R", std::nullopt, 5, 150 }, { "R", "Reviewer R", 5, 6, 10 },
        { "R", "Reviewer R", 6, 8, 120 }, { "R", "Reviewer R", std::nullopt, 9, 500 } };
    auto const digest = forum_digest(snapshot);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->unseen, 2u); // The review created at 150 and the change at 120.
    EXPECT_EQ(digest->review_count, 2u);
    EXPECT_EQ(digest->last_activity_ms, 300);
    ASSERT_EQ(digest->scores.size(), 1u);
    // U has no rating and so no row. R's row shows its present score of 8 together with the
    // earlier value and the time of the last real change, from 6 at 120.
    EXPECT_EQ(digest->scores[0], (ScoreRevision { "R", "Reviewer R", Score { 8, "", std::nullopt }, 6, 120 }));
    EXPECT_EQ(forum_digest_json(*digest).dump(),
        R"({"forumId":"F","title":"T","venueShort":"ABC 2024","number":null,"status":{"kind":"unknown","label":""},)"
        R"("scores":[{"noteId":"R","reviewer":"Reviewer R","score":{"value":8.0,"label":"","max":null},"previous":6.0,)"
        R"("changedAtMs":120}],"reviewCount":2,"unseen":2,"lastActivityMs":300,"fetchedAtMs":0,"seenAtMs":100})");

    // A snapshot without a view has nothing to summarise, so neither function invents an empty
    // forum.
    snapshot.view.reset();
    EXPECT_EQ(forum_digest(snapshot), std::nullopt);
    EXPECT_EQ(forum_view_from_snapshot(snapshot), std::nullopt);
}

TEST(CachedDigests, ListsReadableForumsByLatestActivity)
{
    test::TempFolder folder;
    // The "forums" folder does not exist yet; that is an empty cache and no error.
    EXPECT_TRUE(list_cached_forum_digests(folder.path()).empty());

    // The file's name and the forum's id are given apart, so the test can tell which files were
    // opened from the ids that come out.
    auto const write = [&](std::string const& name, std::string const& id, std::int64_t cdate) {
        Snapshot snapshot;
        ForumView view;
        view.forum_id = id;
        view.cdate_ms = cdate;
        snapshot.view = view;
        test::write_text(folder.path() / "forums" / name, snapshot_json_text(snapshot));
    };
    write("a.json", "A", 5);
    write("b.json", "B", 9);
    write("c.json", "C", 7);
    // This file and the two after it carry the latest activity, 99, so taking any of them would
    // put it at the head of the list. The extension must be ".json" in small letters with a name
    // before it.
    write("d.JSON", "D", 99);
    write(".json", "E", 99);
    write("f.txt", "F", 99);
    Snapshot viewless;
    test::write_text(folder.path() / "forums" / "g.json", snapshot_json_text(viewless));
    // One damaged file is passed over and does not spoil the rest of the list.
    test::write_text(folder.path() / "forums" / "h.json", "damaged");

    std::vector<std::string> ids;
    for (auto const& digest : list_cached_forum_digests(folder.path()))
        ids.push_back(digest.forum_id);
    // Latest first: activity 9, then 7, then 5.
    EXPECT_EQ(ids, (std::vector<std::string> { "B", "C", "A" }));
}

TEST(ForumFile, IdsAreCheckedAndNameTheirFile)
{
    // Slashes, dots and blanks are dropped from the id, so the path stays inside "forums" whatever
    // the id holds. Dropping can make two ids share a name, as "a/b" and "ab" would; the check
    // tested below refuses ids of the first sort.
    EXPECT_EQ(openreview_forum_file("/acct", "abc/../x y"), "/acct/forums/abcxy.json");
    EXPECT_EQ(openreview_forum_file("/acct", "Ab-c_9"), "/acct/forums/Ab-c_9.json");
    for (std::string_view const id : { "Ab-c_9", "x" })
        EXPECT_TRUE(is_openreview_forum_id(id)) << id;
    // Letters, digits, "-" and "_" pass. An empty id and letters outside ASCII do not.
    for (std::string_view const id : { "", "a b", "a/b", "a.b", "é", "a~" })
        EXPECT_FALSE(is_openreview_forum_id(id)) << id;
}

TEST(ForumFile, ALockHoldsItsFileAloneAndLeavesNoEntryBehind)
{
    rt::KeyedLocks forum_locks;
    {
        auto const lock = openreview_forum_lock(forum_locks, "/acct/forums/a.json");
        // Locks are kept by path, so work on one forum does not hold up another.
        EXPECT_TRUE(forum_locks.busy("/acct/forums/a.json"));
        EXPECT_FALSE(forum_locks.busy("/acct/forums/b.json"));
    }
    // One entry per forum ever refreshed would grow with the cache.
    EXPECT_EQ(forum_locks.entries(), 0u);
}

// --- Refresh ---------------------------------------------------------------

Json cache_test_reply(std::string const& id, std::string const& invitation, std::string const& signature,
    std::int64_t cdate, Json content)
{
    // Creation and change time are the same, so a fresh reply does not count as edited. A test
    // that wants an edit sets "tmdate" afterwards and puts the note again.
    return { { "id", id }, { "forum", "Sub1" }, { "replyto", "Sub1" },
        { "invitations", { "ABC.cc/2024/Conference/Submission1/-/" + invitation } },
        { "signatures", { "ABC.cc/2024/Conference/Submission1/" + signature } }, { "readers", { "everyone" } },
        { "tcdate", cdate }, { "tmdate", cdate }, { "content", std::move(content) } };
}

// A test bed with one submission, two rated reviews and a comment in place, plus short forms for
// refreshing and for reading the stored file. Tests change the forum by putting or removing notes
// on the version 2 server between refreshes.
struct RefreshBed : OpenReviewForumTestbed {
    RefreshBed()
    {
        // The subtitle is how a test can tell that the venue's group was fetched: defaults for the
        // same id would give "ABC 2024" and not "ABC '24".
        v2.put_group(cache_test_json(R"({"id":"ABC.cc/2024/Conference","content":{"subtitle":"ABC '24"}})"));
        put_root("ABC.cc/2024/Conference/Submission");
        v2.put_note(cache_test_reply("RevA", "Official_Review", "Reviewer_a", 100,
            { { "rating", "6: ok" }, { "summary", "Good." } }));
        v2.put_note(cache_test_reply("RevB", "Official_Review", "Reviewer_b", 200,
            { { "rating", "3: weak" }, { "summary", "Weak." } }));
        v2.put_note(cache_test_reply("ComC", "Official_Comment", "Reviewer_a", 300, { { "comment", "Hm." } }));
    }

    // Puts the submission with the given venue id. Calling it again replaces the note, which is
    // how a test withdraws the paper.
    void put_root(std::string const& venueid)
    {
        v2.put_note({ { "id", "Sub1" }, { "forum", "Sub1" }, { "domain", "ABC.cc/2024/Conference" }, { "tcdate", 10 },
            { "content", { { "title", "Sub" }, { "venueid", venueid } } } });
    }

    // Refreshes and marks the test as failed on an error, but returns an empty result so that the
    // caller can go on. Tests that expect an error call refresh_openreview_forum themselves.
    ForumRefreshResult refresh()
    {
        auto result = refresh_openreview_forum(*context, account_dir, "Sub1");
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
        return result.value_or(ForumRefreshResult {});
    }

    // Reads the snapshot from disk, so checks see what was saved and not what the refresh
    // returned.
    Snapshot stored() const
    {
        return read_forum_snapshot(openreview_forum_file(account_dir, "Sub1")).value_or(Snapshot {});
    }
};

// Changes as their JSON, so a mismatch shows what differs.
std::string cache_test_changes_text(std::vector<ForumChange> const& changes)
{
    // The JSON writer takes a whole refresh result, so the changes are put into an otherwise empty
    // one and taken out again.
    ForumRefreshResult result;
    result.changes = changes;
    return forum_refresh_result_json(result)["changes"].dump(1);
}

ForumChange cache_test_change(ForumChangeKind kind, std::optional<std::string> note_id, std::string who,
    std::optional<double> from, std::optional<double> to, std::optional<std::string> label, bool by_authors,
    std::string key)
{
    return { kind, std::move(note_id), std::move(who), from, to, std::move(label), by_authors, std::move(key) };
}

// A forum opened for the first time must not flood the reader: all its replies are old news. The
// refresh sets the baseline that later ones are compared with.
TEST(ForumRefresh, TheFirstRefreshStartsTheFileWithoutChanges)
{
    RefreshBed bed;
    auto const t0 = bed.now_ms();
    auto const first = bed.refresh();
    EXPECT_TRUE(first.first);
    EXPECT_TRUE(first.changes.empty());
    EXPECT_TRUE(first.to_notify.empty());
    EXPECT_EQ(first.forum.digest.venue_short, "ABC '24");
    auto const snapshot = bed.stored();
    // Ratings found on the first refresh are dated by their reviews, 100 and 200, and not by the
    // time of the refresh.
    EXPECT_EQ(snapshot.history, (std::vector<RatingEvent> { { "RevA", "Reviewer a", std::nullopt, 6, 100 },
                                    { "RevB", "Reviewer b", std::nullopt, 3, 200 } }));
    // The first refresh counts as a look, so nothing starts out unseen.
    EXPECT_EQ(snapshot.seen_at_ms, t0);
    EXPECT_EQ(snapshot.fetched_at_ms, t0);
    EXPECT_EQ(snapshot.polls, 1u);
    // The returned forum is the same as one rebuilt from the file, so showing either gives the
    // same result.
    EXPECT_EQ(first.forum, *forum_view_from_snapshot(snapshot));

    bed.advance_ms(1000);
    auto const second = bed.refresh();
    EXPECT_FALSE(second.first);
    EXPECT_TRUE(second.changes.empty());
    auto const again = bed.stored();
    EXPECT_EQ(again.polls, 2u);
    EXPECT_EQ(again.fetched_at_ms, t0 + 1000);
    // A later refresh moves the fetch time but not the seen time; otherwise polling in the
    // background would mark news as read.
    EXPECT_EQ(again.seen_at_ms, t0);
    EXPECT_EQ(again.history, snapshot.history);
    // The venue came from the cache the first refresh wrote.
    std::size_t group_requests = 0;
    for (auto const& request : bed.v2.requests())
        group_requests += request.path == "/groups" ? 1 : 0;
    EXPECT_EQ(group_requests, 1u);
}

// Makes one change of each sort between two refreshes and checks the list of changes, what is
// notified, the history and the unseen count.
TEST(ForumRefresh, ALaterRefreshFindsTheExactChanges)
{
    using K = ForumChangeKind;
    RefreshBed bed;
    (void)bed.refresh();
    bed.advance_ms(5000);
    // Read after the clock was moved, since the history dates later events by this time.
    auto const t2 = bed.now_ms();

    // The same id replaces the stored review. The new "tmdate" of 5000 becomes part of the key, so
    // a later change back to 8 would have a key of its own.
    auto rated = cache_test_reply("RevA", "Official_Review", "Reviewer_a", 100, { { "rating", "8: good" }, { "summary", "Good." } });
    rated["tmdate"] = 5000;
    bed.v2.put_note(rated);
    // "3: weak" turns into "3": the value is the same, so no rating change is reported. The new
    // summary with a later time makes it an edit.
    auto edited = cache_test_reply("RevB", "Official_Review", "Reviewer_b", 200, { { "rating", "3" }, { "summary", "Better." } });
    edited["tmdate"] = 6000;
    bed.v2.put_note(edited);
    bed.v2.remove_note("ComC");
    bed.v2.put_note(cache_test_reply("RevD", "Official_Review", "Reviewer_d", 400, { { "rating", "6" } }));
    bed.v2.put_note(cache_test_reply("RebE", "Rebuttal", "Authors", 500, { { "rebuttal", "No." } }));
    bed.v2.put_note(cache_test_reply("DecF", "Decision", "Program_Chairs", 600, { { "decision", "Accept (oral)" } }));

    auto const result = bed.refresh();
    // Changes to present replies come in order of their creation time, then the deletions. The
    // paper also becomes accepted here, but there is no separate status change because the
    // decision already tells it.
    std::vector<ForumChange> const want {
        cache_test_change(K::RatingChanged, "RevA", "Reviewer a", 6, 8, std::nullopt, false, "rating:RevA:5000:8"),
        cache_test_change(K::ReviewEdited, "RevB", "Reviewer b", std::nullopt, std::nullopt, std::nullopt, false,
            "edit:RevB:6000"),
        cache_test_change(K::NewReview, "RevD", "Reviewer d", std::nullopt, 6, std::nullopt, false, "new:RevD"),
        cache_test_change(K::NewRebuttal, "RebE", "Authors", std::nullopt, std::nullopt, std::nullopt, true, "new:RebE"),
        cache_test_change(K::Decision, "DecF", "Program Chairs", std::nullopt, std::nullopt, "Accept (oral)", false,
            "new:DecF"),
        cache_test_change(K::Deleted, "ComC", "Reviewer a", std::nullopt, std::nullopt, std::nullopt, false,
            "deleted:ComC"),
    };
    EXPECT_FALSE(result.first);
    EXPECT_EQ(cache_test_changes_text(result.changes), cache_test_changes_text(want));
    // The rebuttal, written by the authors, and the deletion are listed as changes but not
    // notified.
    EXPECT_EQ(cache_test_changes_text(result.to_notify),
        cache_test_changes_text({ want[0], want[1], want[2], want[4] }));
    EXPECT_EQ(result.forum.view.status, (SubmissionStatus { SubmissionStatusKind::Accepted, "Accept (oral)" }));

    // Events found by a later refresh carry the time of that refresh: RevD was created at 400 but
    // its first rating is dated t2. The events of the first refresh stay as they were.
    auto const snapshot = bed.stored();
    EXPECT_EQ(snapshot.history, (std::vector<RatingEvent> { { "RevA", "Reviewer a", std::nullopt, 6, 100 },
                                    { "RevB", "Reviewer b", std::nullopt, 3, 200 }, { "RevA", "Reviewer a", 6, 8, t2 },
                                    { "RevD", "Reviewer d", std::nullopt, 6, t2 } }));
    // The keys of all changes are stored, also of those that were not notified, and in sorted
    // order.
    EXPECT_EQ(snapshot.notified, (std::vector<std::string> { "deleted:ComC", "edit:RevB:6000", "new:DecF", "new:RebE",
                                     "new:RevD", "rating:RevA:5000:8" }));
    EXPECT_EQ(snapshot.polls, 2u);
    // The new replies have creation times from 400 to 600, before the first look, so they add
    // nothing to the count.
    EXPECT_EQ(result.forum.digest.unseen, 1u); // The rating change after the first look.

    // The decision and a review go and the paper is withdrawn; then the
    // review comes back, and its key was stored when it first appeared.
    bed.v2.remove_note("DecF");
    bed.v2.remove_note("RevD");
    bed.put_root("ABC.cc/2024/Conference/Withdrawn_Submission");
    auto const later = bed.refresh();
    // With the decision gone instead of newly arrived, the change of status is no longer covered
    // by another entry and gets one of its own. It belongs to no reply, hence the missing note id.
    std::vector<ForumChange> const then {
        cache_test_change(K::Deleted, "RevD", "Reviewer d", std::nullopt, std::nullopt, std::nullopt, false,
            "deleted:RevD"),
        cache_test_change(K::Deleted, "DecF", "Program Chairs", std::nullopt, std::nullopt, std::nullopt, false,
            "deleted:DecF"),
        cache_test_change(K::StatusChanged, std::nullopt, "", std::nullopt, std::nullopt, "Withdrawn", false,
            "status:Withdrawn"),
    };
    EXPECT_EQ(cache_test_changes_text(later.changes), cache_test_changes_text(then));
    // Again the deletions stay silent, and the withdrawal alone is notified.
    EXPECT_EQ(cache_test_changes_text(later.to_notify), cache_test_changes_text({ then[2] }));

    bed.v2.put_note(cache_test_reply("RevD", "Official_Review", "Reviewer_d", 400, { { "rating", "6" } }));
    auto const back = bed.refresh();
    ASSERT_EQ(back.changes.size(), 1u);
    EXPECT_EQ(back.changes[0].key, "new:RevD");
    // The return is a change, as the stored view lacked the review, but "new:RevD" is among the
    // stored keys, so the reader is not told twice.
    EXPECT_TRUE(back.to_notify.empty());
}

// The key list would otherwise grow with each change for as long as a forum is followed. The limit
// is tested at its edge, with 2000 stored keys and one more arriving.
TEST(ForumRefresh, MoreThanTwoThousandKeysAreCutToTheGreatestThousand)
{
    RefreshBed bed;
    (void)bed.refresh();
    auto snapshot = bed.stored();
    snapshot.notified.clear();
    // Padding to four digits makes the order as text agree with the order by number, so k0000 to
    // k1999 are stored sorted.
    for (int i = 0; i < 2000; ++i)
        snapshot.notified.push_back(fmt::format("k{:04}", i));
    test::write_text(openreview_forum_file(bed.account_dir, "Sub1"), snapshot_json_text(snapshot));

    bed.v2.put_note(cache_test_reply("Zed", "Official_Comment", "Reviewer_z", 700, { { "comment", "Late." } }));
    auto const result = bed.refresh();
    ASSERT_EQ(result.to_notify.size(), 1u);
    auto const notified = bed.stored().notified;
    ASSERT_EQ(notified.size(), 1000u);
    // 2001 keys are more than 2000, so the greatest 1000 stay. "new:Zed" sorts behind all the k's
    // and takes one place; the other 999 are k1001 to k1999.
    EXPECT_EQ(notified.front(), "k1001");
    EXPECT_EQ(notified.back(), "new:Zed");
}

// Files written while it lives may grow to `bytes` only; a longer write
// fails with EFBIG instead of raising SIGXFSZ. Unlike a read-only folder this
// also stops root.
class FileSizeLimit {
public:
    // The limit holds for the whole process and not just this thread, so the object should live
    // around the one call that must fail.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Set before the limit is lowered, since the signal's default action would end the test
        // program at the first write that is too long.
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_old;
        // Lowers the soft limit alone. The hard limit stays, which is what allows a process
        // without special rights to raise the soft one again in the destructor.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undoes the steps in reverse: the limit goes first, so no write can meet the low limit with
    // the signal's old handling back in place.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_old_handler);
    }
    // A copy would restore the process state a second time, at the end of its own life.
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

private:
    rlimit m_old {};
    sighandler_t m_old_handler = SIG_DFL;
};

// Saving is the last step of a refresh, so a failure there must look as if nothing had been found
// yet: the changes go unreported and the next refresh finds them again.
TEST(ForumRefresh, ASaveThatFailsKeepsTheFileAndTheChangesComeAgain)
{
    RefreshBed bed;
    (void)bed.refresh();
    auto const file = openreview_forum_file(bed.account_dir, "Sub1");
    auto const before = test::read_text(file);
    bed.v2.put_note(cache_test_reply("RevD", "Official_Review", "Reviewer_d", 400, { { "rating", "6" } }));

    // The lambda bounds the limit's life: the refresh runs under it, and it is lifted before the
    // checks read files or print messages.
    auto const failed = [&] {
        FileSizeLimit const limit(16);
        return refresh_openreview_forum(*bed.context, bed.account_dir, "Sub1");
    }();
    ASSERT_FALSE(failed.has_value());
    // A failed save has no code of its own. It shares the one for network errors, and the start of
    // the message tells it apart.
    EXPECT_EQ(failed.error().code, OpenReviewErrorCode::Network);
    EXPECT_TRUE(failed.error().message.starts_with(kOpenReviewSaveFailed)) << failed.error().message;
    EXPECT_EQ(test::read_text(file), before);
    auto const retried = bed.refresh();
    ASSERT_EQ(retried.to_notify.size(), 1u);
    // Neither the new view nor its key reached the disk, so the review is still new and still to
    // be notified.
    EXPECT_EQ(retried.to_notify[0].key, "new:RevD");
}

TEST(ForumRefresh, RefusesBadIdsAndForumsWithoutTheirSubmission)
{
    RefreshBed bed;
    auto const refused = refresh_openreview_forum(*bed.context, bed.account_dir, "Sub1/../x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), openreview_forum_id_refused());
    EXPECT_EQ(refused.error().code, OpenReviewErrorCode::Invalid);
    EXPECT_EQ(refused.error().status, 0);
    // A bad id is refused before any request goes out.
    EXPECT_EQ(bed.v2.request_count(), 0u);

    // The replies are still served, so the answer is not empty; what is missing is the note that
    // the view is built around.
    bed.v2.remove_note("Sub1");
    auto const headless = refresh_openreview_forum(*bed.context, bed.account_dir, "Sub1");
    ASSERT_FALSE(headless.has_value());
    EXPECT_EQ(headless.error(),
        (OpenReviewError { OpenReviewErrorCode::NotFound, "OpenReview sent the discussion without its submission.", 0,
            std::nullopt }));
    // Neither refusal leaves a folder or file behind.
    EXPECT_FALSE(std::filesystem::exists(bed.account_dir / "forums"));
}

// Groups are looked up for version 2 forums. A version 1 forum takes its venue from defaults for
// the id found in its notes, which saves a request.
TEST(ForumRefresh, AVersionOneForumNeverAsksForItsVenueGroup)
{
    OpenReviewForumTestbed bed;
    auto const answer = cache_test_json(test::read_text(test::golden_path("openreview", "forum_v1_notes.json")));
    bed.v1.put_notes(answer["notes"]);
    // The fake answers "/notes?forum=" by each note's "forum"; the root names none.
    auto root = answer["notes"][0];
    root["forum"] = "V1forum";
    bed.v1.put_note(root);
    auto const result = refresh_openreview_forum(*bed.context, bed.account_dir, "V1forum");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->forum.view.api, OpenReviewApiVersion::V1);
    EXPECT_EQ(result->forum.view.venue, default_venue_info("XYZ/2018/Conference"));
    // Other requests to the version 2 server are allowed here; just the one for a group is not.
    for (auto const& request : bed.v2.requests())
        EXPECT_NE(request.path, "/groups");
}

// Shows that marking as seen reads the file after it has the lock. Reading earlier would write
// back an old snapshot and undo a refresh that was saved in between.
TEST(ForumMarkSeen, WaitsForTheLockAndStoresTheTimeGiven)
{
    RefreshBed bed;
    auto const refreshed = bed.refresh();
    auto const file = openreview_forum_file(bed.account_dir, "Sub1");
    // Differs from the bed's clock, so the checks can tell the time passed in from one read inside
    // the function.
    auto const called_at = bed.now_ms() + 777;

    // The table has to be the context's own, the one used for refreshing; a lock from another
    // table would hold back nobody.
    auto& forum_locks = bed.context->forum_files();
    // Optional so that the lock can be let go in the middle of the test by reset().
    std::optional<rt::KeyedLock> held;
    held.emplace(openreview_forum_lock(forum_locks, file));
    // Runs on a thread of its own, since the call blocks while this thread holds the lock.
    auto marked = std::async(std::launch::async,
        [&] { return mark_openreview_forum_seen(forum_locks, bed.account_dir, "Sub1", called_at); });
    // Must not end the test early: the future would be destroyed before the lock, and the
    // destructor of a std::async future waits for its thread, which waits for the lock.
    EXPECT_EQ(marked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // What the lock holder saves is what the seen mark then works on.
    auto snapshot = bed.stored();
    // A value no refresh in this test produces. Finding 99 afterwards proves that the mark was
    // added to this version of the file.
    snapshot.polls = 99;
    test::write_text(file, snapshot_json_text(snapshot));
    held.reset();

    auto const digest = marked.get();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->seen_at_ms, called_at);
    auto const after = bed.stored();
    EXPECT_EQ(after.polls, 99u);
    EXPECT_EQ(after.seen_at_ms, called_at);
    // Marking changes the seen time and leaves the fetch time alone, so the forum does not look
    // freshly loaded.
    EXPECT_EQ(after.fetched_at_ms, refreshed.forum.digest.fetched_at_ms);
    EXPECT_EQ(*forum_digest(after), *digest);

    // A forum that was never refreshed has no snapshot to mark, and none is made for it: the
    // checks want neither a digest nor a file.
    EXPECT_EQ(mark_openreview_forum_seen(forum_locks, bed.account_dir, "Never1", 5), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(openreview_forum_file(bed.account_dir, "Never1")));
    EXPECT_EQ(mark_openreview_forum_seen(forum_locks, bed.account_dir, "a b", 5), std::nullopt);
}

} // namespace
} // namespace quorval::openreview
