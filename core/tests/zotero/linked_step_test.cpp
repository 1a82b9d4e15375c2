/*
 * Runs the sync step for one paper that is already linked to a Zotero item, against a fake Web API
 * or against items built in memory. The step compares the paper's files and the item with the two
 * bases in the link, sends local changes if the mode allows it, writes remote changes into the
 * folder and stores a new link. A test therefore links first, then edits one or both sides,
 * fetches the item and runs the step. Counters gather in the fixture's summary, and the fake's
 * request log shows what was sent. The last tests cover small helpers of the step on their own.
 */
#include "zotero/linked_step.h"

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "fake_zotero_web.h"
#include "imports/import_steps.h"
#include "net/service_urls.h"
#include "pipeline/finish_stages.h"
#include "records/metadata_yaml.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/dedup_index.h"
#include "zotero/field_views.h"
#include "zotero/item_import.h"
#include "zotero/model.h"
#include "zotero/notes_block.h"
#include "zotero/paper_links.h"
#include "zotero/web.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

using namespace quorval;
using namespace quorval::zotero;
namespace fs = std::filesystem;
using FakeJson = quorval::testing::FakeZoteroWeb::Json;

namespace {

// The common starting point of the web tests. It is built anew on each call, so a test can edit
// its copy freely, and its values reappear in later checks as the old state, such as the year 2021
// or the DOI 10.1000/sparse.
FakeJson step_article_data()
{
    return FakeJson {
        { "itemType", "journalArticle" },
        { "title", "Sparse Attention" },
        { "creators", FakeJson::array({ { { "creatorType", "author" }, { "firstName", "Ada" }, { "lastName", "Lovelace" } } }) },
        { "abstractNote", "We study attention." },
        { "publicationTitle", "J. Sparse" },
        { "date", "2021" },
        { "DOI", "10.1000/sparse" },
        { "url", "https://example.org/s" },
        { "tags", FakeJson::array({ { { "tag", "ml" } } }) },
        { "collections", FakeJson::array() },
        { "relations", FakeJson::object() },
    };
}

records::PaperMetadata step_read_metadata(fs::path const& folder)
{
    auto parsed = records::parse_metadata_yaml(test::read_text(folder / "metadata.yaml"));
    EXPECT_TRUE(parsed.has_value());
    // An unreadable file is already a test failure above. The empty record lets the test carry on
    // instead of reading a value that is not there.
    return parsed.value_or(records::PaperMetadata {});
}

// Imitates a user's edit by rewriting metadata.yaml alone. zotero.json keeps its old bases, and
// that gap is what makes the next step see a local change.
void step_edit_metadata(fs::path const& folder, std::function<void(records::PaperMetadata&)> const& edit)
{
    auto record = step_read_metadata(folder);
    edit(record);
    test::write_text(folder / "metadata.yaml", records::render_metadata_yaml(record));
}

// Fetches are logged as requests too, so the PATCH requests are picked out to see what was sent.
// The result holds copies, which stay usable after the fake's log is cleared.
std::vector<quorval::testing::FakeZoteroWeb::Request> step_patches(quorval::testing::FakeZoteroWeb const& fake)
{
    std::vector<quorval::testing::FakeZoteroWeb::Request> out;
    for (auto const& request : fake.requests()) {
        if (request.method == "PATCH")
            out.push_back(request);
    }
    return out;
}

// A universe whose papers come from the fake Web API library (or from items
// made in the test, as the local reader would give them), imported and
// linked the way the library import does it.
class ZoteroLinkedStep : public ::testing::Test {
protected:
    // Makes a context for one run. Its summary refers to the fixture's, so counts add up over
    // several runs in a test unless the test resets it, while collections and recorded membership
    // changes start empty in each new context.
    ZoteroSyncContext context(ZoteroSyncMode mode = ZoteroSyncMode::TwoWay, ZoteroWinner prefer = ZoteroWinner::Zotero)
    {
        return ZoteroSyncContext { .args = args,
            .summary = summary,
            .root = root.path(),
            .library_id = "users/" + fake.user_id(),
            .prefer = prefer,
            .mode = mode,
            .web = &web.web,
            .imports = &imports,
            .clock = &clock };
    }

