/*
 * Takes replies to an OpenReview forum through their whole course: which forms and signatures the
 * user is offered, the checks before posting, the post itself and the search that settles whether
 * an unanswered post arrived. A testbed runs two fake hosts, one for each API version, with a
 * forum, a review and a few groups already in place. Posting loads the options again, checks the
 * reply against them, sends the edit, finds the note's id and then refreshes the forum. The tests
 * follow these steps by the requests and edits the fakes recorded, so their counts matter as much
 * as the results.
 */
#include "openreview/openreview_replies.h"

#include "base/json_write.h"
#include "openreview/fake_openreview.h"
#include "net/service_urls.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::openreview;
using namespace std::chrono_literals;
using quorval::testing::FakeOpenReview;

namespace {

// The JSON texts below spell these ids out in full, so a change to one of these constants has to
// be made there as well.
constexpr std::string_view kVenue = "ABC.cc/2024/Conference";
constexpr std::string_view kComment = "ABC.cc/2024/Conference/Submission7/-/Official_Comment";
constexpr std::string_view kRebuttal = "ABC.cc/2024/Conference/Submission7/-/Rebuttal";
constexpr std::string_view kAuthors = "ABC.cc/2024/Conference/Submission7/Authors";
constexpr std::string_view kReviewer = "ABC.cc/2024/Conference/Submission7/Reviewer_Zq9";
// 2024-01-01, the server's time; the device's clock may be set apart from it.
constexpr std::int64_t kServerNow = 1'704'067'200'000;

FakeOpenReview::Json replies_test_json(std::string_view text)
{
    // Parsing throws on malformed text, so a slip in a fixture ends its test instead of passing as
    // an empty value.
    return FakeOpenReview::Json::parse(text);
}

// A form on forum7 whose body is "comment", signed by `signatures` (the
// edit's "signatures" member as JSON).
FakeOpenReview::Json reply_invitation(std::string_view id, std::string_view signatures, std::string_view extra = "{}")
{
    // Several tests rest on these values: a body may have 200 characters, the program chairs are a
    // reader that can't be left out, and the reviewers are one that may be chosen.
    auto out = replies_test_json(R"({"edit":{"note":{"content":{"comment":{"order":1,"value":{"param":{"type":"string",
        "maxLength":200,"markdown":true}}}},"replyto":{"param":{"withForum":"forum7"}},
        "readers":{"param":{"items":[{"value":"ABC.cc/2024/Conference/Program_Chairs","optional":false},
            {"value":"ABC.cc/2024/Conference/Submission7/Reviewers","optional":true}]}}}}})");
    out["id"] = std::string(id);
    out["edit"]["signatures"] = replies_test_json(signatures);
    // Kept in a variable because items() refers to the object it walks. The members are copied
    // last and whole: one that is already there is replaced, not merged, so an "edit" given here
    // would drop the form above.
    auto const more = replies_test_json(extra);
    for (auto const& [key, value] : more.items())
        out[key] = value;
    return out;
}

// The two API hosts as fakes, a context over them whose wall clock the test
// sets, a signed-in session and an account folder.
struct RepliesTestbed {
    // Both hosts are declared before the context and so are destroyed after it.
    FakeOpenReview v2 { FakeOpenReview::Version::V2 };
    FakeOpenReview v1 { FakeOpenReview::Version::V1 };
    net::ServiceUrls urls;
    std::shared_ptr<rt::ManualClock> clock;
    std::unique_ptr<OpenReviewContext> context;
    test::TempFolder account;
    OpenReviewCommandContext command;

