/*
 * Pins down how a paper folder and a Zotero item are brought into one comparable form and then
 * synchronised. The tests follow the data: raw texts become a normalised FieldView, views and link
 * contents become hashes, and a three-way merge sets each side against its own base before
 * reporting conflicts. The bases a merge returns are what a later merge would compare against, so
 * the tests check them along with the merged values. Hash and JSON expectations are exact
 * literals, so a change in field order, escaping or separators shows up as a failure. The tests
 * share no state, and those that need files create their own temporary folders.
 */
#include "zotero/field_views.h"

#include "base/json_write.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "zotero/content_hash.h"
#include "zotero/model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace quorval::zotero::field_views_test {
namespace {

using List = std::vector<std::string>;

// Trimming has to cover Unicode spaces such as U+00A0, U+3000, U+2003 and U+2028 as well as ASCII
// ones, while inner runs of spaces survive. Authors form an ordered list: blank entries go, but
// order and the repeated "Jan Olsen" stay. Tags and collections are sets, so they come out sorted
// and without duplicates.
TEST(NormalizeFieldView, TrimsTextsFoldsTheDoiAndSortsTheSets)
{
    FieldView raw;
    raw.title = "\u00a0 Title  with inner  space \u3000";
    raw.authors = { " Mira Kovach ", "", " \t", "Jan Olsen", "Jan Olsen" };
    raw.abstract = "\n Abstract \r";
    raw.date = " 2020-01-01 ";
    raw.venue = "\u2003ICML\u2028";
    // Lower-casing touches ASCII letters and leaves others as they are: "ABC-Ä" becomes "abc-Ä".
    raw.doi = " 10.1000/ABC-Ä ";
    raw.url = " https://example.org/x ";
    // Tags are trimmed before duplicates are removed, so " b" and "b" collapse into one. Letter
    // case counts, and upper case sorts first, which gives "B", "b".
    raw.tags = { " b", "B", "b", "", "  " };
    raw.collections = { "ZZ", " AA ", "AA", "" };

    FieldView want;
    want.title = "Title  with inner  space";
    want.authors = { "Mira Kovach", "Jan Olsen", "Jan Olsen" };
    want.abstract = "Abstract";
    want.date = "2020-01-01";
    want.venue = "ICML";
    want.doi = "10.1000/abc-Ä";
    want.url = "https://example.org/x";
    want.tags = { "B", "b" };
    want.collections = { "AA", "ZZ" };
    EXPECT_EQ(normalize_field_view(raw), want);
    // Normalising twice must change nothing; otherwise a view already in normal form could look
    // edited when compared again.
    EXPECT_EQ(normalize_field_view(want), want);
}

// The date comes from the "published" key, the DOI loses its resolver prefix, and "arxiv_id" has
// no counterpart in the view. Collections are passed in by the caller and are normalised like the
// rest: " C1" is trimmed and "" is dropped.
TEST(ZoteroLocalFieldView, ReadsMetadataAndTagsOfThePaperFolder)
{
    test::TempFolder folder("zotero-local-view");
    test::write_text(folder / "metadata.yaml",
        "title: \"Paper Title\"\nauthors:\n  - \"A. Author\"\n  - \"B. Author\"\nabstract: \"Abs\"\n"
        "published: \"2020-01-01\"\nvenue: \"NeurIPS\"\ndoi: \"https://doi.org/10.1/ABC\"\nurl: \"https://x\"\n"
        "arxiv_id: \"2101.00001\"\n");
    test::write_text(folder / "tags.yaml", "tags: [b, ' a', b]\n");
    auto const view = zotero_local_field_view(folder.path(), { "C2", " C1", "" });
    // Stops the test here if there is no view, since dereferencing an empty optional below would
    // be undefined behaviour.
    ASSERT_TRUE(view.has_value());
    FieldView want;
    want.title = "Paper Title";
    want.authors = { "A. Author", "B. Author" };
    want.abstract = "Abs";
    want.date = "2020-01-01";
    want.venue = "NeurIPS";
    want.doi = "10.1/abc";
    want.url = "https://x";
    want.tags = { "a", "b" };
    want.collections = { "C1", "C2" };
    EXPECT_EQ(*view, want);
}

// Two outcomes must stay distinct. A record that can be read but not parsed gives a view with
// empty metadata fields, and the tags are still taken from their own file. A record that cannot be
// read gives no view at all, so a caller can tell "nothing known" from "everything empty".
TEST(ZoteroLocalFieldView, BrokenRecordReadsEmptyButAnUnreadableFileGivesNothing)
{
    test::TempFolder folder("zotero-local-broken");
    test::write_text(folder / "metadata.yaml", "title: [unclosed\n");
    test::write_text(folder / "tags.yaml", "- kept\n");
    auto const view = zotero_local_field_view(folder.path(), {});
    ASSERT_TRUE(view.has_value());
    FieldView want;
    want.tags = { "kept" };
    EXPECT_EQ(*view, want);

    // A lone 0xE9 byte followed by a quote is not valid UTF-8. tags.yaml in the same folder is
    // still fine, yet the whole view is withheld.
    test::write_text(folder / "metadata.yaml", "title: \"caf\xE9\"\n");
    EXPECT_FALSE(zotero_local_field_view(folder.path(), {}).has_value());
    test::TempFolder empty("zotero-local-missing");
    EXPECT_FALSE(zotero_local_field_view(empty.path(), {}).has_value());
}

// The input maps a collection to its papers and the result maps a paper to its collections. C3 has
// no papers and so appears nowhere, and asking for the unknown "p3" yields an empty list.
TEST(PaperCollectionKeys, TurnsTheMembershipAroundPerPaper)
{
    auto const by_paper = zotero_collections_by_paper({ { "C1", { "p1", "p2" } }, { "C2", { "p1" } }, { "C3", {} } });
    // The parentheses keep the preprocessor from splitting the braced list at its comma into two
    // macro arguments.
    EXPECT_EQ(paper_collection_keys(by_paper, "p1"), (List { "C1", "C2" }));
    EXPECT_EQ(paper_collection_keys(by_paper, "p2"), (List { "C1" }));
    EXPECT_TRUE(paper_collection_keys(by_paper, "p3").empty());
}

ZoteroItem remote_item()
{
    ZoteroItem item;
    item.key = "ABCD1234";
    item.title = "  Remote Title ";
    // The creator type is matched without regard to case, so "Author" counts while "editor" is
    // left out. A name comes either from first and last parts or from the single name field, and
    // an author whose name is blank after trimming is dropped. Two of the four entries remain.
    item.creators = {
        { "Author", "Mira", "Kovach", std::nullopt },
        { "editor", "Ed", "Itor", std::nullopt },
        { "author", std::nullopt, std::nullopt, "ACME Lab" },
        { "author", " ", std::nullopt, std::nullopt },
    };
    item.abstract_note = "<p>A &amp; B</p>\n<p>C</p>";
    item.date = " 2020 ";
    // A blank title counts as absent, so the venue falls through to the publication title, which
    // in turn goes before the conference name.
    item.proceedings_title = "  ";
    item.publication_title = "J. Foo";
    item.conference_name = "Conf";
    item.doi = "doi:10.1/X";
    item.url = " https://example.org ";
    item.tags = { " b", "B", "b", "" };
    item.collections = { "COL2", "COL1" };
    return item;
}

TEST(ZoteroRemoteFieldView, TakesTheItemsFieldsInNormalForm)
{
    FieldView want;
    want.title = "Remote Title";
    want.authors = { "Mira Kovach", "ACME Lab" };
    // Markup is removed and entities are decoded; the paragraph break together with its newline
    // shrinks to one space.
    want.abstract = "A & B C";
    want.date = "2020";
    want.venue = "J. Foo";
    want.doi = "10.1/x";
    want.url = "https://example.org";
    want.tags = { "B", "b" };
    want.collections = { "COL1", "COL2" };
    EXPECT_EQ(zotero_remote_field_view(remote_item()), want);
}

// Empty fields are written too, as "" or [], so the set of keys does not depend on the content.
// Quotes, backslashes and control characters below 0x20 are escaped, with the short form where
// JSON has one and lower-case hex otherwise. The slash, 0x7f and UTF-8 bytes pass through
// unchanged.
TEST(FieldViewCompactJson, WritesEveryKeyInOrderWithMinimalEscapes)
{
    FieldView view;
    view.title = "q\"b\\s/\x1f\x7f\t\b\f\n\r\xC3\xA9";
    view.authors = { "A", "B" };
    view.tags = { "t" };
    EXPECT_EQ(field_view_compact_json(view),
        "{\"title\":\"q\\\"b\\\\s/\\u001f\x7f\\t\\b\\f\\n\\r\xC3\xA9\",\"authors\":[\"A\",\"B\"],\"abstract\":\"\","
        "\"date\":\"\",\"venue\":\"\",\"doi\":\"\",\"url\":\"\",\"tags\":[\"t\"],\"collections\":[]}");
}

// The literal digests fix both the hash and the exact way its input is assembled. If one of them
// changes, hashes computed earlier no longer match for unchanged content.
TEST(ZoteroLinkHashes, NotesAttachmentsAnnotationsAndTheRemoteHash)
{
    ZoteroItem item;
    // The middle note is blank once its markup is gone, so it is dropped together with its
    // separator: three notes give two texts and one "---" between them.
    item.notes = { "<p>First note</p>", "<p>  </p>", "<div>Second &amp; last</div>" };
    EXPECT_EQ(zotero_notes_text(item), "First note\n\n---\n\nSecond & last");
    EXPECT_EQ(zotero_notes_hash(zotero_notes_text(item)), "8549770c358bd86401925fd6");
    // An item without notes still has a proper digest, not an empty string.
    EXPECT_EQ(zotero_notes_hash(zotero_notes_text(ZoteroItem {})), "af5570f5a1810b7af78caf4b");

    ZoteroAttachment pdf;
    pdf.key = "ATT1";
    pdf.content_type = "application/pdf";
    pdf.filename = "paper.pdf";
    pdf.source = LocalFile { "/somewhere/paper.pdf" };
    ZoteroAttachment link;
    link.key = "ATT2";
    link.link_mode = ZoteroLinkMode::LinkedUrl;
    link.url = "https://example.org/x";
    link.source = WebLink { "https://example.org/x" };
    ZoteroAttachment missing;
    missing.key = "ATT3";
    missing.link_mode = ZoteroLinkMode::LinkedFile;
    missing.source = MissingFile { "attachments:gone.pdf" };
    // The three attachments cover a file that is present, a web link and a linked file that cannot
    // be found.
    item.attachments = { pdf, link, missing };
    EXPECT_EQ(zotero_attachments_hash(item), "166bd5937bd496b614359a45");
    // A file in Zotero's storage counts as a file, like a local one.
    auto stored = item;
    stored.attachments[0].source = RemoteFile {};
    EXPECT_EQ(zotero_attachments_hash(stored), zotero_attachments_hash(item));
    // No attachments hashes the same as an empty list of parts.
    EXPECT_EQ(zotero_attachments_hash(ZoteroItem {}), zotero_content_hash({}));

    ZoteroAnnotation highlight;
    highlight.key = "K2";
    highlight.kind = ZoteroAnnotationKind::Highlight;
    highlight.text = "hi";
    highlight.color = "#ffd400";
    highlight.page_label = "3";
    highlight.sort_index = "00002|000100|00200";
    highlight.date_added = "2024-01-01T00:00:00Z"; // Not part of the hash.
    ZoteroAnnotation own;
    own.key = "K1";
    own.kind = ZoteroAnnotationKind::Note;
    own.comment = "own note";
    item.attachments[0].annotations = { highlight };
    item.annotations = { own };
    // Pairs list annotations found under attachments first and the item's own afterwards, so K2
    // precedes K1. The map built from the same item is ordered by key instead, which puts K1
    // first.
    auto const pairs = zotero_annotation_hash_pairs(item);
    ASSERT_EQ(pairs.size(), 2U);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string> { "K2", "8d2e732df578ddeb46e54a5a" }));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string> { "K1", "7136f1311147155a2de78fd1" }));
    auto const map = zotero_annotation_map(item);
    EXPECT_EQ(map.begin()->first, "K1");

    FieldView view;
    view.title = "T";
    view.authors = { "A B" };
    view.date = "2020";
    view.doi = "10.1/x";
    view.tags = { "t" };
    view.collections = { "C1" };
    // Written with K2 first on purpose of order: std::map iterates by key, so the order of
    // insertion cannot influence the hash.
    std::map<std::string, std::string> const annotations { { "K2", "bbb" }, { "K1", "aaa" } };
    EXPECT_EQ(zotero_remote_hash(view, zotero_content_hash({ "" }), zotero_content_hash({}), annotations),
        "a1d179e642b59589b39d0b36");
}

