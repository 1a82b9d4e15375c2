/*
 * Tests the stage that fetches a paper's OpenAlex work and adds the works it cites to
 * references.json. The lower tests check how a work turns into a reference and which id two
 * references are compared by; the merge tests then write openalex.json and references.json by hand
 * and run only the merge. The stage tests go the whole way: metadata.yaml leads to a request, the
 * fetch writes openalex.json, and the merge reads that back. Results are checked in the returned
 * value, the files and the log, and a failed merge must leave an existing list exactly as it was.
 */
#include <gtest/gtest.h>

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "events/pipeline_log.h"
#include "net/service_urls.h"
#include "pipeline/openalex_record.h"
#include "pipeline/openalex_stage.h"
#include "records/references.h"
#include "support/fake_http_server.h"
#include "support/run_as_nobody.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks openalex_stage_folder_locks;
} // namespace

using namespace quorval;
using namespace quorval::pipeline;

namespace {

// Passed to the merge and to the stage, and expected back in the paper field of their log lines.
constexpr std::string_view kOpenAlexStagePaperId = "1f4e2a9c-8d3b-4c6e-a7f0-5b9d2c1e3a84";

/// A cited work in OpenAlex's layout.
Json openalex_stage_work(std::string const& id, std::optional<std::string> doi, std::string const& title,
    std::vector<std::string> const& authors = {}, std::optional<int> year = std::nullopt)
{
    Json authorships = Json::array();
    for (auto const& name : authors)
        authorships.push_back({ { "author", { { "id", "https://openalex.org/A1" }, { "display_name", name } } },
            { "raw_author_name", name } });
    // The doi key is present even without a DOI, as null, while publication_year is left out when
    // there is no year. Code under test meets both ways of saying that a value is missing.
    Json work = { { "id", "https://openalex.org/" + id }, { "doi", nullptr }, { "title", title },
        { "display_name", title }, { "authorships", authorships } };
    // Stored as an address, so the prefix has to be stripped before the DOI can match one listed
    // in bare form.
    if (doi)
        work["doi"] = "https://doi.org/" + *doi;
    if (year)
        work["publication_year"] = *year;
    return work;
}

// The source "html" tells a listed reference from merged ones, whose source is "openalex".
records::RichReference openalex_stage_listed(std::string raw, std::optional<std::string> doi,
    std::optional<std::string> title = std::nullopt)
{
    records::RichReference reference;
    reference.raw = std::move(raw);
    reference.doi = std::move(doi);
    reference.title = std::move(title);
    reference.source = "html";
    return reference;
}

// Takes any JSON as the resolved value, so a test can also write one that is not an array.
void openalex_stage_write_record(std::filesystem::path const& folder, Json const& resolved)
{
    Json record = { { "version", 1 }, { "fetched_at", "2024-03-05T07:08:09Z" }, { "match_method", "doi" },
        { "matched_id", "https://openalex.org/W1" }, { "work", Json::object() },
        { "referenced_works_resolved", resolved } };
    quorval::test::write_text(folder / "openalex.json", record.dump(2));
}

void openalex_stage_write_refs(std::filesystem::path const& folder, std::vector<records::RichReference> references)
{
    quorval::test::write_text(folder / "references.json",
        records::render_refs_file(records::RefsFile { 2, std::move(references) }));
}

std::vector<records::RichReference> openalex_stage_read_refs(std::filesystem::path const& folder)
{
    auto const file = records::parse_refs_file(quorval::test::read_text(folder / "references.json"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The empty list returned on failure then trips the caller's size
    // check.
    EXPECT_TRUE(file.has_value()) << file.error();
    return file ? file->references : std::vector<records::RichReference> {};
}

/// A loopback OpenAlex that knows one paper by its DOI; the works it cites
/// are already in the batch's cache, so no request resolves them.
struct OpenAlexStageSite {
    quorval::test::TempFolder folder { "openalex-stage" };
    quorval::testing::FakeHttpServer server;
    net::ServiceUrls urls;
    universe::OpenAlexCreds creds { "k-1", "" };
    // Uses creds, which therefore has to be declared before it.
    net::HttpClient client = fetch::openalex_http_client(openalex_auth_of(creds));
    OpenAlexWorksCache cache;
    // Guards targets, which the handler fills on a server thread.
    std::mutex targets_mutex;
    std::vector<std::string> targets;

    OpenAlexStageSite()
    {
        urls.set(net::Service::OpenAlex, server.base_url());
        // The stage finds the paper through this file. Tests that need another start overwrite or
        // remove it before run.
        quorval::test::write_text(folder / "metadata.yaml", "title: Deep Nets\ndoi: 10.1000/paper\n");
    }

    // Must be called before run, as it sets up both the route and the cached works. With a status
    // other than 200 the body is an empty object.
    void serve_paper(int status = 200)
    {
        Json const paper = { { "id", "https://openalex.org/W1" }, { "display_name", "Deep Nets" },
            { "referenced_works", { "https://openalex.org/W11", "https://openalex.org/W12" } } };
        // The route is given in decoded form, since httplib matches decoded paths, while
        // request.target keeps the path as it was sent. Paper and status are captured by value
        // because they are gone when the request arrives.
        server.route("GET", "/works/doi:10.1000/paper",
            [this, paper, status](httplib::Request const& request, httplib::Response& response) {
                {
                    std::lock_guard const lock(targets_mutex);
                    targets.push_back(request.target);
                }
                response.status = status;
                response.set_content(status == 200 ? paper.dump() : std::string("{}"), "application/json");
            });
        // Differs only in case from the 10.1/abc that tests put in the list, so it must count as a
        // duplicate. W12 is then the one work a merge can add.
        cache.insert("W11", openalex_stage_work("W11", "10.1/ABC", "Already listed by its DOI"));
        cache.insert("W12", openalex_stage_work("W12", "10.1/new", "A work not listed before now", { "Ann Lee" }, 2021));
    }

    OpenAlexStageResult run(MergeOpenAlexReferences merge)
    {
        return run_openalex_stage_blocking(openalex_stage_folder_locks, OpenAlexStageInput { kOpenAlexStagePaperId,
            folder.path(), merge }, cache,
            creds, client, urls);
    }
};

} // namespace

TEST(OpenAlexWorkToReference, TakesTheFieldsReferencesKeep)
{
    Json work = openalex_stage_work("W7", std::nullopt, "Deep Nets", { "Ann Lee", "Bo Chen" }, 2021);
    // The prefix is stripped as often as it occurs, with https or http, leaving 10.1/X. The case
    // is kept here; only the id used for comparing is lowercased.
    work["doi"] = "https://doi.org/https://doi.org/http://doi.org/10.1/X";
    // The arXiv prefix is dropped from the id.
    work["ids"] = { { "arxiv", "arXiv:2101.00001" } };
    work["primary_location"] = { { "source", { { "display_name", "Nature" } } } };

    auto const reference = openalex_work_to_reference(work);

    // The raw text is put together from authors, year in brackets and title. Two authors are both
    // named.
    EXPECT_EQ(reference.raw, "Ann Lee, Bo Chen. (2021). Deep Nets");
    EXPECT_EQ(reference.title, "Deep Nets");
    EXPECT_EQ(reference.year, 2021);
    EXPECT_EQ(reference.doi, "10.1/X");
    EXPECT_EQ(reference.arxiv_id, "2101.00001");
    EXPECT_EQ(reference.authors, (std::vector<std::string> { "Ann Lee", "Bo Chen" }));
    EXPECT_EQ(reference.journal, "Nature");
    EXPECT_EQ(reference.url, "https://openalex.org/W7");
    EXPECT_EQ(reference.source, "openalex");
    EXPECT_EQ(reference.cite_key, std::nullopt);
}

TEST(OpenAlexWorkToReference, OddValuesAreLeftOut)
{
    // Four authors are cut to the first and "et al.", whose own full stop meets the separator's,
    // hence the two dots in the raw text below.
    Json many = openalex_stage_work("W8", std::nullopt, "T", { "A One", "B Two", "C Three", "D Four" });
    many["title"] = nullptr; // The display name stands in.
    many["display_name"] = "Shown";
    // A year written as a floating-point number is not taken, even with nothing behind the point,
    // and so is missing from the raw text as well.
    many["publication_year"] = 2020.0;
    // Only the prefix, with no DOI behind it: the result is no DOI, not an empty one. The empty
    // journal name below is treated the same way.
    many["doi"] = "https://doi.org/";
    many["primary_location"] = { { "source", { { "display_name", "" } } } };
    auto const reference = openalex_work_to_reference(many);
    EXPECT_EQ(reference.raw, "A One, et al.. Shown");
    EXPECT_EQ(reference.title, "Shown");
    EXPECT_EQ(reference.year, std::nullopt);
    EXPECT_EQ(reference.doi, std::nullopt);
    EXPECT_EQ(reference.journal, std::nullopt);

    Json huge_year = openalex_stage_work("W9", std::nullopt, "T");
    // This is 2 to the power of 32. Cut to 32 bits it would become year 0, so it has to be refused
    // before it is narrowed.
    huge_year["publication_year"] = 4294967296LL;
    EXPECT_EQ(openalex_work_to_reference(huge_year).year, std::nullopt);

    records::RichReference only_source;
    only_source.source = "openalex";
    // A work that is not an object gives a reference with nothing but its source. The merge finds
    // no id for such a reference and drops it.
    EXPECT_EQ(openalex_work_to_reference(Json("W1")), only_source);
}

TEST(ReferenceCanonicalId, ArxivThenDoiThenDistinctiveTitle)
{
    struct Case {
        std::optional<std::string> arxiv_id;
        std::optional<std::string> doi;
        std::optional<std::string> title;
        std::optional<std::string> want;
    };
    // The first usable field decides. The arXiv id loses its prefix and version, and a blank one
    // counts as missing; the DOI is lowercased; the title is lowercased and loses its punctuation.
    // A title that is too short or a single word gives no id, since unrelated works could share
    // it.
    Case const cases[] = {
        { "arXiv:2101.00001v2", "10.1/x", "Any", "arxiv:2101.00001" },
        { "  ", "10.1/ABC", std::nullopt, "doi:10.1/abc" },
        { std::nullopt, std::nullopt, "Deep learning", std::nullopt }, // 13 bytes.
        { std::nullopt, std::nullopt, "Deep Learning: A Review", "title:deep learning a review" },
        { std::nullopt, std::nullopt, "Supercalifragilisticexpialidocious", std::nullopt }, // One word.
        { std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        // Names the case by its title, else its DOI, else its arXiv id.
        SCOPED_TRACE(c.title.value_or(c.doi.value_or(c.arxiv_id.value_or("-"))));
        records::RichReference reference;
        reference.arxiv_id = c.arxiv_id;
        reference.doi = c.doi;
        reference.title = c.title;
        EXPECT_EQ(reference_canonical_id(reference), c.want);
    }
}

TEST(MergeOpenAlexReferences, AppendsOnlyWorksWithANewId)
{
    quorval::test::TempFolder folder("openalex-merge");
    auto const listed = openalex_stage_listed("Lee 2020", "10.1/abc");
    openalex_stage_write_refs(folder.path(), { listed });
    // W1 is already listed, W2 has no usable id, W4 repeats W3 and the string is not a work. W5
    // has the same short title as W2 but is kept for its DOI, so W3 and W5 are added.
    openalex_stage_write_record(folder.path(),
        Json::array({
            openalex_stage_work("W1", "10.1/ABC", "Listed already under its DOI"),
            openalex_stage_work("W2", std::nullopt, "Deep learning"), // No id: dropped.
            openalex_stage_work("W3", std::nullopt, "A title long enough to compare", { "Ann Lee" }, 2021),
            openalex_stage_work("W4", std::nullopt, "A Title Long Enough to Compare!"), // Same id as W3.
            openalex_stage_work("W5", "10.2/new", "Deep learning"),
            Json("not a work"),
        }));
    log::ScopedCapture capture;

    auto const added = merge_openalex_references_blocking(openalex_stage_folder_locks, folder.path(),
        kOpenAlexStagePaperId);

    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ(*added, 2u);
    auto const references = openalex_stage_read_refs(folder.path());
    ASSERT_EQ(references.size(), 3u);
    // Listed references stay in front and unchanged, and new ones follow in the order of the
    // record.
    EXPECT_EQ(references[0], listed);
    // Of two works with the same id the first one wins, so ids added during the merge must be
    // compared against too.
    EXPECT_EQ(references[1].url, "https://openalex.org/W3");
    EXPECT_EQ(references[1].raw, "Ann Lee. (2021). A title long enough to compare");
    EXPECT_EQ(references[2].doi, "10.2/new");
    auto const text = quorval::test::read_text(folder / "references.json");
    // Written with a two-space indent, the version first and no newline at the end.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    auto const logged = capture.sink().find("openalex: merged hydrated refs into references.json");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    EXPECT_EQ(*logged[0].field("paper"), kOpenAlexStagePaperId);
    EXPECT_EQ(*logged[0].field("added"), "2");
}

TEST(MergeOpenAlexReferences, StartsFromAnEmptyListWhenThereIsNone)
{
    quorval::test::TempFolder folder("openalex-merge");
    // Only openalex.json is written. A missing references.json is not an error, unlike one that
    // cannot be parsed.
    openalex_stage_write_record(folder.path(), Json::array({ openalex_stage_work("W1", "10.1/a", "T") }));

    auto const added = merge_openalex_references_blocking(openalex_stage_folder_locks, folder.path(),
        kOpenAlexStagePaperId);

    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ(*added, 1u);
    EXPECT_EQ(openalex_stage_read_refs(folder.path()).size(), 1u);
}

TEST(MergeOpenAlexReferences, NothingToMergeWritesNothing)
{
    struct Case {
        char const* name;
        std::optional<Json> resolved; // Nothing: no openalex.json.
    };
    // Each case ends in a successful 0, including a missing record and a resolved value of the
    // wrong type. In the last case the DOI matches the listed one apart from its case.
    Case const cases[] = {
        { "no openalex.json", std::nullopt },
        { "empty resolved list", Json::array() },
        { "resolved list not an array", Json::object() },
        { "every work already listed", Json::array({ openalex_stage_work("W1", "10.1/ABC", "T") }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::test::TempFolder folder("openalex-merge");
        openalex_stage_write_refs(folder.path(), { openalex_stage_listed("Lee 2020", "10.1/abc") });
        // Taken before the merge, so the comparison below covers every byte of the list.
        auto const before = quorval::test::read_text(folder / "references.json");
        if (c.resolved)
            openalex_stage_write_record(folder.path(), *c.resolved);
        log::ScopedCapture capture;

        auto const added = merge_openalex_references_blocking(openalex_stage_folder_locks, folder.path(),
            kOpenAlexStagePaperId);

        ASSERT_TRUE(added.has_value()) << added.error();
        EXPECT_EQ(*added, 0u);
        EXPECT_EQ(quorval::test::read_text(folder / "references.json"), before);
        EXPECT_TRUE(capture.sink().find("openalex: merged hydrated refs into references.json").empty());
    }
}

TEST(MergeOpenAlexReferences, UnreadableFilesFailAndLeaveTheListAsItWas)
{
    struct Case {
        char const* name;
        std::string openalex_json;
        std::string references_json;
        std::string_view error_start;
    };
    // A valid record with one work to add, so the merge cannot stop early and has to read
    // references.json.
    auto const one_work = Json { { "referenced_works_resolved", Json::array({ openalex_stage_work("W1", "10.1/a", "T") }) } }.dump();
    // The first two cases cut the JSON short. The third is valid JSON with a year given as a
    // string, and must fail with the same prefix as broken JSON.
    Case const cases[] = {
        { "openalex.json not JSON", "{\"referenced_works_resolved\": [", "{\"references\": []}",
            "openalex.json parse: " },
        { "references.json not JSON", one_work, "{\"references\": [", "parse references.json: " },
        { "references.json not a reference list", one_work, "{\"references\": [{\"year\": \"2020\"}]}",
            "parse references.json: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::test::TempFolder folder("openalex-merge");
        quorval::test::write_text(folder / "openalex.json", c.openalex_json);
        quorval::test::write_text(folder / "references.json", c.references_json);

        auto const added = merge_openalex_references_blocking(openalex_stage_folder_locks, folder.path(),
            kOpenAlexStagePaperId);

        ASSERT_FALSE(added.has_value());
        EXPECT_TRUE(added.error().starts_with(c.error_start)) << added.error();
        // Treating an unreadable list as empty would replace the user's references with the new
        // work alone, so the text must be unchanged.
        EXPECT_EQ(quorval::test::read_text(folder / "references.json"), c.references_json);
    }
}

TEST(MergeOpenAlexReferences, FailedWriteIsReported)
{
    quorval::test::TempFolder folder("openalex-merge");
    openalex_stage_write_record(folder.path(), Json::array({ openalex_stage_work("W1", "10.1/a", "T") }));
    ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0); // No new file beside the list.
    // Declared outside the block so that the result outlives nobody, whose scope has to end before
    // the folder's mode is put back.
    Result<std::uint64_t> added = 0u;
    {
        // Root is not held back by mode bits, so run as root the merge could write into the folder
        // and the test would fail.
        quorval::test::RunAsNobody nobody(folder.path());
        added = merge_openalex_references_blocking(openalex_stage_folder_locks, folder.path(), kOpenAlexStagePaperId);
    }
    ::chmod(folder.path().c_str(), 0700);

    // The folder is writable again by now, so an ASSERT that leaves the test here does not leave
    // it read-only.
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().starts_with("references.json write: Permission denied")) << added.error();
    EXPECT_FALSE(std::filesystem::exists(folder / "references.json"));
}

TEST(OpenAlexStage, FetchedWorkIsCountedAndMergedOnlyWhenAsked)
{
    for (auto const merge : { MergeOpenAlexReferences::Yes, MergeOpenAlexReferences::No }) {
        SCOPED_TRACE(merge == MergeOpenAlexReferences::Yes ? "merge" : "no merge");
        // A new site for each pass, so that files, cache and recorded requests do not carry over.
        OpenAlexStageSite site;
        site.serve_paper();
        openalex_stage_write_refs(site.folder.path(), { openalex_stage_listed("Lee 2020", "10.1/abc") });
        auto const before = quorval::test::read_text(site.folder / "references.json");

        auto const result = site.run(merge);

        EXPECT_TRUE(result.work_fetched);
        EXPECT_EQ(result.failure, std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(site.folder / "openalex.json"));
        // One request for the paper itself and none for the works it cites, which are already
        // cached.
        ASSERT_EQ(site.targets.size(), 1u);
        // The DOI is sent as a single path segment, so its colon and slash arrive as %3A and %2F;
        // an unescaped slash would split it in two.
        EXPECT_TRUE(site.targets[0].starts_with("/works/doi%3A10.1000%2Fpaper?")) << site.targets[0];
        if (merge == MergeOpenAlexReferences::Yes) {
            // Two works are cited, but W11 is already listed under its DOI, so one is added.
            EXPECT_EQ(result.refs_merged, 1u);
            auto const references = openalex_stage_read_refs(site.folder.path());
            ASSERT_EQ(references.size(), 2u);
            EXPECT_EQ(references[1].doi, "10.1/new");
        } else {
            EXPECT_EQ(result.refs_merged, 0u);
            // The fetch and its openalex.json do not depend on the merge setting; only the list is
            // left alone.
            EXPECT_EQ(quorval::test::read_text(site.folder / "references.json"), before);
        }
    }
}

TEST(OpenAlexStage, NoMatchIsNeitherCountedNorFailed)
{
    OpenAlexStageSite site;
    // Replaces the title and DOI, leaving nothing to look the paper up by.
    quorval::test::write_text(site.folder / "metadata.yaml", "authors: []\n");

    // Compared with a default-made result, so a paper without a match reports no work, no merged
    // references and no failure.
    EXPECT_EQ(site.run(MergeOpenAlexReferences::Yes), OpenAlexStageResult {});
    EXPECT_FALSE(std::filesystem::exists(site.folder / "openalex.json"));
}

TEST(OpenAlexStage, FailuresNameTheirStepAndAreLogged)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // site to change as its argument.
        void (*prepare)(OpenAlexStageSite&);
        std::string_view step;
        // True only for the last case: there the work was fetched and the merge failed afterwards,
        // and that later failure must not undo the fetch.
        bool fetched;
    };
    Case const cases[] = {
        { "rate limited", [](OpenAlexStageSite& site) { site.serve_paper(429); }, "openalex fetch failed", false },
        { "missing metadata.yaml", [](OpenAlexStageSite& site) { std::filesystem::remove(site.folder / "metadata.yaml"); },
            "openalex fetch failed", false },
        { "references.json unreadable",
            [](OpenAlexStageSite& site) {
                site.serve_paper();
                // Cut off after the brace, so the fetch succeeds and the merge fails on parsing.
                quorval::test::write_text(site.folder / "references.json", "{");
            },
            "openalex refs merge failed", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        OpenAlexStageSite site;
        c.prepare(site);
        // Capturing starts after prepare, so only what the stage itself logs is counted.
        log::ScopedCapture capture;

        auto const result = site.run(MergeOpenAlexReferences::Yes);

        EXPECT_EQ(result.work_fetched, c.fetched);
        EXPECT_EQ(result.refs_merged, 0u);
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->step, c.step);
        // The step serves as the log message too, so changing its wording changes both the result
        // and what is searched for here.
        auto const logged = capture.sink().find(c.step, events::kPipelineLogTarget);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, log::Level::Error);
        EXPECT_EQ(*logged[0].field("paper"), kOpenAlexStagePaperId);
        // The log carries the same error text as the result, so either can be used to trace a
        // failure.
        EXPECT_EQ(*logged[0].field("error"), result.failure->error);
    }
}
