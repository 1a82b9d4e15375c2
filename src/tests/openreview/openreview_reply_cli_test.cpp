// Replying in an OpenReview discussion as a page does it through quorval-cli:
// signed in against the loopback fakes of the two API hosts, the reply
// options of a forum, posting a reply (as an object or as the nine-element
// array), and what comes back when the refresh after the post fails.
// The command bodies themselves also run in process, over a context whose
// requests give up quickly, for a post whose answer never comes.
#include "commands/openreview/openreview_area.h"
#include "openreview/fake_openreview.h"
#include "openreview/openreview_account.h"
#include "openreview/openreview_api.h"
#include "openreview/openreview_cache_dir.h"
#include "openreview/openreview_keeper.h"
#include "net/service_urls.h"
#include "platform/app_dirs.h"
#include "platform/credential_store.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;
using quorval::testing::FakeOpenReview;
using ReplyCliJson = nlohmann::json;

namespace {

// The 7 in these names has to agree with the `number` of the submission note, and the comment form
// is offered under exactly this id.
constexpr char const* kReplyCliComment = "ABC.cc/2024/Conference/Submission7/-/Official_Comment";
constexpr char const* kReplyCliAuthors = "ABC.cc/2024/Conference/Submission7/Authors";

// Forum7 on a version 2 host: the submission, one review, a comment form and
// a rebuttal form Ada may sign as the authors or as herself.
void put_reply_cli_forum(FakeOpenReview& api)
{
    // `number` 7 ties the note to the `Submission7` names used by the review, the forms and the
    // authors group.
    api.put_note(FakeOpenReview::Json::parse(R"({"id":"forum7","forum":"forum7","number":7,
        "domain":"ABC.cc/2024/Conference","invitations":["ABC.cc/2024/Conference/-/Submission"],
        "readers":["everyone"],"tcdate":1704000000000,"content":{"title":"Sparse Graphs","venueid":"ABC.cc/2024/Conference/Submission"}})"));
    api.put_note(FakeOpenReview::Json::parse(R"({"id":"review1","forum":"forum7","replyto":"forum7",
        "invitations":["ABC.cc/2024/Conference/Submission7/-/Official_Review"],"readers":["everyone"],
        "signatures":["ABC.cc/2024/Conference/Submission7/Reviewer_Zq9"],"tcdate":1704000001000,
        "content":{"rating":"6: marginally above","review":"Solid."}})"));
    // Makes Ada a member of the authors group; the comment form names that group as its signature,
    // so she can use it through this membership.
    api.put_signatory_group(kReplyCliAuthors, { "~Ada_Lovelace1" });
    // The two forms differ in id and signatures alone. `withForum` lets a reply go to any note of
    // the forum, which gives the targets forum7 and review1, and the readers are fixed by the
    // form, not chosen by the writer.
    auto const form = [](std::string const& id, char const* signatures) {
        auto out = FakeOpenReview::Json::parse(R"({"edit":{"note":{"content":{
            "title":{"order":1,"value":{"param":{"type":"string","optional":true}}},
            "comment":{"order":2,"value":{"param":{"type":"string","maxLength":5000,"markdown":true}}}},
            "replyto":{"param":{"withForum":"forum7"}},"readers":["ABC.cc/2024/Conference/Program_Chairs"]}}})");
        out["id"] = id;
        // Parsed from text because the signatures come in two shapes: a plain list of fixed names,
        // or an object with a `param` describing which names are allowed.
        out["edit"]["signatures"] = FakeOpenReview::Json::parse(signatures);
        return out;
    };
    // The comment form is signed by the authors group; the rebuttal form takes anything matching
    // `~.*`, which fits Ada's profile id. They go in with the comment first, while the options
    // answer lists the rebuttal first.
    api.put_invitations("forum7",
        FakeOpenReview::Json::array({ form(kReplyCliComment, R"(["ABC.cc/2024/Conference/Submission7/Authors"])"),
            form("ABC.cc/2024/Conference/Submission7/-/Author_Rebuttal", R"({"param":{"items":[{"prefix":"~.*"}]}})") }));
}

// A valid reply to review1 with all nine members present, which the tests copy and then damage in
// one place. The null title and the empty readers and extra fields should leave no trace in the
// posted edit. Empty containers are spelled out with `array()` and `object()`, as bare braces
// would give null.
ReplyCliJson reply_cli_args()
{
    return { { "forumId", "forum7" }, { "invitation", kReplyCliComment }, { "replyto", "review1" },
        { "signature", kReplyCliAuthors }, { "readers", ReplyCliJson::array() }, { "title", nullptr },
        { "body", "Thank you; the bound holds for sparse graphs too." }, { "extra", ReplyCliJson::object() },
        { "noteId", nullptr } };
}