    ZoteroItem fetch(std::string const& key)
    {
        // Two layers have to be checked: the outer one is a failed request, the inner one an item
        // that was not found. Either fails the test and gives an empty item.
        auto item = fetch_zotero_item_by_key(web.web, fake.user_id(), fake.api_key(), key);
        EXPECT_TRUE(item.has_value()) << item.error();
        EXPECT_TRUE(item && *item);
        return item && *item ? **item : ZoteroItem {};
    }

    // Brings a paper into the state the step expects. The import creates the folder and its files,
    // then the link is written with the attachment keys that were placed. The empty dedup index
    // means no existing paper can be matched. The link is read back from disk, so the returned
    // paper starts equal to what is stored.
    LinkedPaper import_and_link(ZoteroItem const& item)
    {
        auto const outcome = import_zotero_item(root.path(), item, ZoteroDedupIndex {},
            ZoteroItemImportEnv { .imports = &imports });
        auto const* imported = std::get_if<ZoteroItemImported>(&outcome);
        EXPECT_NE(imported, nullptr);
        if (!imported)
            return {};
        auto const folder = root / imported->paper_id;
        auto const linked = link_imported_zotero_item(folder, item, imported->placement.placed_keys, clock);
        EXPECT_TRUE(linked.has_value() && *linked);
        return { imported->paper_id, folder, read_zotero_link(folder).value_or(ZoteroLink {}) };
    }

    // Stores the article afresh before importing it, so a test that calls this in a loop begins
    // each round with the item's starting values.
    LinkedPaper linked_article()
    {
        fake.put_item("ITEM1", step_article_data());
        return import_and_link(fetch("ITEM1"));
    }

    // Edits start from the standard article, not from what the fake holds now. A second call would
    // undo the first one's edits and any value pushed in between.
    void change_article(std::function<void(FakeJson&)> const& edit)
    {
        auto data = step_article_data();
        edit(data);
        fake.put_item("ITEM1", data);
    }

    // Reads the disk rather than paper.link, which the step updates in memory, so a test can tell
    // that the new link was really saved.
    ZoteroLink stored_link(LinkedPaper const& paper) { return read_zotero_link(paper.folder).value_or(ZoteroLink {}); }

    // Members are initialised in the order they are declared, and several depend on earlier ones:
    // imports points to runtime, web wraps fake, and args takes the root path and the account from
    // root and fake. Keep that order when adding members.
    test::TempFolder root { "quorval-linked-step" };
    rt::Runtime runtime { rt::Runtime::Options { .workers = 1 } };
    imports::ImportServices imports { .runtime = &runtime, .paper_folder_locks = std::make_shared<rt::KeyedLocks>() };
    quorval::testing::FakeZoteroWeb fake;
    quorval::testing::RecordingZoteroWeb web { fake };
    rt::ManualClock clock;
    // The user id is padded on purpose. The tests that push compare the request path with the
    // plain id, so the step has to trim it first.
    ZoteroSyncArgs args { .root_path = root.path().string(),
        .source = "web",
        .user_id = " " + fake.user_id() + " ",
        .api_key = fake.api_key(),
        .data_dir = {},
        .mode = "two_way",
        .conflict = "zotero" };
    ZoteroSyncSummary summary;
};

TEST_F(ZoteroLinkedStep, AnUnchangedPairTouchesNothing)
{
    auto paper = linked_article();
    auto const item = fetch("ITEM1");
    // A snapshot of the whole folder. With the clock an hour later, a needless rewrite of the link
    // would show in its time stamp even if nothing else changed.
    auto const before = test::read_tree(paper.folder);
    clock.advance(std::chrono::hours(1));

    auto ctx = context();
    // Membership in a collection the front end did not report does not count.
    ctx.paper_collections[paper.paper_id] = { "OTHER" };
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, item).has_value());
    EXPECT_EQ(test::read_tree(paper.folder), before);
    EXPECT_TRUE(step_patches(fake).empty());
    EXPECT_EQ(summary.updated, 0u);
    EXPECT_TRUE(summary.changed_paper_ids.empty());
    EXPECT_TRUE(ctx.membership_changes.empty());
}