    // The device's clock runs `device_ahead_ms` ahead of the server's; each
    // request gives up after `timeout`.
    explicit RepliesTestbed(std::int64_t device_ahead_ms = 0, std::chrono::milliseconds timeout = 10s)
        : clock(std::make_shared<rt::ManualClock>(
              rt::SystemTime(std::chrono::milliseconds(kServerNow + device_ahead_ms))))
    {
        urls.set(net::Service::OpenReviewApi2, v2.base_url());
        urls.set(net::Service::OpenReviewApi, v1.base_url());
        // The website's address, not an API host. Its host name is what the refusal for a
        // read-only forum shows to the user.
        urls.set(net::Service::OpenReview, "https://openreview.example");
        // The limiter's waits move the steady clock only: the wall clock stands
        // where the test put it.
        auto const wall = clock->system_now();
        context = std::make_unique<OpenReviewContext>(urls,
            OpenReviewContextOptions { .clock = clock,
                .waiting = { .sleep =
                                 [this, wall](std::chrono::milliseconds delay) {
                                     // Advancing moves the wall clock too, so it is put back at
                                     // once. Otherwise a wait in the limiter would shift the time
                                     // from which a lost reply is searched for.
                                     clock->advance(delay);
                                     clock->set_system_time(wall);
                                     return true;
                                 },
                    .now = {} },
                .http = net::HttpClient({ .timeout = timeout }) });
        // One session serves both hosts, so the token issued by the version 2 fake has to be made
        // known to the other.
        auto const token = v2.issue_token();
        v1.accept_token(token);
        // The second username lets a test tell the profile's own id from another name of the same
        // user. The expiry lies far beyond kServerNow, so no test here meets a session that has
        // run out by itself.
        command.session = { .token = token, .profile_id = "~Ada_Lovelace1", .usernames = { "~Ada_Lovelace1", "~Ada_King1" },
            .name = "Ada Lovelace", .email = "ada@example.org", .expires_at_ms = 4'102'444'800'000 };
        command.account_dir = account.path();
        // The same session goes in twice: the commands take it from `command`, while the context's
        // copy is the one marked expired when the server rejects the token.
        context->sessions().set(command.session);
        // The fake dates new notes by this time, not by the device's clock, so the two can be set
        // apart.
        v2.set_server_time_ms(kServerNow);

        // The domain given here is what the request for the invitations passes on.
        v2.put_note(replies_test_json(R"({"id":"forum7","forum":"forum7","domain":"ABC.cc/2024/Conference",
            "invitations":["ABC.cc/2024/Conference/-/Submission"],"content":{"title":"Sparse Graphs"},"tcdate":1})"));
        v2.put_note(replies_test_json(R"({"id":"review1","forum":"forum7","replyto":"forum7",
            "invitations":["ABC.cc/2024/Conference/Submission7/-/Official_Review"],
            "signatures":["ABC.cc/2024/Conference/Submission7/Reviewer_Zq9"],"tcdate":2})"));
        // The user belongs to the first two groups only. The other two exist so that a form can
        // offer names that must be filtered out.
        v2.put_signatory_group(std::string(kAuthors), { "~Ada_Lovelace1" });
        v2.put_signatory_group(std::string(kReviewer), { "~Ada_Lovelace1" });
        v2.put_signatory_group("ABC.cc/2024/Conference/Submission7/Reviewer_Other", { "~Bob_Babbage1" });
        v2.put_signatory_group("ABC.cc/2024/Conference/Program_Chairs", { "~Carol_Chair1" });
    }

    // A comment form that Ada may sign as the authors.
    void put_comment_form(std::string_view extra = "{}")
    {
        // The authors are the only signature on offer, so a reply signed with the user's own
        // profile must be refused.
        v2.put_invitations("forum7",
            FakeOpenReview::Json::array({ reply_invitation(kComment, R"(["ABC.cc/2024/Conference/Submission7/Authors"])", extra) }));
    }

    // A reply that passes every check against the comment form; each test changes only the member
    // it is about. The program chairs are left out of the readers on purpose, since adding them is
    // the check's task.
    PostReplyArgs comment(std::string body = "Thank you for the careful review.") const
    {
        PostReplyArgs reply;
        reply.forum_id = "forum7";
        reply.invitation = std::string(kComment);
        reply.replyto = "review1";
        reply.signature = std::string(kAuthors);
        reply.readers = { "ABC.cc/2024/Conference/Submission7/Reviewers" };
        reply.body = std::move(body);
        return reply;
    }

