/*
 * Exercises the link record stored as zotero.json in a paper's folder: writing, strict reading,
 * collecting linked papers from a library root, and rescuing a damaged file before it is replaced.
 * A write first compares the new record with the stored one and leaves the file alone if just the
 * time stamp differs. Otherwise it stamps a copy from the clock and replaces the whole file. Tests
 * use a fresh temporary folder and a manual clock, which makes stamps and the names of rescued
 * copies predictable.
 */
#include "zotero/link.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "support/named_pipe.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorval::rt::ManualClock;
using quorval::test::entry_names;
using quorval::test::read_text;
using quorval::test::TempFolder;
using quorval::test::write_text;
using namespace quorval::zotero;

namespace {

// 2024-01-01T00:00:00Z, the manual clock's start.
constexpr std::int64_t kStartMs = 1704067200000;

// Gives a record with enough set to be read back: without a key a stored file counts as no link.
// The time stamp stays empty because the write supplies it.
ZoteroLink new_link(std::string key = "ABCD1234")
{
    ZoteroLink link;
    link.schema = 1;
    link.library = "users/1";
    link.key = std::move(key);
    return link;
}

// Spliced in after "baseLocal" and "baseRemote", so its inner lines are indented for the second
// level and its closing brace for the first. Changing the indentation here breaks the comparison
// of the whole file.
constexpr std::string_view kEmptyViewText = R"({
    "title": "",
    "authors": [],
    "abstract": "",
    "date": "",
    "venue": "",
    "doi": "",
    "url": "",
    "tags": [],
    "collections": []
  })";

} // namespace

TEST(ZoteroLinkWrite, FreshRecordCarriesEveryKeyInOrder)
{
    TempFolder dir;
    ManualClock clock;
    auto const link = new_link();
    auto const written = write_zotero_link(dir.path(), link, clock);
    ASSERT_TRUE(written.has_value()) << written.error();
    // True means the file was written. An equal record gives false instead, and that is not an
    // error.
    EXPECT_TRUE(*written);
    // The whole file text is compared, so this pins the key order, the indent of two spaces, the
    // empty lists and objects on one line, and the lack of a newline at the end.
    std::string const want = std::string(R"({
  "schema": 1,
  "library": "users/1",
  "key": "ABCD1234",
  "itemVersion": 0,
  "remoteHash": "",
  "baseLocal": )") + std::string(kEmptyViewText)
        + R"(,
  "baseRemote": )" + std::string(kEmptyViewText)
        + R"(,
  "annotations": {},
  "notesHash": "",
  "attachments": [],
  "attachmentsHash": "",
  "files": [],
  "deletedRemote": false,
  "syncedAt": "2024-01-01T00:00:00+00:00"
})";
    EXPECT_EQ(read_text(dir / "zotero.json"), want);
    EXPECT_TRUE(link.synced_at.empty()) << "only the written copy is stamped";
}

TEST(ZoteroLinkWrite, FilledRecordEscapesOnlyWhatJsonNeedsAndSortsAnnotations)
{
    TempFolder dir;
    ManualClock clock;
    // Annotations stored in another order come back written by ascending key.
    write_text(dir / "zotero.json", R"({"key":"K","annotations":{"b":"2","a":"1"}})");
    // Starting from a stored record rather than new_link sends the annotations through the reader
    // first, so the order seen in the output does not come from the test's own assignments.
    auto link = read_zotero_link(dir.path());
    ASSERT_TRUE(link.has_value());
    link->schema = 1;
    link->library = "groups/7";
    link->item_version = 42;
    link->base_local.title = "Quote \" backslash \\ line\nbreak \x01 é";
    link->base_local.authors = { "Ada", "Bob" };
    // Tags are a list with a meaningful order and must come out as "z", "a", unlike the
    // annotations, which are sorted by key.
    link->base_remote.tags = { "z", "a" };
    link->files = { "F1" };
    link->deleted_remote = true;
    ASSERT_TRUE(write_zotero_link(dir.path(), *link, clock).value());
    std::string const want = R"({
  "schema": 1,
  "library": "groups/7",
  "key": "K",
  "itemVersion": 42,
  "remoteHash": "",
  "baseLocal": {
    "title": "Quote \" backslash \\ line\nbreak \u0001 é",
    "authors": [
      "Ada",
      "Bob"
    ],
    "abstract": "",
    "date": "",
    "venue": "",
    "doi": "",
    "url": "",
    "tags": [],
    "collections": []
  },
  "baseRemote": {
    "title": "",
    "authors": [],
    "abstract": "",
    "date": "",
    "venue": "",
    "doi": "",
    "url": "",
    "tags": [
      "z",
      "a"
    ],
    "collections": []
  },
  "annotations": {
    "a": "1",
    "b": "2"
  },
  "notesHash": "",
  "attachments": [],
  "attachmentsHash": "",
  "files": [
    "F1"
  ],
  "deletedRemote": true,
  "syncedAt": "2024-01-01T00:00:00+00:00"
})";
    EXPECT_EQ(read_text(dir / "zotero.json"), want);
    auto const back = read_zotero_link(dir.path());
    ASSERT_TRUE(back.has_value());
    // The written file has a stamp that link itself was never given, so this comparison has to
    // leave the stamp out.
    EXPECT_TRUE(back->same_content(*link));
    EXPECT_EQ(back->synced_at, "2024-01-01T00:00:00+00:00");
}