TEST_F(ZoteroLinkedStep, PullModeSendsNothingAndDoesNotOfferTheLocalChangeAgain)
{
    auto paper = linked_article();
    step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.title = "Local Title"; });
    auto const item = fetch("ITEM1");

    auto pull = context(ZoteroSyncMode::Pull);
    ASSERT_TRUE(push_zotero_local_changes(pull, paper, item).has_value());
    EXPECT_TRUE(step_patches(fake).empty());
    EXPECT_EQ(step_read_metadata(paper.folder).title, "Local Title");
    auto const link = stored_link(paper);
    // The step updates the caller's paper along with the file, so further steps can go on with the
    // same object.
    EXPECT_EQ(link, paper.link);
    // Each side now has its own base: "Local Title" here and "Sparse Attention" in Zotero. Since a
    // side is compared with its own base, neither looks changed in later runs, and this is what
    // keeps the local title from being sent by the two-way run below.
    EXPECT_EQ(link.base_local.title, "Local Title");
    EXPECT_EQ(link.base_remote.title, "Sparse Attention");
    EXPECT_EQ(link.item_version, item.version);
    EXPECT_FALSE(link.remote_hash.empty());

    // Later two-way runs leave the title alone.
    auto two_way = context();
    ASSERT_TRUE(push_zotero_local_changes(two_way, paper, fetch("ITEM1")).has_value());
    EXPECT_TRUE(step_patches(fake).empty());
    EXPECT_EQ(fake.item_data("ITEM1").at("title"), "Sparse Attention");
}

TEST_F(ZoteroLinkedStep, APushedChangeTakesTheVersionZoteroAnswers)
{
    auto paper = linked_article();
    // The upper case is deliberate. The DOI is normalised before it is compared and sent, so the
    // request and both bases hold "10.1000/new".
    step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.doi = "10.1000/NEW"; });
    auto const item = fetch("ITEM1");
    // The fake's next write gets version 42. As the item was fetched before this, its own version
    // is clearly different, so the checks can tell the version sent as a condition from the one
    // that came back.
    fake.set_library_version(41);

    auto ctx = context();
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, item).has_value());
    auto const sent = step_patches(fake);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, fake.user_path("/items/ITEM1"));
    EXPECT_EQ(sent[0].header("If-Unmodified-Since-Version"), std::to_string(item.version));
    // The patch carries the changed field alone. Sending the others too could overwrite edits made
    // in Zotero.
    EXPECT_EQ(FakeJson::parse(sent[0].body), FakeJson({ { "DOI", "10.1000/new" } }));
    EXPECT_EQ(fake.item_data("ITEM1").at("DOI"), "10.1000/new");
    EXPECT_EQ(summary.pushed, 1u);
    EXPECT_TRUE(summary.failures.empty());

    auto const link = stored_link(paper);
    // The new version comes from the answer to the push. The remote hash is left empty at this
    // point, and the next step fills it from the fetched item.
    EXPECT_EQ(link.item_version, 42u);
    EXPECT_EQ(link.remote_hash, "");
    EXPECT_EQ(link.base_local.doi, "10.1000/new");
    EXPECT_EQ(link.base_remote.doi, "10.1000/new");

    // The next sync sees Zotero's new version as already merged.
    fake.clear_requests();
    auto const again = fetch("ITEM1");
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, again).has_value());
    EXPECT_TRUE(step_patches(fake).empty());
    // Seeing version 42 again must not count as a remote change, or each push would be followed by
    // a pointless merge.
    EXPECT_EQ(stored_link(paper).item_version, 42u);
    EXPECT_FALSE(stored_link(paper).remote_hash.empty());
}

TEST_F(ZoteroLinkedStep, AChangeZoteroRefusesAsStaleIsOfferedAgainNextTime)
{
    auto paper = linked_article();
    auto const old_base = paper.link;
    step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.doi = "10.1000/new"; });
    // Fetched before Zotero's edit, so the version sent with the patch is already out of date when
    // the step runs.
    auto const stale = fetch("ITEM1");
    change_article([](FakeJson& data) { data["abstractNote"] = "Edited in Zotero."; });

    auto ctx = context();
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, stale).has_value());
    ASSERT_EQ(step_patches(fake).size(), 1u);
    // A refusal for a stale version is part of normal work, so it is neither counted as pushed nor
    // reported as a failure.
    EXPECT_TRUE(summary.failures.empty());
    EXPECT_EQ(summary.pushed, 0u);
    auto const link = stored_link(paper);
    // Version and DOI bases stay where they were. If base_local took the new DOI now, it would
    // look already synced and would never be sent again.
    EXPECT_EQ(link.item_version, stale.version);
    EXPECT_EQ(link.base_local.doi, old_base.base_local.doi);
    EXPECT_EQ(link.base_remote.doi, "10.1000/sparse");
    EXPECT_EQ(fake.item_data("ITEM1").at("DOI"), "10.1000/sparse");

    fake.clear_requests();
    auto const fresh = fetch("ITEM1");
    // With the fresh item both edits go through in one step: the DOI is sent under the current
    // version, and the abstract changed in Zotero reaches the paper. They touch different fields,
    // so there is no conflict.
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, fresh).has_value());
    auto const sent = step_patches(fake);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("If-Unmodified-Since-Version"), std::to_string(fresh.version));
    EXPECT_EQ(FakeJson::parse(sent[0].body), FakeJson({ { "DOI", "10.1000/new" } }));
    EXPECT_EQ(summary.pushed, 1u);
    EXPECT_EQ(step_read_metadata(paper.folder).abstract, "Edited in Zotero.");
}

