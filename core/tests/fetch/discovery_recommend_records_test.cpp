// The recommendation frame: seed ids, OpenAlex work keys, rows built from
// OpenAlex work records (the genuine eLife work among them), the co-citation
// keys and rows, the readers of a seed's stored record, and the ranking,
// whose k·n form is held against the direct k²·n loop on random candidates.
#include "base/json_record.h"
#include "discovery/recommend.h"
#include "discovery/recommend_cocitation.h"
#include "discovery/recommend_seeds.h"

#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quorval {
namespace {

using discovery::Recommendation;
using discovery::RecommendationCandidate;

// The kind is the text before the first colon, so "doi:10.1/x" gives "doi"; an id without a colon
// would become its own kind whole. It has to be cut out before the id is moved into the candidate,
// since the parameter's text can't be relied on afterwards. Seeds go in through add_citing_paper
// in the order given, and the row tests below check that order.
RecommendationCandidate recommend_candidate(std::string canonical_id, std::vector<std::string> seeds,
    std::optional<std::int32_t> year = std::nullopt, std::optional<std::string> label = std::nullopt)
{
    RecommendationCandidate candidate;
    candidate.kind = canonical_id.substr(0, canonical_id.find(':'));
    candidate.canonical_id = std::move(canonical_id);
    candidate.year = year;
    candidate.label = std::move(label);
    for (auto const& seed : seeds)
        candidate.add_citing_paper(seed);
    return candidate;
}

// Reduces a ranking to its ids in rank order, so that one vector comparison checks which
// candidates were picked and where, and a failure prints readable ids.
std::vector<std::string> recommend_ids(std::vector<RecommendationCandidate> const& ranked)
{
    std::vector<std::string> ids;
    for (auto const& candidate : ranked)
        ids.push_back(candidate.canonical_id);
    return ids;
}

TEST(RecommendSeeds, TrimsDropsBlanksAndKeepsRepeats)
{
    // Three of the six entries are blank and drop out; the other three trim to a, b and a second
    // a, and come back as a, a, b. No-break and em spaces count as blanks too. The repeat stays,
    // so a caller that needs distinct seeds can't get them from this step.
    std::vector<std::string> const given { "  ", "", " a ", "a", "\u00a0b\u2003", "\t" };
    EXPECT_EQ(discovery::normalize_seed_ids(given), (std::vector<std::string> { "a", "a", "b" }));
    // The limit is held to 1 through 100: 0 rises to 1, 500 falls to 100 and 37 passes unchanged.
    // The ranking itself does accept 0, as the end of its worked examples shows.
    EXPECT_EQ(discovery::clamp_recommend_limit(0), 1u);
    EXPECT_EQ(discovery::clamp_recommend_limit(500), 100u);
    EXPECT_EQ(discovery::clamp_recommend_limit(37), 37u);
}

TEST(RecommendKeys, WorkKeysAndLookupKeys)
{
    struct Case {
        std::string_view id;
        std::optional<std::string> key;
    };
    // A key is a capital W with its number, taken bare or from the end of an OpenAlex link, with
    // outer blanks removed. A lone W, a small w, another letter or a slash after the number gives
    // no key rather than a partial one.
    Case const work_keys[] = {
        { "https://openalex.org/W2741809807", "W2741809807" },
        { "W2741809807", "W2741809807" },
        { " W5 ", "W5" },
        { "W", std::nullopt },
        { "w123", std::nullopt },
        { "A123", std::nullopt },
        { "https://openalex.org/W1/", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : work_keys) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(discovery::openalex_work_key(c.id), c.key);
    }
    // The lookup key is the canonical id without its openalex:, doi: or arxiv: prefix. An unlisted
    // prefix such as pmid: stays in the key, and a bare "arxiv:" gives an empty key instead of
    // falling back to the whole id.
    std::pair<std::string_view, std::string_view> const lookups[] = {
        { "openalex:W1", "W1" },
        { "doi:10.1/x", "10.1/x" },
        { "arxiv:", "" },
        { "pmid:1", "pmid:1" },
        { "arxiv:doi:x", "doi:x" }, // One prefix only.
    };
    for (auto const& [canonical, key] : lookups)
        EXPECT_EQ(discovery::candidate_lookup_key(canonical), key) << canonical;
}

TEST(RecommendRows, IdentityTitleAndYearFromTheWork)
{
    struct Case {
        char const* name;
        char const* work; // nullptr: no record.
        char const* canonical_id;
        char const* value;
        std::optional<std::string> title;
        std::optional<std::int32_t> year;
    };
    // An arXiv link in the record outranks its DOI, and the OpenAlex key is the fallback. The
    // canonical id is in lower case while the value keeps the record's case, as HEP-TH/9901001
    // shows. 2019 is the candidate's own year from the call below, so it is expected wherever the
    // record has no usable year. A display_name serves as title when the title member is absent,
    // not when it is null.
    Case const cases[] = {
        { "arXiv abstract link with a version", R"({"ids": {"arxiv": "https://arxiv.org/abs/2401.01234v3"}, "doi": "https://doi.org/10.1/x"})",
            "arxiv:2401.01234", "2401.01234", std::nullopt, 2019 },
        { "arXiv PDF link", R"({"ids": {"arxiv": "https://arxiv.org/pdf/2401.01234v2.pdf"}})", "arxiv:2401.01234",
            "2401.01234", std::nullopt, 2019 },
        { "arXiv link with a query", R"({"ids": {"arxiv": "https://arxiv.org/abs/2401.01234?context=cs"}})",
            "arxiv:2401.01234", "2401.01234", std::nullopt, 2019 },
        { "a trailing v stays", R"({"ids": {"arxiv": "https://arxiv.org/abs/2401.01234v"}})", "arxiv:2401.01234v",
            "2401.01234v", std::nullopt, 2019 },
        // An old-style id keeps its archive, so two papers of one archive stay apart.
        { "old-style id, upper case", R"({"ids": {"arxiv": "http://arxiv.org/abs/HEP-TH/9901001v1"}})",
            "arxiv:hep-th/9901001", "HEP-TH/9901001", std::nullopt, 2019 },
        { "a path after the id is cut", R"({"ids": {"arxiv": "https://arxiv.org/abs/2401.01234/extra"}})",
            "arxiv:2401.01234", "2401.01234", std::nullopt, 2019 },
        { "arXiv link without a marker hides the DOI",
            R"({"ids": {"arxiv": "arXiv:2401.01234"}, "doi": "https://doi.org/10.1/x", "title": "T"})", "openalex:W9",
            "W9", "T", 2019 },
        { "DOI behind the resolver", R"({"doi": "https://doi.org/https://doi.org/10.1000/ABC", "publication_year": 2021})",
            "doi:10.1000/abc", "10.1000/ABC", std::nullopt, 2021 },
        { "DOI of the resolver alone", R"({"doi": "https://doi.org/", "display_name": "D"})", "openalex:W9", "W9", "D",
            2019 },
        { "another resolver form stays", R"({"doi": "http://dx.doi.org/10.1/Y"})", "doi:http://dx.doi.org/10.1/y",
            "http://dx.doi.org/10.1/Y", std::nullopt, 2019 },
        { "null title does not fall back", R"({"title": null, "display_name": "D"})", "openalex:W9", "W9",
            std::nullopt, 2019 },
        { "fractional year gives the candidate's", R"({"display_name": "D", "publication_year": 2021.0})",
            "openalex:W9", "W9", "D", 2019 },
        { "year beyond 32 bits gives the candidate's", R"({"publication_year": 4294967296})", "openalex:W9", "W9",
            std::nullopt, 2019 },
        { "a record that is not an object", "[1]", "openalex:W9", "W9", std::nullopt, 2019 },
        { "no record", nullptr, "openalex:W9", "W9", std::nullopt, 2019 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The optional keeps "no record" apart from a record that parsed but is not an object, and
        // it owns the parsed value for as long as the row builder holds a pointer to it.
        std::optional<Json> work;
        if (c.work != nullptr)
            work = Json::parse(c.work);
        // The seeds are given out of sorted order, so the check on citing_paper_ids shows that
        // they keep the order in which they were added. The 7 is the number of seeds asked about
        // and is passed through; the strength of 2 comes from the candidate's own two seeds.
        auto const row = discovery::build_recommendation("W9", recommend_candidate("openalex:W9", { "s2", "s1" }, 2019),
            work ? &*work : nullptr, 7);
        EXPECT_EQ(row.canonical_id, c.canonical_id);
        EXPECT_EQ(row.value, c.value);
        // The candidate goes in with the kind openalex. Taking the expected kind from the expected
        // canonical id shows that a row which changes identity changes its kind with it.
        EXPECT_EQ(row.kind, std::string(c.canonical_id).substr(0, std::string(c.canonical_id).find(':')));
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.year, c.year);
        EXPECT_EQ(row.strength, 2u);
        EXPECT_EQ(row.seed_count, 7u);
        EXPECT_EQ(row.citing_paper_ids, (std::vector<std::string> { "s2", "s1" }));
    }
}

TEST(RecommendRows, WrittenWithAbsentFieldsLeftOut)
{
    // Title, year and abstract are missing and so leave no member behind, while the empty author
    // list is still written as []. Comparing the dumped text fixes the order of the members as
    // well.
    auto bare = discovery::build_recommendation("W1", recommend_candidate("openalex:W1", { "p" }), nullptr, 1);
    EXPECT_EQ(json::encode(bare).dump(),
        R"({"canonicalId":"openalex:W1","kind":"openalex","value":"W1","authors":[],"strength":1,"seedCount":1,"citingPaperIds":["p"]})");

    QV_NEED_SHARED_FIXTURE(test::shared_fixture("fixtures/openalex/works_doi_10.7554_elife.01567.json"));
    auto const elife = Json::parse(test::read_text(test::shared_fixture("fixtures/openalex/works_doi_10.7554_elife.01567.json")));
    // Works are filed under the bare key, without the openalex: prefix of the candidate's id. The
    // second candidate, W1, has no entry here on purpose: it must still give a row, built from the
    // candidate alone.
    discovery::WorksByKey works;
    works.try_emplace("W2121398592", elife);
    auto rows = discovery::recommendations_from_candidates(
        { recommend_candidate("openalex:W2121398592", { "a", "b" }), recommend_candidate("openalex:W1", { "c" }) },
        works, 3);
    ASSERT_EQ(rows.size(), 2u);
    auto const written = json::encode(rows[0]);
    // The expected order is not alphabetical, so this check also relies on Json keeping members as
    // they were inserted. The trailing underscore in abstract_ is part of the written name.
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors", "year", "abstract_",
                        "strength", "seedCount", "citingPaperIds" }));
    // The candidate came in under its OpenAlex key, but the record carries a DOI, so the row
    // leaves under the DOI. Two OpenAlex entries with one DOI would therefore share a canonical
    // id.
    EXPECT_EQ(written["canonicalId"], "doi:10.7554/elife.01567");
    EXPECT_EQ(written["title"], elife["title"]);
    EXPECT_EQ(written["year"], 2014);
    EXPECT_EQ(written["authors"].size(), elife["authorships"].size());
    EXPECT_EQ(written["authors"][0], elife["authorships"][0]["author"]["display_name"]);
    EXPECT_TRUE(written["abstract_"].get<std::string>().starts_with("Among various advantages, their small size"));
    EXPECT_EQ(rows[1].canonical_id, "openalex:W1");

    // The rows are moved into the result, so checks on the vector itself have to come before this
    // line. The two leading numbers are the seeds asked about and the seeds that had data.
    discovery::RecommendationResult result { 3, 2, std::move(rows) };
    auto const answer = json::encode(result);
    EXPECT_EQ(answer.begin().key(), "seedCount");
    EXPECT_EQ(answer["seedsWithData"], 2);
    EXPECT_EQ(answer["rows"].size(), 2u);
}

