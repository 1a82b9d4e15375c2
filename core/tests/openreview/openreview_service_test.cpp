/*
 * Checks how OpenReview venues, forum notes, invitations, signatures and values are read, mostly
 * through tables of inputs and wanted results. The pure readers get literal ids or JSON, while the
 * lookup and fetch tests run on an OpenReviewForumTestbed, whose fake hosts count the requests
 * they receive. Venue data starts as default_venue_info, is overlaid by parse_venue_group, goes to
 * and from a cache file as a VenueEntry, and load_venue_info joins those steps. Forum notes come
 * from fetch_forum_notes, which asks the version two host first and turns to version one in two
 * cases. Tests and table rows build their own testbed, so counts and files do not carry over.
 */
#include "openreview/openreview_service.h"

#include "base/log_output.h"
#include "openreview/openreview_forum_testbed.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::openreview {
namespace {

using testing::FakeOpenReview;

// Malformed text makes the parse throw, so a mistyped literal fails the test instead of passing as
// an empty value.
Json service_test_json(std::string_view text)
{
    return Json::parse(text);
}

TEST(VenueShortName, KeepsTheVenueAndItsYear)
{
    struct Case {
        std::string_view id;
        std::string_view want;
    };
    // In the fifth row ABC.org gives ABC, Some_Venue turns into two words, 2021 ends the name and
    // Main after it is dropped. Without a year, as in XYZ/Journal, the later part stays. Empty
    // segments, as in //ABC.cc//2024, add nothing, and -/- comes back unchanged.
    constexpr Case kCases[] = {
        { "ABC.cc/2024/Conference", "ABC 2024" },
        { "ABC.cc/2024/Track/Datasets_and_Benchmarks", "ABC 2024" },
        { "ABC.cc/Main/2024", "ABC 2024" },
        { "ABC.cc/2024/Workshop/Some_Topic", "ABC 2024" },
        { "ABC.org/Some_Venue/2021/Main", "ABC Some Venue 2021" },
        { "XYZ/Journal", "XYZ Journal" },
        { "ABC.cc/1999x/Conference", "ABC 1999x" },
        { "-/-", "-/-" },
        { "//ABC.cc//2024", "ABC 2024" },
        { "ABC.cc/.x/2024", "ABC 2024" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(venue_short_name(c.id), c.want);
    }
}

TEST(VenueGroup, ReadsTheGroupsContentAndKeepsDefaultsForTheRest)
{
    // The group calls itself "other" on purpose: the resulting id must be the one asked for, not
    // the one in the answer. The blank confidence name, the number 5 and the empty object are
    // unusable values that must leave their defaults standing, while " Review " is usable once
    // trimmed.
    auto const info = parse_venue_group("ABC.cc/2024/Conference", service_test_json(R"({"groups":[{"id":"other",
        "content":{"subtitle":{"value":"ABC '24"},"review_name":{"value":" Review "},"review_rating":"score",
        "review_confidence":{"value":"  "},"decision_name":{"value":5},"rebuttal_name":{},
        "withdrawn_venue_id":{"value":"ABC.cc/2024/Conference/Withdrawn_Submission"}}}]})"));
    // Starting from the defaults makes the comparison below cover the untouched fields too, so a
    // value wrongly taken from the answer shows up as a difference.
    auto want = default_venue_info("ABC.cc/2024/Conference");
    want.short_name = "ABC '24";
    want.review_name = "Review";
    want.rating_field = "score"; // A plain string reads as if wrapped.
    want.withdrawn_venue_id = "ABC.cc/2024/Conference/Withdrawn_Submission";
    EXPECT_EQ(info, want);
    EXPECT_EQ(info.id, "ABC.cc/2024/Conference");

    auto const defaults = default_venue_info("V/2020");
    // Wrong shapes at several levels: no group, a group that is a number, an array or a string as
    // the whole answer, and content that is an array. Each one must end in plain defaults and not
    // in an exception.
    for (std::string_view const answer : { R"({"groups":[]})", R"({"groups":[7]})", R"([{"content":{}}])",
             R"({"content":[1]})", R"("x")" }) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(parse_venue_group("V/2020", service_test_json(answer)), defaults);
    }
    // Without "groups" the answer itself is the group.
    EXPECT_EQ(parse_venue_group("V/2020", service_test_json(R"({"content":{"rejected_venue_id":"V/R"}})"))
                  .rejected_venue_id,
        "V/R");
}