// Uses two fakes, one for each API version, so a test can place a forum on the old host alone.
// Both are reached by the program through the addresses in `environment()`.
class OpenReviewReplyCli : public ::testing::Test {
protected:
    OpenReviewReplyCli() { put_reply_cli_forum(api); }

    std::string environment() const
    {
        return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
            + ReplyCliJson { { "openreview_api2", api.base_url() }, { "openreview_api", old_api.base_url() },
                  { "openreview", "https://openreview.example" } }
                  .dump()
            + "'";
    }

    // Signs Ada in; the old host takes the token she got.
    void sign_in(test::CliSession& cli)
    {
        // A failed check below ends this helper, not the test that called it, so look at the first
        // failure when several follow.
        auto const signed_in = cli.request("openreview_sign_in",
            { { "email", "ada@example.org" }, { "password", "correct horse" }, { "rememberPassword", false } });
        ASSERT_EQ(signed_in["ok"]["kind"], "signedIn") << signed_in.dump();
        // The token is made up by the newer fake, so it is read from the `/profiles` request the
        // program sent during sign-in. `substr(7)` drops the seven characters of "Bearer " in
        // front of it. Without this the old host wouldn't know the token.
        for (auto const& request : api.requests()) {
            if (request.path == "/profiles")
                old_api.accept_token(request.header("Authorization").substr(7));
        }
    }

    // Needs no sign-in and doesn't create the folder, so a test can use it to put something there
    // beforehand.
    fs::path account_dir() const
    {
        return openreview::openreview_account_dir_name(home.config() / "orvantis" / "openreview", "~Ada_Lovelace1").value();
    }

    test::TempHome home;
    FakeOpenReview api;
    FakeOpenReview old_api { FakeOpenReview::Version::V1 };
};

TEST_F(OpenReviewReplyCli, OffersTheFormsOfAForumAndNoneOfAnOldOne)
{
    test::CliSession cli(environment());
    auto const signed_out = cli.request("openreview_reply_options", { { "forumId", "forum7" } });
    EXPECT_EQ(signed_out["error"]["code"], "signin-required") << signed_out.dump();
    // A missing argument is answered with a plain string, while the sign-in refusal above is an
    // object with a code.
    auto const missing = cli.request("openreview_reply_options", ReplyCliJson::object());
    EXPECT_TRUE(missing["error"].is_string()) << missing.dump();

    sign_in(cli);
    auto const options = cli.request("openreview_reply_options", { { "forumId", "forum7" } });
    ASSERT_TRUE(options.contains("ok")) << options.dump();
    auto const& answer = options["ok"];
    EXPECT_EQ(answer["forumId"], "forum7");
    EXPECT_EQ(answer["readOnly"], false);
    ASSERT_EQ(answer["options"].size(), 2u);
    EXPECT_EQ(answer["options"][0]["option"]["label"], "Author Rebuttal");
    // The pattern `~.*` has been turned into the one name of Ada's that fits it, and her own name
    // isn't anonymous.
    EXPECT_EQ(answer["options"][0]["signatures"],
        ReplyCliJson::parse(R"([{"value":"~Ada_Lovelace1","label":"Ada Lovelace","anonymous":false}])"));
    auto const& comment = answer["options"][1];
    EXPECT_EQ(comment["option"]["invitation"], kReplyCliComment);
    EXPECT_EQ(comment["option"]["bodyField"], "comment");
    EXPECT_EQ(comment["option"]["bodyMaxLength"], 5000);
    EXPECT_EQ(comment["option"]["titleField"]["optional"], true);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces. A braced list of plain strings becomes a JSON array.
    EXPECT_EQ(comment["option"]["targets"], (ReplyCliJson { "forum7", "review1" }));
    EXPECT_EQ(comment["option"]["fixedReaders"], (ReplyCliJson { "Program chairs" }));
    // Signing as the group hides who wrote the reply, hence `anonymous` is true, and the label is
    // made from the submission number.
    EXPECT_EQ(comment["signatures"], ReplyCliJson::parse(R"([{"value":"ABC.cc/2024/Conference/Submission7/Authors",)"
                                         R"("label":"Submission 7 Authors","anonymous":true}])"));

    // Put on the old host alone, so the forum can be found there but offers no forms: an empty
    // list with `readOnly` set, not an error.
    old_api.put_note(FakeOpenReview::Json::parse(R"({"id":"old1","forum":"old1","content":{"title":"Old"}})"));
    auto const old = cli.request("openreview_reply_options", { { "forumId", "old1" } });
    EXPECT_EQ(old["ok"], ReplyCliJson::parse(R"({"forumId":"old1","options":[],"readOnly":true})")) << old.dump();
}