TEST(RecommendRanking, TheWorkedExamples)
{
    struct Case {
        char const* name;
        std::vector<RecommendationCandidate> candidates;
        std::uint32_t limit;
        std::vector<std::string> order;
    };
    // In the diversity case X and Y tie on the same three seeds and X wins by id. Z, with two
    // fresh seeds, then passes Y, whose three are all covered by X. A candidate without a year
    // scores like the oldest year present: doi:a ties with 1990 and goes first by id. Ids compare
    // by bytes, so a capital B comes before a small a. The span between the two 32-bit extremes is
    // 4294967295, which a signed 32-bit subtraction could not hold.
    Case const cases[] = {
        { "strength before recency",
            { recommend_candidate("openalex:Y", { "s1" }, 2024), recommend_candidate("openalex:X", { "s1", "s2", "s3" }, 2020) },
            20, { "openalex:X", "openalex:Y" } },
        { "diversity: Z before Y",
            { recommend_candidate("openalex:Y", { "s1", "s2", "s3" }), recommend_candidate("openalex:Z", { "s4", "s5" }),
                recommend_candidate("openalex:X", { "s1", "s2", "s3" }) },
            3, { "openalex:X", "openalex:Z", "openalex:Y" } },
        { "a limit above the count gives all", { recommend_candidate("doi:b", { "s" }), recommend_candidate("doi:a", { "t" }) },
            100, { "doi:a", "doi:b" } },
        { "the limit cuts", { recommend_candidate("doi:b", { "s" }), recommend_candidate("doi:a", { "t" }) }, 1, { "doi:a" } },
        { "no candidates", {}, 5, {} },
        { "all years equal: strength decides",
            { recommend_candidate("doi:a", { "s" }, 2000), recommend_candidate("doi:b", { "s", "t" }, 2000) }, 5,
            { "doi:b", "doi:a" } },
        { "no year ranks with the oldest",
            { recommend_candidate("doi:a", { "p" }), recommend_candidate("doi:b", { "q" }, 1990),
                recommend_candidate("doi:c", { "r" }, 2000) },
            5, { "doi:c", "doi:a", "doi:b" } },
        { "strength zero and no years: byte order",
            { recommend_candidate("doi:b", {}), recommend_candidate("doi:B", {}), recommend_candidate("doi:ab", {}),
                recommend_candidate("doi:a", {}) },
            5, { "doi:B", "doi:a", "doi:ab", "doi:b" } },
        { "years at the ends of 32 bits",
            { recommend_candidate("doi:old", { "p" }, std::numeric_limits<std::int32_t>::min()),
                recommend_candidate("doi:new", { "q" }, std::numeric_limits<std::int32_t>::max()) },
            5, { "doi:new", "doi:old" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both forms are held to the order worked out by hand. The random test further down shows
        // just that they agree with each other, so these cases are what ties that agreement to the
        // intended ranking.
        EXPECT_EQ(recommend_ids(discovery::rank_recommendations(c.candidates, c.limit)), c.order);
        EXPECT_EQ(recommend_ids(discovery::rank_recommendations_against_every_pick(c.candidates, c.limit)), c.order);
    }
    auto const none = discovery::rank_recommendations({ recommend_candidate("doi:a", { "p" }) }, 0);
    EXPECT_TRUE(none.empty());
}

// Random candidates over few seeds and few distinct years, so that equal
// scores, equal strengths and equal overlaps are common: the two forms must
// pick the same candidates in the same order, ties included.
TEST(RecommendRanking, TheLinearFormPicksWhatTheDirectLoopPicks)
{
    // The fixed seed makes a run repeatable, so a round number in a failure message leads back to
    // the same candidates. The distributions are not specified bit for bit by the standard, so
    // another standard library may draw different ones.
    std::mt19937 random(60);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::uniform_int_distribution<int> count(0, 80);
        // Every third round draws from a pool of at most four seeds, which makes candidates
        // overlap heavily; the others may use up to 90, where many candidates share nothing. Both
        // ends matter, since the overlap with earlier picks is what the two forms compute
        // differently.
        std::uniform_int_distribution<int> seeds_in_play(1, round % 3 == 0 ? 4 : 90);
        int const seed_range = seeds_in_play(random);
        std::uniform_int_distribution<int> seed(0, seed_range - 1);
        std::uniform_int_distribution<int> set_size(0, 5);
        std::uniform_int_distribution<int> year(2018, 2021);
        std::uniform_int_distribution<int> coin(0, 3);
        std::vector<RecommendationCandidate> candidates;
        int const n = count(random);
        // With up to 80 candidates and ids taken modulo 50, repeats start at i = 50, which is
        // given doi:0 again but with its own seeds and year.
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> seeds;
            // The size is drawn once, when the loop starts. Zero leaves a candidate without seeds,
            // and the same seed can be drawn twice for one candidate, so add_citing_paper is also
            // handed repeats.
            for (int s = set_size(random); s > 0; --s)
                seeds.push_back("seed-" + std::to_string(seed(random)));
            // The coin shows 0 in about one draw of four, which leaves the year out and mixes
            // undated candidates with the four possible years.
            std::optional<std::int32_t> maybe_year;
            if (coin(random) != 0)
                maybe_year = year(random);
            // Some ids repeat, so the last tie-break sees equal texts too.
            candidates.push_back(recommend_candidate("doi:" + std::to_string(i % 50), seeds, maybe_year));
        }
        // Limits run from 0 to 100 against 0 to 80 candidates, so rounds can fall on an empty
        // result, a cut list or a limit beyond the count.
        std::uint32_t const limit = std::uniform_int_distribution<std::uint32_t>(0, 100)(random);
        auto const fast = discovery::rank_recommendations(candidates, limit);
        auto const direct = discovery::rank_recommendations_against_every_pick(candidates, limit);
        // Whole candidates are compared, not ids: two candidates may share an id, and a swap
        // between them would not show in a list of ids. The assertion ends the test at the first
        // round that differs.
        ASSERT_EQ(fast, direct);
        EXPECT_EQ(fast.size(), std::min<std::size_t>(candidates.size(), limit));
    }
}

