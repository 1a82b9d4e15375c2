// The reference collection over a LaTeX project folder: the walk, the
// citation scan, the filter and de-duplication, the per-file accounts, the
// BibTeX entry as a record, and the hand-over from the blocking pool.
#include "latex/bib_collect.h"

#include "base/env.h"
#include "base/log_output.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;
using records::BibFormat;

namespace {

std::filesystem::path const kBibCollectSharedFixtures = quorval::test::shared_fixture("fixtures");

// Keeps the order of the collection, so comparing the keys also checks the order of the records.
// Tests that do not care about it sort the result first.
std::vector<std::string> bib_collect_keys(records::BibCollection const& collection)
{
    std::vector<std::string> keys;
    for (auto const& entry : collection.references)
        keys.push_back(entry.cite_key);
    return keys;
}

// Makes paths comparable: relative to the root, and sorted because the order of a directory
// listing is not specified. The relative path is worked out from the text alone, so a link keeps
// its own name instead of its target's.
std::vector<std::string> bib_collect_names_below(fs::path const& root, std::vector<fs::path> const& paths)
{
    std::vector<std::string> names;
    for (auto const& path : paths)
        names.push_back(path.lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BibCollect, WalkTakesBibliographiesAndTexFilesByExtension)
{
    test::TempFolder dir("bib-collect");
    auto const root = dir.path();
    // The extension is matched without regard to case and must be the last one, so "x.bib.bak" is
    // out. By the filesystem library's rules ".bib" is a name without an extension, while "..bib"
    // has one. Folders starting with a dot and node_modules are not entered.
    for (auto const* name : { "refs.BIB", "main.bbl", "paper.tex", "Chap.TeX", ".bib", "notes.bib.txt", "x.bib.bak",
             "noext", "sub/deeper/more.bib", "sub/a.tex", ".git/hidden.bib", "node_modules/pkg/x.bib",
             ".hidden/y.tex", "sub/.cache/z.bib", "..bib" })
        test::write_text(root / name, "@misc{k}");
    fs::create_directories(root / "outside");
    test::write_text(root / "outside/linked.bib", "@misc{k}");
    // The link to a folder is not followed, so linked.bib is listed once, below "outside". Links
    // to files are listed under their own names, even the dangling one, so that reading it can
    // report the failure later.
    fs::create_directory_symlink(root / "outside", root / "sub/link-to-dir");
    fs::create_symlink(root / "outside/linked.bib", root / "link.bib");
    fs::create_symlink(root / "missing.bib", root / "dangling.bib");
    // The literal is split because a hex escape takes as many hex digits as follow, and the "b" of
    // "bib" is one. The resulting extension is not ".bib", so the file must be passed over without
    // an error.
    std::string const bad_extension = "bad.\xff" "bib";
    test::write_text(root / bad_extension, "@misc{k}");

    std::vector<fs::path> bibs;
    std::vector<fs::path> texs;
    latex::collect_bib_sources(root, bibs, texs);
    EXPECT_EQ(bib_collect_names_below(root, bibs),
        (std::vector<std::string> { "..bib", "dangling.bib", "link.bib", "main.bbl", "outside/linked.bib", "refs.BIB",
            "sub/deeper/more.bib" }));
    EXPECT_EQ(bib_collect_names_below(root, texs), (std::vector<std::string> { "Chap.TeX", "paper.tex", "sub/a.tex" }));

    // Depth first: a folder's files come right where the folder is listed.
    auto const at = [&](std::string const& name) {
        return std::find(bibs.begin(), bibs.end(), root / name) - bibs.begin();
    };
    // The listing order varies between file systems, so the test reads the actual order and
    // compares positions instead of expecting a fixed sequence.
    auto const listing_order = [&] {
        std::vector<std::string> order;
        for (auto const& entry : fs::directory_iterator(root))
            order.push_back(entry.path().filename().string());
        return order;
    }();
    auto const sub_at = std::find(listing_order.begin(), listing_order.end(), "sub") - listing_order.begin();
    auto const main_at = std::find(listing_order.begin(), listing_order.end(), "main.bbl") - listing_order.begin();
    // If "sub" is listed before main.bbl, the file deep inside it must come first too, and the
    // other way round. Collecting all files of a level before going into folders would break this.
    EXPECT_EQ(at("sub/deeper/more.bib") < at("main.bbl"), sub_at < main_at);

    std::vector<fs::path> none;
    // A missing root leaves the lists empty and throws nothing. One vector serves for both results
    // because neither may receive anything.
    latex::collect_bib_sources(root / "no-such-folder", none, none);
    EXPECT_TRUE(none.empty());
}

TEST(BibCollect, LeavesOutCredentialLocationsAndLinksOutOfTheProjectUnread)
{
    test::TempFolder dir("bib-collect");
    auto const home = dir.path() / "home";
    auto const project = dir.path() / "project";
    test::write_text(home / ".ssh/x.bib", "@misc{ssh-key, title={BEGIN OPENSSH PRIVATE KEY}}");
    test::write_text(home / ".ssh/x.tex", "\\cite{ssh-key}");
    test::write_text(dir.path() / "elsewhere/y.bib", "@misc{outside}");
    test::write_text(project / "real.bib", "@misc{real}");
    test::write_text(project / "inner/kept.bib", "@misc{kept}");
    // The configuration folder the environment names holds credentials
    // without a leading "." to keep the walk out.
    test::write_text(project / "cfg/gcloud/creds.bib", "@misc{gcloud}");
    // Four links for three outcomes: two lead into a credential folder, one leads merely outside
    // the project, and the last stays inside and must still be read.
    fs::create_symlink(home / ".ssh/x.bib", project / "refs.bib");
    fs::create_symlink(home / ".ssh/x.tex", project / "main.tex");
    fs::create_symlink(dir.path() / "elsewhere/y.bib", project / "out.bib");
    fs::create_symlink(project / "inner/kept.bib", project / "near.bib");
    // A fixed environment keeps the real home folder out of the test and makes "cfg", inside the
    // project, the configuration folder. That turns cfg/gcloud into a credential location although
    // nothing in its name is hidden.
    auto const env = fixed_environment({ { "HOME", home.string() }, { "XDG_CONFIG_HOME", (project / "cfg").string() } });

    // The capture has to exist before read_bib_files runs, or the messages checked below would be
    // missed.
    log::ScopedCapture capture;
    auto const collection = latex::read_bib_files(project, env);
    auto keys = bib_collect_keys(collection);
    std::sort(keys.begin(), keys.end());
    // near.bib is read as well, but it leads to kept.bib and repeats its key. That is why three
    // files are reported below and only two keys are left.
    EXPECT_EQ(keys, (std::vector<std::string> { "kept", "real" }));
    std::vector<fs::path> read;
    for (auto const& report : collection.files)
        read.push_back(report.file);
    EXPECT_EQ(bib_collect_names_below(project, read), (std::vector<std::string> { "inner/kept.bib", "near.bib", "real.bib" }));
    EXPECT_FALSE(collection.cite_filter.has_value()); // The linked .tex was not read either.

    struct Skipped {
        std::string_view message;
        std::vector<std::string> paths;
    };
    // A credential location is reported as such even when it is reached by a link out of the
    // project; the second message is for other targets outside. The folder cfg/gcloud is logged
    // once as a whole, since the walk does not go in to name its files.
    Skipped const skipped[] = {
        { "skipping a project path in a credential location", { "cfg/gcloud", "main.tex", "refs.bib" } },
        { "skipping a link that leads out of the project folder", { "out.bib" } },
    };
    for (auto const& c : skipped) {
        SCOPED_TRACE(c.message);
        std::vector<fs::path> logged;
        for (auto const& record : capture.sink().find(c.message, "orvantis_core::latex::bib_collect"))
            logged.push_back(*record.field("path"));
        EXPECT_EQ(bib_collect_names_below(project, logged), c.paths);
    }

    // A project that is itself in a credential location is not walked at all.
    std::vector<fs::path> bibs;
    std::vector<fs::path> texs;
    // The environment is passed here as well, because without it this temporary ".ssh" would not
    // lie in the home folder being checked.
    latex::collect_bib_sources(home / ".ssh", bibs, texs, env);
    EXPECT_TRUE(bibs.empty());
    EXPECT_TRUE(texs.empty());
}

// `keys` is listed in ascending order, the order in which the scan's result is read back, and not
// the order in the text.
struct BibCollectCiteCase {
    char const* tex;
    std::vector<std::string> keys;
    bool cite_all = false;
};

TEST(BibCollect, CitationScanFindsKeysOutsideComments)
{
    // Any command whose name contains "cite" in any case counts, so `\excited` and `\CITE` do and
    // `\cit` does not. One star, then optional arguments and white space may stand before the
    // brace. Empty keys between commas are dropped, and a comma splits only outside inner braces.
    // An unclosed argument gives no key, but scanning goes on, so the later `\cite{b}` is found.
    // After a double backslash, "cite" is plain text.
    BibCollectCiteCase const cases[] = {
        { "\\citep[see][p.~3]{smith19, doe20 }", { "doe20", "smith19" } },
        { "\\parencite*{a} and \\Cite{b}", { "a", "b" } },
        { "% \\cite{x}\n", {} },
        { "50\\% \\cite{y}", { "y" } },
        { "text % comment \\cite{x}\n\\cite{z}", { "z" } },
        { "\\nocite{*}", {}, true },
        { "\\citeauthor{a,,b , } \\textcite [x] \n [y] {c}", { "a", "b", "c" } },
        { "\\cite \t\n{spaced}", { "spaced" } },
        { "\\cit{no} \\excited{yes} \\CITE{up}", { "up", "yes" } },
        { "\\cite[unclosed{a} \\cite{b}", { "b" } },
        { "\\cite{unclosed \\cite{b}", { "b" } },
        { "\\\\cite{after-double-backslash}", {} },
        { "\\cite{a{b},c}", { "a{b}", "c" } },
        { "\\cite**{a}", {} },
        { "\\cite", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tex);
        latex::CitedKeys cited;
        latex::scan_cited_keys(c.tex, cited);
        EXPECT_EQ(std::vector<std::string>(cited.keys.begin(), cited.keys.end()), c.keys);
        EXPECT_EQ(cited.cite_all, c.cite_all);
    }
}

// The test framework builds a new object for each test, so each has its own empty folder. Within a
// test, write() replaces a file of the same name, which lets one test try several versions of
// main.tex.
class BibCollectProject : public ::testing::Test {
protected:
    void write(std::string const& name, std::string_view text) { test::write_text(m_dir.path() / name, text); }
    records::BibCollection read() { return latex::read_bib_files(m_dir.path()); }
    std::string path_of(std::string const& name) { return (m_dir.path() / name).string(); }

    test::TempFolder m_dir { "bib-collect" };
};

TEST_F(BibCollectProject, TexFilesWithoutBibliographyGiveTheEmptyCollection)
{
    write("main.tex", "\\cite{a}");
    // Equality with the empty collection also means no filter is reported, although a .tex file
    // with a citation is there: without a bibliography there is nothing to filter.
    EXPECT_EQ(read(), records::BibCollection {});
}

TEST_F(BibCollectProject, FilterKeepsCitedEntriesAndCountsThem)
{
    write("main.tex", "\\cite{a} \\citep{c} \\cite{missing}");
    write("refs.bib", "@misc{a, title={A}}\n@misc{b, title={B}}\n@misc{c, title={C}}\n");
    auto const collection = read();
    EXPECT_EQ(bib_collect_keys(collection), (std::vector<std::string> { "a", "c" }));
    // The filter holds one .tex file read, no request for everything, and three cited keys.
    // "missing" counts among the three although no entry has it, while the file's report shows 3
    // entries parsed and 2 kept.
    EXPECT_EQ(collection.cite_filter, (records::CiteFilter { 1, false, 3 }));
    ASSERT_EQ(collection.files.size(), 1u);
    EXPECT_EQ(collection.files[0], (records::BibFileReport { path_of("refs.bib"), BibFormat::Bibtex, std::nullopt, 3, 3, 2, {} }));
}

TEST_F(BibCollectProject, NociteStarOrNoCitationsKeepEverything)
{
    write("refs.bib", "@misc{a}\n@misc{b}\n");
    write("main.tex", "\\nocite{*} \\cite{a}");
    auto collection = read();
    EXPECT_EQ(bib_collect_keys(collection), (std::vector<std::string> { "a", "b" }));
    // With `\nocite{*}` the number of keys is reported as 0 although "a" is cited too.
    EXPECT_EQ(collection.cite_filter, (records::CiteFilter { 1, true, 0 }));
    // An unset `kept` means that no filter was applied to the file. That is different from a
    // number, which says how many entries passed one.
    EXPECT_EQ(collection.files.at(0).kept, std::nullopt);

    write("main.tex", "No citations at all.");
    collection = read();
    EXPECT_EQ(bib_collect_keys(collection), (std::vector<std::string> { "a", "b" }));
    // A .tex file that was read but cites nothing still gives a filter record, with no keys. It
    // must not be taken as "nothing is cited" and empty the collection.
    EXPECT_EQ(collection.cite_filter, (records::CiteFilter { 1, false, 0 }));
    EXPECT_EQ(collection.files.at(0).kept, std::nullopt);

    // An unreadable .tex file is not counted; with none read there is no filter.
    fs::remove(m_dir.path() / "main.tex");
    // The first two bytes are not valid UTF-8, so the whole file is refused and its `\cite{a}` has
    // no effect: "b" is kept as well.
    write("main.tex", "\xff\xfe \\cite{a}");
    collection = read();
    EXPECT_EQ(collection.cite_filter, std::nullopt);
    EXPECT_EQ(bib_collect_keys(collection), (std::vector<std::string> { "a", "b" }));
}

TEST_F(BibCollectProject, TheFirstFileInWalkOrderKeepsARepeatedKey)
{
    write("a/refs.bib", "@misc{same, title = {From a}}\n@misc{same, title = {Again in a}}\n");
    write("b/refs.bib", "@misc{same, title = {From b}}\n@misc{Same, title = {Other case}}\n");
    auto const collection = read();
    ASSERT_EQ(collection.files.size(), 2u);
    // Which folder is walked first is up to the file system, so the expected title is chosen from
    // the order of the reports.
    bool const a_first = collection.files[0].file == path_of("a/refs.bib");
    ASSERT_EQ(collection.references.size(), 2u);
    EXPECT_EQ(collection.references[0].title, a_first ? "From a" : "From b");
    // Position 1 holds in either order: the second "same" of a file and the other file's "same"
    // are dropped, leaving just one record before "Same", which differs by case.
    EXPECT_EQ(collection.references[1].cite_key, "Same");
    // `parsed` is counted before repeated keys are removed, so it is 2 for either file.
    EXPECT_EQ(collection.files[0].parsed, 2u);
}

TEST_F(BibCollectProject, EachFileIsReadInTheFormItHoldsOrReportsWhyNot)
{
    // The content decides the form, not the extension: a .bib file holding a thebibliography
    // environment goes through the `\bibitem` parser, and its skipped entry is carried into the
    // file's report.
    write("list.bib", "\\begin{thebibliography}{9}\n\\bibitem{k1} A. Author. \\newblock A title. \\newblock 2019.\n"
                      "\\bibitem{} empty key\n\\end{thebibliography}\n");
    write("blank.bib", " \n\t\n");
    write("latin1.bib", "@misc{k, title = {Caf\xe9}}");
    write("broken.bib", "@misc{k,\n title = {x}\n");
    auto const collection = read();
    // Reports come in walk order, so they are looked up by path. A file without a report gives a
    // default one, which then fails the comparison.
    auto const report_of = [&](std::string const& name) {
        for (auto const& report : collection.files) {
            if (report.file == path_of(name))
                return report;
        }
        return records::BibFileReport {};
    };
    auto const list = report_of("list.bib");
    EXPECT_EQ(list.format, BibFormat::Thebibliography);
    EXPECT_EQ(list.seen, 2u);
    EXPECT_EQ(list.parsed, 1u);
    ASSERT_EQ(list.skipped.size(), 1u);
    EXPECT_EQ(list.skipped[0].index, 1u);
    EXPECT_EQ(list.error, std::nullopt);

    EXPECT_EQ(report_of("blank.bib"), (records::BibFileReport { path_of("blank.bib"), BibFormat::Empty, std::nullopt, 0, 0, std::nullopt, {} }));
    EXPECT_EQ(report_of("latin1.bib"),
        (records::BibFileReport { path_of("latin1.bib"), BibFormat::Empty, "read failed: stream did not contain valid UTF-8", 0, 0, std::nullopt, {} }));
    EXPECT_EQ(report_of("broken.bib"),
        (records::BibFileReport { path_of("broken.bib"), BibFormat::Bibtex,
            "biblatex parse failed: line 1: entry \"k\" is not closed before the end of the file", 0, 0, std::nullopt, {} }));
    // One bad file does not stop the others: the single usable record still arrives.
    EXPECT_EQ(bib_collect_keys(collection), std::vector<std::string> { "k1" });
}

TEST_F(BibCollectProject, FilesThatCannotBeOpenedReportTheSystemsReason)
{
    fs::create_symlink(m_dir.path() / "gone.bib", m_dir.path() / "dangling.bib");
    // Opening a pipe for reading waits until something opens it for writing, so the reader must
    // find out that it is no regular file before it blocks. A mistake there would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((m_dir.path() / "pipe.bib").c_str(), 0600), 0);
    auto const collection = read();
    ASSERT_EQ(collection.files.size(), 2u);
    for (auto const& report : collection.files) {
        SCOPED_TRACE(report.file);
        EXPECT_EQ(report.format, BibFormat::Empty);
        if (report.file == path_of("dangling.bib"))
            EXPECT_EQ(report.error, "read failed: No such file or directory (os error 2)");
        else
            EXPECT_EQ(report.error, "read failed: not a regular file");
    }
    EXPECT_TRUE(collection.references.empty());
}

// `fields` is what stands between the key and the closing brace of the entry.
struct BibCollectEntryCase {
    char const* fields;
    records::BibEntry want; // cite_key "k" and entry_type "article" are filled in.
};

TEST(BibCollect, BibtexEntryBecomesARecord)
{
    // The loop writes "@Article", so the lower-case type filled in here also checks that the type
    // is converted.
    auto entry = [](records::BibEntry e) {
        e.cite_key = "k";
        e.entry_type = "article";
        return e;
    };
    // An empty title is kept as "", while an empty doi or eprint counts as absent. "and" inside
    // braces does not split names. A year may have a sign but nothing after its digits, and one
    // too large for 32 bits is dropped; `year` goes before `date`, and `journal` before
    // `journaltitle`. Pages keep their double dash, unlike those read from `\bibitem` text. An
    // arXiv identifier loses its prefix and version, and note, howpublished and url are searched
    // when eprint gives none.
    BibCollectEntryCase const cases[] = {
        { "", entry({}) },
        { "title = {}, doi = {}", entry({ .title = "" }) },
        { "title = {{Deep} Learning}, doi = { 10.1/x }", entry({ .title = "Deep Learning", .doi = "10.1/x" }) },
        { "author = {van Beethoven, Ludwig and Plato and {Barnes and Noble}}",
            entry({ .authors = { "Ludwig van Beethoven", "Plato", "Barnes and Noble" } }) },
        { "author = {Doe, J. and , Nobody}", entry({}) },
        { "year = {2020}", entry({ .year = 2020 }) },
        { "year = {+2020}", entry({ .year = 2020 }) },
        { "year = {-44}", entry({ .year = -44 }) },
        { "year = {2020a}", entry({}) },
        { "year = {99999999999}", entry({}) },
        { "date = {2020-05-01}", entry({ .year = 2020 }) },
        { "year = {n.d.}, date = {2019}", entry({ .year = 2019 }) },
        { "year = {2018}, date = {2019-01}", entry({ .year = 2018 }) },
        { "journal = {J}, journaltitle = {JT}", entry({ .journal = "J" }) },
        { "journaltitle = {JT}", entry({ .journal = "JT" }) },
        { "booktitle = {B}, publisher = {P}, pages = {1--2}, volume = {3}, number = {4}, url = {https://x.org}",
            entry({ .booktitle = "B", .publisher = "P", .pages = "1--2", .volume = "3", .number = "4", .url = "https://x.org" }) },
        { "eprint = {2001.08361}", entry({ .arxiv_id = "2001.08361" }) },
        { "eprint = {arXiv:2001.08361v2}", entry({ .arxiv_id = "2001.08361" }) },
        { "eprint = {PMC12345}", entry({ .arxiv_id = "PMC12345" }) },
        { "note = {arXiv:2001.08361}", entry({ .arxiv_id = "2001.08361" }) },
        { "eprint = {}, howpublished = {\\url{https://arxiv.org/abs/1706.03762}}",
            entry({ .arxiv_id = "1706.03762" }) },
        { "url = {https://arxiv.org/abs/1706.03762}",
            entry({ .url = "https://arxiv.org/abs/1706.03762", .arxiv_id = "1706.03762" }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fields);
        auto const db = latex::parse_bibtex(std::string("@Article{k, ") + c.fields + "}");
        // ASSERT stops here on a parse error, so that the entry is never read from a failed
        // result.
        ASSERT_TRUE(db.has_value()) << db.error();
        EXPECT_EQ(latex::bib_entry_from_bibtex(db->entries.at(0)), c.want);
    }
}

TEST(BibCollect, StripOuterBracesRemovesOnePairOnly)
{
    struct BibCollectStripCase {
        char const* text;
        char const* want;
    };
    // Only the first and last characters are looked at, not whether they belong together, so "{A}
    // and {B}" becomes "A} and {B". A single brace is too short to be a pair. Spaces are trimmed
    // both outside and inside the removed pair, which turns "  { {Inner} }  " into "{Inner}".
    BibCollectStripCase const cases[] = {
        { "{A} and {B}", "A} and {B" },
        { "{}", "" },
        { "{", "{" },
        { "  { {Inner} }  ", "{Inner}" },
        { "plain ", "plain" },
        { "{open", "{open" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(latex::strip_outer_braces(c.text), c.want);
    }
}

TEST(BibCollect, FormatPersonNameJoinsThePresentParts)
{
    // The parts are given name, prefix, family name and suffix, joined in that order. An empty
    // part adds no space, so no result starts, ends or doubles up with one.
    EXPECT_EQ(latex::format_person_name({ "Ludwig", "van", "Beethoven", "" }), "Ludwig van Beethoven");
    EXPECT_EQ(latex::format_person_name({ "", "", "Plato", "" }), "Plato");
    EXPECT_EQ(latex::format_person_name({ "Henry", "", "Ford", "Jr." }), "Henry Ford Jr.");
    EXPECT_EQ(latex::format_person_name({ "", "de la", "Fontaine", "" }), "de la Fontaine");
    EXPECT_EQ(latex::format_person_name({ "Cher", "", "", "" }), "Cher");
}

TEST(BibCollect, ProjectReferencesArriveFromTheBlockingPool)
{
    test::TempFolder dir("bib-collect");
    test::write_text(dir.path() / "refs.bib", "@misc{a, title = {A}}");
    rt::Runtime runtime;
    auto [sender, receiver] = rt::oneshot<records::BibCollection>();
    // The sender is moved into the callback, which must be mutable to use it. The callback has to
    // be called for wait() below to receive a collection.
    latex::collect_project_references(runtime, dir.path(),
        [sender = std::move(sender)](records::BibCollection collection) mutable { sender.send(std::move(collection)); });
    auto const collection = receiver.wait();
    ASSERT_TRUE(collection.has_value());
    EXPECT_EQ(bib_collect_keys(*collection), std::vector<std::string> { "a" });

    // A runtime that no longer runs jobs still answers, with nothing.
    runtime.shutdown();
    auto [late_sender, late_receiver] = rt::oneshot<records::BibCollection>();
    latex::collect_project_references(runtime, dir.path(),
        [sender = std::move(late_sender)](records::BibCollection collection) mutable { sender.send(std::move(collection)); });
    auto const late = late_receiver.wait();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, records::BibCollection {});
}

// A real project's database beside the bibliography BibTeX made from it.
TEST(BibCollect, ReadsAGenuineProject)
{
    auto const bib = kBibCollectSharedFixtures / "bibtex/tectonic_xenia_paper.bib";
    QV_NEED_SHARED_FIXTURE(bib);
    test::TempFolder dir("bib-collect");
    // The database is copied alone into a temporary folder, so the walk finds exactly one file,
    // and with no .tex beside it no citation filter removes entries.
    test::write_text(dir.path() / "paper.bib", test::read_text(bib));
    auto const collection = latex::read_bib_files(dir.path());
    ASSERT_EQ(collection.files.size(), 1u);
    EXPECT_EQ(collection.files[0].error, std::nullopt);
    EXPECT_EQ(collection.files[0].format, BibFormat::Bibtex);
    EXPECT_GT(collection.references.size(), 10u);
    // The file is not compared record by record; instead each entry must have at least one author
    // and a year, which would show a name or date form that the conversion cannot read.
    for (auto const& entry : collection.references) {
        SCOPED_TRACE(entry.cite_key);
        EXPECT_FALSE(entry.authors.empty());
        EXPECT_TRUE(entry.year.has_value());
    }
}

} // namespace