    // The requests to `path` on the version 2 host, as "path?query".
    std::vector<std::string> v2_requests(std::string_view path) const
    {
        // Kept in the order of arrival. The question mark is added even when the query is empty.
        std::vector<std::string> out;
        for (auto const& request : v2.requests()) {
            if (request.path == path)
                out.push_back(request.path + "?" + request.query);
        }
        return out;
    }
};

OpenReviewForumRefresher refresher(std::optional<Json> answer, int* calls = nullptr)
{
    // The answer is copied into the function, so it can be called again after this helper has
    // returned. `calls` is only pointed to and must live as long as the function is used; null
    // means nobody counts. An empty answer stands for a refresh that failed.
    return [answer, calls](std::string_view forum_id) -> std::optional<Json> {
        EXPECT_EQ(forum_id, "forum7");
        if (calls != nullptr)
            ++*calls;
        return answer;
    };
}

std::string choices_text(std::vector<SignatureChoice> const& choices)
{
    // Comparing the JSON text checks value, label, anonymity and order in one go, and a failure
    // prints them readably.
    auto out = Json::array();
    for (auto const& choice : choices)
        out.push_back(signature_choice_json(choice));
    return json::to_compact(out);
}

} // namespace

TEST(LoadOpenReviewReplyOptions, OffersRebuttalsFirstSignedAsTheUserMay)
{
    RepliesTestbed bed;
    // Four forms go in and two come out. Official_Review is left out although the user could sign
    // it, and Other_Comment because it offers only someone else's name.
    bed.v2.put_invitations("forum7",
        FakeOpenReview::Json::array({
            reply_invitation(kComment, R"({"param":{"items":[
                {"value":"ABC.cc/2024/Conference/Submission7/Authors","optional":false},
                {"value":"~Ada_Lovelace1"},
                {"prefix":"ABC.cc/2024/Conference/Submission7/Reviewer_.*"},
                {"value":"ABC.cc/2024/Conference/Program_Chairs"},
                {"value":"~Someone_Else1"}]}})"),
            reply_invitation("ABC.cc/2024/Conference/Submission7/-/Official_Review", R"(["~Ada_Lovelace1"])"),
            reply_invitation("ABC.cc/2024/Conference/Submission7/-/Other_Comment", R"(["~Someone_Else1"])"),
            reply_invitation(kRebuttal, R"({"param":{"items":[{"prefix":"~.*"}]}})"),
        }));

    auto const result = load_openreview_reply_options(*bed.context, bed.command, "forum7");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->forum_id, "forum7");
    EXPECT_FALSE(result->read_only);
    ASSERT_EQ(result->options.size(), 2u);
    // The rebuttal stands last in the server's list and must still be offered first.
    EXPECT_EQ(result->options[0].option.invitation, kRebuttal);
    // The pattern "~.*" would fit both of the user's names, but it offers only the profile's own
    // id.
    EXPECT_EQ(choices_text(result->options[0].signatures),
        R"([{"value":"~Ada_Lovelace1","label":"Ada Lovelace","anonymous":false}])");
    EXPECT_EQ(result->options[1].option.invitation, kComment);
    EXPECT_EQ(result->options[1].option.body_field, "comment");
    // "withForum" allows the forum note and the notes below it, so the review can be answered as
    // well.
    EXPECT_EQ(result->options[1].option.targets, (std::vector<std::string> { "forum7", "review1" }));
    EXPECT_EQ(result->options[1].option.reader_choices.size(), 2u);
    // Five candidates leave three. The reviewer pattern is replaced by the one matching group the
    // user is in, and the program chairs and the other profile fall away. The user's own name is
    // second in the form but comes last here, after the anonymous ones.
    EXPECT_EQ(choices_text(result->options[1].signatures),
        R"([{"value":"ABC.cc/2024/Conference/Submission7/Authors","label":"Submission 7 Authors","anonymous":true},)"
        R"({"value":"ABC.cc/2024/Conference/Submission7/Reviewer_Zq9","label":"Reviewer Zq9","anonymous":true},)"
        R"({"value":"~Ada_Lovelace1","label":"Ada Lovelace","anonymous":false}])");

    // The invitations asked for the forum's domain; one group request per
    // group candidate, none for profile ids and "~" patterns.
    EXPECT_EQ(bed.v2_requests("/invitations"),
        (std::vector<std::string> { "/invitations?replyForum=forum7&type=note&details=repliedNotes,writable"
                                    "&domain=ABC.cc%2F2024%2FConference" }));
    std::vector<std::string> group_requests;
    // Only lookups that ask for the user's membership are compared; other requests for groups
    // don't matter here.
    for (auto const& request : bed.v2_requests("/groups")) {
        if (request.find("signatory=") != std::string::npos)
            group_requests.push_back(request);
    }
    // A pattern is asked for by its prefix without the closing ".*", a plain group by its id.
    // "%2F" and "%7E" are the encoded "/" and "~".
    EXPECT_EQ(group_requests,
        (std::vector<std::string> {
            "/groups?id=ABC.cc%2F2024%2FConference%2FSubmission7%2FAuthors&signatory=%7EAda_Lovelace1",
            "/groups?prefix=ABC.cc%2F2024%2FConference%2FSubmission7%2FReviewer_&signatory=%7EAda_Lovelace1",
            "/groups?id=ABC.cc%2F2024%2FConference%2FProgram_Chairs&signatory=%7EAda_Lovelace1",
        }));

    // The JSON the command answers, in its order.
    auto const written = reply_options_result_json(*result);
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "forumId", "options", "readOnly" }));
    // Thirty characters are enough to show that "option" comes first and begins with its
    // invitation.
    EXPECT_EQ(json::to_compact(written["options"][0]).substr(0, 30), R"({"option":{"invitation":"ABC.c)");
    EXPECT_TRUE(written["options"][0].contains("signatures"));
}