// The result follows the field order of the view, not the order of the edits: collections is set
// first below but is reported last.
TEST(ChangedFieldViewFields, NamesTheDifferingFieldsInFieldOrder)
{
    FieldView a;
    FieldView b;
    EXPECT_TRUE(changed_field_view_fields(a, b).empty());
    b.collections = { "C" };
    b.title = "x";
    // A list holding one empty string differs from an empty list. The comparison takes values as
    // they are and does not normalise them, so callers should pass views already in normal form.
    b.authors = { "" };
    b.url = "u";
    EXPECT_EQ(changed_field_view_fields(a, b), (List { "title", "authors", "url", "collections" }));
}

// Collections are compared after restricting both sides to the reported ones. OTHER exists on one
// side only, so it matters when reported and is ignored when not. With nothing reported,
// collections cannot cause a difference, but the remaining fields still can.
TEST(FieldViewDiffers, CountsOnlyTheReportedCollections)
{
    FieldView a;
    a.collections = { "REPORTED", "OTHER" };
    FieldView b;
    b.collections = { "REPORTED", "ELSEWHERE" };
    EXPECT_FALSE(field_view_differs(a, b, { "REPORTED" }));
    EXPECT_FALSE(field_view_differs(a, b, {}));
    EXPECT_TRUE(field_view_differs(a, b, { "OTHER" }));
    b.tags = { "t" };
    EXPECT_TRUE(field_view_differs(a, b, {}));
}

