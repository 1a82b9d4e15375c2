// Search hits, the arXiv Atom reader, feed answers and the feed cache. The
// reader is run over genuine query-API answers and checked against
// python3-feedparser, which reads the same documents on its own terms.
#include "discovery/arxiv_atom.h"
#include "discovery/feed.h"
#include "discovery/search_hit.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"
#include "support/shared_fixtures.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace quorval {
namespace {

using discovery::ArxivAtomEntry;
using discovery::FeedCache;
using discovery::FeedItem;
using discovery::FeedResult;
using discovery::SearchHit;

// Lists the members in the order they were written, so comparing the result catches a moved field
// as well as a missing or extra one.
std::vector<std::string> record_keys(Json const& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

TEST(SearchHitJson, WritesPresentFieldsInOrderAndLeavesAbsentOnesOut)
{
    // Title and source are set and nothing else. The three identity fields and the author list are
    // written even when empty; the optional fields, such as year and doi, leave no trace.
    SearchHit bare;
    bare.title = "T";
    bare.source = "openalex";
    auto const minimal = json::encode(bare);
    EXPECT_EQ(record_keys(minimal),
        (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors", "source" }));
    EXPECT_EQ(minimal.dump(),
        R"({"canonicalId":"","kind":"","value":"","title":"T","authors":[],"source":"openalex"})");

    SearchHit full;
    // One call fills four fields: the canonical id in lower case, the kind, and both value and doi
    // in the case given, as 10.1000/ABC shows in the expected text.
    discovery::set_doi_identity(full, "10.1000/ABC");
    full.title = "A";
    full.authors = { "X", "Y" };
    // An empty abstract and a year of 0 are set values, so both must be written. A writer that
    // tested for truth or emptiness instead of presence would lose them.
    full.abstract = "";
    full.year = 0;
    full.arxiv_id = "2401.01234";
    full.source = "epo";
    full.url = "u";
    // Inventors are not named here and keep their default, an empty list, which is still written
    // as [] inside the patent object.
    full.patent = discovery::PatentInfo { .publication_number = "EP1", .applicants = { "Acme" } };
    EXPECT_EQ(json::encode(full).dump(),
        R"({"canonicalId":"doi:10.1000/abc","kind":"doi","value":"10.1000/ABC","title":"A","authors":["X","Y"],)"
        R"("abstract_":"","year":0,"doi":"10.1000/ABC","arxivId":"2401.01234","source":"epo","url":"u",)"
        R"("patent":{"publicationNumber":"EP1","applicants":["Acme"],"inventors":[]}})");
}

TEST(SearchHitRules, IdentifiersDatesAndNumbers)
{
    struct VersionCase {
        std::string_view id;
        std::string_view expected;
    };
    // A version is a v with at least one digit at the very end. "v2x" and a lone "v" therefore
    // stay, while "v2" on its own leaves an empty id, which callers have to expect; the Atom
    // reader drops such an entry.
    for (auto const& [id, expected] : std::vector<VersionCase> { { "2401.01234v2", "2401.01234" },
             { "2401.01234", "2401.01234" }, { "2401.01234v2x", "2401.01234v2x" }, { "2401.01234v", "2401.01234v" },
             { "v2", "" }, { "hep-th/9901001v12", "hep-th/9901001" }, { "", "" } })
        EXPECT_EQ(discovery::without_arxiv_version(id), expected) << id;

    struct LinkCase {
        std::string_view rest;
        std::string_view id;
    };
    // The reader takes the id at the front of what follows the link's marker and keeps its
    // version; removing that is a separate step. A slash is kept when an archive name and a full
    // old-style number such as 9901001 surround it and nothing is glued to the end. Otherwise the
    // text is cut at the slash, so "cs/99" gives "cs".
    for (auto const& [rest, id] : std::vector<LinkCase> { { "2401.01234v2#S1", "2401.01234v2" },
             { "2401.01234?context=cs", "2401.01234" }, { "hep-th/9901001v1#x", "hep-th/9901001v1" },
             { "math.GT/0309136", "math.GT/0309136" }, { "cs/99", "cs" }, { "hep_th/9901001", "hep_th" },
             { "hep-th/9901001x", "hep-th" }, { "/9901001", "" }, { "", "" } })
        EXPECT_EQ(discovery::arxiv_id_in_link(rest), id) << rest;

    struct YearCase {
        std::string_view id;
        std::optional<std::int32_t> year;
    };
    // A new-style id starts with two year digits, counted from 2000: 2401.01234 gives 2024 and
    // 0704.0001 gives 2007. Without a dot, as in hep-th/9901001 or 2401, no year is derived.
    for (auto const& [id, year] : std::vector<YearCase> { { "2401.01234", 2024 }, { "0704.0001", 2007 },
             { "hep-th/9901001", std::nullopt }, { "AB12.3456", std::nullopt }, { "2401", std::nullopt },
             { "+1.0", std::nullopt }, { "-112.3", 1999 } }) {
        // The hit is made without checking the id: even AB12.3456 gets a canonical id and an
        // address, and just the year stays empty. The canonical id is lowered in case, while the
        // address keeps the id as given.
        auto const hit = discovery::arxiv_hit_from_id(id, "t", {}, std::nullopt, "huggingface");
        EXPECT_EQ(hit.year, year) << id;
        EXPECT_EQ(hit.canonical_id, "arxiv:" + text::ascii_lower(id));
        EXPECT_EQ(hit.url, "https://arxiv.org/abs/" + std::string(id));
        EXPECT_FALSE(hit.doi);
    }

    struct DateCase {
        std::string_view text;
        std::optional<std::string> prefix;
        std::optional<std::int32_t> year;
    };
    // The two readers are independent. The prefix checks shape, not the calendar, so 2024-13-45
    // passes while 2024-1-15 fails for its short month. The year needs just a leading number, so
    // 2024/05/01 still gives 2024, and a number beyond 32 bits gives none. Blanks around the text
    // are ignored, the ideographic space U+3000 included.
    for (auto const& [text, prefix, year] : std::vector<DateCase> {
             { " 2024-01-15T09:30:00Z\n", "2024-01-15", 2024 }, { "2024-13-45", "2024-13-45", 2024 },
             { "2024-1-15", std::nullopt, 2024 }, { "15.01.2024", std::nullopt, std::nullopt },
             { "2024/05/01", std::nullopt, 2024 }, { "\u30002023-02-03", "2023-02-03", 2023 },
             { "+2021-x", std::nullopt, 2021 }, { "99999999999-01-01", std::nullopt, std::nullopt } }) {
        EXPECT_EQ(discovery::iso_date_prefix(text), prefix) << text;
        EXPECT_EQ(discovery::year_of_date(text), year) << text;
    }

    struct NumberCase {
        std::string_view text;
        std::optional<std::int32_t> value;
    };
    // The whole text has to be one number with at most one sign. Unlike the date readers, this one
    // does not trim, so " 7" fails. 2147483647 is the largest value that fits, and one more gives
    // nothing instead of wrapping.
    for (auto const& [text, value] : std::vector<NumberCase> { { "2023", 2023 }, { "+7", 7 }, { "-7", -7 },
             { "+-7", std::nullopt }, { " 7", std::nullopt }, { "n/a", std::nullopt }, { "", std::nullopt },
             { "2147483647", 2147483647 }, { "2147483648", std::nullopt } })
        EXPECT_EQ(discovery::parse_i32(text), value) << text;

    struct JsonNumberCase {
        char const* json;
        std::optional<std::int32_t> year;
        std::optional<std::uint32_t> count;
    };
    // The two differ on integers out of range: 5000000000 is no year, but as a count it is held at
    // 4294967295, the largest 32-bit value. A negative count is absent, while -1 passes as a year.
    // A number written with a fraction, even 2021.0, is refused by both.
    for (auto const& [json, year, count] : std::vector<JsonNumberCase> { { "2021", 2021, 2021u },
             { "2021.0", std::nullopt, std::nullopt }, { "-1", -1, std::nullopt }, { "\"5\"", std::nullopt, std::nullopt },
             { "5000000000", std::nullopt, 4294967295u }, { "null", std::nullopt, std::nullopt } }) {
        auto const value = Json::parse(json);
        EXPECT_EQ(discovery::json_year(value), year) << json;
        EXPECT_EQ(discovery::json_count(value), count) << json;
    }
}

std::string atom_fixture(std::string_view name)
{
    return test::read_text(test::shared_fixture(std::string("fixtures/arxiv/api/") + std::string(name)));
}

TEST(DiscoveryAtomReader, ReadsGenuineAnswers)
{
    auto const path = test::shared_fixture("fixtures/arxiv/api/q_testing.atom.xml");
    QV_NEED_SHARED_FIXTURE(path);

    auto const testing = discovery::parse_arxiv_atom(atom_fixture("q_testing.atom.xml"));
    ASSERT_EQ(testing.size(), 10u);
    auto const& first = testing[0];
    // The entry carries a DOI, yet the hit keeps its arXiv identity and the DOI stays a plain
    // field in the case it was written. Neither the value nor the address has a version.
    EXPECT_EQ(first.hit.canonical_id, "arxiv:2202.12139");
    EXPECT_EQ(first.hit.value, "2202.12139");
    EXPECT_EQ(first.hit.doi, "10.1109/ICSTW55395.2022.00035");
    EXPECT_EQ(first.hit.year, 2022);
    EXPECT_EQ(first.hit.url, "https://arxiv.org/abs/2202.12139");
    EXPECT_EQ(first.categories, (std::vector<std::string> { "cs.SE", "cs.LG" }));
    EXPECT_EQ(first.published, "2022-02-24T15:05:19Z");
    EXPECT_TRUE(first.hit.abstract && first.hit.abstract->starts_with("Deep Learning (DL) has revolutionized"));
    EXPECT_EQ(record_keys(json::encode(first.hit)),
        (std::vector<std::string> { "canonicalId", "kind", "value", "title", "authors", "abstract_", "year", "doi",
            "arxivId", "source", "url" }));

    // Old-style identifiers keep their archive, so they match the library's keys.
    auto const electrons = discovery::parse_arxiv_atom(atom_fixture("rsxiv/query.xml"));
    // The part before the slash belongs to the id: taking the text after the last slash would
    // leave 0408020, which could belong to a paper of another archive.
    ASSERT_EQ(electrons.size(), 10u);
    EXPECT_EQ(electrons[0].hit.value, "nucl-ex/0408020");
    EXPECT_EQ(electrons[0].hit.canonical_id, "arxiv:nucl-ex/0408020");
    EXPECT_EQ(electrons[0].categories, (std::vector<std::string> { "nucl-ex", "hep-ph" }));

    // arXiv's answer to a query it cannot run is an error entry, never a hit.
    EXPECT_TRUE(discovery::parse_arxiv_atom(atom_fixture("id_abc.atom.xml")).empty());

    // A document cut inside its third entry gives the two before it.
    auto const whole = atom_fixture("q_testing.atom.xml");
    // Finds the third entry tag. Searching from cut + 1 steps past the tag found last; without it
    // the same one would be found three times. Another 200 bytes then put the cut inside the third
    // entry and not on its edge.
    std::size_t cut = 0;
    for (int entry = 0; entry < 3; ++entry)
        cut = whole.find("<entry>", cut + 1);
    auto const cut_short = discovery::parse_arxiv_atom(whole.substr(0, cut + 200));
    ASSERT_EQ(cut_short.size(), 2u);
    // Comparing with the same entry of the whole document shows that the cut does not alter what
    // was read before it.
    EXPECT_EQ(cut_short[1].hit, testing[1].hit);
}

TEST(DiscoveryAtomReader, EntryRules)
{
    // The arXiv elements use the prefix a here, so the primary category and the DOI must be found
    // whatever prefix a feed declares. The feed has its own id, title and date, none of which may
    // reach an entry, and the first entry has two ids, of which the first counts.
    auto const entries = discovery::parse_arxiv_atom(R"(<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:a="http://arxiv.org/schemas/atom">
  <id>http://arxiv.org/api/feed</id><title>feed title</title><updated>2020-01-01T00:00:00Z</updated>
  <entry>
    <id>http://arxiv.org/abs/2401.01234v2x</id><id>http://arxiv.org/abs/9999.99999</id>
    <title>  Two
      lines &amp; more </title>
    <updated>2019-05-05T00:00:00Z</updated>
    <author><name> Ada &#x4C;ovelace </name><a:affiliation>Somewhere</a:affiliation></author>
    <author><name>  </name></author>
    <name>Not an author</name>
    <category term="stat.ML"/><category term="cs.LG"/><a:primary_category term=" cs.LG "/>
    <category term=""/><category>cs.AI</category><category term="stat.ML"/>
    <a:doi></a:doi>
  </entry>
  <entry><id>http://arxiv.org/abs/v3</id><title>No id left</title></entry>
  <entry><id>http://arxiv.org/abs/2401.00001</id><title> </title></entry>
  <entry><id>http://arxiv.org/abs/2401.00002</id><title>Bad date</title><published>soon</published>
    <summary>  </summary></entry>
</feed>)");
    // Two of the four entries are dropped: "v3" is empty once its version is removed, and the
    // third has a blank title. A date that can't be read is no reason to drop an entry.
    ASSERT_EQ(entries.size(), 2u);
    auto const& entry = entries[0];
    EXPECT_EQ(entry.hit.value, "2401.01234v2x");
    // Blanks are trimmed at the ends alone; the line break and indentation inside the title stay,
    // and the entity is decoded.
    EXPECT_EQ(entry.hit.title, "Two\n      lines & more");
    // The character reference decodes to L. A blank name is left out, and a name element counts
    // inside an author element, not directly under the entry.
    EXPECT_EQ(entry.hit.authors, (std::vector<std::string> { "Ada Lovelace" }));
    // The primary category is trimmed and moved to the front, although stat.ML comes first in the
    // document. Repeats are written once, an empty term is skipped, and cs.AI is ignored because
    // it is element text and not a term attribute.
    EXPECT_EQ(entry.categories, (std::vector<std::string> { "cs.LG", "stat.ML" }));
    // With no published element the year comes from updated. It also replaces the one the id would
    // give, which for 2401 is 2024. The published field itself stays empty and does not borrow the
    // other date.
    EXPECT_EQ(entry.hit.year, 2019);
    // An empty DOI element gives an empty string that is present, not an absent value.
    EXPECT_EQ(entry.hit.doi, "");
    EXPECT_FALSE(entry.published);
    EXPECT_EQ(entries[1].hit.value, "2401.00002");
    // The unreadable date leaves the year empty even though the id would give 2024, while its text
    // is kept in published as it stood.
    EXPECT_FALSE(entries[1].hit.year);
    EXPECT_FALSE(entries[1].hit.abstract);
    EXPECT_EQ(entries[1].published, "soon");
}

TEST(DiscoveryAtomReader, IndexKeepsTheLaterEntryOfAKey)
{
    auto entry = [](std::string id, std::string title) {
        ArxivAtomEntry made;
        made.hit = discovery::arxiv_hit_from_id(id, std::move(title), {}, std::nullopt, "arxiv");
        return made;
    };
    auto without_id = entry("2401.00003", "none");
    // A hit without an arXiv id has nothing to be filed under, so it must be passed over instead
    // of landing under an empty key.
    without_id.hit.arxiv_id.reset();
    discovery::ArxivEntryIndex index;
    // Keys are in lower case, so 2401.0001A and 2401.0001a meet and the later entry replaces the
    // earlier. Of the three entries one remains.
    discovery::index_hits_by_key({ entry("2401.0001A", "first"), without_id, entry("2401.0001a", "second") }, index);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.at("2401.0001a").hit.title, "second");
}

// What python3-feedparser makes of a document, one JSON line per entry:
// the identifier (as the reader derives it), title, authors, DOI and the
// categories with the primary first.
std::vector<nlohmann::json> feedparser_entries(std::filesystem::path const& document)
{
    // The script goes to the shell between single quotes, so it must not contain one; that is why
    // its Python strings use double quotes. It puts the primary category first and skips repeats,
    // as the reader does, so the category lists can be compared without sorting.
    auto const script = std::string(R"(import feedparser, json, re, sys
d = feedparser.parse(open(sys.argv[1], "rb").read())
for e in d.entries:
    ident = e.id.split("/abs/", 1)[1] if "/abs/" in e.id else e.id.rsplit("/", 1)[-1]
    ident = re.sub(r"v[0-9]+$", "", ident)
    primary = e.get("arxiv_primary_category", {}).get("term")
    cats = [primary] if primary else []
    for t in e.get("tags", []):
        if t["term"] not in cats:
            cats.append(t["term"])
    print(json.dumps({"id": ident, "title": e.title, "authors": [a["name"] for a in e.get("authors", [])],
                      "doi": e.get("arxiv_doi"), "categories": cats}))
)");
    auto const command = "/usr/bin/python3 -c '" + script + "' '" + document.string() + "'";
    std::vector<nlohmann::json> entries;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A pipe that can't be opened gives an empty list, which the caller's size check reports for a
    // document that has entries.
    if (pipe == nullptr)
        return entries;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // Closing waits for the child and returns its status, so it has to follow the read loop:
    // closing earlier would cut off the output. A status other than 0 marks the test as failed but
    // still lets the lines received be parsed.
    EXPECT_EQ(::pclose(pipe), 0) << "python3-feedparser failed on " << document;
    std::size_t start = 0;
    // One line is one entry, because json.dumps escapes line breaks inside strings and print ends
    // each record with one. Text after the last line break is not parsed.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        entries.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    return entries;
}

TEST(DiscoveryAtomReader, AgreesWithFeedparser)
{
    std::size_t compared = 0;
    for (auto const name : { "q_testing.atom.xml", "rsxiv/query.xml", "classic_id_list_1205.1001v1_1001.1001v1.atom.xml",
             "id_2206.06921.atom.xml", "id_1707.08567.atom.xml", "id_astro-ph_0601001.atom.xml" }) {
        auto const path = test::shared_fixture(std::string("fixtures/arxiv/api/") + name);
        QV_NEED_SHARED_FIXTURE(path);
        auto const ours = discovery::parse_arxiv_atom(test::read_text(path));
        auto const theirs = feedparser_entries(path);
        // This has to stop the test, since the loop below uses one index for both lists.
        ASSERT_EQ(ours.size(), theirs.size()) << name;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            auto const& hit = ours[i].hit;
            auto const& peer = theirs[i];
            EXPECT_EQ(hit.value, peer["id"].get<std::string>()) << name << " #" << i;
            EXPECT_EQ(hit.title, peer["title"].get<std::string>()) << name << " #" << i;
            EXPECT_EQ(hit.authors, peer["authors"].get<std::vector<std::string>>()) << name << " #" << i;
            EXPECT_EQ(hit.doi.value_or("<none>"), peer["doi"].is_null() ? "<none>" : peer["doi"].get<std::string>())
                << name << " #" << i;
            EXPECT_EQ(ours[i].categories, peer["categories"].get<std::vector<std::string>>()) << name << " #" << i;
            ++compared;
        }
    }
    // Two empty lists would agree as well, so the total shows that entries were really compared
    // across the documents.
    EXPECT_EQ(compared, 25u);
}

TEST(FeedRecords, ItemsWriteEveryKeyAndResultsTheirTime)
{
    // Unlike a search hit, a feed item writes all its own members and uses null for the absent
    // ones. The nested hit keeps its own rule and leaves them out.
    FeedItem item;
    item.hit = discovery::arxiv_hit_from_id("2401.01234", "T", {}, std::nullopt, "huggingface");
    auto const json = json::encode(item);
    EXPECT_EQ(record_keys(json),
        (std::vector<std::string> { "hit", "published", "categories", "venue", "tldr", "upvotes", "points", "comments",
            "citations", "githubStars", "discussionUrl", "githubUrl", "projectUrl", "imageUrl", "via" }));
    EXPECT_EQ(json["categories"], Json::array());
    // The loop covers all members but two: the hit is an object, and the categories are checked
    // above to be an empty list, not null.
    for (auto const& [key, value] : json.items()) {
        if (key != "hit" && key != "categories")
            EXPECT_TRUE(value.is_null()) << key;
    }

    rt::ManualClock clock;
    auto const result = discovery::make_feed_result({ item }, "2024-W03", true, clock);
    // The clock has not been advanced, so this is its starting time. It shows that the time comes
    // from the clock passed in and not from the system.
    EXPECT_EQ(result.fetched_at, 1704067200);
    auto const written = json::encode(result);
    EXPECT_EQ(record_keys(written), (std::vector<std::string> { "items", "period", "fellBack", "fetchedAt" }));
    EXPECT_EQ(written["period"], "2024-W03");
    EXPECT_EQ(json::encode(discovery::make_feed_result({}, std::nullopt, false, clock))["period"],
        nullptr);
}

TEST(FeedRecords, AFullItemAndItsResultAreTheBytesTheWindowReads)
{
    FeedItem item;
    item.hit = discovery::arxiv_hit_from_id("2401.01234", "T", { "A. Author" }, std::string("Abs"), "huggingface");
    item.published = "2024-01-02";
    item.categories = { "cs.LG", "stat.ML" };
    item.venue = "NeurIPS";
    item.tldr = "Short.";
    item.upvotes = 7;
    // A count of 0 must be written as 0; null is kept for a count that is not known.
    item.points = 0;
    // The largest unsigned 32-bit value, which would come out as -1 if the writer passed it
    // through a signed 32-bit type.
    item.comments = 4294967295u;
    item.citations = 12;
    item.github_stars = 3;
    item.discussion_url = "https://news.example/item?id=1";
    item.github_url = "https://github.example/a/b";
    item.project_url = "https://p.example/";
    item.image_url = "https://i.example/x.png";
    item.via = "hf";
    // The second item is left at its defaults to show the nulls next to a full item, and the time
    // of -1 shows that the field is signed and written as it is.
    FeedResult const result { .items = { item, FeedItem {} }, .period = std::nullopt, .fell_back = true, .fetched_at = -1 };
    // The pieces are joined into one string and break at a fixed width, even inside names such as
    // githubStars. When a field changes, edit the text as a whole, since a piece doesn't match a
    // member.
    EXPECT_EQ(json::encode(result).dump(),
        R"({"items":[{"hit":{"canonicalId":"arxiv:2401.01234","kind":"arxiv","value":"2401.01234","title":"T",")"
        R"(authors":["A. Author"],"abstract_":"Abs","year":2024,"arxivId":"2401.01234","source":"huggingface",")"
        R"(url":"https://arxiv.org/abs/2401.01234"},"published":"2024-01-02","categories":["cs.LG","stat.ML"],")"
        R"(venue":"NeurIPS","tldr":"Short.","upvotes":7,"points":0,"comments":4294967295,"citations":12,"github)"
        R"(Stars":3,"discussionUrl":"https://news.example/item?id=1","githubUrl":"https://github.example/a/b",")"
        R"(projectUrl":"https://p.example/","imageUrl":"https://i.example/x.png","via":"hf"},{"hit":{"canonical)"
        R"(Id":"","kind":"","value":"","title":"","authors":[],"source":""},"published":null,"categories":[],"v)"
        R"(enue":null,"tldr":null,"upvotes":null,"points":null,"comments":null,"citations":null,"githubStars":n)"
        R"(ull,"discussionUrl":null,"githubUrl":null,"projectUrl":null,"imageUrl":null,"via":null}],"period":nu)"
        R"(ll,"fellBack":true,"fetchedAt":-1})");
}

