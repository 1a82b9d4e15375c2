/*
 * Checks the path from a CSL JSON record to a metadata candidate, and the DOI resolver requests
 * that fetch such records. A record is first reshaped into the form of a Crossref message, with
 * text titles put into arrays, and then read field by field. The resolver tests run the same
 * reshaping behind a local fake server, with redirects and bad answers. Members of the wrong type
 * are passed over and do not raise errors.
 */
#include <gtest/gtest.h>

#include "base/log_output.h"
#include "fetch/crossref.h"
#include "fetch/csl_json.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/shared_fixtures.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace quorval;
using namespace quorval::fetch;

namespace {

constexpr std::string_view kCslTestContact = "ada@example.org";

std::filesystem::path const kCslFixtures = quorval::test::shared_fixture("fixtures/doi_cn");

// Gives nullopt when the file can't be opened, which lets the resolver tests fall back to a small
// text of their own.
std::optional<std::string> csl_fixture(std::string const& name)
{
    std::ifstream in(kCslFixtures / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

Json csl_json(std::string_view text)
{
    return Json::parse(text);
}

} // namespace

TEST(CslMessage, TextTitlesBecomeOneElementArrays)
{
    // Only a title that is a string gets wrapped. The existing array and the other members stay as
    // they are, and the blanks around " Deep Learning " are kept, since trimming is left to the
    // metadata reader.
    auto const reshaped = crossref_message_from_csl(csl_json(
        R"({"title":" Deep Learning ","container-title":"Nature","short-container-title":["Nat"],"subtitle":"s","DOI":"10.1/x"})"));
    EXPECT_EQ(reshaped, csl_json(R"({"title":[" Deep Learning "],"container-title":["Nature"],"short-container-title":["Nat"],"subtitle":"s","DOI":"10.1/x"})"));
    EXPECT_EQ(crossref_message_from_csl(csl_json(R"({"title":7,"container-title":null})")),
        csl_json(R"({"title":7,"container-title":null})"));
    // A value that is no object comes back unchanged, so the caller can still see and report its
    // type.
    for (auto const* text : { "null", "[]", "\"title\"", "3" })
        EXPECT_EQ(crossref_message_from_csl(csl_json(text)), csl_json(text)) << text;

    // Both steps together: the reader takes titles from arrays only, so without the reshaping this
    // title and venue would be lost.
    auto const candidate = csl_json_to_metadata(crossref_message_from_csl(
        csl_json(R"({"title":"Deep Learning","container-title":"Nature"})")));
    EXPECT_EQ(candidate.title, "Deep Learning");
    EXPECT_EQ(candidate.venue, "Nature");
}

TEST(CslMetadata, AbstractLosesMarkupAndEntities)
{
    // Tags go first and entities are decoded afterwards, which is why "&lt;b&gt;" survives as the
    // text "<b>". A "<" that is never closed swallows the rest, and a lone ">" is dropped. In
    // "&amp;lt;" the ampersand is decoded before the "&lt;" it forms, giving "<". Runs of white
    // space, Unicode spaces included, shrink to one blank, and a text with nothing left counts as
    // absent.
    struct Case {
        char const* abstract;
        std::optional<std::string> text;
    } const cases[] = {
        { "<jats:p>Deep   nets &amp; more</jats:p>", "Deep nets & more" },
        { "a &lt;b&gt; c", "a <b> c" },
        { "x > y", "x y" },
        { "x < y", "x" },
        { "&amp;lt;", "<" },
        { "&quot;q&quot; &#39;s&apos;", "\"q\" 's'" },
        { "\u3000Über\u00a0\n\talles\u2003", "Über alles" },
        { "<p> </p>", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.abstract);
        Json message = Json::object();
        message["abstract"] = c.abstract;
        EXPECT_EQ(csl_json_to_metadata(message).abstract, c.text);
    }
}

TEST(CslMetadata, DateComesFromTheFirstUsableMember)
{
    // An unusable year moves the search on to the next member, while a bad month or day only
    // shortens the date. Month 13 leaves "2020" and drops the day with it; day 32 leaves
    // "2020-02". The day is not checked against the month, so 2020-02-31 passes. A month of 2.0 is
    // no integer and is treated like month 13.
    struct Case {
        char const* message;
        std::optional<std::string> published;
    } const cases[] = {
        { R"({"issued":{"date-parts":[[2020,13,5]]}})", "2020" },
        { R"({"issued":{"date-parts":[[2020,2]]}})", "2020-02" },
        { R"({"issued":{"date-parts":[[2020,2,31]]}})", "2020-02-31" },
        { R"({"issued":{"date-parts":[[2020,2,32]]}})", "2020-02" },
        { R"({"issued":{"date-parts":[[2020,2.0,3]]}})", "2020" },
        { R"({"issued":{"date-parts":[[1799,1,1]]},"published-print":{"date-parts":[[2001,7,4]]}})", "2001-07-04" },
        { R"({"issued":{"date-parts":[[null]]},"created":{"date-parts":[[2019,5,9]]}})", "2019-05-09" },
        { R"({"created":{"date-parts":[[2019]]},"published-online":{"date-parts":[[2018]]}})", "2018" },
        { R"({"issued":{"date-parts":[[2019.0]]}})", std::nullopt },
        { R"({"issued":{"date-parts":[[3000]]},"created":"2019"})", std::nullopt },
        { R"({"issued":{"raw":"2019"}})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(csl_json_to_metadata(csl_json(c.message)).published, c.published);
    }
}

TEST(CslMetadata, NamesTitlesAndVenues)
{
    // The family name decides: with it, a given name that isn't blank goes in front, and "name" is
    // ignored. "name" is used when the family is missing or no string, as with 7. A given name
    // alone is not enough, and neither is a bare string.
    struct NameCase {
        char const* value;
        std::optional<std::string> name;
    } const names[] = {
        { R"({"given":"Zuz","family":"Rorirori"})", "Zuz Rorirori" },
        { R"({"given":"  Zuz ","family":" Rorirori\n"})", "Zuz Rorirori" },
        { R"({"family":"Rorirori"})", "Rorirori" },
        { R"({"given":" ","family":"Rorirori","name":"X"})", "Rorirori" },
        { R"({"name":"CERN"})", "CERN" },
        { R"({"given":"Zuz","name":"  "})", std::nullopt },
        { R"({"given":"Zuz"})", std::nullopt },
        { R"("Zuz Rorirori")", std::nullopt },
        { R"({"family":7,"name":" CERN "})", "CERN" },
    };
    for (auto const& c : names) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(csl_json_name(csl_json(c.value)), c.name);
    }

    // One record with several flaws at once. The first title is trimmed and "B" is ignored; the
    // bare string and the author with only a given name are left out, while the order of the
    // others is kept.
    auto const candidate = csl_json_to_metadata(csl_json(
        R"({"title":["  A Title  ","B"],"author":[{"given":"Zuz","family":"Rorirori"},"Plain",{"given":"Only"},{"name":"CERN"}],
            "container-title":[" "],"short-container-title":["Short"]})"));
    EXPECT_EQ(candidate.title, "A Title");
    EXPECT_EQ(candidate.authors, (std::vector<std::string> { "Zuz Rorirori", "CERN" }));
    // A blank container title leaves the venue empty; the short title does not step in for it.
    EXPECT_EQ(candidate.venue, std::nullopt);
    EXPECT_EQ(candidate.abstract, std::nullopt);
    EXPECT_EQ(candidate.published, std::nullopt);

    // Read without the reshaping step, a title given as plain text is ignored, and so is an author
    // that is an object instead of an array. The result equals an empty candidate.
    EXPECT_EQ(csl_json_to_metadata(csl_json(R"({"title":"Plain text","author":{"family":"X"}})")), MetadataCandidate {});
    for (auto const* text : { "null", "[]", "\"x\"" })
        EXPECT_EQ(csl_json_to_metadata(csl_json(text)), MetadataCandidate {}) << text;
}

TEST(CslMetadata, GenuineResolverRecordsAreRead)
{
    QV_NEED_SHARED_FIXTURE(kCslFixtures / "crossref_10.1126_science.169.3946.635.csl.json");
    QV_NEED_SHARED_FIXTURE(kCslFixtures / "datacite_10.5281_zenodo.8242099.csl.json");
    auto const crossref = csl_fixture("crossref_10.1126_science.169.3946.635.csl.json");
    auto const datacite = csl_fixture("datacite_10.5281_zenodo.8242099.csl.json");
    // Both are dereferenced below, so the test has to stop here if either could not be read.
    ASSERT_TRUE(crossref && datacite);

    auto const science = csl_json_to_metadata(crossref_message_from_csl(csl_json(*crossref)));
    EXPECT_EQ(science.title, "The Structure of Ordinary Water");
    EXPECT_EQ(science.venue, "Science");
    EXPECT_EQ(science.published, "1970-08-14");
    EXPECT_EQ(science.authors, (std::vector<std::string> { "Henry S. Frank" }));
    ASSERT_TRUE(science.abstract.has_value());
    EXPECT_TRUE(science.abstract->starts_with("The train of thought pursued in this article")) << *science.abstract;
    // No markup may be left in the abstract of a real record either.
    EXPECT_EQ(science.abstract->find('<'), std::string::npos);

    // A record from the second registry takes the same route through both functions. It yields no
    // venue, which is a valid result and not a failure.
    auto const zenodo = csl_json_to_metadata(crossref_message_from_csl(csl_json(*datacite)));
    EXPECT_EQ(zenodo.title, "Shield bugs (nymphs)");
    EXPECT_EQ(zenodo.authors, (std::vector<std::string> { "Lars Willighagen", "Vasily Georgievich Puchkov" }));
    EXPECT_EQ(zenodo.published, "2023-08-12");
    EXPECT_EQ(zenodo.abstract, "Translation of Puchkov, VG (1961). Shchytnyky. Fauna of Ukraine 21(1)");
    EXPECT_EQ(zenodo.venue, std::nullopt);
}

TEST(DoiContentNegotiation, AddressIsFormEncodedBelowTheResolver)
{
    net::ServiceUrls urls;
    // With nothing set, the public resolver is the default. The slash in the DOI is encoded so
    // that it stays one segment below the host.
    EXPECT_EQ(doi_content_negotiation_url(urls, "10.5281/zenodo.123"), "https://doi.org/10.5281%2Fzenodo.123");
    EXPECT_EQ(doi_resolver_host(urls), "doi.org");
    // The slash at the end of this base must not be doubled when the DOI is added, and the host is
    // given without its port.
    urls.set(net::Service::Doi, "http://127.0.0.1:8/");
    EXPECT_EQ(doi_content_negotiation_url(urls, "10.1000/a b"), "http://127.0.0.1:8/10.1000%2Fa+b");
    EXPECT_EQ(doi_resolver_host(urls), "127.0.0.1");
}

TEST(DoiContentNegotiation, FollowsTheResolverRedirectToTheRecord)
{
    // The fallback keeps the title as plain text, so the check for an array further down holds for
    // either source.
    auto const record = csl_fixture("crossref_10.1126_science.169.3946.635.csl.json")
                            .value_or(R"({"DOI":"10.1126/science.169.3946.635","title":"The Structure of Ordinary Water"})");
    quorval::testing::FakeHttpServer resolver;
    std::string asked_target;
    resolver.route("GET", "/10.1126/science.169.3946.635", [&](httplib::Request const& request, httplib::Response& response) {
        // The route matches on the decoded path, so the raw target is kept to prove that the
        // client sent %2F.
        asked_target = request.target;
        response.set_redirect(resolver.url("/works/10.1126/science.169.3946.635/transform"), 302);
    });
    resolver.serve("/works/10.1126/science.169.3946.635/transform", record, std::string(kCslJsonMediaType));
    net::ServiceUrls urls;
    urls.set(net::Service::Doi, resolver.base_url());

    auto const answer = doi_content_negotiation(crossref_http_client(kCslTestContact), urls, "10.1126/science.169.3946.635");

    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    // The title arrives as an array, which shows that the answer has already been reshaped for the
    // Crossref reader.
    EXPECT_EQ((**answer)["title"], Json::array({ "The Structure of Ordinary Water" }));
    EXPECT_EQ((**answer)["DOI"], "10.1126/science.169.3946.635");
    EXPECT_EQ(asked_target, "/10.1126%2Fscience.169.3946.635");
    auto const requests = resolver.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The header has to survive the redirect: the first request asks the resolver, the second the
    // server that holds the record, and both need to know the wanted format.
    for (auto const& request : requests)
        EXPECT_EQ(request.header("Accept"), kCslJsonMediaType);
}

TEST(DoiContentNegotiation, AnswersWithoutARecordAreWarnings)
{
    quorval::testing::FakeHttpServer resolver;
    resolver.serve("/10.1/null", "null", std::string(kCslJsonMediaType));
    resolver.serve("/10.1/array", " [] ", std::string(kCslJsonMediaType));
    resolver.serve("/10.1/bib", "@article{x, title={T}}", "application/x-bibtex");
    resolver.serve("/10.1/gone", csl_fixture("doi_org_404.html").value_or("<html>DOI Not Found</html>"), "text/html", 404);
    net::ServiceUrls urls;
    urls.set(net::Service::Doi, resolver.base_url());

    // "null" and " [] " are valid JSON, so they are reported by type and not as parse errors. The
    // BibTeX text fails at its first character, and the 404 is reported by its status without its
    // HTML being parsed. Each message begins with the resolver's host.
    struct Case {
        char const* doi;
        char const* message;
        char const* field;
        char const* value;
    } const cases[] = {
        { "10.1/null", "127.0.0.1 CSL json is not an object", "type", "null" },
        { "10.1/array", "127.0.0.1 CSL json is not an object", "type", "array" },
        { "10.1/bib", "127.0.0.1 CSL json parse failed", "error", "expected value at line 1 column 1" },
        { "10.1/gone", "127.0.0.1 content negotiation non-2xx", "status", "404 Not Found" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.doi);
        log::ScopedCapture capture;
        auto const answer = doi_content_negotiation(crossref_http_client(kCslTestContact), urls, c.doi);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_FALSE(answer->has_value());
        auto const records = capture.sink().find(c.message, kCrossrefLogTarget);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        ASSERT_NE(records[0].field(c.field), nullptr);
        EXPECT_EQ(*records[0].field(c.field), c.value);
        ASSERT_NE(records[0].field("url"), nullptr);
        // The log carries the encoded address that was requested, not the bare DOI.
        EXPECT_EQ(*records[0].field("url"), doi_content_negotiation_url(urls, c.doi));
    }

    std::string closed;
    {
        // Takes the address of a server that ends with this block, for a resolver that can't be
        // reached.
        quorval::testing::FakeHttpServer gone;
        closed = gone.base_url();
    }
    // Changed only after the loop, as the cases above need the running resolver.
    urls.set(net::Service::Doi, closed);
    log::ScopedCapture capture;
    auto const answer = doi_content_negotiation(crossref_http_client(kCslTestContact), urls, "10.1/x");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Even an unreachable resolver counts as no record found, with one warning, and not as an
    // error.
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(capture.sink().find("127.0.0.1 content negotiation network error", kCrossrefLogTarget).size(), 1u);
}
