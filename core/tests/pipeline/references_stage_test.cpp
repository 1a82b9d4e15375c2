/*
 * Runs the references stage on a temporary universe with a real index database and checks that the
 * result, the references.json text, the connections rows and the captured log records agree. The
 * fixture opens the index, stores one library paper and loads the library map from it. A fixture
 * test then lays out files and earlier rows, builds an input and calls the blocking form of the
 * stage. Where log records matter, capture starts after that preparation, so what it finds comes
 * from the run. The last test uses no index and checks only which folder is searched for
 * bibliographies.
 */
#include <gtest/gtest.h>

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "fetch/arxiv_html.h"
#include "pipeline/paper_job.h"
#include "pipeline/references_stage.h"
#include "records/references.h"
#include "support/index_fixture.h"
#include "support/text_files.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks references_stage_folder_locks;
} // namespace

using namespace quorval;
using namespace quorval::pipeline;

namespace {

namespace fs = std::filesystem;

// A bibliography with one entry the HTML list also has (by DOI, in other
// letter case), one it lacks, and one the LaTeX text never cites.
constexpr std::string_view kReferencesStageBib = R"(
@inproceedings{he2016,
  author = {He, Kaiming and Zhang, Xiangyu},
  title = {Deep Residual Learning for Image Recognition},
  booktitle = {CVPR},
  pages = {770--778},
  year = {2016},
  doi = {10.1109/CVPR.2016.90}
}
@article{smith2020,
  author = {Smith, Jane},
  title = {A Study of Things},
  journal = {Journal of Studies},
  year = {2020},
  doi = {10.5555/smith}
}
@article{uncited,
  author = {Nobody, Anne},
  title = {Never Cited},
  journal = {Elsewhere},
  year = {2001}
}
)";

// Cites he2016 and smith2020 but not `uncited`, so two of the three entries above pass the
// citation filter. The merge test's count of 2 parsed entries rests on this line.
constexpr std::string_view kReferencesStageTex
    = "\\documentclass{article}\\begin{document}As shown~\\cite{he2016,smith2020}.\\end{document}\n";

// The first entry carries only an arXiv id and the second only a DOI, so each can be matched by
// one kind of identifier alone. The arXiv id is the one SetUp gives to "p-lib".
std::vector<fetch::ArxivHtmlReference> references_stage_html()
{
    return {
        { .raw = "A. Vaswani and N. Shazeer. Attention is all you need. arXiv:1706.03762, 2017.",
            .authors = { "A. Vaswani", "N. Shazeer" },
            .arxiv_id = "1706.03762",
            .doi = std::nullopt,
            .title = "Attention is all you need",
            .year = 2017 },
        { .raw = "K. He. Deep residual learning. In CVPR, 2016.",
            .authors = { "K. He" },
            .arxiv_id = std::nullopt,
            .doi = "10.1109/cvpr.2016.90",
            .title = "Deep residual learning",
            .year = 2016 },
    };
}

