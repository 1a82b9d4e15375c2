/*
 * Checks how paper identifiers and titles become lookup keys, and how those keys tie a citing
 * paper's references to papers in a library. The first tables feed single strings through the key
 * and title functions; the later tests build a LibraryCanonMap from a small sample library and
 * resolve references against it. The order and spelling of the sample papers decide the expected
 * map entries, title matches and rows, so a change to the sample moves expectations in several
 * tests.
 */
#include <gtest/gtest.h>

#include "db/connection_keys.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval::db;

namespace {

// Turns an expected view into an owning optional string and keeps nullopt as nullopt. A bare
// literal converts on the call, so a test can write opt("p-title-only") and compare it with an
// optional result.
std::optional<std::string> opt(std::optional<std::string_view> text)
{
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// One input text and the key it must give. A want of nullopt means that no key may come back,
// which is not the same as an empty key. Both members are views, so the tables must be filled from
// text that outlives them, such as literals.
struct KeyCase {
    std::string_view text;
    std::optional<std::string_view> want;
};

// From the first address only 2301.12345 is kept: dropping v3 lets every version of a paper share
// one key. Trimming reaches beyond ASCII, since U+00A0 and U+2003 disappear, and so does
// lower-casing, since É becomes é. Text that is blank after trimming gives nullopt and not a bare
// "arxiv:" prefix, under which unrelated blank ids would meet.
KeyCase const kArxivKeyCases[] = {
    { "https://arxiv.org/abs/2301.12345v3", "arxiv:2301.12345" },
    { "hep-th/9901001v2", "arxiv:hep-th/9901001" },
    { "arXiv:2301.12345", "arxiv:2301.12345" },
    { "math.GT/0309136", "arxiv:math.gt/0309136" }, // The whole key is lower-cased.
    // Text without an id is keyed as it stands, trimmed and lower-cased.
    { "not an id", "arxiv:not an id" },
    { " \u00A0Not An ID\u2003", "arxiv:not an id" },
    { "ÉTUDE", "arxiv:étude" },
    { "   ", std::nullopt },
    { "", std::nullopt },
};

TEST(CanonicalArxivKey, KeysTheIdWithoutVersionOrTheWholeText)
{
    for (auto const& c : kArxivKeyCases) {
        // The loop shares one assertion, so the trace is what tells which input failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical_arxiv_key(c.text), opt(c.want));
    }
}

// The full stop that ends 10.1145/3368089.3409741. is dropped while the dot inside the suffix
// stays. Text without a DOI, such as "pending", still gets a key; the blank text gives none.
KeyCase const kDoiKeyCases[] = {
    { "DOI: 10.1000/XYZ123", "doi:10.1000/xyz123" },
    { "https://doi.org/10.1145/3368089.3409741.", "doi:10.1145/3368089.3409741" },
    { "10.1000/ABC", "doi:10.1000/abc" },
    { "pending", "doi:pending" },
    { "\t\n", std::nullopt },
};

TEST(CanonicalDoiKey, KeysTheFirstDoiLowerCased)
{
    for (auto const& c : kDoiKeyCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical_doi_key(c.text), opt(c.want));
    }
}

TEST(CanonicalReferenceKey, PrefersArxivAndSkipsBlankIds)
{
    RefRow both { .arxiv_id = "2301.12345v2", .doi = "10.1000/X", .title = {}, .year = {} };
    // The outer parentheses keep the comma inside the braces from splitting the macro's argument.
    EXPECT_EQ(canonical_reference_key(both), (ReferenceKey { "arxiv:2301.12345", ReferenceKind::Arxiv }));

    // An arXiv id of spaces counts as absent, so the DOI is tried next and also sets the kind.
    RefRow blank_arxiv { .arxiv_id = "  ", .doi = "10.1000/X", .title = {}, .year = {} };
    EXPECT_EQ(canonical_reference_key(blank_arxiv), (ReferenceKey { "doi:10.1000/x", ReferenceKind::Doi }));

    // A title alone gives no key here, because matching a title needs the library map, which this
    // function does not take.
    RefRow title_only { .arxiv_id = {}, .doi = {}, .title = "Some Title", .year = 2020 };
    EXPECT_EQ(canonical_reference_key(title_only), std::nullopt);

    RefRow all_blank { .arxiv_id = "", .doi = " ", .title = {}, .year = {} };
    EXPECT_EQ(canonical_reference_key(all_blank), std::nullopt);
}

// The usable flag is the verdict on the normalised words and not on the raw title, whose
// punctuation and spacing could change its length.
struct TitleCase {
    std::string_view title;
    std::string_view words;
    bool usable;
};

// A usable key needs at least 20 bytes and more than one word: the 34 letters of the single long
// word fail, and so does "schr dinger s cat" with 17 bytes. A non-ASCII letter acts as a
// separator, which is how Schrödinger falls into two words. Lower-casing has to come before that
// filter, or the Kelvin sign would be lost instead of becoming k.
TitleCase const kTitleCases[] = {
    { "Attention Is All You Need!", "attention is all you need", true }, // 25 bytes.
    { "Deep-Learning: A Review", "deep learning a review", true },
    { "Schrödinger's Cat", "schr dinger s cat", false },
    { "  --Graph   Neural\tNetworks--  ", "graph neural networks", true },
    { "\u212A-Means Clustering Revisited", "k means clustering revisited", true }, // Kelvin sign lowers to k.
    { "Supercalifragilisticexpialidocious", "supercalifragilisticexpialidocious", false }, // One word.
    { "A Tiny Title Here X", "a tiny title here x", false },                             // 19 bytes.
    { "A Tiny Title Here Xy", "a tiny title here xy", true },                            // 20 bytes.
    { "深度学习", "", false },
    { "", "", false },
};

TEST(NormalizeTitleWords, KeepsAsciiLettersAndDigitsAsSpaceSeparatedWords)
{
    for (auto const& c : kTitleCases) {
        SCOPED_TRACE(c.title);
        auto const words = normalize_title_words(c.title);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(is_usable_title_key(words), c.usable);
    }
}

// Serves both as the title of p-attention and as a reference title in the self-citation test, so
// the two match by construction.
constexpr std::string_view kAttention = "Attention Is All You Need";

// The order matters, because the first paper to claim a key keeps it. p-dup-doi repeats the DOI of
// p-attention in another case, and its title in other case and punctuation, so it loses both.
// hep-th_9901001 has no stored identifier and can be found only through its own id, whose
// underscore stands for the slash. p-blank has nothing but blank fields.
std::vector<LibraryPaperKeys> sample_library()
{
    return {
        { .id = "p-attention", .arxiv_id = "1706.03762v5", .doi = "10.5555/ATTN", .title = std::string(kAttention) },
        { .id = "p-dup-doi", .arxiv_id = {}, .doi = "10.5555/attn", .title = "Attention is all you need." },
        { .id = "hep-th_9901001", .arxiv_id = {}, .doi = {}, .title = "Short" },
        { .id = "p-title-only", .arxiv_id = {}, .doi = {}, .title = "A Study of Graph Neural Networks" },
        { .id = "p-blank", .arxiv_id = "  ", .doi = "", .title = {} },
    };
}

TEST(BuildLibraryCanonMap, FirstPaperKeepsEachKeyAndTitle)
{
    auto const papers = sample_library();
    auto const map = build_library_canon_map(papers);

    // Seven entries: one from each of the five paper ids, plus one arXiv id and one DOI. The
    // second DOI folds to a key that is already taken, and the blank ids of p-blank add nothing.
    LibraryCanonMap::Index const want_canon {
        { "arxiv:1706.03762", "p-attention" },
        { "doi:10.5555/attn", "p-attention" }, // p-dup-doi comes second.
        { "arxiv:p-attention", "p-attention" },
        { "arxiv:p-dup-doi", "p-dup-doi" },
        { "arxiv:hep-th/9901001", "hep-th_9901001" }, // Found by its folder id.
        { "arxiv:p-title-only", "p-title-only" },
        { "arxiv:p-blank", "p-blank" },
    };
    EXPECT_EQ(map.by_canon(), want_canon);

    // Two of the five papers have an entry. p-dup-doi normalises to the same words as p-attention,
    // "short" is under 20 bytes, and p-blank has no title.
    LibraryCanonMap::Index const want_title {
        { "attention is all you need", "p-attention" },
        { "a study of graph neural networks", "p-title-only" },
    };
    EXPECT_EQ(map.by_title(), want_title);

    // A paper is named by the first key stored for it, its arXiv key first.
    EXPECT_EQ(map.canon_for_paper("p-attention"), std::optional<std::string>("arxiv:1706.03762"));
    // Its DOI key belongs to p-attention, so the first key stored for this paper is the one made
    // from its id. Answering with the DOI would name the other paper.
    EXPECT_EQ(map.canon_for_paper("p-dup-doi"), std::optional<std::string>("arxiv:p-dup-doi"));
    EXPECT_EQ(map.canon_for_paper("nobody"), std::nullopt);
}

TEST(ResolveLibraryPaper, TriesTheKeyThenAUsableTitle)
{
    auto const papers = sample_library();
    auto const map = build_library_canon_map(papers);
    using Title = std::optional<std::string_view>;

    // A key that is in the map decides the result; the title, which matches nothing, is not
    // needed.
    EXPECT_EQ(resolve_library_paper(map, "doi:10.5555/attn", Title("unrelated")), opt("p-attention"));
    // The title is passed raw and normalised during the lookup, so case and the exclamation mark
    // do not matter.
    EXPECT_EQ(resolve_library_paper(map, "doi:10.9/other", Title("a study of GRAPH neural networks!")),
        opt("p-title-only"));
    EXPECT_EQ(resolve_library_paper(map, "doi:10.9/other", std::nullopt), std::nullopt);
    // "Short" is the exact title of hep-th_9901001, yet it is below the length limit and so must
    // not match.
    EXPECT_EQ(resolve_library_paper(map, "doi:10.9/other", Title("Short")), std::nullopt);
}

// Holds the sample library and its map, so that each test states only its references and the rows
// they must give.
class BuildPaperConnections : public testing::Test {
protected:
    std::vector<ConnectionRow> build(std::string_view citing, std::vector<RefRow> const& references) const
    {
        return build_paper_connections(citing, references, m_map, "refs");
    }