// Emptying the remote base's tags and collections makes what Zotero holds look newly added at the
// first merge, so it flows to the paper. The paper's own tags stay in the local base, so they
// count as old and are not pushed by linking.
TEST(InitialLinkBases, KeepTheLocalViewAndDropZoterosTagsAndCollections)
{
    FieldView local;
    local.title = "Local";
    local.tags = { "mine" };
    FieldView remote;
    remote.title = "Remote";
    remote.tags = { "x" };
    remote.collections = { "C" };
    auto const bases = initial_link_bases(local, remote);
    EXPECT_EQ(bases.base_local, local);
    FieldView want = remote;
    want.tags.clear();
    want.collections.clear();
    EXPECT_EQ(bases.base_remote, want);

    // A new link carries the schema number, library and key; everything else must equal a
    // default-constructed link.
    auto const link = new_zotero_link("users/7", "ITEMKEY1");
    ZoteroLink fresh;
    fresh.schema = 1;
    fresh.library = "users/7";
    fresh.key = "ITEMKEY1";
    EXPECT_EQ(link, fresh);
}

// The setting is compared without trimming, so " local" does not match. Unrecognised text and an
// absent setting both fall back to Zotero.
TEST(ZoteroConflictWinner, OnlyLocalInAnyLetterCaseLetsThePaperWin)
{
    EXPECT_EQ(zotero_conflict_winner("local"), ZoteroWinner::Local);
    EXPECT_EQ(zotero_conflict_winner("LOCAL"), ZoteroWinner::Local);
    EXPECT_EQ(zotero_conflict_winner("zotero"), ZoteroWinner::Zotero);
    EXPECT_EQ(zotero_conflict_winner(" local"), ZoteroWinner::Zotero);
    EXPECT_EQ(zotero_conflict_winner(std::nullopt), ZoteroWinner::Zotero);
}

