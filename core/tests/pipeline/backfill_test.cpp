/*
 * Checks how gaps in a paper's metadata.yaml are filled from the crossref.json and openalex.json
 * files beside it. The first tests work on values alone: when a title counts as missing, which
 * fields a candidate may fill, and what an OpenAlex work turns into. The folder tests then write
 * the files, run the whole backfill with one shared lock table and read the record back from disk.
 * Many of them compare the file byte for byte, because a record that needs no change, or cannot be
 * parsed or replaced, must stay exactly as it was.
 */
#include <gtest/gtest.h>

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "events/pipeline_log.h"
#include "pipeline/backfill.h"
#include "records/metadata_yaml.h"
#include "support/run_as_nobody.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks backfill_folder_locks;
} // namespace

using namespace quorval;
using namespace quorval::pipeline;

namespace {

std::filesystem::path const kBackfillFixtures = quorval::test::shared_fixture("fixtures");

// The folder tests pass this beside the folder path, and the log test expects it in the "paper"
// field.
constexpr std::string_view kBackfillPaperId = "0b6a8f3e-2c4d-4e1f-9a7b-5d3c2e1f0a9b";

/// A record complete in every field the backfill fills.
records::PaperMetadata backfill_complete_record()
{
    // The venue stays unset: it is not among the fields the backfill looks at, so the record is
    // complete without it.
    records::PaperMetadata record;
    record.title = "Kept Title";
    record.authors = { "Kept Author" };
    record.abstract = "Kept abstract.";
    record.published = "2001";
    record.journal_ref = "Kept Journal";
    return record;
}

// Its values all differ from those of the complete record, so a comparison tells a kept field from
// a filled one.
fetch::MetadataCandidate backfill_full_candidate()
{
    fetch::MetadataCandidate candidate;
    candidate.title = "Offered Title";
    candidate.authors = { "Offered Author" };
    candidate.abstract = "Offered abstract.";
    candidate.published = "2019-05";
    candidate.venue = "Offered Journal";
    return candidate;
}

/// A `crossref.json` as the Crossref stage writes it around `message`.
std::string backfill_crossref_file(Json message)
{
    // The JSON library reads a braced list of pairs that each start with a string as an object,
    // not as an array.
    Json file = { { "version", 1 }, { "fetched_at", "2024-03-05T07:08:09Z" }, { "match_method", "doi" },
        { "matched_doi", "10.1/x" } };
    // The message is set apart from the fixed keys and may be any JSON value; one test passes a
    // plain text here to get a file of the wrong shape.
    file["message"] = std::move(message);
    return file.dump(2);
}

/// An `openalex.json` as the OpenAlex stage writes it around `work`.
std::string backfill_openalex_file(Json work)
{
    Json file = { { "version", 1 }, { "fetched_at", "2024-03-07T09:05:00Z" }, { "match_method", "doi" },
        { "matched_id", "https://openalex.org/W1" } };
    file["work"] = std::move(work);
    file["referenced_works_resolved"] = Json::array();
    return file.dump(2);
}

// Holds the forms that need cleaning: a padded title, an author with only a family name, an
// abstract with tags and an entity, and a date in numbers. The date parts [2019, 5] have to come
// out as "2019-05", with the month padded to two digits.
Json backfill_crossref_message()
{
    return Json::parse(R"({
        "DOI": "10.1/x",
        "title": ["  Real Title  "],
        "author": [{"given": "Ada", "family": "Lovelace"}, {"family": "Babbage"}],
        "abstract": "<jats:p>An <i>engine</i> &amp; its notes.</jats:p>",
        "issued": {"date-parts": [[2019, 5]]},
        "container-title": ["Journal of Engines"]
    })");
}

// The two titles differ, so a test can see which one was read. The date has a day, which the
// Crossref one lacks, so "2019-05-17" in a record can only come from here.
Json backfill_openalex_work()
{
    return Json::parse(R"({
        "id": "https://openalex.org/W1",
        "display_name": " OpenAlex Title ",
        "title": "Other Title",
        "publication_date": "2019-05-17",
        "authorships": [{"author": {"display_name": "Grace Hopper"}}]
    })");
}

// Each test gets a folder of its own, while the lock table is shared by them all.
class BackfillFolder : public ::testing::Test {
protected:
    quorval::test::TempFolder folder { "backfill" };