TEST(VenueCacheFile, ReadsStrictlyAndNamesTheFileByTheIdsDigest)
{
    VenueEntry entry { default_venue_info("ABC.cc/2024/Conference"), 1700 };
    // One optional id is set and the other three stay empty, so the text below shows both forms.
    entry.info.rejected_venue_id = "R";
    auto const text = venue_entry_json_text(entry);
    // The exact text pins the field names, their order and that an unset optional id is written as
    // null. Renaming a field here would make entries already on disk unreadable or lose their
    // value.
    EXPECT_EQ(text,
        R"({"info":{"id":"ABC.cc/2024/Conference","shortName":"ABC 2024","reviewName":"Official_Review",)"
        R"("ratingField":"rating","confidenceField":"confidence","metaReviewName":"Meta_Review",)"
        R"("metaRecommendationField":"recommendation","decisionName":"Decision","decisionField":"decision",)"
        R"("rebuttalName":"Rebuttal","reviewersAnon":"Reviewer_","areaChairsAnon":"Area_Chair_",)"
        R"("submissionVenueId":null,"withdrawnVenueId":null,"deskRejectedVenueId":null,"rejectedVenueId":"R"},)"
        R"("fetchedAtMs":1700})");
    EXPECT_EQ(parse_venue_entry(text), entry);

    // Builds the same entry with one key of "info" missing, to tell required fields from optional
    // ones.
    auto const without = [&](std::string_view key) {
        auto value = service_test_json(text);
        value["info"].erase(std::string(key));
        return value.dump();
    };
    // A missing required name refuses the whole entry and is not filled from the defaults; a
    // missing optional id, tested next, just reads as unset.
    EXPECT_FALSE(parse_venue_entry(without("reviewersAnon")).has_value());
    auto const no_rejected = parse_venue_entry(without("rejectedVenueId"));
    ASSERT_TRUE(no_rejected.has_value()) << no_rejected.error();
    EXPECT_EQ(no_rejected->info.rejected_venue_id, std::nullopt);
    auto nulled = service_test_json(text);
    // Null stands for "unset" in the optional ids alone. In a required name it counts as damage.
    nulled["info"]["reviewName"] = nullptr;
    EXPECT_FALSE(parse_venue_entry(nulled.dump()).has_value());
    // The empty "info" would be refused as well, but the repeated key is what gets reported. A
    // plain nlohmann parse keeps the last of two equal keys without complaint, so the reader has
    // to look for repeats itself.
    EXPECT_EQ(parse_venue_entry(R"({"info":{},"fetchedAtMs":1,"fetchedAtMs":2})").error(), "duplicate field `fetchedAtMs`");

    // The file name is a hex digest of the venue id, so the slashes inside ids never turn into
    // directories.
    EXPECT_EQ(openreview_venue_file("/acct", "abc"),
        "/acct/venues/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
}

struct VenueLookupCase {
    std::string_view name;
    std::int64_t age_ms;       // How long before the lookup the cached entry was fetched.
    std::string_view cached_id; // The id inside the cached entry.
    // Decides three expectations at once: which review name comes back, how many requests went out
    // and whether the file was rewritten.
    bool fetches;
};

TEST(VenueLookup, UsesAFreshEntryOfItsOwnVenueAndFetchesOtherwise)
{
    // A day is 24 * 3600 * 1000 = 86'400'000 ms, and an entry serves while its age is below that:
    // 86'399'999 is still used, 86'400'000 is fetched anew. An entry dated 5 s ahead has a
    // negative age, which is also below the limit.
    constexpr VenueLookupCase kCases[] = {
        { "just under a day", 86'399'999, "V/2024/Conference", false },
        { "a full day", 86'400'000, "V/2024/Conference", true },
        { "dated in the future", -5'000, "V/2024/Conference", false },
        { "another venue's entry", 10, "W/2024/Conference", true },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        OpenReviewForumTestbed bed;
        // The served group and the cached entry carry different review names, so the name in the
        // result tells which source was used.
        bed.v2.put_group(service_test_json(R"({"id":"V/2024/Conference","content":{"review_name":"Fetched"}})"));
        auto cached = default_venue_info(c.cached_id);
        cached.review_name = "Cached";
        // The path is that of the venue asked for, even in the row whose entry belongs to W. The
        // lookup therefore finds the file and has to reject it by the id inside.
        auto const file = openreview_venue_file(bed.account_dir, "V/2024/Conference");
        test::write_text(file, venue_entry_json_text({ cached, bed.now_ms() - c.age_ms }));

        auto const info = load_venue_info(*bed.context, bed.account_dir, "V/2024/Conference", VenueFetch::Yes);
        EXPECT_EQ(info.review_name, c.fetches ? "Fetched" : "Cached");
        EXPECT_EQ(bed.v2.request_count(), c.fetches ? 1u : 0u);
        if (c.fetches) {
            // A fetch must replace the old entry with the new info, stamped with the testbed's
            // current time, or the next lookup would find the stale entry again.
            auto const stored = parse_venue_entry(test::read_text(file));
            ASSERT_TRUE(stored.has_value()) << stored.error();
            EXPECT_EQ(stored->info, info);
            EXPECT_EQ(stored->fetched_at_ms, bed.now_ms());
        }
    }
}

TEST(VenueLookup, DefaultsWriteNothingAndAreAskedForAgain)
{
    OpenReviewForumTestbed bed;
    auto const venue = "V/2024/Conference";
    auto const file = openreview_venue_file(bed.account_dir, venue);

    // With fetching turned off and no file present, the defaults come back without any request.
    EXPECT_EQ(load_venue_info(*bed.context, bed.account_dir, venue, VenueFetch::No), default_venue_info(venue));
    EXPECT_EQ(bed.v2.request_count(), 0u);

    log::ScopedCapture capture;
    // The fake has no such group here, so the fetch fails. The caller still gets usable defaults,
    // and the failure shows in the log alone.
    EXPECT_EQ(load_venue_info(*bed.context, bed.account_dir, venue, VenueFetch::Yes), default_venue_info(venue));
    auto const logged = capture.sink().find("openreview: venue group unavailable");
    ASSERT_EQ(logged.size(), 1u);
    // field() hands back a pointer, so this stops the test before the next line dereferences null.
    ASSERT_NE(logged[0].field("code"), nullptr);
    EXPECT_EQ(*logged[0].field("code"), "not-found");
    // Storing defaults after a failed fetch would make them pass for a fresh entry for a whole
    // day. Since nothing is written, the next call asks again: 0 + 1 + 1 requests make the 2
    // checked below.
    EXPECT_FALSE(std::filesystem::exists(file));
    (void)load_venue_info(*bed.context, bed.account_dir, venue, VenueFetch::Yes);
    EXPECT_EQ(bed.v2.request_count(), 2u);

    // A damaged file is no entry.
    test::write_text(file, "{\"info\":");
    // This group exists but has empty content, so the result equals the defaults although the
    // fetch succeeded. Success decides about the file, which is why it holds a valid entry
    // afterwards.
    bed.v2.put_group(service_test_json(R"({"id":"V/2024/Conference","content":{}})"));
    EXPECT_EQ(load_venue_info(*bed.context, bed.account_dir, venue, VenueFetch::Yes), default_venue_info(venue));
    EXPECT_TRUE(parse_venue_entry(test::read_text(file)).has_value());
}

TEST(VenueLookup, AnEmptyVenueIdGivesTheDefaultsWithoutARequestOrAFile)
{
    OpenReviewForumTestbed bed;
    // Fetching is allowed here, so it is the empty id that prevents the request. The check on the
    // directory shows that not even the parent of a cache file is made.
    EXPECT_EQ(load_venue_info(*bed.context, bed.account_dir, "", VenueFetch::Yes), default_venue_info(""));
    EXPECT_EQ(bed.v2.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(bed.account_dir / "venues"));
}

TEST(VenueLookup, SignedOutStillFetchesWithoutAToken)
{
    OpenReviewForumTestbed bed(/*signed_in=*/false);
    bed.v2.put_group(service_test_json(R"({"id":"V/1","content":{"subtitle":"Vee"}})"));
    EXPECT_EQ(load_venue_info(*bed.context, bed.account_dir, "V/1", VenueFetch::Yes).short_name, "Vee");
    auto const requests = bed.v2.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The slash in the id travels as %2F in the query value.
    EXPECT_EQ(requests[0].query, "id=V%2F1");
    EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST(ForumNotesFetch, AVersionTwoForumTakesOneRequest)
{
    OpenReviewForumTestbed bed;
    // The id has a space and a tilde to exercise the query encoding: they arrive below as + and
    // %7E.
    bed.v2.put_note(service_test_json(R"({"id":"F a~1","forum":"F a~1","content":{"title":"T"}})"));
    auto const notes = fetch_forum_notes(*bed.context, "F a~1");
    ASSERT_TRUE(notes.has_value()) << notes.error().message;
    EXPECT_EQ(notes->api, OpenReviewApiVersion::V2);
    ASSERT_EQ(notes->notes.size(), 1u);
    // The title was put in as plain "T" and is read under "value", the version two shape. The
    // version one test below reads the same title directly, so callers must look at api before
    // they read content.
    EXPECT_EQ(notes->notes[0]["content"]["title"]["value"], "T");
    auto const requests = bed.v2.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "forum=F+a%7E1&details=invitation&trash=true&limit=1000");
    // A forum found on version two must not cost a second request to the other host.
    EXPECT_EQ(bed.v1.request_count(), 0u);
}

TEST(ForumNotesFetch, FallsBackToVersionOneOnNoNotesOrNotFoundOnly)
{
    // The first pass leaves the version two host without notes for this forum; the second makes it
    // answer 404. Both must lead to version one.
    for (bool const scripted_not_found : { false, true }) {
        SCOPED_TRACE(scripted_not_found);
        OpenReviewForumTestbed bed;
        if (scripted_not_found)
            bed.v2.script("/notes", FakeOpenReview::Reply::status_only(404));
        bed.v1.put_note(service_test_json(R"({"id":"F1","forum":"F1","content":{"title":"T"}})"));
        auto const notes = fetch_forum_notes(*bed.context, "F1");
        ASSERT_TRUE(notes.has_value()) << notes.error().message;
        EXPECT_EQ(notes->api, OpenReviewApiVersion::V1);
        EXPECT_EQ(notes->notes[0]["content"]["title"], "T");
        auto const requests = bed.v1.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The version one query goes without the details parameter that version two gets.
        EXPECT_EQ(requests[0].query, "forum=F1&trash=true&limit=1000");
    }

    // These statuses say that the forum was refused or the client slowed down, not that the forum
    // is absent. Falling back would replace that error with whatever version one answers.
    for (int const status : { 403, 429 }) {
        SCOPED_TRACE(status);
        OpenReviewForumTestbed bed;
        // Several replies are lined up so that a repeated request would meet the same status.
        for (int i = 0; i < 4; ++i)
            bed.v2.script("/notes", FakeOpenReview::Reply::status_only(status));
        auto const notes = fetch_forum_notes(*bed.context, "F1");
        ASSERT_FALSE(notes.has_value());
        EXPECT_EQ(notes.error().code,
            status == 403 ? OpenReviewErrorCode::Forbidden : OpenReviewErrorCode::RateLimited);
        EXPECT_EQ(bed.v1.request_count(), 0u);
    }
}

TEST(ForumNotesFetch, NeitherHostHavingTheForumIsNotFound)
{
    OpenReviewForumTestbed bed;
    auto const notes = fetch_forum_notes(*bed.context, "F1");
    ASSERT_FALSE(notes.has_value());
    // Compares the whole error, so the wording shown to the user, the status 404 and the absence
    // of a wait are all pinned.
    EXPECT_EQ(notes.error(),
        (OpenReviewError { OpenReviewErrorCode::NotFound,
            "OpenReview has no discussion for this paper, or this account can't see it.", 404, std::nullopt }));

    OpenReviewForumTestbed signed_out(/*signed_in=*/false);
    // Unlike the venue lookup, which works signed out, fetching a forum without a session is
    // refused before anything is sent.
    auto const refused = fetch_forum_notes(*signed_out.context, "F1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, OpenReviewErrorCode::SigninRequired);
    EXPECT_EQ(signed_out.v2.request_count() + signed_out.v1.request_count(), 0u);
}

TEST(ReplyKind, FollowsTheVenuesNamesExactlyAndFixedNamesInLowerCase)
{
    struct Case {
        std::string_view invitation;
        ReplyKind want;
    };
    // The kind comes from the part after the /-/ marker, with or without a submission in front.
    // official_review in lower case still matches through the fixed names. Paper_Decision is Other
    // under the default names, because the default decision name is just Decision.
    constexpr Case kCases[] = {
        { "ABC/-/Official_Review", ReplyKind::Review },
        { "ABC/Submission3/-/Official_Review", ReplyKind::Review },
        { "ABC/Submission3/-/official_review", ReplyKind::Review },
        { "ABC/-/Meta_Review_Revision", ReplyKind::MetaReview },
        { "ABC/-/Author_Response", ReplyKind::Rebuttal },
        { "ABC/-/Rebuttal", ReplyKind::Rebuttal },
        { "ABC/-/Public_Comment", ReplyKind::Comment },
        { "ABC/-/Withdrawal", ReplyKind::Withdrawal },
        { "ABC/-/Decision", ReplyKind::Decision },
        { "ABC/-/Paper_Decision", ReplyKind::Other },
        { "", ReplyKind::Other },
    };
    auto const venue = default_venue_info("ABC");
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.invitation);
        EXPECT_EQ(reply_kind(c.invitation, venue), c.want);
    }
    auto own = venue;
    // The same invitation that was Other in the table becomes a decision once the venue uses that
    // name.
    own.decision_name = "Paper_Decision";
    EXPECT_EQ(reply_kind("ABC/-/Paper_Decision", own), ReplyKind::Decision);
    own.review_name = "Review_Form";
    // A venue's own name is compared with its case, and review_form is none of the fixed names, so
    // neither way matches.
    EXPECT_EQ(reply_kind("ABC/-/review_form", own), ReplyKind::Other);
    // A blank venue name names no invitation.
    own.review_name = "";
    // The invitation's short name is empty here as well, so a bare equality test would take it for
    // a review.
    EXPECT_EQ(reply_kind("ABC/-/", own), ReplyKind::Other);
}

TEST(SignerOfSignature, ReadsAnonymousRolesGroupsAndPeople)
{
    struct Case {
        std::string_view signature;
        SignerRole role;
        std::string_view label;
        std::optional<std::string> anon_id;
    };
    // Senior_Area_Chair_q and Ethics_Reviewer_e contain the names of other roles, so a search
    // anywhere in the text would pick the wrong one. Reviewer_ with nothing after it has no
    // anonymous id and falls to Other, while Area_Chair without a suffix keeps its role. A
    // person's label drops the tilde and the trailing number.
    Case const cases[] = {
        { "ABC/Submission3/Reviewer_h7Kx", SignerRole::Reviewer, "Reviewer h7Kx", "h7Kx" },
        { "ABC/Paper3/AnonReviewer2", SignerRole::Reviewer, "Reviewer 2", "2" },
        { "ABC/Submission3/Authors", SignerRole::Authors, "Authors", std::nullopt },
        { "ABC/Program_Chairs", SignerRole::ProgramChairs, "Program Chairs", std::nullopt },
        { "ABC/Submission3/Area_Chair", SignerRole::AreaChair, "Area Chair", std::nullopt },
        { "ABC/Submission3/Area_Chair_x9", SignerRole::AreaChair, "Area Chair x9", "x9" },
        { "ABC/Submission3/Senior_Area_Chair_q", SignerRole::SeniorAreaChair, "Senior Area Chair q", "q" },
        { "ABC/Submission3/Ethics_Reviewer_e", SignerRole::EthicsReviewer, "Ethics Reviewer e", "e" },
        { "ABC/Submission3/Reviewer_", SignerRole::Other, "Reviewer", std::nullopt },
        { "ABC/Ethics_Chairs", SignerRole::Other, "Ethics Chairs", std::nullopt },
        { "~Ada_Lovelace1", SignerRole::Person, "Ada Lovelace", std::nullopt },
        { "", SignerRole::Other, "", std::nullopt },
    };
    auto const venue = default_venue_info("ABC");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.signature);
        auto const author = note_author_from_signature(c.signature, venue);
        // The raw signature is kept beside the label, since the label alone can't be turned back
        // into an id.
        EXPECT_EQ(author, (NoteAuthor { c.role, std::string(c.label), c.anon_id, std::string(c.signature) }));
    }
    auto referee = venue;
    // The venue's prefix decides what is recognised, not what is shown: Referee_q2 is labelled
    // "Reviewer q2".
    referee.reviewers_anon = "Referee_";
    EXPECT_EQ(note_author_from_signature("ABC/Submission3/Referee_q2", referee),
        (NoteAuthor { SignerRole::Reviewer, "Reviewer q2", "q2", "ABC/Submission3/Referee_q2" }));
    // Any text starts with an empty prefix, so a blank setting must be skipped or Somebody would
    // count as a reviewer.
    referee.reviewers_anon = "";
    EXPECT_EQ(note_author_from_signature("ABC/Submission3/Somebody", referee).role, SignerRole::Other);
}

