/*
 * Checks how a reference list is read from and written to references.json, how bibliography
 * entries are merged into such a list, and how an arXiv id is taken from a work's JSON record. The
 * file tests go from text alone (parsing, refusing, rendering) to a real folder, and use round
 * trips to hold reader and writer to one form. The merge tests build their input with ref and
 * entry and check the counts together with the list: a linked reference keeps its place and takes
 * over the entry's data, while unused entries are appended behind the references.
 */
#include <gtest/gtest.h>

#include "records/bibtex.h"
#include "records/references.h"
#include "support/text_files.h"
#include "support/temp_folder.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>

using namespace quorval;
using namespace quorval::records;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Reading and writing the file

TEST(ParseRefsFile, ReadsEveryFieldOfARecord)
{
    // The four entries stand for a record with every known key and one unknown, a record with raw
    // alone, one with nulls only, and the lowest year that fits.
    auto const file = parse_refs_file(R"({
  "version": 1,
  "references": [
    {
      "raw": "A. Author. A Paper. 2020.",
      "arxivId": "2001.00001",
      "doi": "10.1000/abc",
      "title": "A Paper",
      "year": 2020,
      "authors": ["A. Author", "B. Author"],
      "citeKey": "author2020",
      "entryType": "article",
      "journal": "J",
      "booktitle": "B",
      "publisher": "P",
      "pages": "1--2",
      "volume": "3",
      "number": "4",
      "url": "https://example.org/p",
      "source": "html+bib",
      "unknown": {"any": ["thing"]}
    },
    { "raw": "only raw" },
    { "arxivId": null, "doi": null, "title": null, "year": null, "citeKey": null, "source": null },
    { "year": -2147483648 }
  ]
})");
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_EQ(file->references.size(), 4u);
    EXPECT_EQ(file->version, kRefsFileVersion); // The file's version is not read.

    // The values all differ from one another, so two keys mixed up in the parser would show in the
    // comparison.
    RichReference full;
    full.raw = "A. Author. A Paper. 2020.";
    full.arxiv_id = "2001.00001";
    full.doi = "10.1000/abc";
    full.title = "A Paper";
    full.year = 2020;
    full.authors = { "A. Author", "B. Author" };
    full.cite_key = "author2020";
    full.entry_type = "article";
    full.journal = "J";
    full.booktitle = "B";
    full.publisher = "P";
    full.pages = "1--2";
    full.volume = "3";
    full.number = "4";
    full.url = "https://example.org/p";
    full.source = "html+bib";
    EXPECT_EQ(file->references[0], full);

    RichReference only_raw;
    only_raw.raw = "only raw";
    EXPECT_EQ(file->references[1], only_raw);
    // Null in an optional field counts as absent, and a raw that is not given stays empty, so this
    // entry equals a default record.
    EXPECT_EQ(file->references[2], RichReference {});
    RichReference lowest_year;
    // The lower end of the year's range; the first number past the upper end is among the refused
    // rows of kRefsCases.
    lowest_year.year = INT32_MIN;
    EXPECT_EQ(file->references[3], lowest_year);
}

// One text and its outcome. In a failing row the count is not looked at, so the 0 there says
// nothing.
struct RefsCase {
    std::string_view name;
    std::string_view text;
    std::size_t references = 0; // Entries read, when `fails` is false.
    bool fails = false;
};