    std::filesystem::path metadata_path() const { return folder / "metadata.yaml"; }
    void write(std::string_view name, std::string_view text) const { quorval::test::write_text(folder / name, text); }
    std::string metadata_text() const { return quorval::test::read_text(metadata_path()); }
    // Parses the stored file afresh, so tests see what is on disk. A file that does not parse is
    // reported and gives an empty record, on which the checks that follow can still run.
    records::PaperMetadata metadata() const
    {
        auto record = records::parse_metadata_yaml(metadata_text());
        EXPECT_TRUE(record.has_value()) << record.error();
        return record.value_or(records::PaperMetadata {});
    }
    // True means the record was written. False means it was left alone, also when it is missing or
    // not readable as UTF-8. An error means it did not parse or could not be stored.
    Result<bool> run() const { return backfill_metadata(backfill_folder_locks, folder.path(), kBackfillPaperId); }
};

TEST(BackfillTitleMissing, BlankAndTheExactPlaceholdersOnly)
{
    struct Case {
        std::string_view title;
        bool missing;
    };
    // After trimming, "Untitled" has to match whole and in this case, while the doi form matches
    // by its prefix. So "Untitled (doi:" with nothing behind it is missing, and one byte less
    // makes it a title.
    constexpr Case kCases[] = {
        { "", true },
        { " \t\n", true },
        { "Untitled", true },
        { "  Untitled\u3000", true }, // Trimmed of Unicode white space first.
        { "Untitled (doi:10.1/x)", true },
        { "Untitled (doi:", true }, // Exactly the 14 bytes of the prefix.
        { "untitled", false },
        { "UNTITLED", false },
        { "Untitled notes", false },
        { "Untitled (DOI:10.1/x)", false },
        { "Untitled (doi", false },
        { "A Real Title", false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(backfill_title_missing(c.title), c.missing);
    }
}

TEST(BackfillFill, FillsEachMissingFieldAndNeverReplacesAPresentOne)
{
    using records::PaperMetadata;
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*clear)(PaperMetadata&); // Makes one field missing, or leaves it present in another form.
        bool filled;                   // Whether that field takes the candidate's value.
    };
    Case const cases[] = {
        { "empty title", [](PaperMetadata& r) { r.title.clear(); }, true },
        { "blank title", [](PaperMetadata& r) { r.title = "   "; }, true },
        { "Untitled", [](PaperMetadata& r) { r.title = "Untitled"; }, true },
        { "doi placeholder", [](PaperMetadata& r) { r.title = "Untitled (doi:10.1/x)"; }, true },
        { "lower-case untitled", [](PaperMetadata& r) { r.title = "untitled"; }, false },
        { "Untitled notes", [](PaperMetadata& r) { r.title = "Untitled notes"; }, false },
        { "no authors", [](PaperMetadata& r) { r.authors.clear(); }, true },
        { "no abstract", [](PaperMetadata& r) { r.abstract.reset(); }, true },
        { "empty abstract is present", [](PaperMetadata& r) { r.abstract = ""; }, false },
        { "no published", [](PaperMetadata& r) { r.published.reset(); }, true },
        { "empty published is present", [](PaperMetadata& r) { r.published = ""; }, false },
        { "no journal_ref", [](PaperMetadata& r) { r.journal_ref.reset(); }, true },
        { "venue does not stand for journal_ref", [](PaperMetadata& r) { r.venue = "Some Venue"; }, false },
    };
    auto const candidate = backfill_full_candidate();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a complete record leaves at most one gap in a row, so the result depends
        // on that field alone.
        auto record = backfill_complete_record();
        c.clear(record);
        // Copied after the row's change and before the fill, so it still holds the values that
        // must be kept.
        auto expected = record;
        if (c.filled) {
            // Only the field this row emptied meets its condition. For the doi placeholder that is
            // the title, which becomes "Offered Title" while the other four conditions are false.
            if (backfill_title_missing(record.title))
                expected.title = *candidate.title;
            if (record.authors.empty())
                expected.authors = candidate.authors;
            // For the optional fields only an absent value is a gap. An abstract of "" is present
            // and stays.
            if (!record.abstract)
                expected.abstract = candidate.abstract;
            if (!record.published)
                expected.published = candidate.published;
            // The candidate's venue goes into the record's journal_ref, not into the record's own
            // venue.
            if (!record.journal_ref)
                expected.journal_ref = candidate.venue;
        }
        // This has to be asked before the fill, which closes the gap and would change the answer.
        EXPECT_EQ(metadata_needs_backfill(record), c.filled);
        EXPECT_EQ(fill_missing_metadata(record, candidate), c.filled);
        // Comparing whole records also catches a change in a field that no row is about.
        EXPECT_EQ(record, expected);
    }
}

