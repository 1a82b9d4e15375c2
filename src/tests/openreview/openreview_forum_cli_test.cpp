// The forum commands and the submission list as a page drives them through
// quorval-cli: signed out, then signed in against a loopback fake of the
// OpenReview API named by QUORVAL_SERVICE_URLS; the cache lies in a
// temporary home.
#include "openreview/fake_openreview.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

using namespace quorval;
using quorval::testing::FakeOpenReview;
namespace fs = std::filesystem;

namespace {

using ForumCliJson = nlohmann::json;

// Sets up one submission by Ada with one review on a fake server. The tests add a second review
// between two refreshes to get a change they can predict.
class OpenReviewForumCli : public ::testing::Test {
protected:
    OpenReviewForumCli()
    {
        // The subtitle is where the expected `venueShort` of "ABC '24" comes from.
        api.put_group(ForumCliJson::parse(R"({"id":"ABC.cc/2024/Conference","content":{"subtitle":"ABC '24"}})"));
        // A submission is its own forum, so `id` and `forum` are equal. Ada in `authorids` ties it
        // to the account that signs in, and the `venueid` ending in `/Submission` goes with the
        // `underReview` status expected from the list.
        api.put_note(ForumCliJson::parse(R"({"id":"Sub1","forum":"Sub1","domain":"ABC.cc/2024/Conference",
            "tcdate":1000,"readers":["everyone"],
            "content":{"title":"Sparse Graphs","authorids":["~Ada_Lovelace1"],
            "venueid":"ABC.cc/2024/Conference/Submission"}})"));
        api.put_note(review("RevA", 2000, "6: ok"));
    }

    // Makes a review of Sub1 whose id also ends the reviewer's signature: `review("RevB", 3000,
    // "8: good")` is signed `Reviewer_RevB`, shown as "Reviewer RevB", and its rating is read as
    // 8.0.
    static ForumCliJson review(std::string const& id, std::int64_t cdate, std::string const& rating)
    {
        return { { "id", id }, { "forum", "Sub1" }, { "replyto", "Sub1" },
            { "invitations", { "ABC.cc/2024/Conference/Submission1/-/Official_Review" } },
            { "signatures", { "ABC.cc/2024/Conference/Submission1/Reviewer_" + id } }, { "tcdate", cdate },
            { "content", { { "rating", rating } } } };
    }

    std::string environment() const
    {
        // Both API names lead to the one fake. The third address isn't a server here; it shows up
        // as the start of `forumUrl`. The single quotes hold the JSON together as one value, since
        // it contains double quotes itself.
        auto const base = api.base_url();
        return "QUORVAL_SECRETS=memory QUORVAL_SERVICE_URLS='"
            + ForumCliJson { { "openreview_api2", base }, { "openreview_api", base }, { "openreview", "https://openreview.net" } }
                  .dump()
            + "'";
    }

    static ForumCliJson forum(std::string const& id) { return { { "forumId", id } }; }

    // Finds the folder without knowing how account folders are named. It needs a refresh to have
    // run first: the iterator throws if the cache root doesn't exist.
    fs::path forums_folder() const
    {
        // The one account folder under the cache root.
        auto const root = home.config() / "orvantis" / "openreview";
        // Returns on the first entry, which is enough while one account has used this home.
        for (auto const& entry : fs::directory_iterator(root))
            return entry.path() / "forums";
        return {};
    }

    test::TempHome home;
    FakeOpenReview api;
};

TEST_F(OpenReviewForumCli, SignedOutTheCacheCommandsAnswerEmptyAndTheOthersAskForSignIn)
{
    test::CliSession cli(environment());
    EXPECT_EQ(cli.request("openreview_cached_digests", ForumCliJson::object())["ok"], ForumCliJson::array());
    EXPECT_EQ(cli.request("openreview_cached_forum", forum("Sub1"))["ok"], nullptr);
    EXPECT_EQ(cli.request("openreview_mark_seen", forum("Sub1"))["ok"], nullptr);
    // Both commands get the same arguments, though the list needs no `forumId`; the next test
    // calls it with an empty object.
    for (auto const* command : { "openreview_refresh_forum", "openreview_list_submissions" }) {
        // Names the command in a failure message, since both pass through the same checks.
        SCOPED_TRACE(command);
        auto const refused = cli.request(command, forum("Sub1"));
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        EXPECT_EQ(refused["error"],
            ForumCliJson::parse(R"({"code":"signin-required","message":"OpenReview needs you to sign in. Sign in under )"
                                R"(Settings → OpenReview.","status":0,"retryAfterSecs":null})"));
    }
    // The refusals are decided locally: nothing reached the server, and below, not even an empty
    // cache folder was made.
    EXPECT_EQ(api.request_count(), 0u);
    EXPECT_FALSE(fs::exists(home.config() / "orvantis" / "openreview"));

    // Being signed out doesn't excuse a missing argument: with an id this command answered null,
    // without one it is an error.
    auto const missing = cli.request("openreview_cached_forum", ForumCliJson::object());
    EXPECT_TRUE(missing.contains("error")) << missing.dump();
}

TEST_F(OpenReviewForumCli, RefreshCacheMarkSeenAndListWorkOnOneAccountsCache)
{
    test::CliSession cli(environment());
    auto const signed_in = cli.request("openreview_sign_in",
        { { "email", "ada@example.org" }, { "password", "correct horse" }, { "rememberPassword", false } });
    ASSERT_EQ(signed_in["ok"]["kind"], "signedIn") << signed_in.dump();

    // With no earlier copy there is nothing to compare with, so `first` is true and the review
    // already there isn't reported as a change.
    auto const first = cli.request("openreview_refresh_forum", forum("Sub1"));
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["first"], true);
    EXPECT_EQ(first["ok"]["changes"], ForumCliJson::array());
    EXPECT_EQ(first["ok"]["forum"]["view"]["title"], "Sparse Graphs");
    EXPECT_EQ(first["ok"]["forum"]["digest"]["venueShort"], "ABC '24");
    auto const fetched = first["ok"]["forum"]["digest"]["fetchedAtMs"];

