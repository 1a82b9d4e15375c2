// The discovery commands' answers on the wire: topics, a library's topics,
// an author's works, multi-source discovery and the DOI resolution, each
// key in the order the window has always read it, null or left out where it
// always was, and the numbers written as before.
#include "discovery/author_works.h"
#include "discovery/discover.h"
#include "discovery/doi_resolve.h"
#include "discovery/search_hit.h"
#include "discovery/topic_library.h"
#include "discovery/topics.h"

#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorval {
namespace {

using discovery::DiscoverSource;

// One row per answer. The written text is owned because dump() returns a temporary string, while
// the name and the expected text point at literals that outlive the table.
struct AnswerCase {
    char const* name;
    std::string written;
    char const* expected;
};

// Builds the one hit that the author's works and the discovery share. The abstract, the url, the
// arXiv id and the patent stay unset, and the expected texts hold no key for them: inside a hit an
// unset field is left out, whereas a topic's or an author's unset field is written as null. The
// canonical id is lower case while value and doi keep their capital L, so a writer that normalised
// either would show.
discovery::SearchHit discovery_answer_hit()
{
    discovery::SearchHit hit;
    hit.canonical_id = "doi:10.7554/elife.01567";
    hit.kind = "doi";
    hit.value = "10.7554/eLife.01567";
    hit.title = "Ecology of soil";
    hit.authors = { "A. Author", "B. Author" };
    hit.year = 2014;
    hit.doi = "10.7554/eLife.01567";
    hit.source = "openalex";
    return hit;
}

// Compares whole dumps as text, so key order, null against absent and the spelling of numbers all
// count. The expected keys aren't alphabetical ("id", "name", "description"), so the records have
// to be written in the order of their declared keys; a JSON object type that sorts its keys would
// fail nearly every row.
TEST(DiscoveryAnswers, AreWrittenKeyForKeyAsTheWindowReadsThem)
{
    // The count is the largest 32-bit unsigned value, which has to come out as 4294967295 and not
    // wrap to a negative number.
    discovery::TopicHit const topic_hit { .id = "T10203", .name = "Ecology",
        .description = "Ecosystems and species.", .works_count = 4294967295u };
    // An unset description and count become null, while the empty name stays an empty string.
    discovery::TopicHit const bare_topic_hit { .id = "T3", .name = "" };
    // The blanks around the subfield are deliberate input: they reach the output unchanged, so the
    // writer does no trimming.
    discovery::TopicDetails const details { .id = "T10203", .name = "Ecology", .description = "Studies of ecosystems.",
        .keywords = { "soil", "water" }, .subfield = " Ecology ", .field = "Environmental Science",
        .domain = "Physical Sciences", .works_count = 12 };
    // Unset keywords are written as [] and not as null, unlike the optional texts beside them.
    discovery::TopicDetails const bare_details { .id = "T1", .name = "One" };
    std::vector<discovery::TopicHit> const topic_hits { topic_hit, bare_topic_hit };

    // The second topic sets neither subfield, field, domain nor primary_count. The three texts
    // become null, but the count is a plain number and becomes 0. The two totals are written as
    // given here; nothing is counted again from the topics.
    discovery::LibraryTopicsResult const library {
        .topics = { { .id = "T2", .name = "Alpha", .subfield = "Sub", .field = "Field of Alpha", .domain = "Dom",
                        .paper_ids = { "p-a", "p-b" }, .primary_count = 1 },
            { .id = "T6", .name = "Delta", .paper_ids = { "p-c" } } },
        .papers_with_topics = 3,
        .paper_count = 10,
    };

    // matched_by is an enum in memory and the word "work" on the wire.
    discovery::OpenAlexAuthorInfo const author { .id = "A5023888391", .display_name = "Jane Doe",
        .institution = "University of Somewhere", .works_count = 120, .cited_by_count = 4500,
        .orcid = "0000-0002-1825-0097", .matched_by = discovery::AuthorMatch::Work };
    // The same hit appears twice so that only the citation count differs: 33 in the first item,
    // null in the second.
    discovery::AuthorWorksResult const works {
        .author = author,
        .works = { { .hit = discovery_answer_hit(), .cited_by_count = 33 }, { .hit = discovery_answer_hit() } },
    };
    // matched_by is left at its default, which is written as "name". The author is present
    // although nearly empty, so an object is expected here; the row with a default
    // AuthorWorksResult expects null instead.
    discovery::AuthorWorksResult const nameless {
        .author = discovery::OpenAlexAuthorInfo { .id = "A1", .display_name = "" },
    };

    discovery::DiscoverResponse discovered;
    discovered.queries = { "soil ecology", "soil carbon" };
    discovered.sources = { DiscoverSource::OpenAlex, DiscoverSource::SemanticScholar };
    // The score is 1/61 + 1/62, written as 0.03252247488101534. The dump prints enough digits to
    // read back the same double, so a writer that rounded or went through float would change this
    // text.
    discovered.papers = { { .hit = discovery_answer_hit(), .key = "doi:10.7554/elife.01567",
        .sources = { DiscoverSource::OpenAlex, DiscoverSource::Crossref }, .matched_queries = { "soil ecology" },
        .score = 1.0 / 61 + 1.0 / 62, .in_library = true } };
    // Set by hand to agree with the single paper marked in_library; encoding doesn't work it out.
    discovered.known_count = 1;
    discovered.source_errors = { { .source = DiscoverSource::Epo, .message = "EPO is not connected." } };

    // The leading blank in current is kept, and done is false without being set.
    discovery::DoiResolveProgress const in_progress { .batch_id = 7, .completed = 1, .total = 3, .current = " 10.1/x" };
    discovery::DoiResolveProgress const finished { .batch_id = 7, .completed = 3, .total = 3, .done = true };
    // The fields are given by position: DOI, arXiv id, error. The last row has an empty DOI and
    // neither result nor error, and it's still written as a full row with two nulls, so rows stay
    // aligned with the DOIs they answer.
    std::vector<discovery::DoiResolution> const resolved { { "10.48550/arXiv.2301.00001", "2301.00001", std::nullopt },
        { "10.1/y", std::nullopt, "OpenAlex answered HTTP 500." }, { "", std::nullopt, std::nullopt } };

    // Every encode call runs while this table is being built, before the first comparison. The
    // empty vectors and default-constructed records are rows of their own because an empty list
    // has to be written as [], never as null or as a missing key.
    AnswerCase const cases[] = {
        { "a topic hit", json::encode(topic_hit).dump(),
            R"({"id":"T10203","name":"Ecology","description":"Ecosystems and species.","worksCount":4294967295})" },
        { "a bare topic hit", json::encode(bare_topic_hit).dump(),
            R"({"id":"T3","name":"","description":null,"worksCount":null})" },
        { "the topic hits", json::encode(topic_hits).dump(),
            R"([{"id":"T10203","name":"Ecology","description":"Ecosystems and species.","worksCount":4294967295},{"id":"T3","name":"","description":null,"worksCount":null}])" },
        { "no topic hits", json::encode(std::vector<discovery::TopicHit> {}).dump(), R"([])" },
        { "a topic's details", json::encode(details).dump(),
            R"({"id":"T10203","name":"Ecology","description":"Studies of ecosystems.","keywords":["soil","water"],"subfield":" Ecology ","field":"Environmental Science","domain":"Physical Sciences","worksCount":12})" },
        { "a bare topic's details", json::encode(bare_details).dump(),
            R"({"id":"T1","name":"One","description":null,"keywords":[],"subfield":null,"field":null,"domain":null,"worksCount":null})" },
        { "a library's topics", json::encode(library).dump(),
            R"({"topics":[{"id":"T2","name":"Alpha","subfield":"Sub","field":"Field of Alpha","domain":"Dom","paperIds":["p-a","p-b"],"primaryCount":1},{"id":"T6","name":"Delta","subfield":null,"field":null,"domain":null,"paperIds":["p-c"],"primaryCount":0}],"papersWithTopics":3,"paperCount":10})" },
        { "no library topics", json::encode(discovery::LibraryTopicsResult {}).dump(),
            R"({"topics":[],"papersWithTopics":0,"paperCount":0})" },
        { "an author's works", json::encode(works).dump(),
            R"({"author":{"id":"A5023888391","displayName":"Jane Doe","institution":"University of Somewhere","worksCount":120,"citedByCount":4500,"orcid":"0000-0002-1825-0097","matchedBy":"work"},"works":[{"hit":{"canonicalId":"doi:10.7554/elife.01567","kind":"doi","value":"10.7554/eLife.01567","title":"Ecology of soil","authors":["A. Author","B. Author"],"year":2014,"doi":"10.7554/eLife.01567","source":"openalex"},"citedByCount":33},{"hit":{"canonicalId":"doi:10.7554/elife.01567","kind":"doi","value":"10.7554/eLife.01567","title":"Ecology of soil","authors":["A. Author","B. Author"],"year":2014,"doi":"10.7554/eLife.01567","source":"openalex"},"citedByCount":null}]})" },
        { "an author found by name", json::encode(nameless).dump(),
            R"({"author":{"id":"A1","displayName":"","institution":null,"worksCount":null,"citedByCount":null,"orcid":null,"matchedBy":"name"},"works":[]})" },
        { "no author", json::encode(discovery::AuthorWorksResult {}).dump(), R"({"author":null,"works":[]})" },
        { "a discovery", json::encode(discovered).dump(),
            R"({"queries":["soil ecology","soil carbon"],"sources":["openalex","semanticScholar"],"papers":[{"hit":{"canonicalId":"doi:10.7554/elife.01567","kind":"doi","value":"10.7554/eLife.01567","title":"Ecology of soil","authors":["A. Author","B. Author"],"year":2014,"doi":"10.7554/eLife.01567","source":"openalex"},"key":"doi:10.7554/elife.01567","sources":["openalex","crossref"],"matchedQueries":["soil ecology"],"score":0.03252247488101534,"inLibrary":true}],"knownCount":1,"sourceErrors":[{"source":"epo","message":"EPO is not connected."}]})" },
        { "an empty discovery", json::encode(discovery::DiscoverResponse {}).dump(),
            R"({"queries":[],"sources":[],"papers":[],"knownCount":0,"sourceErrors":[]})" },
        { "a DOI in progress", json::encode(in_progress).dump(),
            R"({"batchId":7,"completed":1,"total":3,"current":" 10.1/x","done":false})" },
        { "a finished batch", json::encode(finished).dump(),
            R"({"batchId":7,"completed":3,"total":3,"current":null,"done":true})" },
        { "the DOIs' rows", json::encode(resolved).dump(),
            R"([{"doi":"10.48550/arXiv.2301.00001","arxivId":"2301.00001","error":null},{"doi":"10.1/y","arxivId":null,"error":"OpenAlex answered HTTP 500."},{"doi":"","arxivId":null,"error":null}])" },
        { "no DOIs", json::encode(std::vector<discovery::DoiResolution> {}).dump(), R"([])" },
        { "a batch's task", json::encode(discovery::DoiResolveTaskMeta { 7 }).dump(), R"({"batchId":7})" },
        { "a discovery's task", json::encode(discovery::DiscoverTaskMeta { 2, 3 }).dump(),
            R"({"queryCount":2,"sourceCount":3})" },
    };
    for (auto const& c : cases) {
        // Names the row in a failure message. EXPECT_EQ lets the loop go on, so one run shows each
        // answer that changed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

} // namespace
} // namespace quorval