TEST(BackfillFill, TakesCandidateTextsTrimmedAndSkipsBlankOnes)
{
    // An empty record has every gap open, so only the blank texts can hold the fill back.
    records::PaperMetadata record;
    fetch::MetadataCandidate blank;
    blank.title = " \n";
    blank.abstract = "\t";
    blank.venue = "  ";
    // A blank text counts as no offer. Storing it would do harm: an empty abstract counts as
    // present, so a later and better candidate could no longer fill it.
    EXPECT_FALSE(fill_missing_metadata(record, blank));
    EXPECT_EQ(record, records::PaperMetadata {});

    fetch::MetadataCandidate padded;
    padded.title = "  Real Title  ";
    padded.abstract = " An abstract. ";
    padded.venue = "\u00a0Journal\u00a0";
    padded.published = "2019-05";
    EXPECT_TRUE(fill_missing_metadata(record, padded));
    EXPECT_EQ(record.title, "Real Title");
    EXPECT_EQ(record.abstract, "An abstract.");
    EXPECT_EQ(record.journal_ref, "Journal");
    EXPECT_EQ(record.published, "2019-05");
    // The candidate has no authors, so this gap stays open although the fill returned true for the
    // others.
    EXPECT_TRUE(record.authors.empty());
}

TEST(BackfillOpenAlexCandidate, ReadsTitleAuthorsAndDateOfTheWork)
{
    struct Case {
        char const* work;
        fetch::MetadataCandidate want;
    };
    // The first row offers an abstract index and a source name, yet abstract and venue stay unset,
    // and the author without a name is dropped. Parts of the wrong type, such as a date given as a
    // number, are passed over without losing the title beside them.
    Case const cases[] = {
        { R"({"display_name": " Shown ", "title": "Other", "publication_date": " 2019-05-17 ",
              "authorships": [{"author": {"display_name": " Grace Hopper "}}, {"author": {}}],
              "abstract_inverted_index": {"Hello": [0]}, "primary_location": {"source": {"display_name": "J"}}})",
            { "Shown", { "Grace Hopper" }, std::nullopt, "2019-05-17", std::nullopt } },
        { R"({"title": "Only Title"})", { "Only Title", {}, std::nullopt, std::nullopt, std::nullopt } },
        // A display name that is there but is no text hides the title.
        { R"({"display_name": null, "title": "Only Title"})", {} },
        { R"({"display_name": "  ", "title": "Only Title"})", {} },
        { R"({"display_name": "T", "authorships": {"author": {"display_name": "X"}}, "publication_date": 2019})",
            { "T", {}, std::nullopt, std::nullopt, std::nullopt } },
        { R"(["not", "a", "work"])", {} },
        { "null", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.work);
        // A list and null are valid JSON, so they reach the converter, which has to answer with an
        // empty candidate.
        EXPECT_EQ(openalex_work_to_metadata(Json::parse(c.work)), c.want);
    }
}

TEST_F(BackfillFolder, ReplacesAPlaceholderTitleFromCrossrefAndLogsTheWrite)
{
    write("metadata.yaml", "title: \"Untitled (doi:10.1/x)\"\ndoi: \"10.1/x\"\n");
    write("crossref.json", backfill_crossref_file(backfill_crossref_message()));
    // Must exist before the run, or the line logged during it would be missed.
    log::ScopedCapture capture;

    auto const result = run();

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result);
    auto const record = metadata();
    EXPECT_EQ(record.title, "Real Title");
    // Given and family name are joined by one space; a family name alone gets no stray space
    // before it.
    EXPECT_EQ(record.authors, (std::vector<std::string> { "Ada Lovelace", "Babbage" }));
    EXPECT_EQ(record.abstract, "An engine & its notes.");
    EXPECT_EQ(record.published, "2019-05");
    EXPECT_EQ(record.journal_ref, "Journal of Engines");
    // The backfill does not fill this field, so it shows that the rewrite carries over what was
    // already there.
    EXPECT_EQ(record.doi, "10.1/x");
    // Written in the one form every writer stores.
    EXPECT_EQ(metadata_text(), records::render_metadata_yaml(record));

    auto const logged = capture.sink().find("metadata.yaml backfilled from sidecars", events::kPipelineLogTarget);
    // The count is checked with ASSERT because the lines below read the first entry. The field
    // pointer is tested for null before it is read, for the same reason.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    ASSERT_NE(logged[0].field("paper"), nullptr);
    EXPECT_EQ(*logged[0].field("paper"), kBackfillPaperId);
}