TEST(ZoteroLinkWrite, EqualRecordTouchesNothingAndAChangeDropsUnknownKeys)
{
    TempFolder dir;
    ManualClock clock;
    // The compact layout and the unknown "extra" key make any rewrite visible, since a write would
    // change both.
    std::string const stored = R"({"schema":1,"library":"users/1","key":"ABCD1234","extra":{"kept":true},)"
                               R"("syncedAt":"2020-05-05T10:00:00+00:00"})";
    write_text(dir / "zotero.json", stored);

    auto link = new_link();
    // A different stamp alone must not count as a change; otherwise a sync with nothing to do
    // would still rewrite the file.
    link.synced_at = "a different stamp";
    auto const same = write_zotero_link(dir.path(), link, clock);
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_FALSE(*same);
    EXPECT_EQ(read_text(dir / "zotero.json"), stored);

    // One real change is enough for a full rewrite. The new text is made from the typed record, so
    // "extra", which has no field there, is not carried over.
    link.item_version = 3;
    ASSERT_TRUE(write_zotero_link(dir.path(), link, clock).value());
    auto const text = read_text(dir / "zotero.json");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find(R"("syncedAt": "2024-01-01T00:00:00+00:00")"), std::string::npos);
    // Also shows that the write leaves no temporary file beside the record.
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string> { "zotero.json" });
}

TEST(ZoteroLinkWrite, TagOrderIsAChangeWithANewStamp)
{
    TempFolder dir;
    ManualClock clock;
    auto link = new_link();
    link.base_local.tags = { "a", "b" };
    ASSERT_TRUE(write_zotero_link(dir.path(), link, clock).value());
    // Moves the clock by 1500 ms, so the second write must be stamped 00:00:01.500. A write
    // skipped as equal would leave the first stamp in place.
    clock.advance(1500ms);
    // The same two tags in another order: lists are compared element by element, so this is a
    // change and the new order is stored.
    link.base_local.tags = { "b", "a" };
    ASSERT_TRUE(write_zotero_link(dir.path(), link, clock).value());
    auto const back = read_zotero_link(dir.path());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->base_local.tags, (std::vector<std::string> { "b", "a" }));
    EXPECT_EQ(back->synced_at, "2024-01-01T00:00:01.500+00:00");
}

TEST(ZoteroLinkWrite, WritesOverARecordWithoutKey)
{
    TempFolder dir;
    ManualClock clock;
    // An empty object parses but has no key, so it reads as no link. It holds nothing worth
    // rescuing either, and the write replaces it without setting a copy aside.
    write_text(dir / "zotero.json", "{}");
    EXPECT_TRUE(write_zotero_link(dir.path(), new_link(), clock).value());
    EXPECT_TRUE(read_zotero_link(dir.path()).has_value());
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string> { "zotero.json" }) << "{} is no damage";
}