// A known key given twice is refused, an unknown one is skipped however often it comes. Null is
// refused for raw and authors, although the optional fields accept it. A year must be written as
// an integer, so 2020.0 and 2e3 fail in spite of being whole. An absent references key gives an
// empty list, not an error.
constexpr RefsCase kRefsCases[] = {
    { "empty object", "{}", 0 },
    { "root keys of any kind are skipped", R"({"version": "two", "extra": [1, {}], "references": [{}]})", 1 },
    { "unknown entry key given twice", R"({"references": [{"note": 1, "note": 2}]})", 1 },
    { "trailing white space", "{\"references\": []}\n\t ", 0 },
    { "empty text", "", 0, true },
    { "not an object", "[]", 0, true },
    { "entry as an array", R"({"references": [["raw", "2001.00001", null, null, 2020]]})", 0, true },
    { "references not an array", R"({"references": {}})", 0, true },
    { "references given twice", R"({"references": [], "references": []})", 0, true },
    { "doi given twice", R"({"references": [{"doi": "10.1/a", "doi": "10.1/b"}]})", 0, true },
    { "raw given twice", R"({"references": [{"raw": "a", "raw": "b"}]})", 0, true },
    { "raw null", R"({"references": [{"raw": null}]})", 0, true },
    { "authors null", R"({"references": [{"authors": null}]})", 0, true },
    { "author not text", R"({"references": [{"authors": ["A", 1]}]})", 0, true },
    { "pages as a number", R"({"references": [{"pages": 12}]})", 0, true },
    { "year with a fraction", R"({"references": [{"year": 2020.0}]})", 0, true },
    { "year with an exponent", R"({"references": [{"year": 2e3}]})", 0, true },
    { "year as text", R"({"references": [{"year": "2020"}]})", 0, true },
    { "year beyond 32 bits", R"({"references": [{"year": 2147483648}]})", 0, true },
    { "title as a number", R"({"references": [{"title": 5}]})", 0, true },
    { "second value after the first", "{} {}", 0, true },
    { "invalid UTF-8 in a string", "{\"references\": [{\"title\": \"\xff\"}]}", 0, true },
};

// The rows that must be read stand beside the refused ones, so a parser that refused everything
// would not pass.
TEST(ParseRefsFile, RefusesAFileThatIsNotAReferenceList)
{
    for (auto const& c : kRefsCases) {
        SCOPED_TRACE(c.name);
        auto const file = parse_refs_file(c.text);
        if (c.fails) {
            EXPECT_FALSE(file.has_value());
            continue;
        }
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(file->references.size(), c.references);
    }
}

// The table only asks whether a text is refused; this pins the wording as well. The parser's
// message names no file: reading from a folder puts "parse references.json: " in front of it.
TEST(ParseRefsFile, NamesTheFaultWithTheSharedMessages)
{
    EXPECT_EQ(parse_refs_file(R"({"references": [{"doi": "a", "doi": "b"}]})").error(), "duplicate field `doi`");
    EXPECT_EQ(parse_refs_file(R"({"references": [{"year": "2020"}]})").error(),
        "invalid type: string \"2020\", expected i32");
}

TEST(RenderRefsFile, WritesPresentKeysInFileOrderWithoutAFinalLineFeed)
{
    RichReference full;
    full.raw = "r";
    full.arxiv_id = "2001.00001";
    full.doi = "10.1000/abc";
    full.title = "T";
    full.year = 2020;
    full.authors = { "A", "B" };
    full.cite_key = "k";
    full.entry_type = "article";
    full.journal = "J";
    full.booktitle = "B";
    full.publisher = "P";
    full.pages = "1--2";
    full.volume = "3";
    full.number = "4";
    full.url = "u";
    full.source = "html+bib";
    RichReference sparse;
    sparse.raw = "only raw";
    RichReference some;
    some.title = "Only a title";
    some.source = "bib";

    // Three records in one list show every key in its order, a record with raw alone, and one with
    // gaps between its keys.
    RefsFile const file { kRefsFileVersion, { full, sparse, some } };
    // The comparison is byte for byte, indentation included. The key raw is written even when it
    // is empty, as in the third record, whereas absent optional fields and an empty authors list
    // leave no key behind.
    EXPECT_EQ(render_refs_file(file), R"({
  "version": 2,
  "references": [
    {
      "raw": "r",
      "arxivId": "2001.00001",
      "doi": "10.1000/abc",
      "title": "T",
      "year": 2020,
      "authors": [
        "A",
        "B"
      ],
      "citeKey": "k",
      "entryType": "article",
      "journal": "J",
      "booktitle": "B",
      "publisher": "P",
      "pages": "1--2",
      "volume": "3",
      "number": "4",
      "url": "u",
      "source": "html+bib"
    },
    {
      "raw": "only raw"
    },
    {
      "raw": "",
      "title": "Only a title",
      "source": "bib"
    }
  ]
})");
    // An empty list stays on one line as [] instead of being spread over two.
    EXPECT_EQ(render_refs_file(RefsFile {}), "{\n  \"version\": 2,\n  \"references\": []\n}");

    // The round trip gives back an equal value because the list already carries kRefsFileVersion.
    // The parser sets that version whatever the text says, so a list with another number would not
    // compare equal here.
    auto const again = parse_refs_file(render_refs_file(file));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, file);
}