TEST_F(BackfillFolder, CrossrefWinsFieldByFieldAndOpenAlexFillsTheRest)
{
    write("metadata.yaml", "title: \"Untitled\"\n");
    Json message = backfill_crossref_message();
    // This leaves Crossref without authors only, which shows that the source is chosen for each
    // field and not for the whole record.
    message.erase("author");
    write("crossref.json", backfill_crossref_file(message));
    write("openalex.json", backfill_openalex_file(backfill_openalex_work()));

    // Comparing the whole result stops the test on an error as well as on false, before the record
    // is read.
    ASSERT_EQ(run(), Result<bool>(true));

    auto const record = metadata();
    EXPECT_EQ(record.title, "Real Title");
    EXPECT_EQ(record.published, "2019-05"); // Not OpenAlex's 2019-05-17.
    EXPECT_EQ(record.authors, std::vector<std::string> { "Grace Hopper" });
    EXPECT_EQ(record.abstract, "An engine & its notes.");
    EXPECT_EQ(record.journal_ref, "Journal of Engines");
}

TEST_F(BackfillFolder, OpenAlexAloneFillsTitleAndDateOnly)
{
    write("metadata.yaml", "title: \"Untitled (doi:10.1/x)\"\nauthors:\n  - \"Kept Author\"\n");
    write("openalex.json", backfill_openalex_file(backfill_openalex_work()));

    ASSERT_EQ(run(), Result<bool>(true));

    auto const record = metadata();
    EXPECT_EQ(record.title, "OpenAlex Title");
    EXPECT_EQ(record.published, "2019-05-17");
    // A list that has an author is left as it is; the names of the work are not added to it.
    EXPECT_EQ(record.authors, std::vector<std::string> { "Kept Author" });
    // An OpenAlex work yields no abstract and no venue, so these two gaps stay open although the
    // record was written.
    EXPECT_FALSE(record.abstract.has_value());
    EXPECT_FALSE(record.journal_ref.has_value());
}

TEST_F(BackfillFolder, LeavesACompleteRecordUntouchedWhateverTheSidecarsSay)
{
    // Hand-written, so that any rewrite would show in the bytes.
    std::string const text = "# kept as typed\ntitle: untitled\nauthors: [Kept Author]\nabstract: Kept.\n"
                             "published: 2001\njournal_ref: Kept Journal\n";
    // The lower-case "untitled" counts as a real title and the other four fields are present, so
    // there is no gap for the sidecars to fill.
    write("metadata.yaml", text);
    write("crossref.json", backfill_crossref_file(backfill_crossref_message()));
    write("openalex.json", backfill_openalex_file(backfill_openalex_work()));
    log::ScopedCapture capture;

    EXPECT_EQ(run(), Result<bool>(false));

    EXPECT_EQ(metadata_text(), text);
    EXPECT_TRUE(capture.sink().find("metadata.yaml backfilled from sidecars").empty());
}