// A universe with its index, one library paper the references can meet
// ("p-lib", arXiv 1706.03762) and the citing paper's folder.
class ReferencesStageTest : public ::testing::Test {
protected:
    // The library row goes in before the map is loaded, because the map is a const snapshot of
    // that moment. Loaded first, it would lack "p-lib", and the arXiv reference would be stored
    // without its library paper. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        auto opened = db::open_index_db(universe.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        index = *opened;
        exec("INSERT INTO papers (id, folder_path, arxiv_id, title) VALUES ('p-lib', '/x', '1706.03762', "
             "'Attention Is All You Need')");
        auto map = db::load_library_canon_map(*index);
        ASSERT_TRUE(map.has_value()) << map.error().text();
        library = *map;
        fs::create_directories(paper);
    }

    // Takes one or more statements in a single string. ASSERT leaves only this function, so after
    // a failed statement the test is marked as failed but its caller still goes on to the next
    // line.
    void exec(std::string const& sql)
    {
        auto done = index->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // The "citer" rows: target, library paper, source.
    std::vector<std::string> connection_rows()
    {
        // Each row comes back as one text with its columns joined by "|" and a null written as
        // NULL, such as "doi:10.1/old|NULL|refs". The ORDER BY fixes the sequence, so tests can
        // compare whole vectors.
        auto rows = index->call([](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
            return db::test::rows_of(c,
                "SELECT dst_canon, dst_paper_id, source FROM connections WHERE src_paper_id = 'citer' "
                "ORDER BY dst_canon, source");
        });
        EXPECT_TRUE(rows.has_value());
        // A failed query has already been reported by the line above; the empty list only lets the
        // test run on without reading a value that is not there.
        return rows.value_or(std::vector<std::string> {});
    }

    // The span is a view, so the vector behind it must outlive the stage run. A nullopt means that
    // there was no HTML list at all, while an empty span means that a page was read and listed
    // nothing; the two lead to different outcomes. With `unpacked_source` left out, bibliographies
    // are looked for in the paper folder's own `source`.
    ReferencesStageInput input(std::optional<std::span<fetch::ArxivHtmlReference const>> html)
    {
        return { .paper_id = "citer",
            .paper_folder = paper,
            .universe_root = universe.path(),
            .html_references = html,
            .unpacked_source = std::nullopt,
            .library = library };
    }

    // Gives the stage a second source of references. A test that does not call this, or write a
    // bibliography itself, has the HTML list as its only source.
    void write_source()
    {
        quorval::test::write_text(paper / "source" / "refs.bib", kReferencesStageBib);
        quorval::test::write_text(paper / "source" / "main.tex", kReferencesStageTex);
    }

    // The order of these members matters: `paper` is initialized from the path of `universe`, so
    // `universe` must be declared first. Destruction runs the other way round, so the folder
    // object also outlives the index pointer.
    db::test::TempFolder universe;
    fs::path paper = universe.path() / "citer";
    std::shared_ptr<db::IndexDb> index;
    std::shared_ptr<db::LibraryCanonMap const> library;
    std::vector<fetch::ArxivHtmlReference> html = references_stage_html();
};