TEST(LoadOpenReviewReplyOptions, AVersionOneForumIsReadOnlyAndAsksNoInvitations)
{
    RepliesTestbed bed;
    // Only the version 1 host knows this forum, which is what makes it read-only.
    bed.v1.put_note(replies_test_json(R"({"id":"old1","forum":"old1","content":{"title":"Old"}})"));
    auto const result = load_openreview_reply_options(*bed.context, bed.command, "old1");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(json::to_compact(reply_options_result_json(*result)), R"({"forumId":"old1","options":[],"readOnly":true})");
    EXPECT_TRUE(bed.v2_requests("/invitations").empty());

    // A forum neither host has is the notes fetch's failure.
    auto const missing = load_openreview_reply_options(*bed.context, bed.command, "nowhere");
    // Unlike the old forum, this is an error: an empty read-only result would hide that the forum
    // doesn't exist.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, OpenReviewErrorCode::NotFound);
}

TEST(LoadOpenReviewReplyOptions, WithoutADomainTheInvitationsAreAskedForTheForumAlone)
{
    RepliesTestbed bed;
    // The note has no "domain", so the query must end after "details" and not carry an empty
    // parameter. No forms are set up for this forum, and that gives an empty list, not a failure.
    bed.v2.put_note(replies_test_json(R"({"id":"bare1","forum":"bare1","content":{}})"));
    auto const result = load_openreview_reply_options(*bed.context, bed.command, "bare1");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->options.empty());
    EXPECT_EQ(bed.v2_requests("/invitations"),
        (std::vector<std::string> { "/invitations?replyForum=bare1&type=note&details=repliedNotes,writable" }));
}