TEST(ZoteroLinkWrite, MissingFolderFailsWithoutCreatingIt)
{
    TempFolder dir;
    ManualClock clock;
    // The parent folder must already exist. Creating it here would bring back a paper folder that
    // had been removed.
    auto const written = write_zotero_link(dir / "gone", new_link(), clock);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "write zotero.json: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(ZoteroLinkWrite, FolderInTheFilesPlaceFailsTheWriteAndStays)
{
    TempFolder dir;
    ManualClock clock;
    // Writing a file below "zotero.json" turns that name into a folder, which a file cannot
    // replace.
    write_text(dir / "zotero.json" / "inner", "x");
    auto const written = write_zotero_link(dir.path(), new_link(), clock);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write zotero.json: ")) << written.error();
    // The failed write must leave the folder and its content in place and must not move it aside
    // as if it were a damaged record.
    EXPECT_EQ(read_text(dir / "zotero.json" / "inner"), "x");
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string> { "zotero.json" });
}

TEST(ZoteroTimeText, WritesTheShortestExactFraction)
{
    using std::chrono::system_clock;
    struct Case {
        // Implicit conversion into this type compiles only if it loses nothing, so the nanosecond
        // rows need a system clock that counts in nanoseconds.
        system_clock::duration since_epoch;
        std::string_view want;
    };
    // The fraction has no digits or three, six or nine, whichever is the shortest that is exact.
    // 1234567800 ns is one second plus 234567800 ns, which is not a whole number of microseconds,
    // so nine digits are written. -500 ms must round down to the second before the epoch and add
    // .500, not print a negative fraction. The fifth row lands on the last second of a leap day.
    Case const cases[] = {
        { std::chrono::seconds(1704067200), "2024-01-01T00:00:00+00:00" },
        { std::chrono::seconds(1704067200) + 120ms, "2024-01-01T00:00:00.120+00:00" },
        { std::chrono::seconds(1704067200) + 5us, "2024-01-01T00:00:00.000005+00:00" },
        { std::chrono::seconds(1704067200) + 1234567800ns, "2024-01-01T00:00:01.234567800+00:00" },
        { std::chrono::seconds(951868799) + 999999999ns, "2000-02-29T23:59:59.999999999+00:00" },
        { -500ms, "1969-12-31T23:59:59.500+00:00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(zotero_time_text(system_clock::time_point(c.since_epoch)), c.want);
    }
}

TEST(ZoteroLinkRead, FollowsTheStrictReadingRules)
{
    struct Case {
        std::string_view text;
        bool reads;
    };
    // One wrong value refuses the whole record. The schema is limited to 32 bits, so 4294967295
    // reads and 4294967296 does not, while itemVersion takes the full unsigned 64-bit range but no
    // sign, fraction or exponent. Null is not accepted as "use the default"; a missing key is.
    // Repeated known keys are refused, in nested views too, but inside an unknown key anything
    // that is valid JSON passes. A byte order mark, invalid UTF-8 or text after the record is
    // refused, while trailing white space is allowed.
    Case const cases[] = {
        { R"({"key":"K"})", true },
        { "{}", false }, // No key: no link.
        { R"({"schema":2,"key":"K"})", true },
        { R"({"schema":4294967295,"key":"K"})", true },
        { R"({"schema":4294967296,"key":"K"})", false },
        { R"({"key":null})", false },
        { R"({"key":"K","key":"K"})", false },
        { R"({"key":"K","itemVersion":-1})", false },
        { R"({"key":"K","itemVersion":1.5})", false },
        { R"({"key":"K","itemVersion":1e2})", false },
        { R"({"key":"K","itemVersion":-0})", false },
        { R"({"key":"K","itemVersion":18446744073709551615})", true },
        { R"({"key":"K","baseLocal":{"tags":["a",1]}})", false },
        { R"({"key":"K","baseLocal":{"title":"a","title":"a"}})", false },
        { R"({"key":"K","baseLocal":null})", false },
        { R"({"key":"K","annotations":{"a":1}})", false },
        { R"({"key":"K","annotations":null})", false },
        { R"({"key":"K","files":"F"})", false },
        { R"({"key":"K","deletedRemote":null})", false },
        { R"({"key":"K","deletedRemote":"true"})", false },
        { R"({"key":"K","Key":"x","extra":{"deep":[null,1.5,{"k":1,"k":2}]}})", true },
        { R"({"Key":"K"})", false }, // Keys match exactly.
        { "\xEF\xBB\xBF{\"key\":\"K\"}", false },
        { "{\"key\":\"K\"} x", false },
        { "{\"key\":\"K\"}{}", false },
        { "{\"key\":\"K\"} \t\r\n", true },
        { "{\"key\":\"K\xFF\"}", false },
        { "", false },
        { "[1,\"users/1\",\"K\"]", true }, // The record reader's array form.
    };
    TempFolder dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(dir / "zotero.json", c.text);
        auto const link = read_zotero_link(dir.path());
        EXPECT_EQ(link.has_value(), c.reads);
        // Rows that must not read have no link to look into, so the key is checked just for those
        // that do.
        if (link) {
            EXPECT_EQ(link->key, "K");
        }
    }
}