TEST(RecommendCocitation, CitationKeysOfAWork)
{
    struct Case {
        char const* name;
        char const* work;
        std::vector<std::string> keys;
    };
    // An arXiv DOI gives two keys, the DOI first, so the work can be matched under either name. A
    // link and a PDF location that lead to one id give that key once. A landing page of the wrong
    // type does not stop the reading of the PDF address beside it, yet a locations member that is
    // an object instead of a list is passed over whole.
    Case const cases[] = {
        { "DOI of arXiv in any case", R"({"doi": "https://doi.org/10.48550/ARXIV.2106.01234"})",
            { "doi:10.48550/arxiv.2106.01234", "arxiv:2106.01234" } },
        { "arXiv link and PDF location, one key",
            R"({"ids": {"arxiv": "https://arxiv.org/abs/2106.01234v2"}, "locations": [{"landing_page_url": 3, "pdf_url": "https://arxiv.org/pdf/2106.01234v2"}]})",
            { "arxiv:2106.01234" } },
        { "only a location's PDF", R"({"locations": [{"landing_page_url": "https://example.org/x", "pdf_url": "https://ArXiv.org/pdf/2301.00001v1.pdf"}]})",
            { "arxiv:2301.00001" } },
        { "a DOI not of arXiv", R"({"doi": "https://doi.org/10.1000/ABC"})", { "doi:10.1000/abc" } },
        { "not an object", R"("doi:10.1/x")", {} },
        { "members of other types", R"({"doi": 5, "ids": [], "locations": {"pdf_url": "arxiv.org/abs/2101.00001"}})", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery::work_citation_keys(Json::parse(c.work)), c.keys);
    }
}

TEST(RecommendCocitation, TheCandidatesLabelAndYearComeFirst)
{
    // The inverted index maps each word to its positions; "cited" is listed first but stands at 1,
    // so the text has to be rebuilt by position as "Often cited". The author without a name and
    // the bare 4 are skipped. The record's DOI differs from the candidate's, so taking identity
    // from the record would show.
    auto const work = Json::parse(R"({"title": "From the record", "publication_year": 2001, "doi": "https://doi.org/10.9/z",
        "authorships": [{"author": {"display_name": "Ada"}}, {"author": {}}, 4, {"author": {"display_name": "Bo"}}],
        "abstract_inverted_index": {"cited": [1], "Often": [0]}})");
    struct Case {
        char const* name;
        RecommendationCandidate candidate;
        bool with_work;
        std::optional<std::string> title;
        std::optional<std::int32_t> year;
    };
    // This is the reverse of the OpenAlex rows above, where the record's title and year win. Here
    // "Label" and 1999 beat the record's title and 2001, and the record fills just what the
    // candidate lacks.
    Case const cases[] = {
        { "label and year kept", recommend_candidate("doi:10.1/x", { "a" }, 1999, "Label"), true, "Label", 1999 },
        { "the record fills in", recommend_candidate("doi:10.1/x", { "a" }), true, "From the record", 2001 },
        { "no record", recommend_candidate("doi:10.1/x", { "a" }, std::nullopt, "Label"), false, "Label", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const row = discovery::cocitation_recommendation(c.candidate, c.with_work ? &work : nullptr, 4);
        EXPECT_EQ(row.canonical_id, "doi:10.1/x"); // Never re-derived from the record.
        EXPECT_EQ(row.kind, "doi");
        EXPECT_EQ(row.value, "10.1/x");
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.year, c.year);
        auto const authors = c.with_work ? std::vector<std::string> { "Ada", "Bo" } : std::vector<std::string> {};
        EXPECT_EQ(row.authors, authors);
        EXPECT_EQ(row.abstract, c.with_work ? std::optional<std::string>("Often cited") : std::nullopt);
    }
}