TEST_F(BackfillFolder, WritesNothingWhenNoCandidateFillsAGap)
{
    // The title is a gap here, so the record does need filling. A gap alone must not cause a
    // write, which would drop the comment line or change the form of the file.
    std::string const text = "title: Untitled\n# no sidecar knows better\n";
    struct Case {
        char const* name;
        std::optional<std::string> crossref;
        std::optional<std::string> openalex;
    };
    Case const cases[] = {
        { "no sidecars", std::nullopt, std::nullopt },
        { "empty candidates", backfill_crossref_file(Json::object()), backfill_openalex_file(Json::object()) },
        { "message not an object", backfill_crossref_file("a text"), backfill_openalex_file(Json::array()) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder lasts for the whole test, so files of the row before must go. Removing a file
        // that is not there, as in the first row, just returns false.
        std::filesystem::remove(folder / "crossref.json");
        std::filesystem::remove(folder / "openalex.json");
        write("metadata.yaml", text);
        if (c.crossref)
            write("crossref.json", *c.crossref);
        if (c.openalex)
            write("openalex.json", *c.openalex);
        EXPECT_EQ(run(), Result<bool>(false));
        EXPECT_EQ(metadata_text(), text);
    }
}

TEST_F(BackfillFolder, BrokenSidecarsOnlyMeanNoCandidateFromThem)
{
    std::string const good_crossref = backfill_crossref_file(backfill_crossref_message());
    std::string const good_openalex = backfill_openalex_file(backfill_openalex_work());
    // These run from no bytes at all, through a cut-off object and plain words, to valid JSON of
    // the wrong shape and bytes that are not UTF-8.
    std::string const broken[] = {
        "", "{\"message\": ", "not json", "[1, 2]", "{\"version\": 1}", "\xff\xfe{}",
    };
    for (auto const& bad : broken) {
        SCOPED_TRACE(bad);
        write("metadata.yaml", "title: Untitled\n");
        write("crossref.json", bad);
        write("openalex.json", good_openalex);
        // The run must still succeed with the good file, so one bad sidecar does not spoil the
        // other.
        ASSERT_EQ(run(), Result<bool>(true));
        EXPECT_EQ(metadata().title, "OpenAlex Title");

        // The first half has filled the title, so the record is written anew to open the gap
        // again.
        write("metadata.yaml", "title: Untitled\n");
        write("crossref.json", good_crossref);
        write("openalex.json", bad);
        ASSERT_EQ(run(), Result<bool>(true));
        EXPECT_EQ(metadata().title, "Real Title");
        EXPECT_FALSE(metadata().authors.empty());
    }

    // A folder in place of a sidecar cannot be read either.
    write("metadata.yaml", "title: Untitled\n");
    write("openalex.json", good_openalex);
    // The file left by the loop has to go first, since a folder cannot be made under a name that
    // is taken.
    std::filesystem::remove(folder / "crossref.json");
    std::filesystem::create_directory(folder / "crossref.json");
    ASSERT_EQ(run(), Result<bool>(true));
    EXPECT_EQ(metadata().title, "OpenAlex Title");
}

TEST_F(BackfillFolder, KeepsKeysItDoesNotKnow)
{
    // Keys are told apart by case: "Title" is unknown and is kept beside the "title" that gets
    // filled.
    write("metadata.yaml",
        "comment: keep me\ntitle: Untitled\nreading:\n  status: done\n  pages: [1, 2]\nTitle: also kept\n");
    write("crossref.json", backfill_crossref_file(backfill_crossref_message()));

    ASSERT_EQ(run(), Result<bool>(true));

    auto const record = metadata();
    EXPECT_EQ(record.title, "Real Title");
    // Unknown keys keep the order they had in the file. The count comes first because the next
    // lines index the list.
    ASSERT_EQ(record.extra.size(), 3u);
    EXPECT_EQ(record.extra[0].first, "comment");
    EXPECT_EQ(record.extra[1].first, "reading");
    EXPECT_EQ(record.extra[2].first, "Title");
    auto const text = metadata_text();
    // Only parts are compared because the file has been rendered anew. The nested line must keep
    // its indent, which shows that the value under "reading" is still a mapping.
    EXPECT_NE(text.find("comment: keep me\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  status: done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Title: also kept\n"), std::string::npos) << text;
}

TEST_F(BackfillFolder, NeverReplacesARecordThatDoesNotParse)
{
    struct Case {
        std::string_view text;
        std::string_view error_start;
    };
    // A key given twice is refused, so neither title silently wins. The last row is valid YAML but
    // a list, hence the other message.
    constexpr Case kCases[] = {
        { "title: [unclosed\nauthors: x\n", "metadata.yaml is not valid YAML: " },
        { "title: A\ntitle: B\n", "metadata.yaml is not valid YAML: " },
        { "- a list\n- of things\n", "metadata.yaml does not hold a mapping of fields" },
    };
    // Both sidecars are good, so only the state of the record can stop the write.
    write("crossref.json", backfill_crossref_file(backfill_crossref_message()));
    write("openalex.json", backfill_openalex_file(backfill_openalex_work()));
    log::ScopedCapture capture;
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.text);
        write("metadata.yaml", c.text);
        auto const result = run();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
        // Rendering a record that was not understood would lose whatever the parser could not take
        // in, so the text must be the same to the byte.
        EXPECT_EQ(metadata_text(), c.text);
    }
    EXPECT_TRUE(capture.sink().find("metadata.yaml backfilled from sidecars").empty());
}