TEST(ZoteroLinkRead, KeepsTheSchemaAndTheLaterOfTwoAnnotationValues)
{
    TempFolder dir;
    // Annotation keys are data, not fields, so the repeated "b" is accepted and its later value
    // "2" wins, whereas a repeated field of the record would refuse it. Schema 2 has to come back
    // as 2 and not be reset to the 1 that new links use.
    write_text(dir / "zotero.json", R"({"schema":2,"key":"K","annotations":{"b":"1","a":"x","b":"2"}})");
    auto const link = read_zotero_link(dir.path());
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->schema, 2u);
    EXPECT_EQ(link->annotations, (std::map<std::string, std::string> { { "a", "x" }, { "b", "2" } }));
}

TEST(ZoteroLinkRead, MissingFileAndNamedPipeGiveNothing)
{
    TempFolder dir;
    EXPECT_FALSE(read_zotero_link(dir.path()).has_value());
    EXPECT_FALSE(read_zotero_link(dir / "gone").has_value());
    auto const pipe = dir / "zotero.json";
    // Opening a named pipe for reading normally blocks until somebody writes to it. The reader
    // must therefore turn it down as no regular file, and the time limit makes a hang show up as a
    // failure.
    quorval::test::make_named_pipe(pipe);
    quorval::test::finishes_within(10s, pipe, [&] { EXPECT_FALSE(read_zotero_link(dir.path()).has_value()); });
}

TEST(ZoteroLinkCollect, KeepsReadableLinkedFoldersInByteOrder)
{
    TempFolder root;
    // Builds a complete paper folder, so folders made with it can be dropped just for their name
    // or for their record.
    auto const make_paper = [&](std::string const& name, std::string_view zotero_json) {
        write_text(root / name / "metadata.yaml", "title: x\n");
        write_text(root / name / "zotero.json", zotero_json);
    };
    make_paper("alpha", R"({"key":"A"})");
    make_paper("Beta", R"({"key":"B"})");
    make_paper(".orvantis", R"({"key":"O"})");
    make_paper("damaged", R"({"key":)");
    make_paper("emptykey", "{}");
    // These three fail for reasons outside the record: no metadata.yaml, a plain file where a
    // folder is expected, and a symbolic link. The link leads to a valid paper, and following it
    // would list alpha twice.
    write_text(root / "nometa" / "zotero.json", R"({"key":"N"})");
    write_text(root / "plainfile", R"({"key":"P"})");
    fs::create_directory_symlink(root / "alpha", root / "linkedcopy");

    auto const papers = collect_zotero_linked_papers(root.path());
    // Two of the eight entries remain. Order is by byte value, so "Beta" comes before "alpha"
    // because "B" is 0x42 and "a" is 0x61; a sort that ignores case would swap them.
    ASSERT_EQ(papers.size(), 2u);
    EXPECT_EQ(papers[0].paper_id, "Beta");
    EXPECT_EQ(papers[0].folder, root / "Beta");
    EXPECT_EQ(papers[0].link.key, "B");
    EXPECT_EQ(papers[1].paper_id, "alpha");
    EXPECT_EQ(papers[1].link.key, "A");

    // A missing library root is treated as one without papers, not as an error.
    EXPECT_TRUE(collect_zotero_linked_papers(root / "missing").empty());
}