// The expected four results written "local|remote|baseLocal|baseRemote".
std::string merge_text(ZoteroTextMerge const& merge)
{
    return merge.local + "|" + merge.remote + "|" + merge.base_local + "|" + merge.base_remote;
}

// Change is judged per side, against that side's own base, so differing values X and Y with
// unchanged bases are left alone. Pull mode leaves the remote value untouched, and its base equals
// that value. With a local change from A to B, pull gives "B|A|B|A": the local base moves to B as
// well, so a later merge of these results sees nothing changed and does not send B.
TEST(MergeZoteroTextField, FollowsTheTableUnderBothPreferencesAndModes)
{
    struct Case {
        char const* label;
        char const* local;
        char const* base_local;
        char const* remote;
        char const* base_remote;
        char const* two_way_local;  // Prefer local, two-way.
        char const* two_way_zotero; // Prefer Zotero, two-way.
        char const* pull_local;
        char const* pull_zotero;
        char const* conflict; // "" none, else the winner under the preference of the column.
    } const cases[] = {
        { "neither changed", "X", "X", "Y", "Y", "X|Y|X|Y", "X|Y|X|Y", "X|Y|X|Y", "X|Y|X|Y", "" },
        { "local changed", "B", "A", "A", "A", "B|B|B|B", "B|B|B|B", "B|A|B|A", "B|A|B|A", "" },
        { "remote changed", "A", "A", "C", "A", "C|C|C|C", "C|C|C|C", "C|C|C|C", "C|C|C|C", "" },
        { "both to one value", "B", "A", "B", "A", "B|B|B|B", "B|B|B|B", "B|B|B|B", "B|B|B|B", "" },
        { "both differently", "B", "A", "C", "A", "B|B|B|B", "C|C|C|C", "B|C|B|C", "C|C|C|C", "conflict" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        struct Column {
            ZoteroWinner prefer;
            ZoteroSyncMode mode;
            char const* want;
        } const columns[] = {
            { ZoteroWinner::Local, ZoteroSyncMode::TwoWay, c.two_way_local },
            { ZoteroWinner::Zotero, ZoteroSyncMode::TwoWay, c.two_way_zotero },
            { ZoteroWinner::Local, ZoteroSyncMode::Pull, c.pull_local },
            { ZoteroWinner::Zotero, ZoteroSyncMode::Pull, c.pull_zotero },
        };
        for (auto const& column : columns) {
            SCOPED_TRACE(column.want);
            auto const merged = merge_zotero_text_field("date", c.local, c.base_local, c.remote, c.base_remote,
                column.prefer, column.mode);
            EXPECT_EQ(merge_text(merged), column.want);
            // The table's last column matters only as empty or not; the expected winner is taken
            // from the preference being tried.
            if (*c.conflict == '\0') {
                EXPECT_FALSE(merged.conflict.has_value());
                continue;
            }
            ASSERT_TRUE(merged.conflict.has_value());
            // A conflict records the two competing values as they came in, not the merged one, and
            // is reported in pull mode too.
            EXPECT_EQ(*merged.conflict, (FieldConflict { "date", c.local, c.remote, column.prefer }));
        }
    }
}

// Each side's additions and removals, measured against its own base, are applied to the other
// side. With local a, b, c, remote b and both bases a, b, Zotero removed a and the paper added c,
// so both become b, c. An addition on one side outweighs a removal on the other. Pull returns the
// remote set sorted and without duplicates, but with no local changes in it.
TEST(MergeZoteroSets, UnitesAdditionsAndCarriesRemovalsOver)
{
    struct Case {
        char const* label;
        List local;
        List remote;
        List base_local;
        List base_remote;
        List want_local;
        List want_two_way_remote;
        List want_pull_remote;
    } const cases[] = {
        { "removed in zotero", { "a", "b", "c" }, { "b" }, { "a", "b" }, { "a", "b" }, { "b", "c" }, { "b", "c" },
            { "b" } },
        { "added on both sides", { "x" }, { "y" }, {}, {}, { "x", "y" }, { "x", "y" }, { "y" } },
        { "removed locally", {}, { "a" }, { "a" }, { "a" }, {}, {}, { "a" } },
        { "removed locally, added again in zotero", {}, { "a" }, { "a" }, {}, { "a" }, { "a" }, { "a" } },
        { "fresh link takes zotero's", {}, { "x" }, {}, {}, { "x" }, { "x" }, { "x" } },
        { "unsorted input, nothing changed", { "b", "a", "a" }, { "c", "b" }, { "a", "b" }, { "b", "c" },
            { "a", "b" }, { "b", "c" }, { "b", "c" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const two_way = merge_zotero_sets(c.local, c.remote, c.base_local, c.base_remote, ZoteroSyncMode::TwoWay);
        EXPECT_EQ(two_way.local, c.want_local);
        EXPECT_EQ(two_way.remote, c.want_two_way_remote);
        auto const pull = merge_zotero_sets(c.local, c.remote, c.base_local, c.base_remote, ZoteroSyncMode::Pull);
        EXPECT_EQ(pull.local, c.want_local);
        EXPECT_EQ(pull.remote, c.want_pull_remote);
    }
}

TEST(MergeZoteroFields, MergesEachFieldAndReportsConflictsInFieldOrder)
{
    FieldView base;
    base.title = "A";
    base.authors = { "One", "Two" };
    base.date = "2020";
    base.tags = { "a", "b" };
    FieldView local = base;
    local.title = "B";
    local.authors = { "One" };
    local.date = "2021";
    local.tags = { "a", "b", "c" };
    FieldView remote = base;
    // The same names in another order count as a change, because authors are merged as one ordered
    // value and not as a set.
    remote.authors = { "Two", "One" };
    remote.date = "2022";
    remote.tags = { "b" };

    auto const merged = merge_zotero_fields(local, remote, base, base, {}, ZoteroWinner::Local, ZoteroSyncMode::TwoWay);
    EXPECT_EQ(merged.local.title, "B");
    EXPECT_EQ(merged.remote.title, "B");
    EXPECT_EQ(merged.local.date, "2021");
    EXPECT_EQ(merged.base_remote.date, "2021");
    EXPECT_EQ(merged.local.tags, (List { "b", "c" }));
    EXPECT_EQ(merged.base_remote.tags, (List { "b", "c" }));
    // The title changed on one side only and tags merge as sets, so neither is a conflict. Authors
    // are joined with "; " to fit the conflict's text fields.
    ASSERT_EQ(merged.conflicts.size(), 2U);
    EXPECT_EQ(merged.conflicts[0], (FieldConflict { "authors", "One", "Two; One", ZoteroWinner::Local }));
    EXPECT_EQ(merged.conflicts[1], (FieldConflict { "date", "2021", "2022", ZoteroWinner::Local }));

    // In pull mode the local title "B" survives on the paper and in its base, while the remote
    // side and its base stay at "A".
    auto const pulled = merge_zotero_fields(local, remote, base, base, {}, ZoteroWinner::Zotero, ZoteroSyncMode::Pull);
    EXPECT_EQ(pulled.local.date, "2022");
    EXPECT_EQ(pulled.local.authors, (List { "Two", "One" }));
    EXPECT_EQ(pulled.remote.title, "A");
    EXPECT_EQ(pulled.base_remote.title, "A");
    EXPECT_EQ(pulled.base_local.title, "B");
    EXPECT_EQ(pulled.remote.tags, (List { "b" }));
    EXPECT_EQ(pulled.conflicts[1].winner, ZoteroWinner::Zotero);
}

// An emptied title is not copied over the other side's title, yet both bases record the empty
// result. Were these values merged again two-way, the local "A" would differ from its base "" and,
// by the table for text fields, count as a local change to send to Zotero.
TEST(MergeZoteroFields, AnEmptyMergedTitleKeepsEachSidesOwn)
{
    FieldView base;
    base.title = "A";
    FieldView local = base;
    FieldView remote = base;
    remote.title = "";
    auto const merged = merge_zotero_fields(local, remote, base, base, {}, ZoteroWinner::Zotero, ZoteroSyncMode::TwoWay);
    EXPECT_EQ(merged.local.title, "A");
    EXPECT_EQ(merged.remote.title, "");
    EXPECT_EQ(merged.base_local.title, "");
    EXPECT_EQ(merged.base_remote.title, "");
}

TEST(MergeZoteroFields, LocalMembershipCountsOnlyForReportedCollections)
{
    FieldView base;
    base.collections = { "C2", "C3" };
    FieldView local;
    local.collections = { "C1", "C9" }; // C9 is not reported: ignored.
    FieldView remote;
    remote.collections = { "C2", "C3" };
    // The local membership is worked out first: C1 counts because it is reported, C9 is ignored,
    // and the unreported C2 is taken from the base. That gives C1, C2 against the base C2, C3, so
    // C1 is an addition and C3 a removal. C9 missing from the merged view therefore does not mean
    // that the paper left it.
    ZoteroReportedCollections const reported { "C1", "C3" };
    auto const two_way = merge_zotero_fields(local, remote, base, base, reported, ZoteroWinner::Zotero,
        ZoteroSyncMode::TwoWay);
    // C2 is not reported, so the base's membership stands; C3 is reported
    // and gone locally; C1 was added locally.
    EXPECT_EQ(two_way.local.collections, (List { "C1", "C2" }));
    EXPECT_EQ(two_way.base_local.collections, (List { "C1", "C2" }));
    EXPECT_EQ(two_way.remote.collections, (List { "C1", "C2" }));
    auto const pull = merge_zotero_fields(local, remote, base, base, reported, ZoteroWinner::Zotero,
        ZoteroSyncMode::Pull);
    EXPECT_EQ(pull.remote.collections, (List { "C2", "C3" }));
}

// Shows why the initial remote base drops tags and collections. With the base empty, "x" is an
// addition and reaches the paper. Had the base kept "x", neither side would appear changed and the
// paper would never receive it.
TEST(MergeZoteroFields, AFreshLinkTakesZoterosTagsAndPushesNothing)
{
    FieldView local;
    local.title = "Same";
    FieldView remote;
    remote.title = "Same";
    remote.tags = { "x" };
    remote.collections = { "C" };
    auto const bases = initial_link_bases(local, remote);
    auto const merged = merge_zotero_fields(local, remote, bases.base_local, bases.base_remote, { "C" },
        ZoteroWinner::Zotero, ZoteroSyncMode::TwoWay);
    EXPECT_EQ(merged.local.tags, (List { "x" }));
    EXPECT_EQ(merged.local.collections, (List { "C" }));
    // Comparing the remote view before and after the merge yields the fields to send; an empty
    // list means there is nothing to push.
    EXPECT_TRUE(changed_field_view_fields(remote, merged.remote).empty());
    EXPECT_TRUE(merged.conflicts.empty());
}

// The expected order is not alphabetical, so the object must keep insertion order; a default
// nlohmann::json object would sort its keys. The winner is written as lower-case text.
TEST(ZoteroConflictJson, WritesTheSixTextsInOrder)
{
    ZoteroConflict const conflict { "paper-1", "A Title", "date", "2021", "2022", ZoteroWinner::Local };
    EXPECT_EQ(json::to_compact(zotero_conflict_json(conflict)),
        R"({"paperId":"paper-1","title":"A Title","field":"date","local":"2021","remote":"2022","winner":"local"})");
}

} // namespace
} // namespace quorval::zotero::field_views_test