TEST(ResolveReplySignatures, SkipsRefusedGroupsButFailsOnARefusedPattern)
{
    RepliesTestbed bed;
    // A refusal or a missing group means only that the user can't sign with that name, so the
    // other candidates are still tried.
    bed.v2.fail_group_lookup(std::string(kAuthors), 403);
    bed.v2.fail_group_lookup("ABC.cc/2024/Conference/Submission7/Gone", 404);
    // Six candidates leave two choices. The first two are refused, the reviewer group appears
    // twice but is offered once, and ".*.*" adds nothing and fails nothing. The last name is one
    // of the session's usernames, though not its profile id, and may be used.
    std::vector<SignatureCandidate> const candidates = {
        { std::string(kAuthors), false, false },
        { "ABC.cc/2024/Conference/Submission7/Gone", false, false },
        { std::string(kReviewer), false, true },
        { ".*.*", true, true },
        { "~Ada_King1", false, false },
        { std::string(kReviewer), false, true },
    };
    auto const choices = resolve_reply_signatures(*bed.context, bed.command.session, candidates);
    ASSERT_TRUE(choices.has_value()) << choices.error().message;
    EXPECT_EQ(choices_text(*choices),
        R"([{"value":"ABC.cc/2024/Conference/Submission7/Reviewer_Zq9","label":"Reviewer Zq9","anonymous":true},)"
        R"({"value":"~Ada_King1","label":"Ada King","anonymous":false}])");

    // The failure is set for the prefix the pattern is looked up by. A refusal here ends the whole
    // resolution, whereas the same status for a single id above only dropped that id.
    bed.v2.fail_group_lookup("ABC.cc/2024/Conference/Submission7/Reviewer_", 403);
    auto const refused = resolve_reply_signatures(*bed.context, bed.command.session,
        { { "ABC.cc/2024/Conference/Submission7/Reviewer_.*", true, true } });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, OpenReviewErrorCode::Forbidden);

    // Any other failure of a lookup by id ends the resolution too.
    bed.v2.fail_group_lookup(std::string(kReviewer), 500);
    auto const broken = resolve_reply_signatures(*bed.context, bed.command.session, { { std::string(kReviewer), false, true } });
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code, OpenReviewErrorCode::Server);
}

