/*
 * Feeds bibliography text to parse_bbl and compares the whole result: the records built, the
 * entries skipped with their reason and snippet, and the number of entries seen. Most tests use
 * short literal inputs, often table rows joined to a fixed frame, so that a failure points at one
 * rule. Several expected values therefore record what the parser reads from the text, not what a
 * human reader would take from it. Later tests run the same call over generated files in three
 * styles and over shared fixtures, and skip when a shared file cannot be read; find_year and
 * find_url are also called directly.
 */
#include <gtest/gtest.h>

#include "base/json_write.h"
#include "latex/bbl.h"
#include "records/bibtex.h"
#include "support/shared_fixtures.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval;
using namespace quorval::latex;
using records::BibEntry;
using records::BibSkip;

namespace {

// bbl_test_generated opens plain.bbl, plainnat.bbl and ieeetr.bbl here by style name. If one of
// them is missing the test fails, whereas a missing shared fixture only skips its test.
std::filesystem::path const kBblTestdata = std::filesystem::path(QV_TESTDATA_DIR) / "latex";
std::filesystem::path const kBblSharedFixtures = quorval::test::shared_fixture("fixtures/bbl");

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string:
// inserting an empty buffer sets a failure flag on the string stream, but str() still works.
// Binary mode keeps bytes and line ends exactly as stored.
std::optional<std::string> bbl_test_read(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The records in their JSON form, one a line, for readable failures.
std::string bbl_test_show(std::vector<BibEntry> const& entries)
{
    std::string shown;
    for (auto const& entry : entries) {
        shown += json::to_compact(records::bib_entry_to_json(entry)) + "\n";
    }
    return shown;
}

// Returns the first record with this key, or nullptr when there is none. The pointer leads into
// parse.references, so the BblParse must outlive it and must not be changed meanwhile; passing a
// temporary would leave it dangling.
BibEntry const* bbl_test_find(BblParse const& parse, std::string_view key)
{
    for (auto const& entry : parse.references) {
        if (entry.cite_key == key) {
            return &entry;
        }
    }
    return nullptr;
}

// The volume 6008 comes out of the page range: 5998 is followed by a dash, but 6008 is followed by
// a comma, just as a real volume would be in "3, 1999". The same digits thus appear in both pages
// and volume.
TEST(Bbl, ConferenceEntryInPlainStyle)
{
    auto const parse = parse_bbl("\\bibitem{ravudoz2017} Zerire Ravudoz, Viza Zadurir, and Devo Direze. "
                                 "\\newblock Attention is all you need. \\newblock In {\\em Advances in Neural "
                                 "Information Processing Systems}, pages 5998--6008, 2017.");
    ASSERT_EQ(parse.references.size(), 1u);
    BibEntry const expected {
        .cite_key = "ravudoz2017",
        .entry_type = "inproceedings",
        // The piece before " and " has exactly two ", " parts and reads as
        // a surname followed by given names; the last keeps its full stop.
        .authors = { "Viza Zadurir Zerire Ravudoz", "Devo Direze." },
        .title = "Attention is all you need",
        .booktitle = "Advances in Neural Information Processing Systems",
        .pages = "5998-6008",
        .volume = "6008",
        .year = 2017,
    };
    // Comparing the whole record also checks that the fields left out of `expected`, such as
    // journal, url and doi, stay unset.
    EXPECT_EQ(parse.references[0], expected) << bbl_test_show(parse.references);
    EXPECT_TRUE(parse.skipped.empty());
    EXPECT_EQ(parse.seen, 1u);
}

// `block` is the text between the cite key and the first `\newblock`. `year` is the year of the
// finished record, which may come from the venue instead of from this block.
struct BblAuthorCase {
    std::string_view block;
    std::vector<std::string> authors;
    std::optional<std::int32_t> year;
};

TEST(Bbl, AuthorBlockTable)
{
    // Names in the "surname, initials" form split into pairs only when the second part looks like
    // initials: "Smith, J., Doe, A." gives two authors, while "Smith, John, Doe, Jane" stays one
    // string. A lone comma between two "and" words gives no author. The full stop ending the block
    // has no space after it once the block is trimmed, so the last initial keeps it.
    BblAuthorCase const cases[] = {
        // Without a parenthesised year the names end at the first ". ".
        { "A.~Ravudoz and N.~Direze.", { "A" }, 2001 },
        { "Smith, J., Doe, A.", { "J. Smith", "A. Doe" }, 2001 },
        { "Smith, J.-P., Doe, A., Roe, C.", { "J.-P. Smith", "A. Doe", "C. Roe" }, 2001 },
        // "A. B" holds a full stop and a space: the names end there.
        { "Smith, J.-P., Doe, A. B., Roe, C.", { "J.-P. Smith", "A Doe" }, 2001 },
        { "Smith, John", { "John Smith" }, 2001 },
        { "Smith, John, Jr.", { "Smith, John, Jr." }, 2001 },
        { "Smith, John, Doe, Jane", { "Smith, John, Doe, Jane" }, 2001 },
        // "(2019a)" ends the names but is no year standing alone.
        { "John Smith and Jane Doe (2019a).", { "John Smith", "Jane Doe" }, 2001 },
        { "John Smith and Jane Doe, (2019).", { "John Smith", "Jane Doe" }, 2019 },
        { "\\textsc{Smith}, J and , and Doe", { "J Smith", "Doe" }, 2001 },
        { "(2019)", {}, 2019 },
    };
    for (auto const& row : cases) {
        // The venue always supplies 2001, so a row expecting 2019 shows that a parenthesised year
        // in the author block wins over the venue's, and a row expecting 2001 shows that the block
        // gave no year.
        std::string const text
            = "\\bibitem{k} " + std::string(row.block) + " \\newblock Title. \\newblock Venue, 2001.";
        auto const parse = parse_bbl(text);
        ASSERT_EQ(parse.references.size(), 1u) << row.block;
        EXPECT_EQ(parse.references[0].authors, row.authors) << row.block;
        EXPECT_EQ(parse.references[0].year, row.year) << row.block;
    }
}

TEST(Bbl, DetailsTable)
{
    // `expected` holds just the fields that the details decide. The key, author and title are the
    // same for every row and are filled in by the loop.
    struct Row {
        std::string_view details;
        BibEntry expected;
    };
    // The volume is the first number with suitable punctuation after it, so a lone year such as
    // "2018." is read as both volume and year, and the DOI row gets volume 10 from "10.1000". In
    // "12(3):45--67" the 12 is the volume, 3 the number and 45-67 the pages. Emphasised text
    // becomes the booktitle when it looks like proceedings and the journal otherwise; with no
    // emphasis neither is set, even after "In".
    Row const cases[] = {
        // The arXiv id's first digits read as a volume, not as the year.
        { "arXiv preprint arXiv:2001.08361, 2020.",
            { .entry_type = "misc", .volume = "2001", .arxiv_id = "2001.08361", .year = 2020 } },
        { "Journal of X, 12(3):45--67, 2019.",
            { .entry_type = "misc", .pages = "45-67", .volume = "12", .number = "3", .year = 2019 } },
        { "{\\em Journal of ML}, 5:1--2, 2001.",
            { .entry_type = "article", .journal = "Journal of ML", .pages = "1-2", .volume = "5", .year = 2001 } },
        { "\\textit{Foo Letters}, 3, 1999.",
            { .entry_type = "article", .journal = "Foo Letters", .volume = "3", .year = 1999 } },
        { "\\emph{Proc. of the Workshop on Y.}, 2018.",
            { .entry_type = "inproceedings",
                .booktitle = "Proc. of the Workshop on Y",
                .volume = "2018",
                .year = 2018 } },
        { "In Proceedings of Z, 45\u201367, 2019.",
            { .entry_type = "inproceedings", .pages = "45-67", .volume = "67", .year = 2019 } },
        // Only the first `\em` that is not a longer name is tried.
        { "\\emph{A} {\\em B}, 2003. \\newblock {\\em C}.",
            { .entry_type = "article", .journal = "B", .volume = "2003", .year = 2003 } },
        { "Venue. \\newblock \\url{https://example.org/paper}.",
            { .entry_type = "misc", .url = "https://example.org/paper" } },
        { "Venue. \\href{https://doi.org/10.1000/xyz-1}{doi:10.1000/xyz-1}.",
            { .entry_type = "misc", .volume = "10", .url = "https://doi.org/10.1000/xyz-1", .doi = "10.1000/xyz-1" } },
        { "See https://example.org/a~b, 2011.",
            { .entry_type = "misc", .volume = "2011", .url = "https://example.org/a~b", .year = 2011 } },
    };
    for (auto const& row : cases) {
        auto const parse = parse_bbl("\\bibitem{k} A. \\newblock T. \\newblock " + std::string(row.details));
        ASSERT_EQ(parse.references.size(), 1u) << row.details;
        // The row is const, so the shared fields go into a copy. The author keeps its full stop
        // while the title "T." loses it, and the loop relies on that difference.
        BibEntry expected = row.expected;
        expected.cite_key = "k";
        expected.authors = { "A." };
        expected.title = "T";
        EXPECT_EQ(parse.references[0], expected) << row.details << "\n" << bbl_test_show(parse.references);
    }
}

TEST(Bbl, EntryWithFewBlocks)
{
    // The first entry has no `\newblock`, so all its text is the author block, and the year is
    // still found there. It gets no volume, although "2018." in the details would give one.
    auto const parse = parse_bbl("\\bibitem{x} Some text only 2018.\n\\bibitem{y} \\newblock \\newblock\n"
                                 "\\bibitem{z} Author. \\newblock {\\em}.");
    ASSERT_EQ(parse.references.size(), 3u);
    EXPECT_EQ(parse.references[0],
        (BibEntry { .cite_key = "x", .entry_type = "misc", .authors = { "Some text only 2018." }, .year = 2018 }));
    // Empty blocks leave the title unset. That differs from the next entry, whose block holds
    // `{\em}.` and so gives a title that is present but empty.
    EXPECT_EQ(parse.references[1], (BibEntry { .cite_key = "y", .entry_type = "misc" }));
    // A title present even when it strips to nothing.
    EXPECT_EQ(parse.references[2],
        (BibEntry { .cite_key = "z", .entry_type = "misc", .authors = { "Author." }, .title = "" }));
}

TEST(Bbl, SkipReasonTable)
{
    struct Row {
        std::string_view text;
        std::string_view reason;
    };
    // The key must stand in braces, so a bare word after `\bibitem` or after its label counts as
    // missing. An unclosed label is reported before the key is looked at, and a key of nothing but
    // Unicode spaces is empty, not a key made of odd characters.
    Row const cases[] = {
        { "\\bibitem   \n ", "missing cite key after \\bibitem" },
        { "\\bibitem key rest", "missing cite key after \\bibitem" },
        { "\\bibitem[label]  ", "missing cite key after \\bibitem" },
        { "\\bibitem[label] key", "missing cite key after \\bibitem" },
        { "\\bibitem[label{x}", "unbalanced `[` in \\bibitem label" },
        { "\\bibitem{ab", "unbalanced braces in cite key" },
        { "\\bibitem{ }", "empty cite key" },
        { "\\bibitem{\u00a0\u3000}", "empty cite key" },
    };
    for (auto const& row : cases) {
        auto const parse = parse_bbl(row.text);
        EXPECT_TRUE(parse.references.empty()) << row.text;
        // A skipped entry still counts as seen, and its index is its position among the entries,
        // starting at 0.
        EXPECT_EQ(parse.seen, 1u);
        ASSERT_EQ(parse.skipped.size(), 1u) << row.text;
        EXPECT_EQ(parse.skipped[0].index, 0u);
        EXPECT_EQ(parse.skipped[0].reason, row.reason) << row.text;
    }
}

TEST(Bbl, LabelsAndKeysWithBraces)
{
    // Brackets nest inside a label and braces nest inside a key: "x[y]z" ends at the last bracket
    // and "k{2}" keeps its inner pair. Stopping at the first closing character would cut both
    // short. Spaces between label and key, and inside the key's braces, are dropped.
    auto const parse = parse_bbl("\\bibitem[{{Doe} {et~al.}(2019)}]{ doe:19 } Jane Doe (2019). \\newblock T.\n"
                                 "\\bibitem[x[y]z] {k{2}} B.");
    ASSERT_EQ(parse.references.size(), 2u);
    EXPECT_EQ(parse.references[0].cite_key, "doe:19");
    EXPECT_EQ(parse.references[0].authors, std::vector<std::string> { "Jane Doe" });
    EXPECT_EQ(parse.references[0].year, 2019);
    EXPECT_EQ(parse.references[1].cite_key, "k{2}");
}

TEST(Bbl, KeysAndBlocksAreTrimmedOfUnicodeSpace)
{
    // The title has a thin space before its full stop, so trimming must happen again after the
    // stop is removed to leave plain "T". The second entry ends its key, author and title with
    // incomplete byte sequences. The bytes E2 80 also begin the encoding of U+2003 and U+202F, so
    // a trimmer that compared only part of a character would eat them.
    auto const parse = parse_bbl("\\bibitem{\u2003k\u3000} \u00a0A B\u2029\u205f\\newblock\u1680 T\u200a.\u0085\n"
                                 "\\bibitem{\xe2\x80} x\xc2 \\newblock y\xe2\x80\u202f");
    ASSERT_EQ(parse.references.size(), 2u);
    EXPECT_EQ(parse.references[0].cite_key, "k");
    EXPECT_EQ(parse.references[0].authors, std::vector<std::string> { "A B" });
    EXPECT_EQ(parse.references[0].title, "T");
    // Broken sequences are text, never space.
    EXPECT_EQ(parse.references[1].cite_key, "\xe2\x80");
    EXPECT_EQ(parse.references[1].authors, std::vector<std::string> { "x\xc2" });
    EXPECT_EQ(parse.references[1].title, "y\xe2\x80");
}

TEST(Bbl, SnippetIsTheFirst120CharactersOnOneLine)
{
    // 2 + 130 characters, several of them two or three bytes long, and line
    // feeds and runs of spaces inside the first 120.
    std::string entry = "\\bibitem{dup}";
    // The two line feeds after the accented letters and the three characters before them must each
    // shrink to one space in the snippet.
    entry += "\n  \u00e9\u00e9\n\n";
    for (int i = 0; i < 40; ++i) {
        entry += "\u20ac ";
    }
    entry += std::string(60, 'x');
    // The short first entry claims the key, so the long one is skipped as a duplicate, which is
    // how its snippet becomes visible.
    auto const parse = parse_bbl("\\bibitem{dup} A.\n" + entry);
    ASSERT_EQ(parse.skipped.size(), 1u);
    BibSkip const& skip = parse.skipped[0];
    EXPECT_EQ(skip.index, 1u);
    EXPECT_EQ(skip.reason, "duplicate cite key `dup`");

    // "\bibitem{dup}" is 13 characters, then a line feed and two spaces (3),
    // two accented letters (2), two line feeds (2), 40 euro signs with a
    // space each (80): 100, and 20 of the x.
    std::string expected = "\\bibitem{dup} \u00e9\u00e9";
    for (int i = 0; i < 40; ++i) {
        expected += " \u20ac";
    }
    expected += " " + std::string(20, 'x');
    // The text is cut to 120 characters before spaces are collapsed, which leaves 117. Collapsing
    // first would free three places and let 23 of the x through instead of 20.
    EXPECT_EQ(skip.snippet, expected);
}

TEST(Bbl, SnippetNeverSplitsOrOverreadsBadBytes)
{
    std::string entry = "\\bibitem{";
    // E2 announces a three-byte character, but no continuation bytes follow. A reader that trusted
    // the lead byte would step over three bytes at a time and run past the end of the text.
    entry += std::string(120, '\xe2');
    auto const parse = parse_bbl(entry);
    ASSERT_EQ(parse.skipped.size(), 1u);
    EXPECT_EQ(parse.skipped[0].reason, "unbalanced braces in cite key");
    // Nine ASCII characters, then each lone lead byte counts as one.
    EXPECT_EQ(parse.skipped[0].snippet, entry.substr(0, 120));

    std::string three_bytes = "\\bibitem{";
    for (int i = 0; i < 200; ++i) {
        three_bytes += "\u4e2d";
    }
    auto const cjk = parse_bbl(three_bytes);
    ASSERT_EQ(cjk.skipped.size(), 1u);
    // The prefix takes 9 of the 120 characters, leaving 111 whole characters of three bytes: 342
    // bytes in all. Counting bytes instead would stop at 120.
    EXPECT_EQ(cjk.skipped[0].snippet.size(), 9u + 111u * 3u);
}

TEST(Bbl, DuplicateKeysAreCaseSensitiveAndCountedAsSeen)
{
    // The keys "a" and "A" are different, and a `\bibitem{b}` without text still gives a record.
    // The first "a" is kept and both later ones are skipped, so 3 records and 2 skips add up to
    // the 5 seen.
    auto const parse
        = parse_bbl("\\bibitem{a} One.\n\\bibitem{a} Two.\n\\bibitem{A} Three.\n\\bibitem{b}\n\\bibitem{a}");
    EXPECT_EQ(parse.seen, 5u);
    ASSERT_EQ(parse.references.size(), 3u);
    EXPECT_EQ(parse.references[0].authors, std::vector<std::string> { "One." });
    EXPECT_EQ(parse.references[1].cite_key, "A");
    EXPECT_EQ(parse.references[2].cite_key, "b");
    ASSERT_EQ(parse.skipped.size(), 2u);
    // The index counts all entries, not the skipped ones, so the two duplicates have 1 and 4. The
    // snippet starts at `\bibitem` and leaves out the line feed before the next entry.
    EXPECT_EQ(parse.skipped[0],
        (BibSkip { .index = 1, .reason = "duplicate cite key `a`", .snippet = "\\bibitem{a} Two." }));
    EXPECT_EQ(parse.skipped[1], (BibSkip { .index = 4, .reason = "duplicate cite key `a`", .snippet = "\\bibitem{a}" }));
}

TEST(Bbl, BodyBoundsTable)
{
    struct Row {
        std::string_view text;
        std::vector<std::string> keys;
        std::size_t seen;
    };
    // With an environment present, entries outside it are ignored, and its end is looked for only
    // after its beginning, so a stray `\end` in front does no harm. The braced widest label is
    // passed over when it closes, even if it holds a `\bibitem`. Longer command names such as
    // `\bibitemsep` do not start an entry.
    Row const cases[] = {
        { "\\bibitem{pre} x\n\\begin{thebibliography}{99}\n\\bibitem{in} y\n\\end{thebibliography}\n\\bibitem{post}",
            { "in" }, 1 },
        { "\\begin{thebibliography}{\\bibitem{label}}\\bibitem{in}", { "in" }, 1 },
        // An unbalanced widest label stays in the body.
        { "\\begin{thebibliography}{\\bibitem{in}", { "in" }, 1 },
        { "\\begin{thebibliography}\\bibitem{a}\\bibitem{b}", { "a", "b" }, 2 },
        { "\\setlength{\\bibitemsep}{0pt}\\bibitemsep\\bibitem{a}\\bibitemx", { "a" }, 1 },
        { "no entries \\begin{thebibliography}{1} \\end{thebibliography}", {}, 0 },
        { "\\end{thebibliography}\\begin{thebibliography}{1}\\bibitem{a}\\end{thebibliography}\\bibitem{b}",
            { "a" }, 1 },
        { "", {}, 0 },
    };
    for (auto const& row : cases) {
        auto const parse = parse_bbl(row.text);
        std::vector<std::string> keys;
        for (auto const& entry : parse.references) {
            keys.push_back(entry.cite_key);
        }
        EXPECT_EQ(keys, row.keys) << row.text;
        // The count is checked beside the keys because an entry outside the body must not be
        // counted at all, nor appear among the skipped.
        EXPECT_EQ(parse.seen, row.seen) << row.text;
        EXPECT_TRUE(parse.skipped.empty()) << row.text;
    }
}

TEST(Bbl, FindYearAndUrl)
{
    // The first acceptable number wins, so 1700 is taken over 2099, while 1699 is too early.
    EXPECT_EQ(find_year("in 1699, 1700 and 2099"), 1700);
    EXPECT_EQ(find_year("2100 12019 2019a"), std::nullopt);
    // 1706 would pass as a year by its value. It is refused because a full stop and another digit
    // follow, the same rule that rejects "1999.5"; a full stop ending a sentence does no harm.
    EXPECT_EQ(find_year("arXiv:1706.03762v2, 2017"), 2017);
    EXPECT_EQ(find_year("1999.5"), std::nullopt);
    EXPECT_EQ(find_year("\u00e92019\u00e9 2018"), 2018); // Accented letters are word characters.
    EXPECT_EQ(find_year("(2019)"), 2019);

    EXPECT_EQ(find_url("see \\url{https://example.org/x}."), "https://example.org/x");
    // The address stops at the closing parenthesis although one was opened inside it, so balanced
    // parentheses in an address are not kept together.
    EXPECT_EQ(find_url("<http://example.org/a(b)>\"';"), "http://example.org/a(b");
    EXPECT_EQ(find_url("ftp://example.org http://x.org/a_b?c=1#d"), "http://x.org/a_b?c=1#d");
    // Trailing punctuation is removed even if only the scheme is left.
    EXPECT_EQ(find_url("https://."), "https://");
    EXPECT_EQ(find_url("no address here"), std::nullopt);
}

// BibTeX output for refs.bib in three styles (make-bbl.sh regenerates them).
BblParse bbl_test_generated(std::string_view style)
{
    auto const text = bbl_test_read(kBblTestdata / (std::string(style) + ".bbl"));
    EXPECT_TRUE(text.has_value()) << style;
    auto parse = parse_bbl(text.value_or(""));
    EXPECT_EQ(parse.seen, 5u) << style;
    EXPECT_TRUE(parse.skipped.empty()) << style;
    return parse;
}

// Returned by value, so the plainnat test can change its own copy. The order is that of the
// entries in the file, and the comparison depends on it.
std::vector<BibEntry> bbl_test_plain_entries()
{
    return {
        { .cite_key = "kelnor2020scaling",
            .entry_type = "misc",
            .authors = { "Ilsa Kelnor", "Bram Quester." },
            .title = "Scaling laws for neural language models",
            .volume = "2001",
            .arxiv_id = "2001.08361",
            .year = 2020 },
        { .cite_key = "marrow1998learning",
            .entry_type = "misc",
            .authors = { "Anna Marrow." },
            .title = "Statistical Learning from Examples",
            .volume = "1998",
            .year = 1998 },
        { .cite_key = "muller2015report",
            .entry_type = "misc",
            .authors = { "Jonas M\u00fcller", "Petra Lind." },
            .title = "A report on things & stuff",
            .pages = "15-07",
            .volume = "07",
            .year = 2015 },
        { .cite_key = "ravudoz2017attention",
            .entry_type = "inproceedings",
            .authors = { "Mirel Oskani Zerire Ravudoz", "Tavo Pellin." },
            .title = "Attention is all you need",
            .booktitle = "Advances in Neural Information Processing Systems",
            .pages = "5998-6008",
            .volume = "6008",
            .year = 2017 },
        { .cite_key = "zadurir2001gradient",
            .entry_type = "article",
            .authors = { "Viza Zadurir", "Devo Direze." },
            .title = "Greedy function approximation: A gradient boosting machine",
            .journal = "Annals of Statistics",
            .pages = "1189-1232",
            .volume = "29",
            .number = "5",
            .year = 2001 },
    };
}

TEST(Bbl, GeneratedPlainStyle)
{
    auto const parse = bbl_test_generated("plain");
    EXPECT_EQ(parse.references, bbl_test_plain_entries()) << bbl_test_show(parse.references);
}

TEST(Bbl, GeneratedPlainnatStyle)
{
    // The same records as plain's, with the URL and DOI blocks plainnat adds.
    // Its "29\penalty0 (5):\penalty0 1189--1232" gives volume 29, number 5.
    auto expected = bbl_test_plain_entries();
    // The positions follow bbl_test_plain_entries: 0 is the arXiv preprint and 4 the journal
    // article. Adding or moving a record there means changing these indexes.
    expected[0].url = "https://arxiv.org/abs/2001.08361";
    expected[4].doi = "10.1214/aos/1013203451";
    auto const parse = bbl_test_generated("plainnat");
    EXPECT_EQ(parse.references, expected) << bbl_test_show(parse.references);
}

TEST(Bbl, GeneratedIeeetrStyle)
{
    // This style writes no `\newblock` between authors, title and venue, so
    // the whole entry is the author block: the names end at the first ". "
    // after an initial, and only the year is read.
    auto const parse = bbl_test_generated("ieeetr");
    // The arXiv identifier is also found in the author block, but no volume is, since that comes
    // from the details. In the book entry 1998 stands inside the title block, where no year is
    // looked for, so its year stays unset.
    std::vector<BibEntry> const expected {
        { .cite_key = "zadurir2001gradient", .entry_type = "misc", .authors = { "V" }, .year = 2001 },
        { .cite_key = "ravudoz2017attention", .entry_type = "misc", .authors = { "Z" }, .year = 2017 },
        { .cite_key = "kelnor2020scaling",
            .entry_type = "misc",
            .authors = { "I" },
            .arxiv_id = "2001.08361",
            .year = 2020 },
        // The book's second block, publisher and place, stands as its title.
        { .cite_key = "marrow1998learning",
            .entry_type = "misc",
            .authors = { "A" },
            .title = "Lindon: Westbrook Press, 1998" },
        { .cite_key = "muller2015report", .entry_type = "misc", .authors = { "J" }, .year = 2015 },
    };
    EXPECT_EQ(parse.references, expected) << bbl_test_show(parse.references);
}

TEST(Bbl, BiblatexFileHasNoBibitems)
{
    QV_NEED_SHARED_FIXTURE(kBblSharedFixtures / "biblatex-biber_full-bbl.bbl");
    auto const text = bbl_test_read(kBblSharedFixtures / "biblatex-biber_full-bbl.bbl");
    if (!text) {
        GTEST_SKIP() << "no shared .bbl fixtures";
    }
    // Comparing with an empty BblParse checks the count and the skipped list too: a file in
    // another format gives nothing, not a list of failures.
    EXPECT_EQ(parse_bbl(*text), BblParse {});
}

TEST(Bbl, AuthorYearFileFromAnotherStyle)
{
    QV_NEED_SHARED_FIXTURE(kBblSharedFixtures / "natbib-aas_xenia_paper.bbl");
    auto const text = bbl_test_read(kBblSharedFixtures / "natbib-aas_xenia_paper.bbl");
    if (!text) {
        GTEST_SKIP() << "no shared .bbl fixtures";
    }
    auto const parse = parse_bbl(*text);
    EXPECT_EQ(parse.seen, 65u);
    // Each entry seen ends up either as a record or as skipped, so the two sizes must add up to
    // the count.
    EXPECT_EQ(parse.references.size() + parse.skipped.size(), 65u);
    BibEntry const* first = bbl_test_find(parse, "bwh95");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->year, 1995);
    // The address is the first argument of `\href`, cut where it ends.
    EXPECT_EQ(first->url, "http://dx.doi.org/10.1086/176166");
    // A brace left in an address would mean it ran on into the second argument of `\href` or past
    // the end of a group.
    for (auto const& entry : parse.references) {
        if (entry.url) {
            EXPECT_EQ(entry.url->find_first_of("{}"), std::string::npos) << entry.cite_key;
        }
    }
}

TEST(Bbl, PlainFileWithEmptyEntries)
{
    QV_NEED_SHARED_FIXTURE(kBblSharedFixtures / "plain_cites_many.bbl");
    auto const text = bbl_test_read(kBblSharedFixtures / "plain_cites_many.bbl");
    if (!text) {
        GTEST_SKIP() << "no shared .bbl fixtures";
    }
    auto const parse = parse_bbl(*text);
    ASSERT_EQ(parse.references.size(), 4u);
    // An entry with a key and no usable text is still a record, of type misc with everything else
    // unset; it is not skipped.
    EXPECT_EQ(parse.references[0], (BibEntry { .cite_key = "Nobody03", .entry_type = "misc" }));
    EXPECT_EQ(parse.references[2],
        (BibEntry { .cite_key = "Nobody01",
            .entry_type = "article",
            // "Nobody Jr, Nobody Sr" reads as a surname and given names.
            .authors = { "Nobody Sr Nobody Jr", "Nobody von Nobody." },
            .title = "My article",
            .journal = "NoJournal",
            .pages = "1-2",
            .volume = "1",
            .number = "1",
            .year = 2006 }));
}

} // namespace