TEST(RecommendSeedRecords, ReadWhatTheCommandsTakeAndIgnoreTheRest)
{
    struct Case {
        char const* name;
        char const* text;
        bool parses;
        std::optional<std::string> matched;
        std::vector<std::string> related;
        std::vector<std::string> resolved;
        std::optional<std::size_t> references; // nullopt: not of the co-citation shape.
    };
    // Text that does not parse gives no record, while valid JSON of the wrong shape gives a record
    // whose readers find nothing. In the full record the related list loses "W" and 7 but keeps
    // the second W2. Two of the four references have a usable id, yet the raw count stays 4. A
    // missing reference member counts as an empty list, 0, whereas one of the wrong type gives
    // nullopt.
    Case const cases[] = {
        { "a full record",
            R"({"matched_id": "https://openalex.org/W1", "work": {"related_works": ["https://openalex.org/W2", "W3", "W", 7, "W2"]},
                "referenced_works_resolved": [{"id": "https://openalex.org/W4"}, {"id": 4}, "W5", {"id": "W6", "title": "t"}]})",
            true, "W1", { "W2", "W3", "W2" }, { "W4", "W6" }, 4 },
        { "no references", R"({"matched_id": "W1"})", true, "W1", {}, {}, 0 },
        { "references of the wrong type", R"({"referenced_works_resolved": {"id": "W4"}, "work": []})", true, std::nullopt, {},
            {}, std::nullopt },
        { "a number", "3", true, std::nullopt, {}, {}, std::nullopt },
        { "not JSON", "{\"matched_id\": ", false, std::nullopt, {}, {}, std::nullopt },
        { "not UTF-8", "{\"matched_id\": \"W\xff\"}", false, std::nullopt, {}, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const record = discovery::parse_seed_record(c.text);
        ASSERT_EQ(record.has_value(), c.parses);
        // A text that was expected to fail has no record to read, and dereferencing the empty
        // optional would be undefined, so the readers are skipped for it.
        if (!record)
            continue;
        EXPECT_EQ(discovery::seed_matched_work_key(*record), c.matched);
        EXPECT_EQ(discovery::seed_related_work_keys(*record), c.related);
        std::vector<std::string> resolved;
        for (auto const& [key, work] : discovery::seed_resolved_works_by_key(*record))
            resolved.push_back(key);
        EXPECT_EQ(resolved, c.resolved);
        // Turning the result into an optional size keeps an empty list, 0, apart from a record
        // that is not of the co-citation shape.
        auto const references = discovery::seed_resolved_references(*record);
        EXPECT_EQ(references ? std::optional<std::size_t>(references->size()) : std::nullopt, c.references);
    }
}

} // namespace
} // namespace quorval
