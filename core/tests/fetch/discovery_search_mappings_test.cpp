/*
 * Pins down how records from Crossref, OpenAlex and Semantic Scholar become search hits, and which
 * records are dropped. Table rows run from JSON text through the strict parser and one mapper to
 * the hit's encoded text, so a single string comparison covers values, key order and absent keys
 * together. Further tests call the whole-answer parsers, first on small hand-written bodies and
 * then on shared fixture files, where chosen fields and key lists are compared. The tests share
 * helpers but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/json_strict.h"
#include "discovery/search_mappings.h"
#include "support/shared_fixtures.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorval {
namespace {

using discovery::SearchHit;

// One record of a service's answer and the hit it must give, written as the
// compact JSON the search commands answer (keys in order, absent optionals
// left out); empty for a record that gives no hit.
struct SearchMappingCase {
    // Also becomes the suffix of the generated test's name, so it may hold only letters and digits
    // and must be unique within its table.
    char const* name;
    char const* record;
    // Compared byte for byte with the encoded hit, so a change of key order or spacing in the
    // encoder fails the rows that expect a hit.
    char const* hit;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failing row would be shown as the raw bytes of three pointers.
std::ostream& operator<<(std::ostream& out, SearchMappingCase const& c)
{
    return out << c.name;
}

// Text that does not parse is recorded as a failure, but the test goes on with a null Json. A row
// that expects no hit then still reports the bad record here, instead of passing because null maps
// to nothing.
Json search_mapping_record(char const* text)
{
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Json());
}

// An encoded hit is a JSON object and dumps to at least two braces, so the empty string can only
// mean that there was no hit.
std::string search_mapped_text(std::optional<SearchHit> const& hit)
{
    return hit ? json::encode(*hit).dump() : std::string();
}

// Carries no state. Each mapper has its own suite type because a table is bound to a suite by that
// type, and the one TEST_P body of the suite runs for every row.
class CrossrefItemMapping : public ::testing::TestWithParam<SearchMappingCase> {};

TEST_P(CrossrefItemMapping, GivesTheHit)
{
    // The left side is a std::string, so this compares characters and not the addresses of two C
    // strings.
    EXPECT_EQ(search_mapped_text(discovery::crossref_item_to_hit(search_mapping_record(GetParam().record))), GetParam().hit);
}

// The canonical id lowers the DOI's case, while value, doi and the built link keep it: 10.1000/XYZ
// gives doi:10.1000/xyz. A link is built when URL is missing or not a string, but an empty URL
// string is kept as it is. Abstracts lose their tags without a space in their place, keep entities
// undecoded and are trimmed at the ends. In "a > b <i c" the stray bracket goes, leaving two
// spaces, and everything from the unclosed tag on is dropped, giving "a  b". Titles are not
// trimmed.
INSTANTIATE_TEST_SUITE_P(Items, CrossrefItemMapping,
    ::testing::Values(
        SearchMappingCase { "UpperCaseDoiNoUrlNoYear", R"({"title":["T"],"DOI":"10.1000/XYZ"})",
            R"({"canonicalId":"doi:10.1000/xyz","kind":"doi","value":"10.1000/XYZ","title":"T","authors":[],)"
            R"("doi":"10.1000/XYZ","source":"crossref","url":"https://doi.org/10.1000/XYZ"})" },
        SearchMappingCase { "EmptyTitleArray", R"({"title":[],"DOI":"10.1/a"})", "" },
        SearchMappingCase { "EmptyFirstTitleLaterOneIgnored", R"({"title":["","Later"],"DOI":"10.1/a"})", "" },
        SearchMappingCase { "TitleNotAnArray", R"({"title":"T","DOI":"10.1/a"})", "" },
        SearchMappingCase { "EmptyDoi", R"({"title":["T"],"DOI":""})", "" },
        SearchMappingCase { "NoDoi", R"({"title":["T"]})", "" },
        SearchMappingCase { "NotAnObject", R"(["T"])", "" },
        SearchMappingCase { "JatsAbstractRunsTogetherAndIsTrimmed",
            R"({"title":["  T  "],"DOI":"10.1/a","abstract":"<jats:title>Abstract</jats:title><jats:p>Body &amp; more. </jats:p>\n","URL":""})",
            R"({"canonicalId":"doi:10.1/a","kind":"doi","value":"10.1/a","title":"  T  ","authors":[],)"
            R"("abstract_":"AbstractBody &amp; more.","doi":"10.1/a","source":"crossref","url":""})" },
        SearchMappingCase { "MarkupOnlyAbstractIsPresentAndEmpty",
            R"({"title":["T"],"DOI":"10.1/a","abstract":"<p></p>","URL":"https://x.org/a"})",
            R"({"canonicalId":"doi:10.1/a","kind":"doi","value":"10.1/a","title":"T","authors":[],)"
            R"("abstract_":"","doi":"10.1/a","source":"crossref","url":"https://x.org/a"})" },
        SearchMappingCase { "StrayClosingBracketAndUnclosedTagAreDropped",
            R"({"title":["T"],"DOI":"10.1/a","abstract":"a > b <i c","URL":5})",
            R"({"canonicalId":"doi:10.1/a","kind":"doi","value":"10.1/a","title":"T","authors":[],)"
            R"("abstract_":"a  b","doi":"10.1/a","source":"crossref","url":"https://doi.org/10.1/a"})" },
        SearchMappingCase { "AuthorNames",
            R"({"title":["T"],"DOI":"10.1/a","author":[{"given":"Ada","family":"Lovelace"},{"name":"Org"},)"
            R"({"given":"Alan","family":""},{"family":"Turing","given":7},"x",{"given":"","family":""}],)"
            R"("issued":{"date-parts":[[2021,5,3]]}})",
            R"({"canonicalId":"doi:10.1/a","kind":"doi","value":"10.1/a","title":"T",)"
            R"("authors":["Ada Lovelace","Alan","Turing"],"year":2021,"doi":"10.1/a","source":"crossref",)"
            R"("url":"https://doi.org/10.1/a"})" },
        SearchMappingCase { "NegativeYear", R"({"title":["T"],"DOI":"10.1/a","issued":{"date-parts":[[-44]]},"URL":"u"})",
            R"({"canonicalId":"doi:10.1/a","kind":"doi","value":"10.1/a","title":"T","authors":[],"year":-44,)"
            R"("doi":"10.1/a","source":"crossref","url":"u"})" }),
    [](auto const& info) { return std::string(info.param.name); });

// Every shape of `issued` that gives no year.
TEST(CrossrefIssuedYear, AnythingButAWholeFirstPartGivesNone)
{
    // In turn: a float, a string, an empty first part, no parts, a part that is not an array, a
    // number beyond 32 bits (the largest signed value is 2147483647), a null, and an `issued` that
    // is not an object. A bad date costs only the year, never the hit.
    for (char const* issued : { R"({"date-parts":[[2021.0,1]]})", R"({"date-parts":[["2021"]]})",
             R"({"date-parts":[[]]})", R"({"date-parts":[]})", R"({"date-parts":[2021]})",
             R"({"date-parts":[[5000000000]]})", R"({"date-parts":[[null]]})", R"([[2021]])" }) {
        // The joined string is a temporary that lives until the end of this full expression, so
        // the pointer stays valid for the whole parse.
        auto const item = search_mapping_record((std::string(R"({"title":["T"],"DOI":"10.1/a","issued":)") + issued + "}").c_str());
        auto const hit = discovery::crossref_item_to_hit(item);
        // Must be an ASSERT, since the next line dereferences the hit. A failure here ends the
        // loop, leaving the later shapes unchecked.
        ASSERT_TRUE(hit.has_value()) << issued;
        EXPECT_EQ(hit->year, std::nullopt) << issued;
    }
}

// An arXiv id outranks a DOI as the hit's identity, and the DOI is still reported beside it. With
// neither, the record remains a hit whose canonicalId, kind and value are empty, so an empty id
// must not be taken for a missing record.
class OpenAlexWorkMapping : public ::testing::TestWithParam<SearchMappingCase> {};

TEST_P(OpenAlexWorkMapping, GivesTheHit)
{
    EXPECT_EQ(search_mapped_text(discovery::openalex_work_to_hit(search_mapping_record(GetParam().record))), GetParam().hit);
}

// The id is what follows /abs/, /pdf/ or /html/, and /abs/ wins even when it comes later in the
// link. Then .pdf endings and a lower-case version go: 2106.01234v2.pdf.pdf gives 2106.01234, but
// 2401.0007V1 keeps its capital V1. An id of just v2 becomes empty, so the DOI takes over. The DOI
// link prefix is removed repeatedly and only in lower case, while url keeps the original text.
// display_name stands in for an absent title, not for a null one. The inverted index
// {"b":[1],"a":[0]} is put back in position order as "a b".
INSTANTIATE_TEST_SUITE_P(Works, OpenAlexWorkMapping,
    ::testing::Values(
        SearchMappingCase { "ArxivAbstractPageAndDoiLink",
            R"({"title":"T","doi":"https://doi.org/10.48550/arXiv.2106.01234",)"
            R"("ids":{"arxiv":" https://arxiv.org/abs/2106.01234v3 "},"publication_year":2021})",
            R"({"canonicalId":"arxiv:2106.01234","kind":"arxiv","value":"2106.01234","title":"T","authors":[],)"
            R"("year":2021,"doi":"10.48550/arXiv.2106.01234","arxivId":"2106.01234","source":"openalex",)"
            R"("url":"https://doi.org/10.48550/arXiv.2106.01234"})" },
        SearchMappingCase { "ArxivPdfLinkWithoutDoiLinksTheAbstractPage",
            R"({"title":"T","ids":{"arxiv":"https://arxiv.org/pdf/2106.01234v2.pdf.pdf"}})",
            R"({"canonicalId":"arxiv:2106.01234","kind":"arxiv","value":"2106.01234","title":"T","authors":[],)"
            R"("arxivId":"2106.01234","source":"openalex","url":"https://arxiv.org/abs/2106.01234"})" },
        SearchMappingCase { "ArxivHtmlLinkCutAtFragment",
            R"({"title":"T","ids":{"arxiv":"https://arxiv.org/html/2401.0007V1#S2"}})",
            R"({"canonicalId":"arxiv:2401.0007v1","kind":"arxiv","value":"2401.0007V1","title":"T","authors":[],)"
            R"("arxivId":"2401.0007V1","source":"openalex","url":"https://arxiv.org/abs/2401.0007V1"})" },
        SearchMappingCase { "OldStyleIdKeepsItsArchive",
            R"({"title":"T","ids":{"arxiv":"https://arxiv.org/pdf/math.AG/0101001v2.pdf"}})",
            R"({"canonicalId":"arxiv:math.ag/0101001","kind":"arxiv","value":"math.AG/0101001","title":"T","authors":[],)"
            R"("arxivId":"math.AG/0101001","source":"openalex","url":"https://arxiv.org/abs/math.AG/0101001"})" },
        SearchMappingCase { "AbsMarkerWinsWhereverItIs",
            R"({"title":"T","ids":{"arxiv":"https://arxiv.org/pdf/1111.1111?from=/abs/2222.2222"}})",
            R"({"canonicalId":"arxiv:2222.2222","kind":"arxiv","value":"2222.2222","title":"T","authors":[],)"
            R"("arxivId":"2222.2222","source":"openalex","url":"https://arxiv.org/abs/2222.2222"})" },
        SearchMappingCase { "IdEmptiedByTheVersionRuleFallsToTheDoi",
            R"({"title":"T","doi":"https://doi.org/https://doi.org/10.1/X","ids":{"arxiv":"https://arxiv.org/abs/v2"}})",
            R"({"canonicalId":"doi:10.1/x","kind":"doi","value":"10.1/X","title":"T","authors":[],"doi":"10.1/X",)"
            R"("source":"openalex","url":"https://doi.org/https://doi.org/10.1/X"})" },
        SearchMappingCase { "NoMarkerNoArxivIdAndPrefixCaseMatters",
            R"({"title":"T","doi":"HTTPS://DOI.ORG/10.1/a","ids":{"arxiv":"arXiv:2106.01234"}})",
            R"({"canonicalId":"doi:https://doi.org/10.1/a","kind":"doi","value":"HTTPS://DOI.ORG/10.1/a","title":"T",)"
            R"("authors":[],"doi":"HTTPS://DOI.ORG/10.1/a","source":"openalex","url":"HTTPS://DOI.ORG/10.1/a"})" },
        SearchMappingCase { "NeitherIdentifierStillAHitWithEmptyIdentity",
            R"({"display_name":"Named","doi":null,"ids":{"arxiv":7},"publication_year":2021.0,)"
            R"("authorships":[{"author":{"display_name":"A"}},{"author":null},5,{"author":{"display_name":""}},)"
            R"({"author":{"display_name":3}}],"abstract_inverted_index":{"b":[1],"a":[0]}})",
            R"({"canonicalId":"","kind":"","value":"","title":"Named","authors":["A",""],"abstract_":"a b",)"
            R"("source":"openalex"})" },
        SearchMappingCase { "NullTitleDoesNotFallBack", R"({"title":null,"display_name":"Named","doi":"https://doi.org/10.1/a"})", "" },
        SearchMappingCase { "EmptyTitle", R"({"title":"","doi":"https://doi.org/10.1/a"})", "" },
        SearchMappingCase { "NoTitleAtAll", R"({"doi":"https://doi.org/10.1/a"})", "" },
        SearchMappingCase { "NotAnObject", R"("W1")", "" },
        SearchMappingCase { "ZeroYearAndUntrimmedTitle", R"({"title":" T ","publication_year":0})",
            R"({"canonicalId":"","kind":"","value":"","title":" T ","authors":[],"year":0,"source":"openalex"})" }),
    [](auto const& info) { return std::string(info.param.name); });

// Identity is tried in the order arXiv id, DOI, paperId, with an empty arXiv id or DOI passed
// over. Unlike OpenAlex works, a paper with none of the three gives no hit.
class SemanticScholarPaperMapping : public ::testing::TestWithParam<SearchMappingCase> {};

TEST_P(SemanticScholarPaperMapping, GivesTheHit)
{
    EXPECT_EQ(search_mapped_text(discovery::semantic_scholar_paper_to_hit(search_mapping_record(GetParam().record))), GetParam().hit);
}

// The arXiv version is kept here: 2303.08774v2 stays whole in the id and the link, where the
// OpenAlex mapper would cut the v2. A paperId keeps its case even in the canonical id, as in
// ss:AbC9. An empty paperId still counts and gives "ss:", but a null one does not. An empty
// abstract is left out altogether, whereas Crossref's markup-only abstract stays as an empty
// string. An author without a name is skipped, and one with an empty name is kept.
INSTANTIATE_TEST_SUITE_P(Papers, SemanticScholarPaperMapping,
    ::testing::Values(
        SearchMappingCase { "ArxivAndDoiNullPdfLinksTheAbstractPage",
            R"({"paperId":"abc","title":"GPT","externalIds":{"ArXiv":"2303.08774v2","DOI":"10.48550/ARXIV.2303.08774"},)"
            R"("year":2023,"abstract":null,"openAccessPdf":null,"authors":[{"name":"A"},{"authorId":"1"},"x",{"name":""}]})",
            R"({"canonicalId":"arxiv:2303.08774v2","kind":"arxiv","value":"2303.08774v2","title":"GPT",)"
            R"("authors":["A",""],"year":2023,"doi":"10.48550/ARXIV.2303.08774","arxivId":"2303.08774v2",)"
            R"("source":"ss","url":"https://arxiv.org/abs/2303.08774v2"})" },
        SearchMappingCase { "EmptyArxivIsADoiHit",
            R"({"paperId":"abc","title":"T","externalIds":{"ArXiv":"","DOI":"10.1/AB"},"abstract":"Text."})",
            R"({"canonicalId":"doi:10.1/ab","kind":"doi","value":"10.1/AB","title":"T","authors":[],"abstract_":"Text.",)"
            R"("doi":"10.1/AB","source":"ss","url":"https://doi.org/10.1/AB"})" },
        SearchMappingCase { "PaperIdOnlyKeepsItsCaseAndLinksThePdf",
            R"({"paperId":"AbC9","title":"T","externalIds":{"MAG":"1"},"openAccessPdf":{"url":"https://x.org/a.pdf"},"year":2021.0})",
            R"({"canonicalId":"ss:AbC9","kind":"ss","value":"AbC9","title":"T","authors":[],"source":"ss",)"
            R"("url":"https://x.org/a.pdf"})" },
        SearchMappingCase { "EmptyPaperIdCountsAndNoLink", R"({"paperId":"","title":"T","abstract":""})",
            R"({"canonicalId":"ss:","kind":"ss","value":"","title":"T","authors":[],"source":"ss"})" },
        SearchMappingCase { "NoIdentifierAtAll", R"({"paperId":null,"title":"T","externalIds":{"DOI":""}})", "" },
        SearchMappingCase { "NoTitle", R"({"paperId":"a","title":""})", "" },
        SearchMappingCase { "NotAnObject", R"(null)", "" }),
    [](auto const& info) { return std::string(info.param.name); });

// Separates two kinds of bad answer: valid JSON of the wrong shape gives an empty list, while text
// that is not JSON gives an error.
TEST(SearchAnswerLists, ReadTheirListAndAnswerTheReadersSentenceForText)
{
    // One body serves all three parsers because each looks under its own key: message.items,
    // results or data. The numbers are the hits expected from each.
    struct Case {
        char const* body;
        std::size_t crossref;
        std::size_t openalex;
        std::size_t semantic_scholar;
    };
    // In the first body each list holds one usable record. Crossref drops 1 and {}, OpenAlex
    // accepts a bare title and drops null, and Semantic Scholar drops the second paper because it
    // has no identifier. The other bodies have lists of the wrong type, missing keys or an array
    // at the top.
    for (auto const& c : {
             Case { R"({"message":{"items":[{"title":["T"],"DOI":"d"},1,{}]},"results":[{"title":"T"},null],)"
                    R"("data":[{"title":"T","paperId":"p"},{"title":"T"}]})",
                 1, 1, 1 },
             Case { R"({"message":{"items":{}},"results":{},"data":"x"})", 0, 0, 0 },
             Case { R"({"message":[],"results":null})", 0, 0, 0 },
             Case { "[]", 0, 0, 0 },
         }) {
        EXPECT_EQ(discovery::parse_crossref_answer(c.body).value().size(), c.crossref) << c.body;
        EXPECT_EQ(discovery::parse_openalex_answer(c.body).value().size(), c.openalex) << c.body;
        EXPECT_EQ(discovery::parse_semantic_scholar_answer(c.body).value().size(), c.semantic_scholar) << c.body;
    }
    EXPECT_EQ(discovery::parse_crossref_answer("<html>").error(), "expected value at line 1 column 1");
    EXPECT_EQ(discovery::parse_openalex_answer("{\"results\": [\n}").error(), "expected value at line 2 column 1");
    EXPECT_EQ(discovery::parse_semantic_scholar_answer("").error(), "EOF while parsing a value at line 1 column 0");
}

// The genuine answers, mapped whole.

std::string search_mapping_fixture_text(std::filesystem::path const& path)
{
    // Binary mode keeps the bytes as stored, with no line-ending translation on Windows. A file
    // that cannot be opened yields an empty string, which the parsers turn into an error and not
    // into an empty list.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Shows which optional fields a hit carries, since absent ones have no key, without spelling out
// long texts. The order counts too, and it is not alphabetical, so the encoded object has to
// preserve insertion order.
std::vector<std::string> search_hit_keys(SearchHit const& hit)
{
    std::vector<std::string> keys;
    // Held in a named variable because items() only refers to the object. Calling it on a
    // temporary in the loop header could leave the loop reading a destroyed value.
    auto const object = json::encode(hit);
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

TEST(SearchMappingFixtures, CrossrefQueryAnswerRows2)
{
    auto const path = test::shared_fixture("fixtures/crossref/works_query_ecology_rows2.json");
    QV_NEED_SHARED_FIXTURE(path);
    auto const hits = discovery::parse_crossref_answer(search_mapping_fixture_text(path)).value();
    // Stops the test before the indexing below could run past the end of a shorter list.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].canonical_id, "doi:10.1093/obo/9780199830060-0238");
    EXPECT_EQ(hits[0].title, "Communicating Ecology");
    EXPECT_EQ(hits[0].authors, std::vector<std::string> {});
    // Comparing the optional directly with a number makes a missing year an ordinary failure, with
    // no need to unwrap it first.
    EXPECT_EQ(hits[0].year, 2022);
    EXPECT_EQ(hits[0].url, "https://doi.org/10.1093/obo/9780199830060-0238");
    ASSERT_TRUE(hits[0].abstract.has_value());
    EXPECT_TRUE(hits[0].abstract->starts_with("Communication is perhaps the most important")) << *hits[0].abstract;
    EXPECT_EQ(hits[0].abstract->find('<'), std::string::npos);
    EXPECT_EQ(hits[1].title, "Chemical Ecology");
    EXPECT_EQ(hits[1].authors, std::vector<std::string> { "André Kessler" });
    EXPECT_EQ(hits[1].year, 2012);
    // The only key missing from the full set is arxivId, which Crossref hits do not carry in these
    // tests.
    EXPECT_EQ(search_hit_keys(hits[1]), (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors",
                                     "abstract_", "year", "doi", "source", "url" }));
}

TEST(SearchMappingFixtures, CrossrefAuthorQueryAnswer)
{
    auto const path = test::shared_fixture("fixtures/crossref/works_query_ecology_author.json");
    QV_NEED_SHARED_FIXTURE(path);
    auto const hits = discovery::parse_crossref_answer(search_mapping_fixture_text(path)).value();
    ASSERT_EQ(hits.size(), 20u);
    // Counted so that the check inside the branch cannot pass merely because no hit had an
    // abstract.
    std::size_t with_abstract = 0;
    for (auto const& hit : hits) {
        EXPECT_EQ(hit.source, "crossref");
        EXPECT_EQ(hit.kind, "doi");
        // Holds because value keeps the DOI as Crossref wrote it. The canonical id would not do
        // here, having its case lowered and a prefix added.
        EXPECT_EQ(hit.url, "https://doi.org/" + hit.value);
        EXPECT_TRUE(hit.year.has_value()) << hit.title;
        // Carl Boettiger is on every one of them, given name first.
        EXPECT_NE(std::find(hit.authors.begin(), hit.authors.end(), "Carl Boettiger"), hit.authors.end()) << hit.title;
        if (hit.abstract) {
            ++with_abstract;
            EXPECT_EQ(hit.abstract->find("jats:"), std::string::npos) << *hit.abstract;
        }
    }
    // The other five of the twenty have no abstract, and hits[2], whose keys are listed below, is
    // one of them.
    EXPECT_EQ(with_abstract, 15u);
    // The title element's word runs into the white space before the paragraph.
    EXPECT_TRUE(hits[0].abstract->starts_with("Abstract\n                  Encouraged by decision makers"))
        << *hits[0].abstract;
    // Titles are kept as Crossref writes them, inline markup and all.
    EXPECT_TRUE(hits[5].title.starts_with("<scp>T</scp>reebase")) << hits[5].title;
    EXPECT_EQ(hits[8].authors,
        (std::vector<std::string> { "T. Alex Perkins", "Carl Boettiger", "Benjamin L. Phillips" }));
    EXPECT_EQ(hits[9].year, 2023);
    // A record without an abstract has no abstract_ key at all, neither null nor empty.
    EXPECT_EQ(search_hit_keys(hits[2]),
        (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors", "year", "doi", "source", "url" }));
}

TEST(SearchMappingFixtures, OpenAlexSampleAnswer)
{
    auto const path = test::shared_fixture("fixtures/openalex/works_sample5.json");
    QV_NEED_SHARED_FIXTURE(path);
    auto const hits = discovery::parse_openalex_answer(search_mapping_fixture_text(path)).value();
    ASSERT_EQ(hits.size(), 5u);
    std::vector<std::string> ids;
    // Kept as optionals so that a work without a year would show up in the comparison as a
    // mismatch at its own position.
    std::vector<std::optional<std::int32_t>> years;
    for (auto const& hit : hits) {
        ids.push_back(hit.canonical_id);
        years.push_back(hit.year);
        EXPECT_EQ(hit.source, "openalex");
        EXPECT_EQ(hit.arxiv_id, std::nullopt);
    }
    // Three of the five works have no usable identifier and still appear, in the answer's order.
    // Since the empty id repeats, canonical ids cannot serve as unique keys over a list of hits.
    EXPECT_EQ(ids, (std::vector<std::string> { "", "", "doi:10.5580/1cbc", "", "doi:10.1016/j.landusepol.2004.08.009" }));
    EXPECT_EQ(years, (std::vector<std::optional<std::int32_t>> { 2015, 1982, 2009, 2013, 2004 }));
    // Non-Latin names must come through unchanged, which also requires this source to be saved and
    // compiled as UTF-8.
    EXPECT_EQ(hits[0].authors, (std::vector<std::string> { "Беспалов Дмитрий Николаевич", "Казаков Михаил Анатольевич" }));
    EXPECT_EQ(hits[2].title, "Skin Glue Improves Outcome after Excision and Primary Closure of Sacrococcygeal Pilonidal Disease");
    EXPECT_EQ(hits[2].url, "https://doi.org/10.5580/1cbc");
    ASSERT_TRUE(hits[2].abstract.has_value());
    EXPECT_TRUE(hits[2].abstract->starts_with("Evaluating the effect of Histoacryl on the outcome")) << *hits[2].abstract;
    EXPECT_TRUE(hits[3].abstract->ends_with("democratic world has brought to it")) << *hits[3].abstract;
    // With no DOI and no arXiv id there is nothing to link to, so doi and url are both left out.
    // The hit with a DOI, checked next, has both.
    EXPECT_EQ(search_hit_keys(hits[0]),
        (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors", "year", "source" }));
    EXPECT_EQ(search_hit_keys(hits[2]), (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors",
                                     "abstract_", "year", "doi", "source", "url" }));
}

} // namespace
} // namespace quorval