TEST_F(ReferencesStageTest, MergesHtmlAndBibliographyThenWritesFileAndConnections)
{
    write_source();
    // There is no column list, so the values depend on the table's order, which begins with
    // src_paper_id, dst_canon, dst_paper_id and source. A column added to the table breaks these
    // statements.
    exec("INSERT INTO connections VALUES ('citer', 'doi:10.1/old', NULL, 'refs', 'doi', NULL, NULL);"
         "INSERT INTO connections VALUES ('citer', 'doi:10.1/manual', NULL, 'manual', 'doi', NULL, NULL);");
    log::ScopedCapture capture;

    auto const result = run_references_stage_blocking(references_stage_folder_locks, input(html));

    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.file, ReferencesFileOutcome::Written);
    EXPECT_EQ(result.connections, ConnectionsOutcome::Replaced);
    EXPECT_EQ(result.bib_entries_parsed, 2u); // "uncited" is filtered out by the LaTeX text.
    // he2016 joins the HTML entry with the same DOI and smith2020 joins none, so 1 linked and 1
    // unmatched make up the 2 parsed.
    EXPECT_EQ(result.bib_entries_linked, 1u);
    EXPECT_EQ(result.bib_entries_unmatched, 1u);
    EXPECT_EQ(result.bib_entries_skipped, 0u);
    // This is not the number of references, of which there are three. It is 1 for a paper whose
    // non-empty list reached the file, and stays 0 when the list is empty or the write fails, as
    // later tests check.
    EXPECT_EQ(result.references_parsed, 1u);

    auto const text = quorval::test::read_text(paper / "references.json");
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"references\": [\n")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    auto const file = records::parse_refs_file(text);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_EQ(file->references.size(), 3u);
    // Reading the file back gives the very list the result carries, so the writer and the parser
    // must agree on each field that is set here.
    EXPECT_EQ(file->references, result.references);

    auto const& attention = file->references[0];
    // No bibliography entry matches this one, so it must come through as the plain conversion of
    // the HTML entry, with nothing added by the merge.
    EXPECT_EQ(attention, fetch::html_reference_to_rich(html[0]));
    EXPECT_EQ(attention.source, "html");
    EXPECT_EQ(attention.authors, html[0].authors);
    EXPECT_FALSE(attention.cite_key.has_value());

    auto const& resnet = file->references[1];
    EXPECT_EQ(resnet.source, "html+bib");
    EXPECT_EQ(resnet.cite_key, "he2016");
    EXPECT_EQ(resnet.entry_type, "inproceedings");
    // On a match the bibliography's wording wins: this is its longer title, and the DOI below
    // keeps its capitals. The connection key for the same work is in lower case,
    // doi:10.1109/cvpr.2016.90, so the spelling shown and the key compared are separate things.
    EXPECT_EQ(resnet.title, "Deep Residual Learning for Image Recognition");
    EXPECT_EQ(resnet.doi, "10.1109/CVPR.2016.90");
    EXPECT_EQ(resnet.booktitle, "CVPR");
    EXPECT_NE(resnet.raw.find("(2016) Deep Residual Learning for Image Recognition."), std::string::npos)
        << resnet.raw;

    auto const& smith = file->references[2];
    EXPECT_EQ(smith.source, "bib");
    EXPECT_EQ(smith.cite_key, "smith2020");
    EXPECT_EQ(smith.journal, "Journal of Studies");

    // The old "refs" rows give way; rows of other sources stay.
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "arxiv:1706.03762|p-lib|refs",
                                     "doi:10.1/manual|NULL|manual",
                                     "doi:10.1109/cvpr.2016.90|NULL|refs",
                                     "doi:10.5555/smith|NULL|refs",
                                 }));

    auto const merged = capture.sink().find("bib: merged into references.json");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(*merged[0].field("paper"), "citer");
    EXPECT_EQ(*merged[0].field("linked"), "1");
    EXPECT_EQ(*merged[0].field("unmatched"), "1");
    EXPECT_EQ(*merged[0].field("total"), "3");

    // Starting from 5 tells adding from overwriting: 5 + 2 gives the 7 expected below, where a
    // plain assignment would leave 2.
    PipelineCounts counts;
    counts.bib_entries_parsed = 5;
    add_references_stage_result(counts, "citer", result);
    EXPECT_EQ(counts.bib_entries_parsed, 7u);
    EXPECT_EQ(counts.bib_entries_linked, 1u);
    EXPECT_EQ(counts.bib_entries_unmatched, 1u);
    EXPECT_EQ(counts.references_parsed, 1u);
    EXPECT_EQ(counts.failures, 0u);
}

TEST_F(ReferencesStageTest, ReadingNoSourceLeavesFileAndConnectionsAlone)
{
    // A `source` that is a regular file is no bibliography folder.
    quorval::test::write_text(paper / "source", "not a folder");
    // Compact on purpose of the comparison below: the stage writes indented JSON, so even a
    // rewrite with the same content would change the bytes and fail the test.
    std::string const earlier = R"({"version": 2, "references": [{"raw": "from an earlier run", "doi": "10.1/old"}]})";
    quorval::test::write_text(paper / "references.json", earlier);
    exec("INSERT INTO connections VALUES ('citer', 'doi:10.1/old', NULL, 'refs', 'doi', NULL, NULL)");
    log::ScopedCapture capture;

    auto const result = run_references_stage_blocking(references_stage_folder_locks, input(std::nullopt));

    EXPECT_EQ(result.file, ReferencesFileOutcome::NoSource);
    EXPECT_EQ(result.connections, ConnectionsOutcome::NoSource);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.references_parsed, 0u);
    EXPECT_EQ(quorval::test::read_text(paper / "references.json"), earlier);
    EXPECT_EQ(connection_rows(), std::vector<std::string> { "doi:10.1/old|NULL|refs" });
    auto const logged = capture.sink().find(
        "references: no reference source read; references.json and connections left as they were");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("paper"), "citer");
}