    // Must stay above m_map: members are initialised in the order of declaration, and the map is
    // built from this vector.
    std::vector<LibraryPaperKeys> m_papers = sample_library();
    LibraryCanonMap m_map = build_library_canon_map(m_papers);
};

TEST_F(BuildPaperConnections, MakesOneRowPerDistinctKeyInReferenceOrder)
{
    std::vector<RefRow> const references {
        // In the library by arXiv id; the DOI is ignored.
        { .arxiv_id = "arXiv:1706.03762v2", .doi = "10.9/ignored", .title = "Attention (preprint)", .year = 2017 },
        // Outside the library.
        { .arxiv_id = {}, .doi = "10.1000/EXTERNAL", .title = {}, .year = {} },
        // The same key again: the first reference's row stands.
        { .arxiv_id = "https://arxiv.org/abs/1706.03762", .doi = {}, .title = "Again", .year = 2018 },
        // No identifier and a title no paper has.
        { .arxiv_id = {}, .doi = {}, .title = "Completely Unknown Work Title", .year = 2001 },
        // Neither identifier nor title.
        { .arxiv_id = {}, .doi = {}, .title = {}, .year = 1999 },
    };
    // Label and year come from the reference and not from the library, hence "Attention
    // (preprint)". The third reference folds to the first one's key, so its "Again" and 2018 are
    // lost.
    std::vector<ConnectionRow> const want {
        { .src_paper_id = "citing",
            .dst_canon = "arxiv:1706.03762",
            .dst_paper_id = "p-attention",
            .source = "refs",
            .dst_kind = "arxiv",
            .dst_label = "Attention (preprint)",
            .dst_year = 2017 },
        { .src_paper_id = "citing",
            .dst_canon = "doi:10.1000/external",
            .dst_paper_id = std::nullopt,
            .source = "refs",
            .dst_kind = "doi",
            .dst_label = std::nullopt,
            .dst_year = std::nullopt },
    };
    EXPECT_EQ(build("citing", references), want);
}

TEST_F(BuildPaperConnections, MatchesByTitleWhenTheKeyIsNotInTheLibrary)
{
    std::vector<RefRow> const references {
        // Its own key is kept; the title finds the paper.
        { .arxiv_id = {}, .doi = "10.1/other", .title = "A study of graph neural networks", .year = 2020 },
        // No identifier: keyed by the paper its title matches, arXiv key first.
        { .arxiv_id = {}, .doi = {}, .title = "ATTENTION is all you need!!", .year = 2017 },
        // A title too short to match gives no row.
        { .arxiv_id = {}, .doi = {}, .title = "Short", .year = {} },
    };
    auto const rows = build("citing", references);
    // An assertion that stops the test, since the lines below index into rows and would read past
    // its end.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dst_canon, "doi:10.1/other");
    EXPECT_EQ(rows[0].dst_paper_id, opt("p-title-only"));
    // The reference has no identifier, so key and kind come from the matched paper, while the
    // label keeps the reference's own spelling.
    EXPECT_EQ(rows[1].dst_canon, "arxiv:1706.03762");
    EXPECT_EQ(rows[1].dst_kind, "arxiv");
    EXPECT_EQ(rows[1].dst_paper_id, opt("p-attention"));
    EXPECT_EQ(rows[1].dst_label, opt("ATTENTION is all you need!!"));
}

TEST_F(BuildPaperConnections, KeysATitleMatchByDoiWhenThatIsThePapersFirstKey)
{
    // Without an arXiv id the DOI is the first key stored, ahead of the one made from the id
    // p-doi. The kind must follow that key. The title has 28 bytes when normalised, enough to
    // match.
    LibraryPaperKeys const paper { .id = "p-doi", .arxiv_id = {}, .doi = "10.7/Z", .title = "Reliable Methods In Practice" };
    auto const map = build_library_canon_map(std::span(&paper, 1));
    RefRow const reference { .arxiv_id = {}, .doi = {}, .title = "Reliable methods in practice", .year = {} };
    auto const rows = build_paper_connections("citing", std::span(&reference, 1), map, "refs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dst_canon, "doi:10.7/z");
    EXPECT_EQ(rows[0].dst_kind, "doi");
    EXPECT_EQ(rows[0].dst_paper_id, opt("p-doi"));
}

TEST_F(BuildPaperConnections, SkipsReferencesToTheCitingPaperItself)
{
    // The second reference has a DOI outside the library and reaches p-attention by title alone,
    // so the comparison with the citing paper has to come after the title lookup, not just after
    // the key.
    std::vector<RefRow> const references {
        { .arxiv_id = "1706.03762", .doi = {}, .title = {}, .year = {} },                   // By key.
        { .arxiv_id = {}, .doi = "10.3/x", .title = std::string(kAttention), .year = {} }, // By title.
        { .arxiv_id = {}, .doi = "10.1000/external", .title = {}, .year = {} },
    };
    auto const rows = build("p-attention", references);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dst_canon, "doi:10.1000/external");
}

TEST_F(BuildPaperConnections, GivesNoRowsForNoReferences)
{
    EXPECT_TRUE(build("citing", {}).empty());
}

} // namespace