    // Has to come between the two refreshes, so that RevB is the one difference the second finds.
    api.put_note(review("RevB", 3000, "8: good"));
    auto const second = cli.request("openreview_refresh_forum", forum("Sub1"));
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    // RevA was known from the first refresh and so is absent. `from` is null as a new review has
    // no earlier rating, and `to` is the number at the front of "8: good".
    EXPECT_EQ(second["ok"]["toNotify"],
        ForumCliJson::parse(R"([{"kind":"newReview","noteId":"RevB","who":"Reviewer RevB","from":null,"to":8.0,)"
                            R"("label":null,"byAuthors":false,"key":"new:RevB"}])"));
    auto const refreshed_at = second["ok"]["forum"]["digest"]["fetchedAtMs"];

    auto const digests = cli.request("openreview_cached_digests", ForumCliJson::object());
    ASSERT_EQ(digests["ok"].size(), 1u) << digests.dump();
    EXPECT_EQ(digests["ok"][0]["forumId"], "Sub1");
    EXPECT_EQ(digests["ok"][0]["reviewCount"], 2);

    auto const seen = cli.request("openreview_mark_seen", forum("Sub1"));
    ASSERT_TRUE(seen["ok"].is_object()) << seen.dump();
    // At least and not greater: both clock readings can fall in the same millisecond.
    EXPECT_GE(seen["ok"]["seenAtMs"].get<std::int64_t>(), refreshed_at.get<std::int64_t>());
    // Marking as seen must not make the copy look freshly fetched.
    EXPECT_EQ(seen["ok"]["fetchedAtMs"], refreshed_at);
    EXPECT_EQ(seen["ok"]["unseen"], 0);
    auto const cached = cli.request("openreview_cached_forum", forum("Sub1"));
    // Read back from the cache, so the digest `openreview_mark_seen` answered is also the one that
    // was kept.
    EXPECT_EQ(cached["ok"]["digest"], seen["ok"]);
    // One history entry for each of the two refreshes; marking as seen adds none.
    EXPECT_EQ(cached["ok"]["history"].size(), 2u);
    EXPECT_GE(refreshed_at.get<std::int64_t>(), fetched.get<std::int64_t>());

    auto const listed = cli.request("openreview_list_submissions", ForumCliJson::object());
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["summary"]["forumId"], "Sub1");
    EXPECT_EQ(listed["ok"][0]["summary"]["status"]["kind"], "underReview");
    EXPECT_EQ(listed["ok"][0]["summary"]["forumUrl"], "https://openreview.net/forum?id=Sub1");
    // The list comes from the server, but each entry carries the digest from the cache, here the
    // one just marked as seen.
    EXPECT_EQ(listed["ok"][0]["digest"], seen["ok"]);

    // An id that would share a file with another is refused, and the cache
    // commands answer it as a forum they don't have.
    auto const refused = cli.request("openreview_refresh_forum", forum("Sub1/"));
    EXPECT_EQ(refused["error"]["code"], "invalid") << refused.dump();
    EXPECT_EQ(refused["error"]["status"], 0);
    EXPECT_EQ(cli.request("openreview_cached_forum", forum("Sub.1"))["ok"], nullptr);
    EXPECT_EQ(cli.request("openreview_mark_seen", forum("Sub.1"))["ok"], nullptr);
    // A well-formed id that was never fetched also gets null, and the check below makes sure that
    // marking it left no file behind.
    EXPECT_EQ(cli.request("openreview_mark_seen", forum("Never1"))["ok"], nullptr);
    EXPECT_FALSE(fs::exists(forums_folder() / "Never1.json"));
}

} // namespace