// An empty span is a source that was read and held nothing, unlike the nullopt of the test above.
// The old list therefore gives way: the file becomes an empty array and the doi:10.1/old row goes.
TEST_F(ReferencesStageTest, HtmlPageWithoutReferencesEmptiesTheList)
{
    exec("INSERT INTO connections VALUES ('citer', 'doi:10.1/old', NULL, 'refs', 'doi', NULL, NULL)");
    std::vector<fetch::ArxivHtmlReference> const none;

    auto const result = run_references_stage_blocking(references_stage_folder_locks,
        input(std::span<fetch::ArxivHtmlReference const>(none)));

    EXPECT_EQ(result.file, ReferencesFileOutcome::Written);
    EXPECT_EQ(result.connections, ConnectionsOutcome::Replaced);
    EXPECT_EQ(result.references_parsed, 0u); // An empty list is written but not counted.
    EXPECT_EQ(quorval::test::read_text(paper / "references.json"), "{\n  \"version\": 2,\n  \"references\": []\n}");
    EXPECT_TRUE(connection_rows().empty());
}

TEST_F(ReferencesStageTest, UnreadableReferencesFileIsKeptAndConnectionsStillFollow)
{
    // The entry has the key "raw" twice, and the stage treats such a file as unreadable. It must
    // stay byte for byte as it is, since overwriting it would destroy content that could still be
    // recovered by hand.
    std::string const damaged = R"({"references": [{"raw": "a", "raw": "twice"}]})";
    quorval::test::write_text(paper / "references.json", damaged);
    log::ScopedCapture capture;

    auto const result = run_references_stage_blocking(references_stage_folder_locks, input(html));

    EXPECT_EQ(result.file, ReferencesFileOutcome::KeptUnreadable);
    EXPECT_EQ(quorval::test::read_text(paper / "references.json"), damaged);
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].step, "references.json write failed");
    EXPECT_TRUE(result.failures[0].error.starts_with(
        "the existing references.json was kept because it cannot be read: parse references.json: "))
        << result.failures[0].error;
    // The list never reached the file, so it is not counted. The connections are still replaced
    // from the list in memory, which means that the index may be newer than the kept file.
    EXPECT_EQ(result.references_parsed, 0u);
    EXPECT_EQ(result.connections, ConnectionsOutcome::Replaced);
    EXPECT_EQ(connection_rows(), (std::vector<std::string> {
                                     "arxiv:1706.03762|p-lib|refs",
                                     "doi:10.1109/cvpr.2016.90|NULL|refs",
                                 }));
    auto const logged = capture.sink().find("references.json write failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_EQ(*logged[0].field("paper"), "citer");
    EXPECT_EQ(*logged[0].field("error"), result.failures[0].error);

    PipelineCounts counts;
    // Each failure in the result raises the failure count and is stored with the paper's id in
    // front, so details from several papers can be told apart.
    add_references_stage_result(counts, "citer", result);
    EXPECT_EQ(counts.failures, 1u);
    ASSERT_EQ(counts.failure_details.size(), 1u);
    EXPECT_EQ(counts.failure_details[0],
        (StepFailure { "citer", "references.json write failed", result.failures[0].error }));
}

TEST_F(ReferencesStageTest, FailedLibrarySnapshotSkipsTheUpsert)
{
    exec("INSERT INTO connections VALUES ('citer', 'arxiv:1706.03762', 'p-lib', 'refs', 'arxiv', NULL, NULL)");
    auto stage_input = input(html);
    // A null map stands for a library that could not be loaded. The references file does not need
    // it and is still written, and the skipped upsert is reported as an outcome and a log record,
    // not as a failure.
    stage_input.library = nullptr;
    log::ScopedCapture capture;

    auto const result = run_references_stage_blocking(references_stage_folder_locks, stage_input);

    EXPECT_EQ(result.file, ReferencesFileOutcome::Written);
    EXPECT_EQ(result.connections, ConnectionsOutcome::SkippedNoLibrary);
    EXPECT_TRUE(result.failures.empty());
    // The library target keeps its paper instead of turning into an outside work.
    EXPECT_EQ(connection_rows(), std::vector<std::string> { "arxiv:1706.03762|p-lib|refs" });
    auto const logged = capture.sink().find("connections upsert skipped: no library index snapshot");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("paper"), "citer");
}