TEST(RenderRefsFile, WritesARawOnlyRecordBackAsItWasRead)
{
    constexpr std::string_view kText = R"({
  "version": 2,
  "references": [
    {
      "raw": "Some reference."
    }
  ]
})";
    auto const file = parse_refs_file(kText);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_EQ(file->references.size(), 1u);
    // A missing authors key is read as an empty list, and the writer leaves an empty list out.
    // Both halves are needed for a rewrite to add no key to the record.
    EXPECT_TRUE(file->references[0].authors.empty());
    EXPECT_EQ(render_refs_file(*file), kText);
}

/// A paper folder of its own under the system's temporary folder.
class RefsFileFolder : public ::testing::Test {
protected:
    // Must stay declared before folder: members are initialised in the order of their declaration,
    // and folder takes its path from this one.
    test::TempFolder temp { "qv-references" };
    fs::path folder = temp.path();
};

TEST_F(RefsFileFolder, WritesTheFileAtomicallyAndReadsItBack)
{
    // A folder without the file is no error. The result has two layers: the outer one tells
    // whether reading failed, the inner one whether there was a file at all.
    auto const missing = read_refs_file_blocking(folder);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());

    RichReference reference;
    reference.raw = "A. Author (2020) A Paper.";
    reference.title = "A Paper";
    reference.authors = { "A. Author" };
    RefsFile const file { kRefsFileVersion, { reference } };
    auto const written = write_refs_file_blocking(folder, file);
    ASSERT_TRUE(written.has_value()) << written.error();
    // What lies on disk is the rendered text and nothing more, so the file has no final line feed
    // either.
    EXPECT_EQ(test::read_text(folder / "references.json"), render_refs_file(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // No temporary left.

    auto const read = read_refs_file_blocking(folder);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, file);
}

TEST_F(RefsFileFolder, NamesTheFileInItsErrors)
{
    test::write_text(folder / "references.json", R"({"references": {}})");
    EXPECT_EQ(read_refs_file_blocking(folder).error(),
        "parse references.json: invalid type: map, expected a sequence");

    // A folder under the file's name makes both reading and writing fail without relying on
    // permissions, which a privileged user would not be held to.
    fs::remove(folder / "references.json");
    fs::create_directory(folder / "references.json");
    // Only the prefix is compared; the reason that follows it is left open.
    EXPECT_TRUE(read_refs_file_blocking(folder).error().starts_with("read references.json: "));
    auto const written = write_refs_file_blocking(folder, RefsFile {});
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("write references.json: ")) << written.error();
}

// ---------------------------------------------------------------------------
// Bibliography merge

RichReference ref(std::string raw)
{
    RichReference r;
    r.raw = std::move(raw);
    return r;
}

// The citation key and the type are the only fields set, so an entry matches nothing until a test
// gives it a DOI, an arXiv id or a title.
BibEntry entry(std::string cite_key)
{
    BibEntry e;
    e.cite_key = std::move(cite_key);
    e.entry_type = "article";
    return e;
}