TEST(FindPostedReply, MatchesWhatTheReplyWasPostedWith)
{
    auto const note = [](std::string_view text) { return Json::parse(text); };
    // The three members a new reply is matched by, spliced into each note so that a row shows only
    // what it varies.
    std::string const base = R"("invitations":["INV"],"replyto":"r1","signatures":["SIG"])";
    struct Case {
        std::string_view name;
        std::vector<std::string> notes;
        // Set when an existing note was edited: that note is then looked for by its id, and the
        // members of a new reply don't matter.
        std::optional<std::string> note_id;
        // The ids in the forum before the post. Unset means they aren't known, which is not the
        // same as a forum known to be empty.
        std::optional<std::set<std::string>> known;
        std::optional<std::string> want;
    };
    std::set<std::string> const known_a = { "a", "b" };
    // All rows search from 1000, and that moment itself still counts. Where the earlier ids are
    // known, they decide instead of the date: "c" with a date of 10 is found because it is new,
    // while "a" with 5000 is passed over because it was there before. An edit goes by "tmdate":
    // 1000 has arrived, 999 has not, even with a "tcdate" of 5000. "cdate" steps in only when
    // "tcdate" is absent, not when it is unusable. Of several signatures only the first is
    // compared.
    Case const cases[] = {
        { "created at the start", { R"({"id":"a",)" + base + R"(,"tcdate":1000})" }, {}, {}, "a" },
        { "created before the start", { R"({"id":"a",)" + base + R"(,"tcdate":999})" }, {}, {}, std::nullopt },
        { "older and seen before posting", { R"({"id":"a",)" + base + R"(,"tcdate":999})" }, {}, known_a, std::nullopt },
        { "recent but seen before posting", { R"({"id":"a",)" + base + R"(,"tcdate":5000})" }, {}, known_a, std::nullopt },
        { "after a seen one, an unseen one", { R"({"id":"a",)" + base + R"(,"tcdate":5000})",
                                                   R"({"id":"z",)" + base + R"(,"tcdate":5000})" }, {}, known_a, "z" },
        { "older but never seen: the clock ran ahead", { R"({"id":"c",)" + base + R"(,"tcdate":10})" }, {}, known_a,
            "c" },
        { "cdate without tcdate", { R"({"id":"a",)" + base + R"(,"cdate":1000})" }, {}, {}, "a" },
        { "a tcdate that is no integer", { R"({"id":"a",)" + base + R"(,"tcdate":"1000","cdate":2000})" }, {}, {},
            std::nullopt },
        { "signature second", { R"({"id":"a","invitations":["INV"],"replyto":"r1","signatures":["X","SIG"],"tcdate":5000})" },
            {}, {}, std::nullopt },
        { "other note answered", { R"({"id":"a","invitations":["INV"],"replyto":"r2","signatures":["SIG"],"tcdate":5000})" },
            {}, {}, std::nullopt },
        { "by its single invitation", { R"({"id":"a","invitation":"INV","replyto":"r1","signatures":["SIG"],"tcdate":5000})" },
            {}, {}, "a" },
        { "the first of two", { R"({"id":"b",)" + base + R"(,"tcdate":3000})", R"({"id":"a",)" + base + R"(,"tcdate":4000})" },
            {}, {}, "b" },
        { "deleted notes count", { R"({"id":"a",)" + base + R"(,"tcdate":3000,"ddate":3500})" }, {}, {}, "a" },
        { "an edit that arrived", { R"({"id":"e","tmdate":1000})" }, "e", known_a, "e" },
        { "an edit that did not arrive", { R"({"id":"e","tmdate":999,"tcdate":5000})" }, "e", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Json> notes;
        for (auto const& text : c.notes)
            notes.push_back(note(text));
        PostedReplyQuery const query { .invitation = "INV", .replyto = "r1", .signature = "SIG", .note_id = c.note_id,
            .start_ms = 1000, .known_note_ids = c.known };
        EXPECT_EQ(find_posted_reply_in(notes, query), c.want);
    }

    // A forum that can't be fetched finds nothing and fails nothing.
    RepliesTestbed bed;
    // The search runs after a post whose fate is unknown, so its own failure must not replace the
    // error the user is to see.
    EXPECT_EQ(find_posted_reply(*bed.context, "nowhere", { .invitation = "INV" }), std::nullopt);
}

TEST(PostOpenReviewReply, PostsTheCheckedEditAndRefreshes)
{
    RepliesTestbed bed;
    bed.put_comment_form();
    int refreshes = 0;
    // The function passed in counts its calls, since one successful post must refresh the forum
    // exactly once.
    auto const posted = post_openreview_reply(*bed.context, bed.command, bed.comment(),
        refresher(Json::parse(R"({"forum":"forum7"})"), &refreshes));
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(json::to_compact(post_reply_result_json(*posted)),
        R"({"noteId":"reply1","refreshed":{"forum":"forum7"},"confirmedAfterTimeout":false})");
    EXPECT_EQ(refreshes, 1);
    auto const edits = bed.v2.posted_edits();
    ASSERT_EQ(edits.size(), 1u);
    // The edit is compared whole. The program chairs appear among the readers although the reply
    // didn't name them, because the form requires them, and the body is wrapped in a "value"
    // object.
    EXPECT_EQ(edits[0].dump(),
        R"({"invitation":"ABC.cc/2024/Conference/Submission7/-/Official_Comment","note":{"content":{)"
        R"("comment":{"value":"Thank you for the careful review."}},"readers":["ABC.cc/2024/Conference/Program_Chairs",)"
        R"("ABC.cc/2024/Conference/Submission7/Reviewers"],"replyto":"review1"},)"
        R"("signatures":["ABC.cc/2024/Conference/Submission7/Authors"]})");
    // The answer named the note: no search.
    EXPECT_EQ(bed.v2_requests("/notes").size(), 1u);
}

TEST(PostOpenReviewReply, AnAnswerWithoutTheNoteIsSearchedForAndAFailedRefreshIsNull)
{
    RepliesTestbed bed;
    bed.put_comment_form();
    // The server confirms the edit but doesn't say which note it made, so the id in the result can
    // only come from the search.
    bed.v2.set_post_answer(FakeOpenReview::PostAnswer::EditWithoutNote);
    // The reply is already posted when the refresh fails, so the result stays a success and only
    // "refreshed" is null.
    auto const posted = post_openreview_reply(*bed.context, bed.command, bed.comment(), refresher(std::nullopt));
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(json::to_compact(post_reply_result_json(*posted)),
        R"({"noteId":"reply1","refreshed":null,"confirmedAfterTimeout":false})");

    // An edit keeps its own id without a search.
    auto reply = bed.comment("A new version.");
    // Naming an existing note turns the post into an edit of it.
    reply.note_id = "reply1";
    // Cleared so that the count below covers the edit alone. The one request left is the options
    // load.
    bed.v2.clear_requests();
    auto const edited = post_openreview_reply(*bed.context, bed.command, reply, refresher(std::nullopt));
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    EXPECT_EQ(edited->note_id, "reply1");
    EXPECT_EQ(bed.v2_requests("/notes").size(), 1u);
    // The fake keeps the bare text of the field, without its "value" wrapper.
    EXPECT_EQ(bed.v2.note("reply1").value()["content"]["comment"], "A new version.");
}

TEST(PostOpenReviewReply, ATimedOutPostThatWasStoredIsConfirmedEvenWithTheClockAhead)
{
    // The device's clock runs a minute ahead: the stored reply's date lies
    // before the search's start, but its id was not in the forum before.
    RepliesTestbed bed(60'000, 400ms);
    bed.put_comment_form();
    // The fake stays silent for 1500 ms, well past the 400 ms limit, so the request gives up
    // although the reply was stored. It is dated 1,704,067,200,000 while the device reads 60,000
    // more, so the date alone would rule it out.
    bed.v2.set_post_answer(FakeOpenReview::PostAnswer::StoredThenSilent, 1500ms);
    int refreshes = 0;
    auto const posted = post_openreview_reply(*bed.context, bed.command, bed.comment(),
        refresher(Json::parse(R"({"forum":"forum7"})"), &refreshes));
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    EXPECT_EQ(json::to_compact(post_reply_result_json(*posted)),
        R"({"noteId":"reply1","refreshed":{"forum":"forum7"},"confirmedAfterTimeout":true})");
    EXPECT_EQ(refreshes, 1);
    // A post that timed out must not be sent again, or the venue would get the reply twice.
    EXPECT_EQ(bed.v2.posted_edits().size(), 1u);
}

TEST(PostOpenReviewReply, ATimedOutPostThatWasLostIsTheTimeOut)
{
    // The clocks agree here, so the outcome doesn't hang on their difference.
    RepliesTestbed bed(0, 400ms);
    bed.put_comment_form();
    // An older reply of the same kind by the same signer, from before the post.
    bed.v2.put_note(replies_test_json(R"({"id":"older1","forum":"forum7","replyto":"review1",
        "invitations":["ABC.cc/2024/Conference/Submission7/-/Official_Comment"],
        "signatures":["ABC.cc/2024/Conference/Submission7/Authors"],"tcdate":1704067194999})"));
    // This time the fake keeps nothing. The older reply has the same form, target and signature,
    // so a search that went by those alone would take it for the lost one. It was in the forum
    // before the post and is dated 5,001 ms earlier.
    bed.v2.set_post_answer(FakeOpenReview::PostAnswer::LostThenSilent, 1500ms);
    int refreshes = 0;
    auto const posted = post_openreview_reply(*bed.context, bed.command, bed.comment(), refresher(Json(), &refreshes));
    ASSERT_FALSE(posted.has_value());
    // The time-out itself is reported, not a failure of the search that followed it.
    EXPECT_EQ(posted.error(), openreview_network_error("OpenReview didn't answer in time."));
    // Nothing was posted as far as is known, so there is no reason to fetch the forum again.
    EXPECT_EQ(refreshes, 0);
}

TEST(PostOpenReviewReply, RefusesBeforeSendingAnything)
{
    struct Case {
        std::string_view name;
        // Turns the valid reply into one with a single fault. A plain function pointer is enough
        // because the lambdas capture nothing.
        void (*change)(PostReplyArgs&);
        std::string_view message;
    };
    Case const cases[] = {
        { "closed invitation", [](PostReplyArgs& r) { r.invitation = "ABC.cc/2024/Conference/Submission7/-/Closed"; },
            "This reply isn't open any more. Refresh to see what you can post." },
        { "name not offered", [](PostReplyArgs& r) { r.signature = "~Ada_Lovelace1"; },
            "You can't post under that name here." },
        { "the check's refusal", [](PostReplyArgs& r) { r.body = std::string(201, 'x'); },
            "The reply is 201 characters; this venue allows 200." },
        { "a reader not offered", [](PostReplyArgs& r) { r.readers = { "everyone" }; },
            "\u201cEveryone\u201d can't be chosen as a reader of this reply." },
    };
    // Shared by all rows, so the count of posted edits further down also proves that none of them
    // sent anything.
    RepliesTestbed bed;
    bed.put_comment_form();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = bed.comment();
        c.change(reply);
        // The form allows 200 characters, so the body of 201 is the shortest that fails.
        auto const posted = post_openreview_reply(*bed.context, bed.command, reply, refresher(std::nullopt));
        ASSERT_FALSE(posted.has_value());
        // The whole error is compared: a status of 0 shows that the refusal was made here and
        // didn't come from the server.
        EXPECT_EQ(posted.error(), (OpenReviewError { OpenReviewErrorCode::Invalid, std::string(c.message), 0, std::nullopt }));
    }

    // An expired form the server still lets the user write to is posted.
    bed.put_comment_form(R"({"expdate":1704067100000,"details":{"writable":true}})");
    // The form ran out 100,000 ms before the server's time, but "writable" tells that the server
    // still accepts replies, and that outweighs the date.
    auto const late = post_openreview_reply(*bed.context, bed.command, bed.comment(), refresher(std::nullopt));
    EXPECT_TRUE(late.has_value()) << late.error().message;
    // Just the late reply: the four refused ones never reached the server.
    EXPECT_EQ(bed.v2.posted_edits().size(), 1u);

    bed.v1.put_note(replies_test_json(R"({"id":"old1","forum":"old1","content":{}})"));
    auto reply = bed.comment();
    // Only the forum changes. It lives on the version 1 host, so the refusal comes before the
    // invitation or the signature could matter.
    reply.forum_id = "old1";
    auto const read_only = post_openreview_reply(*bed.context, bed.command, reply, refresher(std::nullopt));
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().code, OpenReviewErrorCode::Invalid);
    EXPECT_EQ(read_only.error().message, "Replies to this venue can only be posted on openreview.example.");
    // Still the one edit from above, so the read-only forum was sent nothing.
    EXPECT_EQ(bed.v2.posted_edits().size(), 1u);
}

TEST(PostOpenReviewReply, AnErrorAnswerIsTheFailureWithoutASearch)
{
    RepliesTestbed bed;
    bed.put_comment_form();
    FakeOpenReview::Reply expired;
    expired.status = 401;
    expired.body = R"({"name":"TokenExpiredError","message":"Token expired"})";
    // Only the posting path is scripted. The options load before it succeeds as usual, so the
    // token is rejected at the post itself.
    bed.v2.script("/notes/edits", expired);
    auto const posted = post_openreview_reply(*bed.context, bed.command, bed.comment(), refresher(std::nullopt));
    ASSERT_FALSE(posted.has_value());
    // An error answer settles that the reply wasn't stored, unlike silence, so there is nothing to
    // search for.
    EXPECT_EQ(posted.error().code, OpenReviewErrorCode::SigninRequired);
    // Only the options load read the forum; the rejected token is marked expired.
    EXPECT_EQ(bed.v2_requests("/notes").size(), 1u);
    // Zero lies before any current time, so the context's session now counts as expired for
    // whatever asks next.
    EXPECT_EQ(bed.context->sessions().current()->expires_at_ms, 0);
}
