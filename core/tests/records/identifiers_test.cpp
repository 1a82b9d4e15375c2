/*
 * Fixes how paper identifiers are recognised in free text, web addresses and bib keys, and how a
 * title is reduced to a key for comparing. Most tests walk a table whose rows pair a text with the
 * wanted result, where an empty optional means that nothing may be found. The extractors search
 * anywhere in the text, while the prefix helpers look only at its beginning. Many rows differ from
 * a neighbour in one detail, such as a digit too many, and so mark the exact edge of a pattern.
 */
#include <gtest/gtest.h>

#include "records/identifiers.h"

using namespace quorval::records;

namespace {

// Shared by the arXiv, DOI and OpenReview tables. Both views point into string literals, which
// live as long as the program, so the tables can sit at namespace scope.
struct IdCase {
    std::string_view text;
    std::optional<std::string_view> want;
};

// The search goes from the most to the least specific: an id inside an arXiv address, then a
// new-style id anywhere, then an old-style one. A version suffix is left off in each style, so
// "2101.00010v3" and "2101.00010" give the same id.
IdCase const kArxivCases[] = {
    { "2101.00010", "2101.00010" },
    { "arXiv:2101.00010v3", "2101.00010" },
    { "see arXiv:1706.0376 for details", "1706.0376" }, // Four digits after the dot.
    { "https://arxiv.org/abs/2101.00010v2", "2101.00010" },
    { "https://arxiv.org/pdf/2101.00010v2.pdf", "2101.00010" },
    { "https://export.arxiv.org/pdf/2101.00010", "2101.00010" },
    { "https://arxiv.org/html/2101.00010v1#S2", "2101.00010" },
    { "https://arxiv.org/abs/hep-th/9901001v1", "hep-th/9901001" },
    { "math.GT/0309136v2", "math.GT/0309136" },
    { "hep-th/9901001", "hep-th/9901001" },
    // The address holds no id: the whole text is searched.
    { "https://arxiv.org/abs/list?x 1234.56789", "1234.56789" },
    // An id in the address wins over an earlier bare one.
    { "1111.11111 https://arxiv.org/abs/2202.22222", "2202.22222" },
    // New style is tried before old style over the whole text.
    { "hep-th/9901001 and 2101.00010", "2101.00010" },
    { "x2101.00010", std::nullopt }, // No word boundary before the id.
    { "2101.000101", std::nullopt }, // Six digits after the dot.
    { "é2101.00010", std::nullopt }, // An accented letter is a word character too.
    { "HEP-TH/9901001", std::nullopt }, // The archive is lower case.
    { "https://arxiv.org/abs/", std::nullopt },
    { "", std::nullopt },
};

TEST(ExtractArxivId, FindsNewAndOldStyleIdsWithoutVersion)
{
    for (auto const& c : kArxivCases) {
        SCOPED_TRACE(c.text);
        auto const got = extract_arxiv_id(c.text);
        // The wanted view is turned into an owned string explicitly, because std::string does not
        // convert from std::string_view implicitly.
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

// The suffix ends at white space or at "<", which is why the long SICI row stops after "49:8".
// Parentheses inside a DOI stay, but a closing one at the end goes, like the full stop that ends a
// sentence. Letter case is kept: "ABC-def" comes back unchanged.
IdCase const kDoiCases[] = {
    { "10.1000/xyz123", "10.1000/xyz123" },
    { "See doi:10.1145/3368089.3409741.", "10.1145/3368089.3409741" },
    { "(https://doi.org/10.1000/ABC-def)", "10.1000/ABC-def" },
    { "10.1002/(SICI)1097-4571(199806)49:8<693::AID-ASI4>3.0.CO;2-0", "10.1002/(SICI)1097-4571(199806)49:8" },
    { "DOI 10.123/abc", std::nullopt }, // A prefix of three digits.
    { "first 10.1000/a then 10.2000/b", "10.1000/a" },
    { "no doi here", std::nullopt },
};

TEST(ExtractDoi, ReturnsTheFirstDoiAsWrittenWithoutTrailingPunctuation)
{
    for (auto const& c : kDoiCases) {
        SCOPED_TRACE(c.text);
        auto const got = extract_doi(c.text);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

TEST(StripArxivPrefix, TrimsAndDropsOnlyTheTwoKnownPrefixes)
{
    struct Case {
        std::string_view input;
        std::string_view want;
    };
    // Unlike the extractor, this function checks no id and keeps the version: "
    // arXiv:2401.00001v2\n" becomes "2401.00001v2". Leading white space has to go before the
    // prefix can match. The two accepted spellings are "arXiv:" and "arxiv:"; other mixtures of
    // case pass through untouched.
    constexpr Case kCases[] = {
        { "2401.00001", "2401.00001" },
        { "  arXiv:2401.00001v2\n", "2401.00001v2" },
        { "arxiv:hep-th/9901001", "hep-th/9901001" },
        { "ARXIV:2401.00001", "ARXIV:2401.00001" },
        { "ArXiv:2401.00001", "ArXiv:2401.00001" },
        { "arXiv:arXiv:2401.00001", "arXiv:2401.00001" }, // Once only.
        { "\u00a0arXiv:1\u3000", "1" },                    // Unicode white space.
        { " arXiv: ", "" },
        { "", "" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(strip_arxiv_prefix(c.input), c.want);
    }
}

// The DOI must stand at the very first character, without even a "doi:" before it. `extract_doi`
// would find one in "see 10.1000/xyz", so the two functions cannot replace each other.
TEST(StartsWithDoi, OnlyTextThatBeginsWithADoi)
{
    EXPECT_TRUE(starts_with_doi("10.1000/xyz"));
    EXPECT_TRUE(starts_with_doi("10.1000/XYZ 1")); // The rest goes along, encoded.
    EXPECT_FALSE(starts_with_doi("doi:10.1000/xyz"));
    EXPECT_FALSE(starts_with_doi("../../admin?x=10.1000/xyz"));
    EXPECT_FALSE(starts_with_doi("see 10.1000/xyz"));
    EXPECT_FALSE(starts_with_doi(""));
}

// An id is made of letters, digits, "_" and "-". The rows show ten characters accepted, eight
// refused, and a run of seventeen cut to its first fifteen rather than refused. The parameter must
// be `id` itself: in the fourth row `noteId=x` is passed over.
IdCase const kOpenReviewCases[] = {
    { "https://openreview.net/forum?id=H1eA7AEtvS", "H1eA7AEtvS" },
    { "https://openreview.net/pdf?id=H1eA7AEtvS#page=2", "H1eA7AEtvS" },
    { "https://openreview.net/attachment?name=supplementary_material&id=rJ4km2R5t7", "rJ4km2R5t7" },
    { "https://openreview.net/forum?noteId=x&id=abc_DEF-12", "abc_DEF-12" }, // Other parameters before id.
    { "https://openreview.net/forum?id=Short123", std::nullopt }, // Eight characters.
    { "https://openreview.net/forum?id=ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNO" }, // Seventeen: the first fifteen.
    { "https://openreview.net/group?id=ICLR.cc/2024/Conference", std::nullopt },
    { "forum?id=H1eA7AEtvS", std::nullopt }, // No OpenReview host.
    { "https://OPENREVIEW.NET/forum?id=H1eA7AEtvS", std::nullopt }, // The host is matched as written.
};

TEST(ExtractOpenReviewId, FindsTheNoteIdInForumPdfAndAttachmentAddresses)
{
    for (auto const& c : kOpenReviewCases) {
        SCOPED_TRACE(c.text);
        auto const got = extract_openreview_id(c.text);
        EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
    }
}

struct PmlrCase {
    std::string_view text;
    std::optional<PmlrIdentifier> want;
};

// Spellings of one paper are brought to the same pair of volume and paper key. Both parts are
// lower-cased, so "PMLR-V139-Radford21A" equals "pmlr-v139-radford21a", and a file extension, a
// "-supp" ending or a repeated folder name does not enter the key. The volume keeps its leading
// letter, which may be "v" or "r".
PmlrCase const kPmlrCases[] = {
    { "pmlr-v139-radford21a", PmlrIdentifier { "v139", "radford21a" } },
    { "https://proceedings.mlr.press/v139/radford21a.html", PmlrIdentifier { "v139", "radford21a" } },
    { "http://proceedings.mlr.press/v139/radford21a/radford21a.pdf", PmlrIdentifier { "v139", "radford21a" } },
    { "https://proceedings.mlr.press/v139/radford21a-supp.pdf", PmlrIdentifier { "v139", "radford21a" } },
    { "@inproceedings{PMLR-V139-Radford21A,", PmlrIdentifier { "v139", "radford21a" } },
    { "https://PROCEEDINGS.MLR.PRESS/V97/Zhang19B.html", PmlrIdentifier { "v97", "zhang19b" } },
    { "http://www.jmlr.org/proceedings/papers/v37/ioffe15.pdf", PmlrIdentifier { "v37", "ioffe15" } },
    { "https://proceedings.mlr.press/r2/smith99a.html", PmlrIdentifier { "r2", "smith99a" } },
    { "https://proceedings.mlr.press/v139/", std::nullopt },
    { "pmlr-v139-radford", std::nullopt }, // A paper key has a two-digit year.
    { "xpmlr-v139-radford21a", std::nullopt }, // No word boundary before the key.
};

TEST(ParsePmlrIdentifier, AddressesAndBibKeysOfOnePaperAgree)
{
    for (auto const& c : kPmlrCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_pmlr_identifier(c.text), c.want);
    }
}

TEST(ParsePmlrIdentifier, AddressIsTriedBeforeBibKey)
{
    // The bib key comes first in the text, yet the address decides the result: v2 and second20b,
    // not v1 and first10a.
    auto const got = parse_pmlr_identifier("pmlr-v1-first10a see https://proceedings.mlr.press/v2/second20b.html");
    EXPECT_EQ(got, (PmlrIdentifier { "v2", "second20b" }));
}

struct NeuripsCase {
    std::string_view text;
    std::optional<NeuripsIdentifier> want;
};

// Host, layout and hash come back in lower case. The layout is the path before the year, either
// "paper" or "paper_files/paper"; whether "file" or "hash" follows the year is not recorded. The
// last member is filled from what follows "-Supplemental-", here "Conference", while a bare
// "-Supplemental.zip" gives no identifier at all. The year needs four digits and the hash 32, so
// the rows with 2 and 31 are refused.
NeuripsCase const kNeuripsCases[] = {
    { "https://proceedings.neurips.cc/paper_files/paper/2017/file/3f5ee243547dee91fbd053c1c4a845aa-Paper.pdf",
        NeuripsIdentifier { "proceedings.neurips.cc", "paper_files/paper", "2017", "3f5ee243547dee91fbd053c1c4a845aa", std::nullopt } },
    { "https://Papers.NIPS.cc/Paper/2017/hash/3F5EE243547DEE91FBD053C1C4A845AA-Abstract.html",
        NeuripsIdentifier { "papers.nips.cc", "paper", "2017", "3f5ee243547dee91fbd053c1c4a845aa", std::nullopt } },
    { "https://proceedings.neurips.cc/paper/2020/file/1457c0d6bfcb4967418bfb8ac142f64a-Supplemental-Conference.pdf",
        NeuripsIdentifier { "proceedings.neurips.cc", "paper", "2020", "1457c0d6bfcb4967418bfb8ac142f64a", "Conference" } },
    { "https://proceedings.neurips.cc/paper/2020/file/1457c0d6bfcb4967418bfb8ac142f64a-Supplemental.zip", std::nullopt },
    { "https://proceedings.neurips.cc/paper/2020/hash/1457c0d6bfcb4967418bfb8ac142f64-Abstract.html", std::nullopt }, // 31 digits.
    { "https://proceedings.neurips.cc/paper/20/hash/1457c0d6bfcb4967418bfb8ac142f64a-Abstract.html", std::nullopt },
};

TEST(ParseNeuripsIdentifier, ReadsHostLayoutYearHashAndSuffix)
{
    for (auto const& c : kNeuripsCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_neurips_identifier(c.text), c.want);
    }
}

struct KeyCase {
    std::string_view title;
    std::string_view want;
};

KeyCase const kTitleKeyCases[] = {
    { "\u201cAttention Is All You Need!\u201d", "attention is all you need" },
    { "  BERT: Pre-training of Deep   Bidirectional Transformers. ", "bert pre training of deep bidirectional transformers" },
    { "Don\u2019t Stop", "dont stop" }, // A curly apostrophe vanishes without separating.
    { "Don't Stop", "don t stop" },
    { "\u00dcber die Natur", "ber die natur" }, // Accented letters separate and are dropped at the start.
    { "Caf\u00e9 Society", "caf society" },
    { "GPT-4 Technical Report (2023)", "gpt 4 technical report 2023" },
    { "\u0391\u039b\u03a6\u0391 beta", "beta" }, // Greek capitals lower-case to non-ASCII letters.
    { "?!\u2026 --", "" },
    { "", "" },
};

// A title without ASCII letters or digits gives an empty key, so an empty key says nothing about
// whether two titles are equal.
TEST(TitleDedupKey, KeepsAsciiWordsInLowerCaseSeparatedBySingleSpaces)
{
    for (auto const& c : kTitleKeyCases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(title_dedup_key(c.title), c.want);
    }
}

} // namespace