// The time serves as a mark that tells the tests which stored result came back. The cache measures
// age from the time given to put, not from this field.
FeedResult result_fetched_at(std::int64_t when)
{
    FeedResult result;
    result.fetched_at = when;
    return result;
}

TEST(FeedCacheTest, LifetimesAreStrictAndStaleEntriesStay)
{
    rt::ManualClock clock;
    FeedCache cache;
    // The cache has no clock of its own; both put and get are told the time. The result says it
    // was fetched at 1, yet it is fresh, because its age counts from this call.
    cache.put("hn:7:30", result_fetched_at(1), clock.now());
    clock.advance(std::chrono::seconds(1799));
    ASSERT_TRUE(cache.get("hn:7:30", std::chrono::seconds(1800), clock.now()));
    EXPECT_EQ(cache.get("hn:7:30", std::chrono::seconds(1800), clock.now())->fetched_at, 1);
    // The key asked for is the beginning of a stored one and must still miss: lookups match whole
    // keys, and prefixes matter for removal alone.
    EXPECT_FALSE(cache.get("hn:7:3", std::chrono::seconds(1800), clock.now()));
    clock.advance(std::chrono::seconds(1));
    // At 1799 seconds the entry was served; at exactly 1800 it is not, so the age has to be less
    // than the lifetime.
    EXPECT_FALSE(cache.get("hn:7:30", std::chrono::seconds(1800), clock.now()));
    // Each reader names its own lifetime; the stale entry is still there.
    EXPECT_TRUE(cache.get("hn:7:30", std::chrono::seconds(10800), clock.now()));
    // Storing under the same key replaces the result and restarts its age, so the short lifetime
    // is met again.
    cache.put("hn:7:30", result_fetched_at(2), clock.now());
    EXPECT_EQ(cache.get("hn:7:30", std::chrono::seconds(1800), clock.now())->fetched_at, 2);
}