TEST(ZoteroLinkDamaged, IsKeptAsideOnceBeforeAWriteReplacesIt)
{
    TempFolder dir;
    ManualClock clock;
    quorval::log::ScopedCapture capture;
    write_text(dir / "zotero.json", "{ not json");

    // A damaged record reads as no link, the same as a missing file. Setting it aside is left to
    // the write, the one step that would destroy its content.
    EXPECT_FALSE(read_zotero_link(dir.path()).has_value());
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string> { "zotero.json" }) << "readers copy nothing";

    ASSERT_TRUE(write_zotero_link(dir.path(), new_link(), clock).value());
    // The copy's name ends in the clock's time in milliseconds, which is why the clock must not
    // move between its start and this write.
    auto const aside = "zotero.json.corrupt-" + std::to_string(kStartMs);
    EXPECT_EQ(entry_names(dir.path()), (std::vector<std::string> { "zotero.json", aside }));
    EXPECT_EQ(read_text(dir / aside), "{ not json");
    EXPECT_TRUE(read_zotero_link(dir.path()).has_value());
    auto const logged = capture.sink().find("kept a damaged file aside before replacing it");
    // One warning for one rescue, with the path of the copy in its "copy" field, so the user can
    // find the old content. The null check has to come before the field is read.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, quorval::log::Level::Warn);
    ASSERT_NE(logged[0].field("copy"), nullptr);
    EXPECT_EQ(*logged[0].field("copy"), (dir / aside).string());

    // The record now reads, so the next change replaces it without a copy.
    clock.advance(5ms);
    auto changed = new_link();
    changed.item_version = 9;
    ASSERT_TRUE(write_zotero_link(dir.path(), changed, clock).value());
    // Still the record and the first copy. A second rescue would have used the advanced time and
    // added a third name.
    EXPECT_EQ(entry_names(dir.path()).size(), 2u);
}

TEST(ZoteroLinkDamaged, AnEarlierCopyOfTheSameContentIsNotMadeAgain)
{
    // What a write that kept the file and then failed leaves behind: a hard
    // link to it, or a copy of its bytes where links are not available.
    enum class Earlier { HardLink, ByteCopy };
    for (auto const earlier : { Earlier::HardLink, Earlier::ByteCopy }) {
        SCOPED_TRACE(earlier == Earlier::HardLink ? "hard link" : "byte copy");
        TempFolder dir;
        ManualClock clock;
        // The byte 0xFF cannot occur in UTF-8, so the record counts as damaged. The space after it
        // matters to the compiler: "d" is a hex digit and would otherwise be read as part of the
        // escape.
        write_text(dir / "zotero.json", "\xFF damaged");
        auto const earlier_name = "zotero.json.corrupt-1";
        if (earlier == Earlier::HardLink)
            fs::create_hard_link(dir / "zotero.json", dir / earlier_name);
        else
            write_text(dir / earlier_name, "\xFF damaged");
        ASSERT_TRUE(write_zotero_link(dir.path(), new_link(), clock).value());
        // The earlier copy is recognised by its content, since its name ends in 1 and not in the
        // clock's time. A repeated failure therefore does not pile up copies.
        EXPECT_EQ(entry_names(dir.path()), (std::vector<std::string> { "zotero.json", earlier_name }));
        // With the hard link both names share one file, so the write has to put a new file in
        // place. Writing into the existing one would change the rescued copy as well.
        EXPECT_EQ(read_text(dir / earlier_name), "\xFF damaged");
    }
}

TEST(ZoteroLinkDamaged, ATakenNameGetsANumber)
{
    TempFolder dir;
    ManualClock clock;
    auto const taken = "zotero.json.corrupt-" + std::to_string(kStartMs);
    // Takes the exact name the rescue would choose, with other content, so it can be neither
    // reused nor overwritten.
    write_text(dir / taken, "another damaged file");
    // This is valid JSON, but the key has the wrong type. That counts as damage and is rescued,
    // unlike "{}", where the key is merely missing.
    write_text(dir / "zotero.json", R"({"key":1})");
    ASSERT_TRUE(write_zotero_link(dir.path(), new_link(), clock).value());
    // The first free number is appended to the taken name, and both contents survive.
    EXPECT_EQ(read_text(dir / (taken + "-1")), R"({"key":1})");
    EXPECT_EQ(read_text(dir / taken), "another damaged file");
}
