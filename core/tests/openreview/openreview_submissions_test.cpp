/*
 * Checks how the submission list is built from an account's notes: which author ids are queried,
 * which notes are kept, how they are ordered, and when a cached forum snapshot decides the status.
 * Each test puts notes on the v2 fake, runs the list through the bed, and then reads the resulting
 * items along with the fake's request log. The session and account directory are shared by the
 * helpers, so sessions and snapshots must be in place before the list runs.
 */
#include "openreview/openreview_submissions.h"

#include "openreview/openreview_forum_testbed.h"
#include "openreview/openreview_service.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorval::openreview {
namespace {

using testing::FakeOpenReview;

struct SubmissionsBed : OpenReviewForumTestbed {
    OpenReviewCommandContext command()
    {
        // The session is looked up on each call and dereferenced, so one must be set, and a
        // session replaced earlier in a test is the one used here.
        return { *context->sessions().current(), account_dir };
    }

    void put(std::string const& id, Json extra, std::string const& author = "~Ada_Lovelace1")
    {
        Json note = { { "id", id }, { "forum", id }, { "domain", "ABC.cc/2024/Conference" },
            { "content", { { "title", "Paper " + id }, { "authorids", { author } } } } };
        for (auto const& [key, value] : extra.items()) {
            // Content is merged member by member, so adding a venue keeps the default title and
            // authors. Other keys replace the default outright, which is how a test turns a note
            // into a reply by giving it another forum.
            if (key == "content") {
                for (auto const& [name, member] : value.items())
                    note["content"][name] = member;
            } else {
                note[key] = value;
            }
        }
        v2.put_note(std::move(note));
    }

    // A cached forum whose view says `kind` and which was fetched at `fetched`.
    void cache(std::string const& id, SubmissionStatusKind kind, std::string const& label, std::int64_t fetched)
    {
        Snapshot snapshot;
        ForumView view;
        view.forum_id = id;
        view.status = { kind, label };
        snapshot.view = view;
        snapshot.fetched_at_ms = fetched;
        // Written with the real path and serializer, so the list finds the snapshot where it looks
        // for this account and forum.
        test::write_text(openreview_forum_file(account_dir, id), snapshot_json_text(snapshot));
    }

    std::vector<SubmissionListItem> list()
    {
        auto listed = list_openreview_submissions(*context, command());
        // A failure is recorded without stopping, because gtest's fatal assertions can't be used
        // in a function that returns a value. The caller then gets an empty list.
        EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().message);
        return listed.value_or(std::vector<SubmissionListItem> {});
    }
};

std::vector<std::string> submission_test_ids(std::vector<SubmissionListItem> const& items)
{
    std::vector<std::string> ids;
    for (auto const& item : items)
        ids.push_back(item.summary.forum_id);
    return ids;
}

TEST(SubmissionList, AsksEachAuthorIdOnceWithTheProfileIdFirst)
{
    OpenReviewSession session;
    session.profile_id = "~Ada_Lovelace1";
    session.usernames = { "~Ada_Lovelace1", "~Ada_King1" };
    EXPECT_EQ(openreview_author_ids(session), (std::vector<std::string> { "~Ada_Lovelace1", "~Ada_King1" }));
    // The profile id is missing from the usernames here and is still put first; above it was
    // present and was not repeated.
    session.usernames = { "~Ada_King1" };
    EXPECT_EQ(openreview_author_ids(session), (std::vector<std::string> { "~Ada_Lovelace1", "~Ada_King1" }));

    SubmissionsBed bed;
    (void)bed.list();
    auto const requests = bed.v2.requests();
    ASSERT_EQ(requests.size(), 1u); // No notes: no venue lookups either.
    EXPECT_EQ(requests[0].path, "/notes");
    // The whole query is compared, so a change to the sort, the limit or the selected fields shows
    // up here. The tilde is escaped as %7E while colons and commas stay literal.
    EXPECT_EQ(requests[0].query,
        "content.authorids=%7EAda_Lovelace1&sort=cdate:desc&limit=1000&select=id,forum,number,cdate,tcdate,tmdate,"
        "ddate,domain,invitations,content.title,content.venue,content.venueid");
}