TEST_F(OpenReviewReplyCli, PostsAReplyAsAnObjectOrAnArrayAndRefreshesTheForum)
{
    test::CliSession cli(environment());
    sign_in(cli);

    auto const posted = cli.request("openreview_post_reply", { { "args", reply_cli_args() } });
    ASSERT_TRUE(posted.contains("ok")) << posted.dump();
    EXPECT_EQ(posted["ok"]["noteId"], "reply1");
    EXPECT_EQ(posted["ok"]["confirmedAfterTimeout"], false);
    EXPECT_TRUE(posted["ok"]["refreshed"].is_object()) << posted.dump();
    // The refresh after the post also wrote the forum to the cache, not just into the answer.
    EXPECT_TRUE(fs::exists(account_dir() / "forums" / "forum7.json"));
    auto const edits = api.posted_edits();
    ASSERT_EQ(edits.size(), 1u);
    // The exact text shows what is left out as well as what is sent: no title, no readers and no
    // further fields. The body has moved to the form's own field, `comment`, wrapped in a `value`.
    EXPECT_EQ(edits[0].dump(),
        R"({"invitation":"ABC.cc/2024/Conference/Submission7/-/Official_Comment","note":{"content":{"comment":)"
        R"({"value":"Thank you; the bound holds for sparse graphs too."}},"replyto":"review1"},)"
        R"("signatures":["ABC.cc/2024/Conference/Submission7/Authors"]})");

    // The same reply as the nine values in order.
    auto const object = reply_cli_args();
    auto array = ReplyCliJson::array();
    // The order of the keys is the format here: an array has no names, so each value is known by
    // its position alone.
    for (auto const* key : { "forumId", "invitation", "replyto", "signature", "readers", "title", "body", "extra", "noteId" })
        array.push_back(object.at(key));
    auto const again = cli.request("openreview_post_reply", { { "args", array } });
    EXPECT_EQ(again["ok"]["noteId"], "reply2") << again.dump();
    ASSERT_EQ(api.posted_edits().size(), 2u);
    // Apart from the note id handed out by the server, both ways of passing the arguments must
    // lead to the same edit.
    EXPECT_EQ(api.posted_edits()[1], edits[0]);

    // Eight values, a missing body or a number among the further fields:
    // refused before anything is sent.
    array.erase(array.size() - 1);
    auto const short_array = cli.request("openreview_post_reply", { { "args", array } });
    // The error is a string here; `get` would throw if it were an object, which fails the test as
    // well.
    EXPECT_NE(short_array["error"].get<std::string>().find("struct PostReplyArgs with 9 elements"), std::string::npos)
        << short_array.dump();
    auto no_body = reply_cli_args();
    no_body.erase("body");
    auto const missing = cli.request("openreview_post_reply", { { "args", no_body } });
    EXPECT_NE(missing["error"].get<std::string>().find("missing field `body`"), std::string::npos) << missing.dump();
    auto numeric = reply_cli_args();
    // Replaces the empty object with a number under `rating`; the values of the further fields
    // have to be text.
    numeric["extra"] = { { "rating", 4 } };
    EXPECT_TRUE(cli.request("openreview_post_reply", { { "args", numeric } })["error"].is_string());
    // Still the two posts from before, so none of the three bad calls reached the server.
    EXPECT_EQ(api.posted_edits().size(), 2u);

    // A refusal is the OpenReview error's JSON.
    auto closed = reply_cli_args();
    // No form with this id was put on the forum, so the reply is turned down although the other
    // arguments are valid.
    closed["invitation"] = "ABC.cc/2024/Conference/Submission7/-/Closed";
    EXPECT_EQ(cli.request("openreview_post_reply", { { "args", closed } })["error"],
        ReplyCliJson::parse(R"({"code":"invalid","message":"This reply isn't open any more. Refresh to see what you )"
                            R"(can post.","status":0,"retryAfterSecs":null})"));
}