TEST(GroupLabel, ReadsReaderGroupsInSentenceCase)
{
    struct Case {
        std::string_view id;
        std::string_view want;
    };
    // Group names get one capital, as in "Senior area chairs", but anonymous members keep the form
    // of their signature label, as in "Area Chair x9". Reviewers/Submitted is read as a pair. É
    // takes two bytes in UTF-8, so the last row fails if the first letter is taken to be one byte.
    constexpr Case kCases[] = {
        { "everyone", "Everyone" },
        { "~Grace_Hopper2", "Grace Hopper" },
        { "ABC/Submission3/Reviewers/Submitted", "Reviewers who submitted" },
        { "ABC/Submission3", "Submission3" },
        { "ABC/Submission3/Senior_Area_Chairs", "Senior area chairs" },
        { "ABC/Submission3/Authors", "Authors" },
        { "ABC/Paper3/Area_Chairs", "Area chairs" },
        { "ABC/Program_Chairs", "Program chairs" },
        { "ABC/Ethics_Reviewers", "Ethics reviewers" },
        { "ABC/Submission3/Reviewer_h7Kx", "Reviewer h7Kx" },
        { "ABC/Submission3/Area_Chair_x9", "Area Chair x9" },
        { "ABC/Submission3/ÉTHICS_Board", "Éthics board" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(group_label(c.id), c.want);
    }
}

TEST(NoteInvitations, TakesTheListElseTheSingleInvitation)
{
    // The list wins over the single invitation and its non-string items are skipped. It wins even
    // when empty, as the next check shows; just an "invitations" that is no list lets the single
    // one count.
    EXPECT_EQ(note_invitations(service_test_json(R"({"invitations":["a",3,"b"],"invitation":"c"})")),
        (std::vector<std::string> { "a", "b" }));
    EXPECT_TRUE(note_invitations(service_test_json(R"({"invitations":[],"invitation":"c"})")).empty());
    EXPECT_EQ(note_invitations(service_test_json(R"({"invitations":"x","invitation":"c"})")),
        (std::vector<std::string> { "c" }));
    EXPECT_TRUE(note_invitations(service_test_json("[1]")).empty());
    // With two markers the text after the last one is the name; without a marker the whole text
    // is.
    EXPECT_EQ(invitation_short_name("A/-/B/-/Official_Review"), "Official_Review");
    EXPECT_EQ(invitation_short_name("Plain"), "Plain");
    EXPECT_EQ(humanize_name(" Official_Review_ "), "Official Review");
}

TEST(ValueText, WritesNumbersWithoutExponentOrNeedlessFraction)
{
    struct Case {
        std::string_view json;
        std::optional<std::string> want;
    };
    // 0.000001 is a value that default formatting would write as 1e-06. 1e300 and
    // 18446744073709551615 both exceed the signed 64-bit range and stop at its maximum,
    // 9223372036854775807, as a plain cast could not be relied on to do. Booleans and null have no
    // text, which differs from an empty one.
    Case const cases[] = {
        { "7.0", "7" },
        { "2.5", "2.5" },
        { "-3", "-3" },
        { "0.000001", "0.000001" },
        { "1e300", "9223372036854775807" },
        { "18446744073709551615", "9223372036854775807" },
        { "\"a\"", "a" },
        { "true", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(value_text(service_test_json(c.json)), c.want);
    }
    // A choice needs a numeric value and a description together. The string "5" is not converted,
    // although value_text above accepts strings.
    EXPECT_EQ(enum_choice(service_test_json(R"({"value":5,"description":"5: good"})")),
        (std::pair<double, std::string> { 5.0, "5: good" }));
    EXPECT_EQ(enum_choice(service_test_json(R"({"value":"5","description":"5: good"})")), std::nullopt);
    EXPECT_EQ(enum_choice(service_test_json(R"({"value":5})")), std::nullopt);
}

} // namespace
} // namespace quorval::openreview