TEST_F(BackfillFolder, AMissingOrUnreadableRecordIsNoFailureAndNoWrite)
{
    write("crossref.json", backfill_crossref_file(backfill_crossref_message()));
    // There is no metadata.yaml yet. Crossref offers every field, but the backfill fills a record
    // and does not create one.
    EXPECT_EQ(run(), Result<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(metadata_path()));

    // The byte e9 opens a longer UTF-8 sequence, and the quote behind it cannot continue one, so
    // the text is not UTF-8. That gives false, while broken YAML gives an error.
    std::string const not_utf8 = "title: \"Untitled\"\ncomment: \"caf\xe9\"\n";
    write("metadata.yaml", not_utf8);
    EXPECT_EQ(run(), Result<bool>(false));
    EXPECT_EQ(metadata_text(), not_utf8);
}

TEST_F(BackfillFolder, AFailedWriteKeepsTheOldFileAndSaysWhat)
{
    std::string const text = "title: Untitled\n";
    write("metadata.yaml", text);
    write("crossref.json", backfill_crossref_file(backfill_crossref_message()));
    // Mode 0500 still lets the owner list and enter the folder, so the record can be read and the
    // run gets as far as the write.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0); // No new file beside the record.
    Result<bool> result = false;
    {
        // Root passes over permission bits, so a run as root could write in spite of the mode. The
        // inner block ends the life of this object before the mode is set back.
        quorval::test::RunAsNobody nobody(folder.path());
        result = run();
    }
    ::chmod(folder.path().c_str(), 0700);

    // This comes after the mode is set back, because a failing ASSERT leaves the test at once and
    // the folder would stay closed to later clean-up.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("metadata.yaml backfill write: Permission denied")) << result.error();
    EXPECT_EQ(metadata_text(), text);
    // A failed write must leave no temporary file beside the record.
    for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("metadata.yaml.tmp")) << entry.path();
}

TEST_F(BackfillFolder, FillsFromGenuineServiceRecords)
{
    QV_NEED_SHARED_FIXTURE(kBackfillFixtures / "crossref/works_10.7554_elife.01567.json");
    QV_NEED_SHARED_FIXTURE(kBackfillFixtures / "openalex/works_doi_10.7554_elife.01567.json");
    auto const crossref = quorval::test::read_text(kBackfillFixtures / "crossref/works_10.7554_elife.01567.json");
    auto const openalex = quorval::test::read_text(kBackfillFixtures / "openalex/works_doi_10.7554_elife.01567.json");
    // Parsing an empty text as JSON would throw, so an empty fixture skips the test.
    if (crossref.empty() || openalex.empty())
        GTEST_SKIP() << "no genuine Crossref and OpenAlex answers";
    write("metadata.yaml", "title: \"Untitled (doi:10.7554/elife.01567)\"\ndoi: \"10.7554/elife.01567\"\n");
    // A Crossref answer wraps the work in an envelope, and only its "message" belongs in the
    // sidecar. OpenAlex answers with the work itself, which is stored whole.
    write("crossref.json", backfill_crossref_file(Json::parse(crossref)["message"]));
    write("openalex.json", backfill_openalex_file(Json::parse(openalex)));

    ASSERT_EQ(run(), Result<bool>(true));

    auto const record = metadata();
    EXPECT_EQ(record.title,
        "Automated quantitative histology reveals vascular morphodynamics during Arabidopsis hypocotyl "
        "secondary growth");
    // The size is checked with ASSERT so that reading the first author below cannot run past the
    // end.
    ASSERT_EQ(record.authors.size(), 5u);
    EXPECT_EQ(record.authors[0], "Martial Sankar");
    EXPECT_EQ(record.published, "2014-02-11");
    EXPECT_EQ(record.journal_ref, "eLife");
    ASSERT_TRUE(record.abstract.has_value());
    EXPECT_TRUE(record.abstract->starts_with("Among various advantages")) << *record.abstract;
    // Crossref abstracts come with JATS markup, so a "<" in the text would be a tag that was not
    // taken out.
    EXPECT_EQ(record.abstract->find('<'), std::string::npos);
}

} // namespace