TEST_F(ReferencesStageTest, WriteAndIndexFailuresAreEachRecordedOnce)
{
    auto stage_input = input(html);
    // Neither of these two paths is ever created, so the file write and the index update fail
    // independently. The second must be tried even though the first has failed, and the failures
    // are kept in that order.
    stage_input.paper_folder = universe.path() / "missing-paper";
    stage_input.universe_root = universe.path() / "missing-universe";

    auto const result = run_references_stage_blocking(references_stage_folder_locks, stage_input);

    EXPECT_EQ(result.file, ReferencesFileOutcome::Failed);
    EXPECT_EQ(result.connections, ConnectionsOutcome::Failed);
    ASSERT_EQ(result.failures.size(), 2u);
    EXPECT_EQ(result.failures[0].step, "references.json write failed");
    EXPECT_EQ(result.failures[1].step, "connections upsert failed");
    EXPECT_FALSE(result.failures[0].error.empty());
    EXPECT_FALSE(result.failures[1].error.empty());
    // The merged list stays in the result although nothing was stored, so a caller can still see
    // what had been read.
    EXPECT_EQ(result.references.size(), 2u);
    EXPECT_EQ(result.references_parsed, 0u);
}

TEST_F(ReferencesStageTest, BibliographyWithoutEntriesCountsSkipsAndDoesNotMerge)
{
    // A \bibitem list whose only item holds nothing to read.
    quorval::test::write_text(paper / "source" / "main.bbl",
        "\\begin{thebibliography}{1}\n\\bibitem{}\n\\end{thebibliography}\n");
    log::ScopedCapture capture;

    auto const result = run_references_stage_blocking(references_stage_folder_locks, input(std::nullopt));

    // The empty item counts as skipped and not as parsed. With no entry there is nothing to merge,
    // so the merge record is missing from the log while the summary of the file is there.
    EXPECT_EQ(result.bib_entries_parsed, 0u);
    EXPECT_EQ(result.bib_entries_skipped, 1u);
    EXPECT_TRUE(capture.sink().find("bib: merged into references.json").empty());
    EXPECT_FALSE(capture.sink().find("bib: file summary").empty());
    // A bibliography file was read, so its (empty) account is written.
    EXPECT_EQ(result.file, ReferencesFileOutcome::Written);
    EXPECT_TRUE(result.references.empty());
}

// The unpacked folder comes first and is returned as given: it does not exist here, so its
// existence is not tested. Next comes an entry named `source` that is a folder or a link to one;
// the link's own path is returned, not its target. A regular file or a missing paper folder gives
// nullopt.
TEST(ReferencesStageBibFolder, PrefersTheUnpackedSourceThenAFolderNamedSource)
{
    db::test::TempFolder temp;
    fs::path const with_folder = temp.path() / "a";
    fs::create_directories(with_folder / "source");
    fs::path const with_link = temp.path() / "b";
    fs::create_directories(with_link);
    fs::create_directory_symlink(with_folder / "source", with_link / "source");
    fs::path const with_file = temp.path() / "c";
    quorval::test::write_text(with_file / "source", "x");
    fs::path const unpacked = temp.path() / "unpacked";

    EXPECT_EQ(references_stage_bib_folder(with_file, unpacked), unpacked);
    EXPECT_EQ(references_stage_bib_folder(with_folder, std::nullopt), with_folder / "source");
    EXPECT_EQ(references_stage_bib_folder(with_link, std::nullopt), with_link / "source");
    EXPECT_EQ(references_stage_bib_folder(with_file, std::nullopt), std::nullopt);
    EXPECT_EQ(references_stage_bib_folder(temp.path() / "none", std::nullopt), std::nullopt);
}

} // namespace