TEST_F(ZoteroLinkedStep, AFailedPushIsReportedWithTheStartOfTheAnswerAndThePaperStillUpdates)
{
    auto paper = linked_article();
    step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.doi = "10.1000/new"; });
    change_article([](FakeJson& data) { data["abstractNote"] = "Edited in Zotero."; });
    // Fetched before the failing answers are set up, so all of them are left for the push.
    auto const item = fetch("ITEM1");
    std::string body = "<html>";
    for (int i = 0; i < 400; ++i)
        body += "\xC3\xA9"; // é: characters, not bytes, are counted.
    // Four answers for four attempts: a server error is retried, and with fewer of them a later
    // attempt could succeed.
    fake.script(fake.user_path("/items/ITEM1"), { .status = 500, .headers = {}, .body = body }, 4);

    auto ctx = context();
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, item).has_value());
    EXPECT_EQ(step_patches(fake).size(), 4u);
    std::string cut = "<html>";
    // The reason keeps 300 characters of the answer: "<html>" is 6, which leaves 294. Each é takes
    // two bytes, so this is 594 bytes, and a cut at 300 bytes would fail here.
    for (int i = 0; i < 294; ++i)
        cut += "\xC3\xA9";
    ASSERT_EQ(summary.failures.size(), 1u);
    EXPECT_EQ(summary.failures[0],
        (ZoteroFailure { .key = "ITEM1", .title = "Sparse Attention", .reason = "push: HTTP 500: " + cut }));
    EXPECT_EQ(summary.pushed, 0u);
    // The failed push does not hold back the other direction. Zotero's abstract is written, and
    // the local DOI stays in the paper.
    EXPECT_EQ(step_read_metadata(paper.folder).abstract, "Edited in Zotero.");
    EXPECT_EQ(step_read_metadata(paper.folder).doi, "10.1000/new");
    EXPECT_EQ(summary.updated, 1u);
    auto const link = stored_link(paper);
    // The bases move field by field. The DOI keeps its old base, so it is offered again next time,
    // while the abstract counts as merged.
    EXPECT_EQ(link.base_local.doi, "10.1000/sparse");
    EXPECT_EQ(link.base_local.abstract, "Edited in Zotero.");
    EXPECT_EQ(link.item_version, item.version);
}

TEST_F(ZoteroLinkedStep, AConflictNamesTheSideThatWon)
{
    struct Case {
        ZoteroWinner prefer;
        std::string want_date;
        std::size_t want_patches;
    };
    // Both sides moved away from 2021, which makes it a conflict. If the local side wins, one
    // patch carries 2022 to Zotero; if Zotero wins, 2023 is written to the paper and nothing is
    // sent. Either way both sides end up equal and the conflict is reported.
    Case const cases[] = {
        { ZoteroWinner::Local, "2022", 1 },
        { ZoteroWinner::Zotero, "2023", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(zotero_winner_name(c.prefer));
        // The fixture lives through both cases, so the request log and the summary must be emptied
        // or the second case would count the first one's entries.
        fake.clear_requests();
        summary = {};
        auto paper = linked_article();
        step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.published = "2022"; });
        change_article([](FakeJson& data) { data["date"] = "2023"; });
        auto ctx = context(ZoteroSyncMode::TwoWay, c.prefer);
        ASSERT_TRUE(push_zotero_local_changes(ctx, paper, fetch("ITEM1")).has_value());
        ASSERT_EQ(summary.conflicts.size(), 1u);
        EXPECT_EQ(summary.conflicts[0],
            (ZoteroConflict { .paper_id = paper.paper_id,
                .title = "Sparse Attention",
                .field = "date",
                .local = "2022",
                .remote = "2023",
                .winner = c.prefer }));
        EXPECT_EQ(step_read_metadata(paper.folder).published, c.want_date);
        EXPECT_EQ(step_patches(fake).size(), c.want_patches);
        EXPECT_EQ(fake.item_data("ITEM1").at("date"), c.want_date);
    }
}

