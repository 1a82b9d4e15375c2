/*
 * Checks three outputs built from bibliography data: a one-line citation text, a compact JSON
 * object, and the log records for a collection report. The first two come straight from functions
 * that take an entry filled in by the test, so a case is just an input and its wanted string. The
 * log tests build reports by hand and pass them through `logged`, which captures what is written
 * and hands back copies. Those tests address records by position, so the order in which the report
 * is written is part of what they fix.
 */
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "base/json_write.h"
#include "base/log_output.h"
#include "records/bibtex.h"

using namespace quorval;
using namespace quorval::records;

namespace {

TEST(BibEntryRawText, JoinsThePresentPartsWithSpaces)
{
    struct Case {
        std::string_view name;
        BibEntry entry;
        std::string_view want;
    };
    // Each case starts with a cite key and an entry type, and no wanted text shows either one. The
    // "nothing" case therefore proves that an entry with just these two gives an empty string.
    auto make = [](auto fill) {
        BibEntry e;
        e.cite_key = "key";
        e.entry_type = "article";
        fill(e);
        return e;
    };
    // Parts that are present are joined by single spaces, and title and venue each end in a full
    // stop. The first case builds "Ada Lovelace, Charles Babbage", "(2020)", "Notes." and "Journal
    // of Engines 12(3):45--67." Up to three authors are all named; from four on, the first stands
    // alone before "et al."
    Case const cases[] = {
        { "two authors, journal with volume, number and pages",
            make([](BibEntry& e) {
                e.authors = { "Ada Lovelace", "Charles Babbage" };
                e.year = 2020;
                e.title = "Notes";
                e.journal = "Journal of Engines";
                e.volume = "12";
                e.number = "3";
                e.pages = "45--67";
            }),
            "Ada Lovelace, Charles Babbage (2020) Notes. Journal of Engines 12(3):45--67." },
        { "three authors are all named", make([](BibEntry& e) { e.authors = { "A", "B", "C" }; }), "A, B, C" },
        { "five authors give et al.", make([](BibEntry& e) { e.authors = { "A", "B", "C", "D", "E" }; }),
            "A et al." },
        { "four authors give et al.", make([](BibEntry& e) { e.authors = { "A", "B", "C", "D" }; }), "A et al." },
        { "only a publisher", make([](BibEntry& e) { e.publisher = "MIT Press"; }), "MIT Press." },
        { "journal before booktitle and publisher",
            make([](BibEntry& e) {
                // With all three venues set, the journal wins and the other two leave no trace.
                // The next case removes the journal, and the booktitle then wins over the
                // publisher.
                e.journal = "J";
                e.booktitle = "B";
                e.publisher = "P";
            }),
            "J." },
        { "booktitle before publisher with pages only",
            make([](BibEntry& e) {
                e.booktitle = "Proc. X";
                e.publisher = "P";
                e.pages = "1-2";
            }),
            "Proc. X:1-2." },
        { "number without volume",
            make([](BibEntry& e) {
                // A volume is set off from the venue by a space, but a number follows directly in
                // parentheses, so this gives "J(4)." and not "J (4)."
                e.journal = "J";
                e.number = "4";
            }),
            "J(4)." },
        { "volume, number or pages without a venue are dropped",
            make([](BibEntry& e) {
                e.volume = "1";
                e.number = "2";
                e.pages = "3";
            }),
            "" },
        { "year and title only",
            make([](BibEntry& e) {
                e.year = 1999;
                e.title = "T";
            }),
            "(1999) T." },
        { "nothing", make([](BibEntry&) {}), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bib_entry_raw_text(c.entry), c.want);
    }
}

TEST(BibEntryJson, WritesPresentFieldsInTheirOrder)
{
    BibEntry entry;
    entry.cite_key = "vaswani17";
    entry.entry_type = "inproceedings";
    EXPECT_EQ(json::to_compact(bib_entry_to_json(entry)), R"({"citeKey":"vaswani17","entryType":"inproceedings"})");

    // The fields are set here in a different order from the wanted output: the arXiv id is
    // assigned first and written last. The order of keys thus belongs to the writer, not to the
    // caller.
    entry.arxiv_id = "1706.03762";
    entry.doi = "10.1000/x";
    entry.pages = "1-9";
    // A negative year is written as it stands; the writer applies no range check.
    entry.year = -5;
    entry.authors = { "A. Author" };
    // A title that is present but empty is still written as "", whereas the absent title in the
    // first check leaves out its key.
    entry.title = "";
    entry.booktitle = "NeurIPS";
    EXPECT_EQ(json::to_compact(bib_entry_to_json(entry)),
        R"({"citeKey":"vaswani17","entryType":"inproceedings","title":"","authors":["A. Author"],"year":-5,)"
        R"("booktitle":"NeurIPS","pages":"1-9","doi":"10.1000/x","arxivId":"1706.03762"})");
}

// Holds its own message and field list, so it can be compared after the capture it came from has
// ended.
struct LoggedRecord {
    log::Level level;
    std::string message;
    std::vector<log::Field> fields;
};

std::vector<LoggedRecord> logged(BibCollection const& report)
{
    // The capture has to exist before the report is logged, and it ends with this function, which
    // is why the records are copied into `out`.
    log::ScopedCapture capture;
    log_bib_collection_report("paper-1", report);
    std::vector<LoggedRecord> out;
    for (auto const& record : capture.sink().records()) {
        out.push_back({ record.level, record.message, record.fields });
    }
    return out;
}

TEST(LogBibCollectionReport, WritesOneAccountPerFile)
{
    // The three numbers are entries seen, parsed and kept, followed by the list of skipped ones.
    // Here three were parsed and two kept.
    BibFileReport clean { "src/refs.bib", BibFormat::Bibtex, std::nullopt, 3, 3, 2, {} };
    BibFileReport broken { "src/main.bbl", BibFormat::Thebibliography, "unbalanced braces", 2, 1, 1,
        { { 1, "no cite key", "@article{," } } };
    BibFileReport empty { "src/empty.bib", BibFormat::Empty, std::nullopt, 0, 0, std::nullopt, {} };
    // Six records follow from this report: one for the filter, one for the clean file, three for
    // the broken one (problem, skipped entry, summary) and one for the empty one.
    BibCollection const report { {}, { clean, broken, empty }, CiteFilter { 4, false, 17 } };

    auto const records = logged(report);
    // Stops the test on a wrong count, since the checks below index up to record 5.
    ASSERT_EQ(records.size(), 6u);

    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].message, "bib: cite-key filter");
    EXPECT_EQ(records[0].fields, (std::vector<log::Field> { { "paper", "paper-1" }, { "tex_files", 4 },
                                     { "cite_all", false }, { "distinct_keys", 17 } }));

    // A file with parsed entries, no error and nothing skipped gets this one Debug record and no
    // summary. Its kept count of 2 is not reported.
    EXPECT_EQ(records[1].level, log::Level::Debug);
    EXPECT_EQ(records[1].message, "bib: parsed cleanly");
    EXPECT_EQ(records[1].fields, (std::vector<log::Field> { { "paper", "paper-1" }, { "file", "src/refs.bib" },
                                     { "format", "bibtex" }, { "parsed", 3 } }));

    EXPECT_EQ(records[2].level, log::Level::Warn);
    EXPECT_EQ(records[2].message, "bib: file-level parse problem");
    EXPECT_EQ(records[2].fields, (std::vector<log::Field> { { "paper", "paper-1" }, { "file", "src/main.bbl" },
                                     { "format", "thebibliography" }, { "error", "unbalanced braces" } }));

    EXPECT_EQ(records[3].level, log::Level::Info);
    EXPECT_EQ(records[3].message, "bib: entry skipped");
    EXPECT_EQ(records[3].fields, (std::vector<log::Field> { { "paper", "paper-1" }, { "file", "src/main.bbl" },
                                     { "index", 1 }, { "reason", "no cite key" }, { "snippet", "@article{," } }));

    for (std::size_t i : { 4u, 5u }) {
        EXPECT_EQ(records[i].level, log::Level::Info);
        EXPECT_EQ(records[i].message, "bib: file summary");
    }
    EXPECT_EQ(records[4].fields, (std::vector<log::Field> { { "paper", "paper-1" }, { "file", "src/main.bbl" },
                                     { "format", "thebibliography" }, { "seen", 2 }, { "parsed", 1 }, { "kept", 1 },
                                     { "skipped", 1 } }));
    // Nothing parsed: a summary, not the clean record; no filter count to show.
    EXPECT_EQ(records[5].fields[1].value, "src/empty.bib");
    // A missing kept count is written as the text "none" instead of dropping the field, so the
    // field keeps its place at index 5.
    EXPECT_EQ(records[5].fields[5], (log::Field { "kept", "none" }));
}

TEST(LogBibCollectionReport, SummarisesAFileWithOnlySkippedEntries)
{
    BibFileReport skipped_only { "a.bbl", BibFormat::Thebibliography, std::nullopt, 1, 1, 0,
        { { 0, "empty cite key", "\\bibitem{ }" } } };
    // Without a cite filter there is no filter record, and without a file error no problem record,
    // which leaves two. One skipped entry is enough to make the file get a summary.
    auto const records = logged(BibCollection { {}, { skipped_only }, std::nullopt });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "bib: entry skipped");
    EXPECT_EQ(records[1].message, "bib: file summary");
}

} // namespace