TEST(SubmissionList, KeepsSubmissionsOnceNewestFirst)
{
    SubmissionsBed bed;
    auto session = *bed.context->sessions().current();
    // This name differs from the profile id, so the list has to query two author ids and join the
    // answers.
    session.usernames = { "~Ada_King1" };
    bed.context->sessions().set(session);

    bed.put("Old1", { { "tcdate", 100 }, { "tmdate", 150 }, { "number", 3 },
                        { "content", { { "venue", "ABC 2024 Conference Submission" } } } });
    // Both1 names both authors once the next note is put, so either query can return it, yet it
    // may appear only once.
    bed.put("Both1", { { "cdate", 300 } }, "~Ada_King1");
    bed.v2.put_note({ { "id", "Both1" }, { "forum", "Both1" }, { "domain", "ABC.cc/2024/Conference" }, { "cdate", 300 },
        { "content", { { "title", "  " }, { "authorids", { "~Ada_Lovelace1", "~Ada_King1" } } } } });
    bed.put("Tie1", { { "tcdate", 100 } }, "~Ada_King1");
    // Reply1, Gone1 and Nowhere1 all carry time 900, so any of them wrongly kept would come first.
    // They drop out for a foreign forum, a numeric ddate and a missing domain. A null ddate, as on
    // Live1, does not count as deleted.
    bed.put("Reply1", { { "forum", "Old1" }, { "tcdate", 900 } });
    bed.put("Gone1", { { "ddate", 5 }, { "tcdate", 900 } });
    bed.put("Live1", { { "ddate", nullptr }, { "tcdate", 50 } });
    bed.v2.put_note({ { "id", "Nowhere1" }, { "forum", "Nowhere1" }, { "tcdate", 900 },
        { "content", { { "authorids", { "~Ada_Lovelace1" } } } } });

    auto const items = bed.list();
    // Order follows cdate, or tcdate where cdate is absent: 300, 100, 100, 50. Old1 precedes Tie1
    // at the equal time.
    EXPECT_EQ(submission_test_ids(items), (std::vector<std::string> { "Both1", "Old1", "Tie1", "Live1" }));
    ASSERT_EQ(items.size(), 4u);
    auto const& both = items[0].summary;
    EXPECT_EQ(both.title, "");
    EXPECT_EQ(both.cdate_ms, 300);
    // With no tmdate the creation time stands in.
    EXPECT_EQ(both.tmdate_ms, 300);
    EXPECT_EQ(both.venue_label, std::nullopt);
    EXPECT_EQ(both.number, std::nullopt);
    EXPECT_EQ(both.status, (SubmissionStatus { SubmissionStatusKind::Unknown, "Unknown" }));
    auto const& old = items[1].summary;
    EXPECT_EQ(old.number, 3);
    EXPECT_EQ(old.tmdate_ms, 150);
    // Old1 has no venueid, so this status is drawn from its venue text. Both1 has neither and
    // stays Unknown.
    EXPECT_EQ(old.status.kind, SubmissionStatusKind::UnderReview);
    EXPECT_EQ(items[1].digest, std::nullopt);

    // Comparing dumped text pins the key order and the explicit null digest as well as the values.
    auto const text = submission_list_json({ items[1] }).dump();
    EXPECT_EQ(text,
        R"([{"summary":{"forumId":"Old1","api":"v2","venueId":"ABC.cc/2024/Conference","venueShort":"ABC 2024",)"
        R"("venueLabel":"ABC 2024 Conference Submission","number":3,"title":"Paper Old1",)"
        R"("status":{"kind":"underReview","label":"Under review"},"cdateMs":100,"tmdateMs":150,)"
        R"("forumUrl":"https://openreview.net/forum?id=Old1"},"digest":null}])");
    // A venue whose group can't be had is asked for again for each submission.
    std::size_t groups = 0;
    for (auto const& request : bed.v2.requests())
        groups += request.path == "/groups" ? 1 : 0;
    EXPECT_EQ(groups, 4u);
}

TEST(SubmissionList, ACachedStatusOverridesOnlyWhatTheListCannotTell)
{
    SubmissionsBed bed;
    // The group exists this time, so one lookup serves all four submissions, as the count at the
    // end checks.
    bed.v2.put_group(Json { { "id", "ABC.cc/2024/Conference" }, { "content", Json::object() } });
    bed.put("Rev1", { { "tcdate", 40 }, { "tmdate", 1000 }, { "content", { { "venueid", "ABC.cc/2024/Conference/Submission" } } } });
    bed.put("Unk1", { { "tcdate", 30 }, { "tmdate", 1000 }, { "content", { { "venueid", "ABC.cc/2024/Conference/Submission" } } } });
    bed.put("Acc1", { { "tcdate", 20 }, { "tmdate", 1000 }, { "content", { { "venueid", "ABC.cc/2024/Conference" } } } });
    bed.put("Acc2", { { "tcdate", 10 }, { "tmdate", 1000 }, { "content", { { "venueid", "ABC.cc/2024/Conference" } } } });
    // The list alone can only say that Rev1 is under review, so the cached decision wins although
    // it was fetched at 5, long before the change at 1000.
    bed.cache("Rev1", SubmissionStatusKind::Accepted, "Accept (oral)", 5);
    // This snapshot is newer than the note, but an Unknown status has nothing to add and must not
    // hide what the list knows.
    bed.cache("Unk1", SubmissionStatusKind::Unknown, "Unknown", 5000);
    bed.cache("Acc1", SubmissionStatusKind::Rejected, "Reject", 999);   // Older than the note: the list knows better.
    bed.cache("Acc2", SubmissionStatusKind::Rejected, "Reject", 1001);  // Fetched after the note changed.

    auto const items = bed.list();
    ASSERT_EQ(submission_test_ids(items), (std::vector<std::string> { "Rev1", "Unk1", "Acc1", "Acc2" }));
    EXPECT_EQ(items[0].summary.status, (SubmissionStatus { SubmissionStatusKind::Accepted, "Accept (oral)" }));
    EXPECT_EQ(items[1].summary.status.kind, SubmissionStatusKind::UnderReview);
    EXPECT_EQ(items[2].summary.status, (SubmissionStatus { SubmissionStatusKind::Accepted, "Accepted" }));
    EXPECT_EQ(items[3].summary.status, (SubmissionStatus { SubmissionStatusKind::Rejected, "Reject" }));
    // The digest comes with any cached forum, even where its status was not used.
    for (auto const& item : items)
        EXPECT_TRUE(item.digest.has_value()) << item.summary.forum_id;
    std::size_t groups = 0;
    for (auto const& request : bed.v2.requests())
        groups += request.path == "/groups" ? 1 : 0;
    EXPECT_EQ(groups, 1u);
}

TEST(SubmissionList, AFailingRequestFailsTheWholeListAndAnAnswerWithoutNotesIsEmpty)
{
    SubmissionsBed bed;
    auto session = *bed.context->sessions().current();
    session.usernames = { "~Ada_King1" };
    bed.context->sessions().set(session);
    // Old1 is on the host, so the empty list at the end comes from the scripted answers and not
    // from an empty store.
    bed.put("Old1", { { "tcdate", 100 } });
    FakeOpenReview::Reply forbidden = FakeOpenReview::Reply::status_only(403);
    FakeOpenReview::Reply first;
    first.body = R"({"notes":[]})";
    // Scripted replies are used up in order: the first author id gets an empty answer and the
    // second gets the 403. The success of the first must not turn into a partial list.
    bed.v2.script("/notes", first);
    bed.v2.script("/notes", forbidden);
    auto const failed = list_openreview_submissions(*bed.context, bed.command());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, OpenReviewErrorCode::Forbidden);

    FakeOpenReview::Reply no_notes;
    no_notes.body = R"({"count":0})";
    // Scripted twice because two author ids are asked.
    bed.v2.script("/notes", no_notes);
    bed.v2.script("/notes", no_notes);
    EXPECT_TRUE(bed.list().empty());
}

} // namespace
} // namespace quorval::openreview