TEST_F(OpenReviewReplyCli, AFailedRefreshLeavesRefreshedNullAndTheSearchFindsTheNote)
{
    test::CliSession cli(environment());
    sign_in(cli);
    // A file where the forums folder should be: the refresh can't save.
    fs::create_directories(account_dir());
    // A folder can't be created where a file of the same name lies. It has to be in place before
    // the post, since the refresh follows within the same command.
    std::ofstream(account_dir() / "forums") << "in the way";
    // The server answers but doesn't name the new note, so the id expected below can't be taken
    // from the answer.
    api.set_post_answer(FakeOpenReview::PostAnswer::EditWithoutNote);

    auto const posted = cli.request("openreview_post_reply", { { "args", reply_cli_args() } });
    ASSERT_TRUE(posted.contains("ok")) << posted.dump();
    // The post counts as done even though the refresh failed: reporting an error could lead the
    // user to post twice. `confirmedAfterTimeout` is false because the server did answer.
    EXPECT_EQ(posted["ok"], ReplyCliJson::parse(R"({"noteId":"reply1","refreshed":null,"confirmedAfterTimeout":false})"));
}

// The command bodies in process, with requests that give up after 400 ms.
class OpenReviewReplyCommands : public test::CommandFixture {
protected:
    OpenReviewReplyCommands()
    {
        // The forum has to be on the fake before a command runs; a post looks up its form there.
        put_reply_cli_forum(api);
        auto services = test::make_test_services(runtime, store);
        // Both addresses lead to the one fake and are set before the context is built from them.
        services.service_urls->set(net::Service::OpenReviewApi2, api.base_url());
        services.service_urls->set(net::Service::OpenReviewApi, api.base_url());
        platform::AppDirs dirs;
        dirs.roaming_data = home.config();
        // The 400 ms limit is what makes these tests possible: the fake stays silent for 1500 ms,
        // so the request gives up well before any answer could come.
        services.openreview = std::make_shared<openreview::OpenReviewContext>(*services.service_urls,
            openreview::OpenReviewContextOptions { .clock = {}, .waiting = {},
                .http = net::HttpClient({ .timeout = std::chrono::milliseconds(400) }) });
        // Points at the context's session holder while owning the context, so the session set
        // below is the one both the account and the requests use.
        auto account = std::make_shared<openreview::OpenReviewAccountState>(runtime, store, rt::system_clock(), dirs,
            std::shared_ptr<openreview::OpenReviewSessionHolder>(services.openreview, &services.openreview->sessions()));
        // Puts a session in place directly, skipping the sign-in command. The token must come from
        // the fake, which has to accept it; the expiry is the start of 2100, so it doesn't run
        // out.
        services.openreview->sessions().set(openreview::OpenReviewSession { .token = api.issue_token(),
            .profile_id = "~Ada_Lovelace1", .usernames = { "~Ada_Lovelace1" }, .name = "Ada Lovelace",
            .email = "ada@example.org", .expires_at_ms = 4'102'444'800'000 });
        // Captures the account by value, because no member of this fixture holds on to it.
        bind(services, [account](AreaSetup& areas) { areas.provide(account); });
    }

    test::TempHome home;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    FakeOpenReview api;
};

TEST_F(OpenReviewReplyCommands, APostWhoseAnswerNeverCameIsConfirmedFromTheForum)
{
    // The reply is stored but the answer is held back for 1500 ms. After giving up at 400 ms, the
    // command has to look in the forum to learn that the post went through.
    api.set_post_answer(FakeOpenReview::PostAnswer::StoredThenSilent, std::chrono::milliseconds(1500));
    // The arguments are built as the sorted JSON type of the helper and converted to the `Json`
    // that `call` takes.
    auto const [ok, answer] = call("openreview_post_reply", Json(ReplyCliJson { { "args", reply_cli_args() } }));
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(answer["noteId"], "reply1");
    EXPECT_EQ(answer["confirmedAfterTimeout"], true);
    EXPECT_TRUE(answer["refreshed"].is_object()) << answer.dump();

    // This time the reply is dropped. The arguments are the same as before, so reply1 with the
    // same text is already in the forum and must not be taken for proof that the second post
    // arrived.
    api.set_post_answer(FakeOpenReview::PostAnswer::LostThenSilent, std::chrono::milliseconds(1500));
    auto const [lost_ok, lost] = call("openreview_post_reply", Json(ReplyCliJson { { "args", reply_cli_args() } }));
    EXPECT_FALSE(lost_ok);
    // With nothing found, the timeout itself is reported. Status 0 stands for no HTTP answer.
    EXPECT_EQ(lost.dump(),
        R"({"code":"network","message":"OpenReview didn't answer in time.","status":0,"retryAfterSecs":null})");
}

} // namespace