TEST_F(ZoteroLinkedStep, AVenueTheItemCannotHoldIsNotSentNorOfferedAgain)
{
    auto data = step_article_data();
    // Without this key the item has no field that can hold a venue, so a local venue has nowhere
    // to go.
    data.erase("publicationTitle");
    data["itemType"] = "document";
    fake.put_item("ITEM1", data);
    auto paper = import_and_link(fetch("ITEM1"));
    step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.venue = "NeurIPS"; });

    auto ctx = context();
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, fetch("ITEM1")).has_value());
    EXPECT_TRUE(step_patches(fake).empty());
    // The local base accepts the venue while the remote base stays empty, as Zotero has none. In
    // the next run each side equals its base, so the venue is neither sent again nor cleared from
    // the paper.
    EXPECT_EQ(paper.link.base_local.venue, "NeurIPS");
    EXPECT_EQ(paper.link.base_remote.venue, "");
    auto const link = stored_link(paper);
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, fetch("ITEM1")).has_value());
    EXPECT_TRUE(step_patches(fake).empty());
    EXPECT_EQ(stored_link(paper), link);
    EXPECT_EQ(step_read_metadata(paper.folder).venue, "NeurIPS");
}

TEST_F(ZoteroLinkedStep, StepErrorsLeaveTheLinkAsItWas)
{
    struct Case {
        char const* name;
        // Applied after linking, so the stored link is intact and the damaged file is the sole
        // reason for the error.
        std::function<void(fs::path const&)> damage;
        std::string want_error_start;
    };
    Case const cases[] = {
        { "metadata.yaml gone", [](fs::path const& folder) { fs::remove(folder / "metadata.yaml"); },
            "paper metadata.yaml is unreadable" },
        // Read as no tags, the list would be cleared in Zotero and overwritten here.
        { "tags.yaml not YAML", [](fs::path const& folder) { test::write_text(folder / "tags.yaml", "tags: [a\n"); },
            "parse tags.yaml: " },
        // Read as an empty record, every field would be cleared in Zotero.
        { "metadata.yaml not YAML",
            [](fs::path const& folder) { test::write_text(folder / "metadata.yaml", "title: [x\n"); },
            "metadata.yaml is not valid YAML" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        auto paper = linked_article();
        auto const before = test::read_text(paper.folder / "zotero.json");
        c.damage(paper.folder);
        auto ctx = context();
        auto const result = push_zotero_local_changes(ctx, paper, fetch("ITEM1"));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.want_error_start)) << result.error();
        EXPECT_TRUE(step_patches(fake).empty());
        // The link file alone is compared, not the whole folder, because the damage itself changed
        // the folder. An unchanged link means the next run still sees all pending changes once the
        // file is repaired.
        EXPECT_EQ(test::read_text(paper.folder / "zotero.json"), before);
    }
}

TEST_F(ZoteroLinkedStep, APushWithoutAnAnswerEndsTheStepBeforeAnyLocalWrite)
{
    auto paper = linked_article();
    step_edit_metadata(paper.folder, [](records::PaperMetadata& m) { m.doi = "10.1000/new"; });
    // A pending remote change matters here: it shows that the step ends before writing it, not
    // that there was nothing to write.
    change_article([](FakeJson& data) { data["abstractNote"] = "Edited in Zotero."; });
    auto const item = fetch("ITEM1");
    auto const before = test::read_tree(paper.folder);

    net::ServiceUrls urls;
    // Nothing is expected to listen on this port, so the connection fails and no HTTP answer comes
    // back, unlike the status 500 case.
    urls.set(net::Service::Zotero, "http://127.0.0.1:1");
    auto unreachable = make_zotero_web(urls, net::HttpClient(net::HttpClientOptions {}));
    // Replaces the pause between attempts, so the retries run without delay.
    unreachable.waiting.sleep = [](std::chrono::milliseconds) { return true; };
    auto ctx = context();
    ctx.web = &unreachable;
    auto const result = push_zotero_local_changes(ctx, paper, item);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("network: ")) << result.error();
    // With no answer it is unknown whether Zotero took the change, so the whole step ends with an
    // error and the folder stays as it was. The summary gets no failure entry, since the returned
    // error carries the reason.
    EXPECT_EQ(test::read_tree(paper.folder), before);
    EXPECT_TRUE(summary.failures.empty());
}

