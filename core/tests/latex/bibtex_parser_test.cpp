// The BibTeX reader: grammar, macros, value rendering, errors, name splitting,
// and the genuine databases of other tools when the shared fixtures are there.
#include "latex/bibtex_parser.h"

#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace quorval;
using latex::BibtexPerson;

namespace {

// Initialised before main runs the tests. Joining paths touches no disk; the folder is first
// opened in ReadsGenuineDatabases, behind its fixture check.
std::filesystem::path const kBibtexSharedFixtures = quorval::test::shared_fixture("fixtures");

// The one entry of `text`, rendered field `name`; "<error: ...>" or "<absent>" otherwise.
std::string bibtex_field_of(std::string const& text, std::string_view name)
{
    auto const db = latex::parse_bibtex(text);
    // A parse failure comes back as text, not as a gtest failure here, so the caller's EXPECT_EQ
    // prints the parser's message next to the wanted value and the table loop goes on to its next
    // row.
    if (!db)
        return "<error: " + db.error() + ">";
    // Guards the index below against an empty result. Rows with @string blocks still have to count
    // as one entry: a macro definition listed as an entry would show up as "<2 entries>".
    if (db->entries.size() != 1)
        return "<" + std::to_string(db->entries.size()) + " entries>";
    auto const value = db->entries[0].field(name);
    // An empty value and an absent one stay apart: `title = {}` gives "", a field that is not
    // there gives "<absent>".
    return value ? *value : "<absent>";
}

struct BibtexValueCase {
    char const* text;
    char const* field;
    char const* want;
};

TEST(BibtexParser, ReadsValuesInEveryFormBibtexAllows)
{
    // Worked example: `pre # {NeurIPS} # " " # 2020` finds the macro defined as `Pre`, so lookup
    // ignores case, and joins "Proc. ", "NeurIPS", " " and "2020". The space inside the macro
    // survives because trimming applies to the joined value; trimming each piece would give
    // "Proc.NeurIPS2020". In the same way b = a # a is "xx", and b # a is "xxx".
    BibtexValueCase const cases[] = {
        { "@article{k, title = {Deep Learning}}", "title", "Deep Learning" },
        { "@article{k, title = \"Deep Learning\"}", "title", "Deep Learning" },
        { "@article(k, title = {Deep Learning})", "title", "Deep Learning" },
        { "@article{k, year = 2020}", "year", "2020" },
        { "@ARTICLE{k, TiTlE = {Mixed case names}}", "title", "Mixed case names" },
        // Macros, the predefined months, concatenation and redefinition.
        { "@string{ jmlr = {J. Mach. Learn. Res.} }\n@article{k, journal = jmlr}", "journal", "J. Mach. Learn. Res." },
        { "@STRING(Pre = \"Proc. \")\n@article{k, booktitle = pre # {NeurIPS} # \" \" # 2020}", "booktitle", "Proc. NeurIPS 2020" },
        { "@article{k, month = jan}", "month", "January" },
        { "@article{k, month = SEP}", "month", "September" },
        { "@article{k, month = dec # {~1}}", "month", "December~1" },
        { "@string{jan = {Jan.}}\n@article{k, month = jan}", "month", "Jan." },
        { "@string{a = {x}}\n@string{b = a # a}\n@article{k, note = b # a}", "note", "xxx" },
        // A macro nobody defined keeps its name.
        { "@article{k, journal = apj}", "journal", "apj" },
        // Protective braces go, escaped ones and commands stay, math stays whole.
        { "@article{k, title = {{BERT}: Pre-training of {D}eep Transformers}}", "title", "BERT: Pre-training of Deep Transformers" },
        { "@article{k, title = {The Set \\{x\\} and Vall{\\'e}e}}", "title", "The Set \\{x\\} and Vall\\'ee" },
        { "@article{k, title = {On $O(n^{2})$ time and {$\\{a\\}$}}}", "title", "On $O(n^{2})$ time and $\\{a\\}$" },
        { "@article{k, title = {50\\% off \\$5}}", "title", "50\\% off \\$5" },
        { "@article{k, title = {A lone $ sign}}", "title", "A lone $ sign" },
        // Line breaks fold into one space; other spacing stays; ends are trimmed.
        { "@article{k, title = {A long\n      title\r\n  here}}", "title", "A long title here" },
        { "@article{k, title = {  Two  spaces  }}", "title", "Two  spaces" },
        { "@article{k, title = \"Quoted {\"}inner{\"} quotes\"}", "title", "Quoted \"inner\" quotes" },
        { "@article{k, title = \"G\\\"odel\"}", "title", "G\\\"odel" },
        { "@article{k, title = {}}", "title", "" },
        // A repeated field keeps its first value.
        { "@article{k, title = {First}, TITLE = {Second}}", "title", "First" },
        // Comment lines between fields, a trailing comma, mixed delimiters.
        { "@article{k,\n % title = {Hidden},\n title = {Shown}, % trailing\n}", "title", "Shown" },
        { "%@article{k, title = {Commented out}}\n@article{k, title = {Live}} % 50% off @misc{", "title", "Live" },
        { "@book{b, title = \"Title\", year = 2021\n)", "year", "2021" },
        { "@misc{k, url = {https://example.org/a%20b#frag}}", "url", "https://example.org/a%20b#frag" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it. The comparison is between a std::string and a literal, hence by content.
        EXPECT_EQ(bibtex_field_of(c.text, c.field), c.want);
    }
}

TEST(BibtexParser, KeepsEntriesInFileOrderAndSkipsWhatIsNoEntry)
{
    // An "@" opens something here when a name and an opening delimiter follow. The address, the
    // lone "@" and "@Comment this line" lack that and pass as text, while @comment with a brace
    // swallows its whole balanced body, including the @article inside it.
    auto const db = latex::parse_bibtex(
        "Text before any entry, with an address a@b.org and @ alone.\n"
        "@comment{ @article{hidden, title = {No}} }\n"
        "@preamble{ \"\\newcommand{\\noop}[1]{}\" }\n"
        "@Comment this line is text\n"
        "@InProceedings{smith:2020/a,\n  title = {One}\n}\n"
        "@misc{bare}\n"
        "@article{smith:2020/a, title = {Repeated key}}\n");
    ASSERT_TRUE(db.has_value()) << db.error();
    // ASSERT, because the lines below index up to entries[2].
    ASSERT_EQ(db->entries.size(), 3u);
    EXPECT_EQ(db->entries[0].key, "smith:2020/a");
    // The type keeps the spelling of the file; code that compares types has to fold the case
    // itself.
    EXPECT_EQ(db->entries[0].entry_type, "InProceedings");
    // Lines count from 1 and point at the "@" of the entry: four lines of text, comment and
    // preamble come before this one.
    EXPECT_EQ(db->entries[0].line, 5u);
    EXPECT_EQ(db->entries[1].key, "bare");
    EXPECT_TRUE(db->entries[1].fields.empty());
    // A repeated cite key yields a second entry and leaves the first alone, unlike a repeated
    // field within one entry, where the later value is dropped.
    EXPECT_EQ(db->entries[2].field("title"), "Repeated key");
    ASSERT_EQ(db->preambles.size(), 1u);
    // The outer quotes go but the braces inside stay, unlike in a rendered field: TeX needs them
    // to read the definition.
    EXPECT_EQ(db->preambles[0], "\\newcommand{\\noop}[1]{}");
    // The raw value keeps the braces that name splitting needs.
    auto const names = latex::parse_bibtex("@book{k, author = {{Barnes and Noble, Inc.} and Doe, Jane}}");
    ASSERT_TRUE(names.has_value());
    // One pair of outer delimiters is gone, the inner braces are not. Rendered, the value would
    // read "Barnes and Noble, Inc. and Doe, Jane", which splits at " and " into three names
    // instead of two.
    EXPECT_EQ(names->entries[0].raw_field("author"), "{Barnes and Noble, Inc.} and Doe, Jane");
    EXPECT_EQ(names->entries[0].raw_field("editor"), std::nullopt);
}

TEST(BibtexParser, RefusesBrokenStructureNamingTheLine)
{
    struct BibtexErrorCase {
        char const* text;
        char const* want;
    };
    BibtexErrorCase const cases[] = {
        { "@article{k,\n title = {Open\n", "line 2: the braces of a value in entry \"k\" are not balanced" },
        { "@article{k,\n title = {Closed}\n", "line 1: entry \"k\" is not closed before the end of the file" },
        { "\n@article{k,\n title {x}}", "line 3: expected \"=\" after the field \"title\" in entry \"k\", found \"{\"" },
        { "@article{k,\n title = {x} year = 2000}", "line 2: expected \",\" or the end of entry \"k\" after the field \"title\", found \"y\"" },
        { "@article{, title = {x}}", "line 1: the @article entry has no cite key" },
        { "@article{k title = {x}}", "line 1: expected \",\" after the cite key of entry \"k\", found \"t\"" },
        { "@article{k, = {x}}", "line 1: expected a field name in entry \"k\", found \"=\"" },
        { "@article{k, title = ,}", "line 1: expected a value in entry \"k\", found \",\"" },
        { "@article{k, title = \"open}", "line 1: a quoted value in entry \"k\" does not end (or its braces are not balanced)" },
        { "@string{ = {x}}", "line 1: expected a macro name in @string, found \"=\"" },
        { "@string{a {x}}", "line 1: expected \"=\" after the macro name \"a\", found \"{\"" },
        { "@preamble{\"x\" \"y\"}", "line 1: expected the end of @preamble, found \"\"\"" },
        { "@article{k, title = {x} # }", "line 1: expected a value in entry \"k\", found \"}\"" },
        { "@article{k, title = \x01}", "line 1: expected a value in entry \"k\", found byte 0x01" },
        { "@misc{a}\n@misc{b}\n\n@misc{c,\n title {x}}", "line 5: expected \"=\" after the field \"title\" in entry \"c\", found \"{\"" },
        { "\n@comment{ never closed @article{k, title = {x}}", "line 2: @comment is not closed before the end of the file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const db = latex::parse_bibtex(c.text);
        // The error text exists only on failure, so a row that parses by mistake must stop here
        // before error() is read.
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error(), c.want);
    }
}

// No clock is checked. Quadratic work would show as a test that takes far too long, and recursion
// per brace as a stack overflow.
TEST(BibtexParser, StaysLinearOnHostileInput)
{
    // Braces nested far deeper than any stack could recurse.
    std::string deep = "@misc{k, title = {";
    // The first brace of the final "}}" closes the value and the second the entry, so the text is
    // balanced and has to parse.
    deep += std::string(200000, '{') + "x" + std::string(200000, '}') + "}}";
    auto const nested = latex::parse_bibtex(deep);
    ASSERT_TRUE(nested.has_value()) << nested.error();
    EXPECT_EQ(nested->entries[0].field("title"), "x");
    // Without an "@" the braces are plain text between entries, so this succeeds with no entries.
    // The next line puts the same braces into a value, where they must balance, and fails.
    EXPECT_EQ(latex::parse_bibtex(std::string(200000, '{')).value().entries.size(), 0u);
    EXPECT_FALSE(latex::parse_bibtex("@misc{k, title = " + std::string(200000, '{')).has_value());

    // Many entries, each knowing its line.
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += "@misc{k" + std::to_string(i) + "}\n";
    auto const entries = latex::parse_bibtex(many);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    EXPECT_EQ(entries->entries.back().line, 100000u);

    // Many fields in one entry, and many comments that never close.
    std::string wide = "@misc{k";
    for (int i = 0; i < 100000; ++i)
        wide += ", f" + std::to_string(i) + " = 1";
    // f7 already has the value 1, so this repeat must change neither the count nor the value.
    // Finding repeats by scanning all earlier fields would cost about five billion comparisons for
    // this entry.
    wide += ", f7 = 2}";
    auto const fields = latex::parse_bibtex(wide);
    ASSERT_TRUE(fields.has_value()) << fields.error();
    EXPECT_EQ(fields->entries[0].fields.size(), 100000u);
    EXPECT_EQ(fields->entries[0].field("f7"), "1");
    std::string comments;
    for (int i = 0; i < 50000; ++i)
        comments += "@comment{";
    EXPECT_FALSE(latex::parse_bibtex(comments).has_value());

    // Each macro doubles the one before: without a bound, 2^40 bytes.
    std::string doubling = "@string{m0 = {0123456789abcdef}}\n";
    // m0 is 16 bytes, m1 is 32, m2 is 64, and m20 would already be 16 MiB, from an input of a few
    // kilobytes. The bound therefore has to apply to the expanded size, not to the size of the
    // text.
    for (int i = 1; i <= 40; ++i)
        doubling += "@string{m" + std::to_string(i) + " = m" + std::to_string(i - 1) + " # m" + std::to_string(i - 1) + "}\n";
    auto const grown = latex::parse_bibtex(doubling);
    ASSERT_FALSE(grown.has_value());
    // Compares part of the message only, so the limit can change without touching this test.
    EXPECT_NE(grown.error().find("bytes once macros are expanded"), std::string::npos) << grown.error();
}

// The four strings of a person are, in order, given names, particle, family name and suffix: "van
// Kluster, Jr., Kevin" becomes { "Kevin", "van", "Kluster", "Jr." }.
struct BibtexNameCase {
    char const* raw;
    std::vector<BibtexPerson> want;
};

TEST(BibtexNames, SplitsPersonsByBibtexRules)
{
    // Without a comma the particle starts at the first lower-case word and runs to the last one
    // before the family name: "Jean de La Fontaine" gives "de" and "La Fontaine". Before a comma
    // it runs from the start, hence "Van de" for Graaff. The last word stays family even in lower
    // case ("da silva"). For a braced accent the accented letter decides: {\'E}mile is a given
    // name, {\'e}mile a particle. With more than two commas the rest is joined as given names ("C,
    // D").
    BibtexNameCase const cases[] = {
        { "Alfred Adler", { { "Alfred", "", "Adler", "" } } },
        { "van Beethoven, Ludwig", { { "Ludwig", "van", "Beethoven", "" } } },
        { "Ludwig van Beethoven", { { "Ludwig", "van", "Beethoven", "" } } },
        { "{Barnes and Noble, Inc.}", { { "", "", "Barnes and Noble, Inc.", "" } } },
        { "Jean de La Fontaine", { { "Jean", "de", "La Fontaine", "" } } },
        { "Charles Louis Xavier Joseph de la Vall{\\'e}e Poussin",
            { { "Charles Louis Xavier Joseph", "de la", "Vall\\'ee Poussin", "" } } },
        { "Ford, Jr., Henry", { { "Henry", "", "Ford", "Jr." } } },
        { "van Kluster, Jr., Kevin", { { "Kevin", "van", "Kluster", "Jr." } } },
        { "Pimentel, Jr. ,Joseph J.", { { "Joseph J.", "", "Pimentel", "Jr." } } },
        { "Francis van der valt Frome", { { "Francis", "van der valt", "Frome", "" } } },
        { "Van de Graaff, R. J.", { { "R. J.", "Van de", "Graaff", "" } } },
        { "Ian {Iliad Ipswich}", { { "Ian", "", "Iliad Ipswich", "" } } },
        { "{John Henry} Ford", { { "John Henry", "", "Ford", "" } } },
        { "{\\'E}mile Zola", { { "\\'Emile", "", "Zola", "" } } },
        { "Jean {\\'e}mile Zola", { { "Jean", "\\'emile", "Zola", "" } } },
        { "Donald~E. Knuth", { { "Donald E.", "", "Knuth", "" } } },
        { "Gómez, Ángel", { { "Ángel", "", "Gómez", "" } } },
        { "María von Ñuñez", { { "María", "von", "Ñuñez", "" } } },
        { "da silva", { { "", "da", "silva", "" } } },
        { "Plato", { { "", "", "Plato", "" } } },
        { "A, B, C, D", { { "C, D", "", "A", "B" } } },
        // Lists: "and" only between white space outside braces, in any case.
        { "Doe, Jane and John  Smith AND {Tom and Jerry}\nand others",
            { { "Jane", "", "Doe", "" }, { "John", "", "Smith", "" }, { "", "", "Tom and Jerry", "" }, { "", "", "others", "" } } },
        { "Anderson, Brandon and Andy Sand", { { "Brandon", "", "Anderson", "" }, { "Andy", "", "Sand", "" } } },
        { " and Doe, J. and  and ", { { "J.", "", "Doe", "" } } },
        { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raw);
        auto const persons = latex::parse_bibtex_names(c.raw);
        ASSERT_TRUE(persons.has_value()) << persons.error();
        // Compares the whole list, so the number and order of persons count too. Empty pieces
        // between two "and" must leave no person behind.
        EXPECT_EQ(*persons, c.want);
    }
    // One bad name refuses the whole list, although "Doe, J." before it is well formed.
    auto const nameless = latex::parse_bibtex_names("Doe, J. and , Anonymous");
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error(), "the name \", Anonymous\" has no family name before its comma");
}

// Databases other tools ship as their own test data.
TEST(BibtexParser, ReadsGenuineDatabases)
{
    // Has to come before the loop below: directory_iterator throws when its folder does not exist.
    QV_NEED_SHARED_FIXTURE(kBibtexSharedFixtures / "bibtex");
    std::vector<std::filesystem::path> databases;
    for (auto const* folder : { "bibtex", "bbl" }) {
        for (auto const& entry : std::filesystem::directory_iterator(kBibtexSharedFixtures / folder)) {
            if (entry.path().extension() == ".bib")
                databases.push_back(entry.path());
        }
    }
    for (auto const& path : databases) {
        SCOPED_TRACE(path.filename().string());
        auto const db = latex::parse_bibtex(test::read_text(path));
        ASSERT_TRUE(db.has_value()) << db.error();
        EXPECT_FALSE(db->entries.empty());
        for (auto const& e : db->entries) {
            // Names are split from the raw value, since rendering would already have removed the
            // braces that protect an "and". Entries without an author are passed over.
            if (auto const raw = e.raw_field("author")) {
                EXPECT_TRUE(latex::parse_bibtex_names(*raw).has_value()) << e.key;
            }
        }
    }

    auto const names = latex::parse_bibtex(test::read_text(kBibtexSharedFixtures / "bibtex/biber_names.bib"));
    ASSERT_TRUE(names.has_value());
    auto person_of = [&](std::string_view key) {
        for (auto const& e : names->entries) {
            if (e.key == key)
                return latex::parse_bibtex_names(*e.raw_field("author")).value().at(0);
        }
        // An unknown key gives an empty person, so the comparison below fails with readable values
        // instead of dereferencing nothing.
        return BibtexPerson {};
    };
    EXPECT_EQ(person_of("L10"), (BibtexPerson { "James", "", "Jolly", "III" }));
    EXPECT_EQ(person_of("L13"), (BibtexPerson { "R. J.", "Van de", "Graaff", "" }));

    auto const strings = latex::parse_bibtex(test::read_text(kBibtexSharedFixtures / "bibtex/citation-js_string-and-preamble.bib"));
    ASSERT_TRUE(strings.has_value());
    EXPECT_EQ(strings->entries.at(0).field("title"), "Foobarbar");
    EXPECT_EQ(strings->preambles, std::vector<std::string> { "Foo-OOh-O" });

    auto const delimiters = latex::parse_bibtex(test::read_text(kBibtexSharedFixtures / "bibtex/citation-js_different-delimiters.bib"));
    ASSERT_TRUE(delimiters.has_value());
    ASSERT_EQ(delimiters->entries.size(), 2u);
    EXPECT_EQ(delimiters->entries[1].field("author"), "Last, First");
}

} // namespace