TEST(FeedCacheTest, EvictsTheOldestForANewKeyOnlyAndRemovesByPrefix)
{
    rt::ManualClock clock;
    FeedCache cache;
    // Far longer than the 64 seconds that pass here, so a miss below means the entry was evicted
    // or removed and not that it grew stale.
    auto const forever = std::chrono::seconds(1'000'000);
    // Fills the cache to its 64 entries, one second apart, so that there is no tie over which is
    // the oldest.
    for (int i = 0; i < 64; ++i) {
        cache.put("k" + std::to_string(i), result_fetched_at(i), clock.now());
        clock.advance(std::chrono::seconds(1));
    }
    cache.put("k0", result_fetched_at(100), clock.now()); // Refreshed: now the newest.
    EXPECT_EQ(cache.size(), 64u);
    // A new key in a full cache pushes out one entry. Since k0 was just refreshed, the oldest is
    // k1; k2 is still found, which shows that no more than one was dropped.
    cache.put("k64", result_fetched_at(64), clock.now());
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.get("k0", forever, clock.now()));
    EXPECT_FALSE(cache.get("k1", forever, clock.now()));
    EXPECT_TRUE(cache.get("k2", forever, clock.now()));

    // These two are new keys as well, so each pushes out another of the oldest entries. That is
    // why the last check asks for k64, one of the newest, to show that removal by prefix leaves
    // other keys alone.
    cache.put("alphaxiv:likes", {}, clock.now());
    cache.put("alphaxiv:feed:top", {}, clock.now());
    cache.remove_prefix("alphaxiv:");
    EXPECT_FALSE(cache.get("alphaxiv:likes", forever, clock.now()));
    EXPECT_FALSE(cache.get("alphaxiv:feed:top", forever, clock.now()));
    EXPECT_TRUE(cache.get("k64", forever, clock.now()));
}

} // namespace
} // namespace quorval