// An item as the local reader gives it: no raw data, files on this machine.
class ZoteroLinkedStepLocal : public ZoteroLinkedStep {
protected:
    // The version is set by hand, as no server counts it here. A test that changes the item raises
    // it as well.
    ZoteroItem local_item()
    {
        ZoteroItem item;
        item.key = "LOC1";
        item.library = "local";
        item.item_type = "journalArticle";
        item.version = 7;
        item.title = "Old Title";
        item.creators = { { .creator_type = "author", .first_name = "Ada", .last_name = "Lovelace", .name = {} } };
        item.tags = { "a", "b" };
        item.notes = { "<p>First</p>" };
        return item;
    }

    // A local source offers nothing to send to, so the web pointer is null and the mode is pull;
    // the step must get through without touching that pointer.
    ZoteroSyncContext local_context()
    {
        auto ctx = context(ZoteroSyncMode::Pull);
        ctx.library_id = "local";
        ctx.web = nullptr;
        return ctx;
    }

    // Kept apart from the library root, so a file found in the paper's folder must have been
    // copied there by the step.
    test::TempFolder storage { "quorval-linked-step-storage" };
};

TEST_F(ZoteroLinkedStepLocal, ThePaperFilesFollowAChangedItem)
{
    auto item = local_item();
    auto paper = import_and_link(item);
    // The import helper gives an empty paper on failure. Stopping here keeps the step from running
    // on an empty folder path.
    ASSERT_FALSE(paper.paper_id.empty());

    // Changes the title, abstract, tags, notes, annotations and attachments all at once, so one
    // step has to update each of the paper's files and count each kind separately.
    item.version = 8;
    item.title = "New Title";
    item.abstract_note = "<p>New abstract</p>";
    item.tags = { "b", "c" };
    item.notes.push_back("<p>Second</p>");
    ZoteroAnnotation note;
    note.key = "ANN1";
    note.kind = ZoteroAnnotationKind::Note;
    note.comment = "Check eq. 3";
    note.page_label = "4";
    item.annotations.push_back(note);
    test::write_text(storage / "extra.txt", "Some supplementary text.");
    ZoteroAttachment extra;
    extra.key = "ATT1";
    extra.content_type = "text/plain";
    extra.filename = "extra.txt";
    extra.source = LocalFile { storage / "extra.txt" };
    item.attachments.push_back(extra);

    auto ctx = local_context();
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, item).has_value());

    auto const metadata = step_read_metadata(paper.folder);
    EXPECT_EQ(metadata.title, "New Title");
    EXPECT_EQ(metadata.abstract, "New abstract");
    // A fresh link's remote base holds no tags, so nothing counts as removed
    // in Zotero yet: the new tag joins the paper's.
    EXPECT_EQ(test::read_text(paper.folder / "tags.yaml"),
        pipeline::render_tags_yaml(std::vector<std::string> { "a", "b", "c" }));
    auto const notes = test::read_text(paper.folder / "notes.md");
    // The two notes are joined with a rule between them. The annotations stand in the same file,
    // behind a marker of their own.
    EXPECT_NE(notes.find("First\n\n---\n\nSecond"), std::string::npos) << notes;
    EXPECT_NE(notes.find(kZoteroAnnotationsStartMarker), std::string::npos) << notes;
    EXPECT_NE(notes.find("Check eq. 3"), std::string::npos) << notes;
    EXPECT_EQ(test::read_text(paper.folder / "extra.txt"), "Some supplementary text.");

    EXPECT_EQ(summary.updated, 1u);
    EXPECT_EQ(summary.notes_updated, 1u);
    EXPECT_EQ(summary.annotations_changed, 1u);
    // A text file counts as an added attachment but not as a PDF, so the two counters must differ.
    EXPECT_EQ(summary.attachments_added, 1u);
    EXPECT_EQ(summary.pdfs_added, 0u);
    EXPECT_EQ(summary.changed_paper_ids, std::set<std::string> { paper.paper_id });
    EXPECT_TRUE(summary.failures.empty());

    auto const link = stored_link(paper);
    auto const remote_view = zotero_remote_field_view(item);
    EXPECT_EQ(link.item_version, 8u);
    EXPECT_EQ(link.notes_hash, zotero_notes_hash(zotero_notes_text(item)));
    EXPECT_EQ(link.attachments_hash, zotero_attachments_hash(item));
    // The hash is rebuilt from the same four parts: the field view, the notes hash, the
    // attachments hash and the annotation map. Leaving one out would let a change in that part
    // alone go unseen.
    EXPECT_EQ(link.remote_hash,
        zotero_remote_hash(remote_view, link.notes_hash, link.attachments_hash, zotero_annotation_map(item)));
    EXPECT_EQ(link.annotations, zotero_annotation_map(item));
    EXPECT_EQ(link.attachments, std::vector<std::string> { "ATT1" });
    EXPECT_EQ(link.files, std::vector<std::string> { "ATT1" });
    // The two bases differ in the tags alone. The paper now has "a", "b" and "c", while the item
    // has just "b" and "c", and each base must hold what its own side has.
    auto local_base = remote_view;
    local_base.tags = { "a", "b", "c" };
    EXPECT_EQ(link.base_local, local_base);
    EXPECT_EQ(link.base_remote, remote_view);

    // Nothing moved since: the next step writes nothing.
    auto const after = test::read_tree(paper.folder);
    auto again = local_context();
    ASSERT_TRUE(push_zotero_local_changes(again, paper, item).has_value());
    EXPECT_EQ(test::read_tree(paper.folder), after);
}