TEST(MergeBibIntoReferences, LinksByDoiThenArxivIdThenTitle)
{
    struct Case {
        std::string_view name;
        RichReference reference;
        BibEntry entry;
        bool linked;
    };
    // Takes a field and a value and returns a function that sets that field on a copy of any
    // record having it. The named records below thus stay unchanged, and stray_doi can be laid
    // over several of them: stray_doi(arxiv_ref) has the DOI 10.9/other and still the arXiv id
    // 2001.00001.
    auto with = [](auto field, auto value) {
        return [=](auto record) {
            record.*field = value;
            return record;
        };
    };
    auto const doi_ref = with(&RichReference::doi, std::string("10.1000/ABC"))(ref("r"));
    auto const doi_entry = with(&BibEntry::doi, std::string("10.1000/abc"))(entry("k"));
    auto const arxiv_ref = with(&RichReference::arxiv_id, std::string("2001.00001"))(ref("r"));
    auto const arxiv_entry = with(&BibEntry::arxiv_id, std::string("2001.00001"))(entry("k"));
    // The two titles agree once letter case, punctuation and spacing are set aside.
    auto const title_ref = with(&RichReference::title, std::string("Deep-Learning: A REVIEW!"))(ref("r"));
    auto const title_entry = with(&BibEntry::title, std::string("deep learning, a review"))(entry("k"));
    // A DOI that matches nothing does not stop the lookup by arXiv id or title.
    auto const stray_doi = with(&RichReference::doi, std::string("10.9/other"));

    // The row with "?!" and "..." guards an edge: with the punctuation gone both titles are empty,
    // and if empty text counted as a key, any two such titles would be linked.
    Case const cases[] = {
        { "DOI in other letter case", doi_ref, doi_entry, true },
        { "same arXiv id", arxiv_ref, arxiv_entry, true },
        { "title differing in punctuation and case", title_ref, title_entry, true },
        { "unmatched DOI, then arXiv id", stray_doi(arxiv_ref), arxiv_entry, true },
        { "unmatched DOI, then title", stray_doi(title_ref), title_entry, true },
        { "different DOI", stray_doi(ref("r")), doi_entry, false },
        { "punctuation-only titles give no key",
            with(&RichReference::title, std::string("?!"))(ref("r")),
            with(&BibEntry::title, std::string("..."))(entry("k")), false },
        { "nothing to match on", ref("r"), entry("k"), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = merge_bib_into_references({ c.reference }, std::span(&c.entry, 1));
        // The single entry is either linked or appended, so the two counts add up to one and the
        // list holds one or two references.
        EXPECT_EQ(result.linked, c.linked ? 1u : 0u);
        EXPECT_EQ(result.added, c.linked ? 0u : 1u);
        ASSERT_EQ(result.references.size(), c.linked ? 1u : 2u);
        // The references start without a citation key, so having one afterwards shows that the
        // entry's data arrived.
        EXPECT_EQ(result.references[0].cite_key.has_value(), c.linked);
        if (!c.linked) {
            // A reference without a match must come back unchanged, with the entry behind it as a
            // reference of its own.
            EXPECT_EQ(result.references[0], c.reference);
            EXPECT_EQ(result.references[1].source, "bib");
        }
    }
}

TEST(MergeBibIntoReferences, EnrichesALinkedReferenceFromItsEntry)
{
    // Title, year and authors differ from the entry's, to show which side wins; pages is set here
    // and missing in the entry, to show that an absent field erases nothing.
    RichReference html = ref("Vaswani et al. Attention. 2017");
    html.doi = "10.5555/attention";
    html.title = "Attention";
    html.year = 2016;
    html.authors = { "Vaswani" };
    html.pages = "kept";
    html.source = "arxiv-html";

    BibEntry bib = entry("vaswani2017");
    bib.entry_type = "inproceedings";
    bib.doi = "10.5555/ATTENTION";
    bib.title = "Attention Is All You Need";
    bib.year = 2017;
    bib.authors = { "Ashish Vaswani", "Noam Shazeer" };
    bib.booktitle = "NeurIPS";
    bib.url = "https://example.org/a";

    auto const result = merge_bib_into_references({ html }, std::span(&bib, 1));
    ASSERT_EQ(result.references.size(), 1u);
    EXPECT_EQ(result.linked, 1u);
    EXPECT_EQ(result.added, 0u);

    // Starting from a copy of the input means that each field not set below, such as pages, is
    // expected to be unchanged.
    RichReference want = html;
    // The text is built anew from the entry: authors joined by commas, the year in brackets, the
    // title, then the venue, here the booktitle.
    want.raw = "Ashish Vaswani, Noam Shazeer (2017) Attention Is All You Need. NeurIPS.";
    want.doi = "10.5555/ATTENTION";
    want.title = "Attention Is All You Need";
    want.year = 2017;
    want.authors = { "Ashish Vaswani", "Noam Shazeer" };
    want.cite_key = "vaswani2017";
    want.entry_type = "inproceedings";
    want.booktitle = "NeurIPS";
    want.url = "https://example.org/a";
    // The origin is extended, not replaced, so it still tells where the reference was first found.
    want.source = "arxiv-html+bib";
    EXPECT_EQ(result.references[0], want);
}

TEST(MergeBibIntoReferences, KeepsRawWithoutTitleOrAuthorsAndCallsAMissingSourceHtml)
{
    struct Case {
        std::string_view name;
        bool title;
        bool authors;
    };
    constexpr Case kCases[] = {
        { "no title", false, true },
        { "no authors", true, false },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        RichReference reference = ref("as parsed");
        // The link is made by arXiv id, since one of the rows has no title in the entry to match
        // by.
        reference.arxiv_id = "2001.00001";
        reference.authors = { "Kept" };
        BibEntry bib = entry("k");
        bib.arxiv_id = "2001.00001";
        if (c.title)
            bib.title = "A Title";
        if (c.authors)
            bib.authors = { "New" };
        auto const result = merge_bib_into_references({ reference }, std::span(&bib, 1));
        ASSERT_EQ(result.references.size(), 1u);
        auto const& merged = result.references[0];
        // It is the entry's own title and authors that count, not the merged ones: in the row
        // without authors the merged record has the title "A Title" and the author "Kept", and raw
        // still stays as it was.
        EXPECT_EQ(merged.raw, "as parsed");
        EXPECT_EQ(merged.source, "html+bib");
        // A list of authors in the entry replaces the old one even when raw is kept; an empty list
        // leaves the old one in place.
        EXPECT_EQ(merged.authors, c.authors ? std::vector<std::string> { "New" } : reference.authors);
    }
}

TEST(MergeBibIntoReferences, GivesAnEntryToTheFirstReferenceOnly)
{
    RichReference first = ref("first");
    first.doi = "10.1/x";
    RichReference second = ref("second");
    // Differs from the first DOI in letter case only, so this reference would match the same entry
    // if that had not been used up.
    second.doi = "10.1/X";
    BibEntry bib = entry("x");
    bib.doi = "10.1/x";
    auto const result = merge_bib_into_references({ first, second }, std::span(&bib, 1));
    EXPECT_EQ(result.linked, 1u);
    EXPECT_EQ(result.added, 0u);
    ASSERT_EQ(result.references.size(), 2u);
    EXPECT_EQ(result.references[0].cite_key, "x");
    // Once the entry is taken, the second reference is left exactly as it was, without a citation
    // key.
    EXPECT_EQ(result.references[1], second);
}

TEST(MergeBibIntoReferences, LetsTheLaterOfTwoEntriesWithOneDoiMatch)
{
    RichReference reference = ref("r");
    reference.doi = "10.1/x";
    BibEntry earlier = entry("earlier");
    earlier.doi = "10.1/X";
    BibEntry later = entry("later");
    later.doi = "10.1/x";
    std::vector<BibEntry> const entries { earlier, later };

    // Both DOIs come down to one key, and the later entry takes it over. The lookup answers with a
    // position in entries, so 1 means the later one.
    auto const index = index_bib_entries(entries);
    EXPECT_EQ(find_bib_entry(index, reference), 1u);

    auto const result = merge_bib_into_references({ reference }, entries);
    EXPECT_EQ(result.linked, 1u);
    EXPECT_EQ(result.added, 1u);
    ASSERT_EQ(result.references.size(), 2u);
    EXPECT_EQ(result.references[0].cite_key, "later");
    // The earlier entry lost its key in the index but not its data: unused, it is appended like
    // any entry without a match.
    EXPECT_EQ(result.references[1].cite_key, "earlier");
    EXPECT_EQ(result.references[1].source, "bib");
}

TEST(MergeBibIntoReferences, WithoutEntriesChangesNothing)
{
    RichReference reference = ref("r");
    reference.title = "T";
    auto const result = merge_bib_into_references({ reference }, {});
    // The extra parentheses are needed: braces do not shield commas from the preprocessor, which
    // would otherwise split the expected value into several macro arguments.
    EXPECT_EQ(result, (BibMergeResult { { reference }, 0, 0 }));
}

TEST(MergeBibIntoReferences, AppendsUnusedEntriesInTheirOrder)
{
    BibEntry full = entry("full");
    full.entry_type = "book";
    full.authors = { "A" };
    full.title = "T";
    full.year = 1999;
    full.journal = "J";
    full.booktitle = "B";
    full.publisher = "P";
    full.pages = "1";
    full.volume = "2";
    full.number = "3";
    full.url = "u";
    full.doi = "10.1/d";
    full.arxiv_id = "a";
    std::vector<BibEntry> const entries { full, entry("second"), entry("third") };

    auto const result = merge_bib_into_references({}, entries);
    EXPECT_EQ(result.linked, 0u);
    EXPECT_EQ(result.added, 3u);
    ASSERT_EQ(result.references.size(), 3u);

    RichReference want;
    // Volume, number and pages follow the journal as 2(3):1. With a journal present, neither the
    // booktitle B nor the publisher P shows in the text, though both are kept as fields.
    want.raw = "A (1999) T. J 2(3):1.";
    want.arxiv_id = "a";
    want.doi = "10.1/d";
    want.title = "T";
    want.year = 1999;
    want.authors = { "A" };
    want.cite_key = "full";
    want.entry_type = "book";
    want.journal = "J";
    want.booktitle = "B";
    want.publisher = "P";
    want.pages = "1";
    want.volume = "2";
    want.number = "3";
    want.url = "u";
    want.source = "bib";
    EXPECT_EQ(result.references[0], want);
    EXPECT_EQ(result.references[1].cite_key, "second");
    // An entry with nothing but a key and a type is still added; its raw is simply empty.
    EXPECT_EQ(result.references[1].raw, "");
    EXPECT_EQ(result.references[2].cite_key, "third");
}

// ---------------------------------------------------------------------------
// arXiv id of a work's record

TEST(ExtractReferenceIds, ReadsTheIdsRecordThenAnArxivDoi)
{
    struct Case {
        std::string_view name;
        std::string_view json;
        std::optional<std::string> want;
    };
    // The id in ids comes first, and the DOI is used when that id is not text or is empty without
    // its prefix. Lower-case prefixes are dropped before those written arXiv:, so "
    // arxiv:arxiv:arXiv:1234.5678\n" gives 1234.5678, but "arXiv:arxiv:x" keeps arxiv:x because
    // the lower-case turn is already over. In a DOI, what follows "arxiv." in any letter case must
    // begin with a digit: hep-th/99 gives nothing, while 2101.00010v2 gives 2101.00010. The part
    // before it is not checked, as 10.1/arxiv.7 shows.
    Case const cases[] = {
        { "arXiv prefix dropped", R"({"ids": {"arxiv": "arXiv:2101.00010"}})", "2101.00010" },
        { "white space and repeated prefixes", R"({"ids": {"arxiv": " arxiv:arxiv:arXiv:1234.5678\n"}})",
            "1234.5678" },
        { "lower-case prefix after upper-case stays", R"({"ids": {"arxiv": "arXiv:arxiv:x"}})", "arxiv:x" },
        { "only a prefix falls back to the DOI", R"({"ids": {"arxiv": "arXiv:"}, "doi": "10.48550/arXiv.1.2"})",
            "1.2" },
        { "arXiv DOI, version dropped", R"({"doi": "10.48550/ARXIV.2101.00010v2"})", "2101.00010" },
        { "no digit after arxiv.", R"({"doi": "https://doi.org/10.48550/arxiv.hep-th/99"})", std::nullopt },
        { "old-style id keeps its slash", R"({"doi": "10.48550/arXiv.9901/001"})", "9901/001" },
        { "ids not a string falls back to the DOI", R"({"ids": {"arxiv": 5}, "doi": "10.1/arxiv.7"})", "7" },
        { "DOI without arxiv.", R"({"doi": "10.1000/abc"})", std::nullopt },
        { "DOI not a string", R"({"doi": 10})", std::nullopt },
        { "not an object", R"(["arxiv.1"])", std::nullopt },
        { "nothing", "{}", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const value = Json::parse(c.json);
        EXPECT_EQ(extract_reference_ids(value), c.want);
    }
}

} // namespace