TEST_F(ZoteroLinkedStepLocal, MembershipAddedAndRemovedIsRecorded)
{
    auto item = local_item();
    item.collections = { "C1" };
    auto paper = import_and_link(item);

    auto ctx = local_context();
    // Collections are compared only if the front end reported them, so both are listed. The item
    // is in C1 and the paper in C2: C1 is added, and C2 is not removed, because a fresh link has
    // no record of it ever having been in Zotero.
    ctx.reported_collections = { "C1", "C2" };
    ctx.paper_collections[paper.paper_id] = { "C2" };
    ASSERT_TRUE(push_zotero_local_changes(ctx, paper, item).has_value());
    ASSERT_TRUE(ctx.membership_changes.contains(paper.paper_id));
    EXPECT_EQ(ctx.membership_changes[paper.paper_id].added, std::vector<std::string> { "C1" });
    EXPECT_TRUE(ctx.membership_changes[paper.paper_id].removed.empty());
    EXPECT_EQ(stored_link(paper).base_local.collections, (std::vector<std::string> { "C1", "C2" }));

    // The front end mirrored it; then the item leaves C1 in Zotero.
    item.collections = {};
    auto next = local_context();
    // A new context begins without collections, so they are filled in again, now with the paper in
    // both as the first run asked.
    next.reported_collections = { "C1", "C2" };
    next.paper_collections[paper.paper_id] = { "C1", "C2" };
    ASSERT_TRUE(push_zotero_local_changes(next, paper, item).has_value());
    ASSERT_TRUE(next.membership_changes.contains(paper.paper_id));
    EXPECT_TRUE(next.membership_changes[paper.paper_id].added.empty());
    // C1 was known to Zotero's side and is now gone from it, so it is removed from the paper. C2
    // was never in the item, which is why it stays.
    EXPECT_EQ(next.membership_changes[paper.paper_id].removed, std::vector<std::string> { "C1" });
    EXPECT_EQ(stored_link(paper).base_local.collections, std::vector<std::string> { "C2" });
}

TEST(ZoteroLastModifiedVersion, ReadsOnlyAPlainNumber)
{
    struct Case {
        std::optional<std::string> header;
        std::optional<std::uint64_t> want;
    };
    // The number may have a leading plus but no minus, space or other character.
    // 18446744073709551615 is the largest 64-bit value and reads; one more gives nothing instead
    // of wrapping round to 0.
    Case const cases[] = {
        { "42", 42 },
        { "+7", 7 },
        { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "-1", std::nullopt },
        { " 42", std::nullopt },
        { "4\x7f", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        net::HttpResponseHead head;
        head.status = 204;
        // The last row leaves the header out entirely, which must give the same result as an
        // unreadable value.
        if (c.header)
            head.headers.push_back({ "last-modified-version", *c.header });
        EXPECT_EQ(last_modified_version(head), c.want);
    }
}

TEST(ZoteroWebCredentials, OnlyTheWebSourceHasThem)
{
    // Space, tab and newline around the values are trimmed, as pasted keys often bring them along.
    ZoteroSyncArgs args { .root_path = "/u", .source = "web", .user_id = " 12 ", .api_key = "\tkey\n" };
    EXPECT_EQ(zotero_web_credentials(args), (ZoteroWebCredentials { .user_id = "12", .api_key = "key" }));
    // The source name is matched exactly, so "Web" gives no credentials even though the id and key
    // are still set.
    args.source = "Web";
    EXPECT_EQ(zotero_web_credentials(args), std::nullopt);
    args.source = "local";
    EXPECT_EQ(zotero_web_credentials(args), std::nullopt);
}

TEST(ZoteroRevertUnpushedFields, RemoteSideTakesZoteroAndLocalBaseOnlyWhenAsked)
{
    // Three views with different letters show where each value came from after the call: "R" from
    // Zotero, "P" from the previous local base, "L" from the merge.
    FieldView remote { .title = "R", .authors = { "Z" }, .abstract = {}, .date = {}, .venue = {}, .doi = "10.1/r",
        .url = {}, .tags = { "z" }, .collections = {} };
    FieldView previous { .title = "P", .authors = {}, .abstract = {}, .date = {}, .venue = {}, .doi = "10.1/p",
        .url = {}, .tags = { "p" }, .collections = {} };
    FieldView merged { .title = "L", .authors = { "L" }, .abstract = {}, .date = {}, .venue = {}, .doi = "10.1/l",
        .url = {}, .tags = { "l" }, .collections = {} };
    // "nonsense" matches no field and has to be ignored without disturbing the other two.
    std::vector<std::string> const fields { "doi", "tags", "nonsense" };

    FieldMerge kept { .local = merged, .remote = merged, .base_local = merged, .base_remote = merged, .conflicts = {} };
    // For the listed fields the remote view and its base go back to what Zotero has. The local
    // base keeps the merged value, so the change counts as dealt with and is not offered again.
    // The title is not listed and stays "L".
    revert_unpushed_fields(kept, remote, previous, fields, RevertBaseLocal::No);
    EXPECT_EQ(kept.remote.doi, "10.1/r");
    EXPECT_EQ(kept.base_remote.tags, std::vector<std::string> { "z" });
    EXPECT_EQ(kept.base_local.doi, "10.1/l");
    EXPECT_EQ(kept.remote.title, "L");
    EXPECT_EQ(kept.local, merged);

    FieldMerge pending { .local = merged, .remote = merged, .base_local = merged, .base_remote = merged, .conflicts = {} };
    // Now the local base goes back as well, to "10.1/p". The paper still holds "10.1/l", so the
    // DOI looks changed and is sent next time. Authors are not listed and keep the merged base.
    revert_unpushed_fields(pending, remote, previous, fields, RevertBaseLocal::Yes);
    EXPECT_EQ(pending.base_local.doi, "10.1/p");
    EXPECT_EQ(pending.base_local.tags, std::vector<std::string> { "p" });
    EXPECT_EQ(pending.base_local.authors, std::vector<std::string> { "L" });
}

TEST(ZoteroResultWithContext, PutsTheContextBeforeTheIoError)
{
    test::TempFolder folder("quorval-result-context");
    // The parent folder does not exist, so the write fails, and the context must stand before the
    // system's own message.
    auto const failed = result_with_context(
        files::atomic_write_blocking(folder / "missing" / "metadata.yaml", "x"), "write metadata.yaml");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("write metadata.yaml: No such file or directory")) << failed.error();
    test::write_text(folder / "a.txt", "text");
    // A success passes through unchanged, here an optional text inside the result, with no context
    // added to the value.
    EXPECT_EQ(result_with_context(files::read_file(folder / "a.txt"), "read a.txt"),
        Result<std::optional<std::string>>(std::string("text")));
}

} // namespace
