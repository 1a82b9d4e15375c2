// The topic readers: the topic id rule, the topics of a stored OpenAlex
// record (checked against the program's JSON reader on the genuine eLife
// record and on damaged copies of it), the topic autocomplete and details
// records, the rising-works parts, and the library topics over real folders
// with the cache by last-write time and size and the confinement to the
// universe root.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/json_strict.h"
#include "discovery/topic_library.h"
#include "discovery/topic_sidecar.h"
#include "discovery/topics.h"
#include "pipeline/openalex_record.h"
#include "support/shared_fixtures.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using discovery::PaperTopic;
using discovery::PaperTopics;

constexpr char kTopicElifeFixture[] = "fixtures/openalex/works_doi_10.7554_elife.01567.json";

/// The record the OpenAlex stage writes for the genuine eLife work.
std::string topic_elife_record_text()
{
    // Json::parse throws on text that is not JSON, so the tests here name the fixture in
    // QV_NEED_SHARED_FIXTURE before they call this function.
    auto work = Json::parse(test::read_text(test::shared_fixture(kTopicElifeFixture)));
    return pipeline::openalex_record_text(pipeline::openalex_record_new(std::move(work), "doi", std::nullopt));
}

/// What the program's one JSON reader makes of a record's topics, the
/// yardstick of the scanning reader.
std::optional<fetch::WorkTopics> topic_reference_reading(std::string const& text)
{
    // The two empty answers differ. No value means the text does not read, while an empty
    // WorkTopics means it reads and holds no topics. The tests compare the scanner with this
    // result, so mixing the two would hide a disagreement about damaged text.
    auto const tree = json::parse_strict(text);
    if (!tree || !tree->is_object())
        return std::nullopt;
    // Walks the members instead of asking for "work" by name, since a lookup gives one member and
    // could not show a second. The pointer is set even when the value is null, so {"work": null,
    // "work": null} is refused too.
    Json const* work = nullptr;
    for (auto it = tree->begin(); it != tree->end(); ++it) {
        if (it.key() != "work")
            continue;
        if (work)
            return std::nullopt;
        work = &it.value();
    }
    // An absent or null work is a readable record without topics: {"matched_id": "W1"} gives an
    // empty WorkTopics, not a failure.
    if (!work || work->is_null())
        return fetch::WorkTopics {};
    auto topics = fetch::read_openalex_work_topics(*work);
    if (!topics)
        return std::nullopt;
    return *topics;
}

TEST(TopicIds, NormalizeToTAndDigits)
{
    struct Case {
        char const* input;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "T10203", "T10203" },
        { "t10203", "T10203" },
        { " \u00a0T10203\t", "T10203" },
        { "https://openalex.org/T10203", "T10203" },
        { "https://openalex.org/ t10203 ", "T10203" },
        { "https://openalex.org/topics/T7", "T7" },
        { "10203", std::nullopt },
        { "T", std::nullopt },
        { "T12a", std::nullopt },
        { "T１２", std::nullopt },
        { "https://openalex.org/T10203/", std::nullopt },
        { "W123", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(discovery::normalize_topic_id(c.input), c.expected);
    }
}

// One text goes through the scanner and through the full reader, and the results must be equal.
// The written-out list then catches what that comparison cannot: both readers being wrong in the
// same way.
TEST(SidecarTopics, TheGenuineRecordGivesItsTopicsWithThePrimaryFirst)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kTopicElifeFixture));
    auto const text = topic_elife_record_text();
    auto const scanned = discovery::read_sidecar_work_topics(text);
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(scanned, topic_reference_reading(text));
    // Reading has two steps: the scanner takes the work's topics out of the text, and
    // paper_topics_of turns them into a paper's list and primary id. The full reader is a
    // yardstick for the first step only, so the second is checked against literals.
    auto const topics = discovery::paper_topics_of(*scanned);
    EXPECT_EQ(topics.primary_id, "T10184");
    std::string const plant = "Plant Science";
    std::string const agri = "Agricultural and Biological Sciences";
    std::string const life = "Life Sciences";
    EXPECT_EQ(topics.topics,
        (std::vector<PaperTopic> { { "T10184", "Plant Molecular Biology Research", plant, agri, life },
            { "T14365", "Leaf Properties and Growth Measurement", plant, agri, life },
            { "T11247", "Plant nutrient uptake and metabolism", plant, agri, life } }));
}

// Damaged copies of the genuine record: wherever the damage falls (mostly in
// members the reader skips), the scanner must judge the text as the full
// reader does and read the same topics.
TEST(SidecarTopics, DamagedRecordsAreJudgedAsTheFullReaderJudgesThem)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kTopicElifeFixture));
    auto const original = topic_elife_record_text();
    // Half of the damage is aimed from this position on. The assertion must come first: npos + 600
    // wraps round to 599, which would give the distribution below a lower bound above its upper
    // one, and that is undefined.
    auto const topics_at = original.find("\"topics\"");
    ASSERT_NE(topics_at, std::string::npos);
    // The pieces attack each layer of the syntax: structure, string ends, whole and lone surrogate
    // escapes, bytes that are not UTF-8, control characters, pieces of numbers and words, and a
    // byte order mark. The NUL is built with a length, because a plain literal would end at it and
    // insert nothing.
    std::string const inserts[] = { "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0", "-", ".", "e", "n",
        "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\x80", "\xc3", "\xed\xa0\x80", std::string(1, '\0'), "\x1f",
        "/", "tru", "1e", "01", "\xef\xbb\xbf" };
    // The fixed seed repeats the same damage from run to run. The standard fixes the engine's
    // numbers but not how a distribution maps them, so another standard library may damage other
    // places.
    std::mt19937 random(20240117);
    int rejected = 0;
    for (int round = 0; round < 240; ++round) {
        auto text = original;
        // Every other damage falls within a few hundred bytes of the topics.
        std::size_t const at = round % 2 == 0
            ? std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random)
            : std::uniform_int_distribution<std::size_t>(topics_at, std::min(text.size() - 1, topics_at + 600))(random);
        // The kind of damage and its place both hang on the round number. Of the 240 rounds, 60
        // cut the text at any position, 60 erase one byte near the topics, and 120 insert a piece,
        // half of them anywhere and half near the topics. A change to either remainder shifts this
        // mix.
        switch (round % 4) {
        case 0:
            text.resize(at);
            break;
        case 1:
            text.erase(at, 1);
            break;
        default:
            text.insert(at, inserts[std::uniform_int_distribution<std::size_t>(0, std::size(inserts) - 1)(random)]);
        }
        // The text itself is too long to print, so a failure names the round and the byte offset,
        // which are enough to find the damage again.
        SCOPED_TRACE(::testing::Message() << "round " << round << " at " << at);
        // The optionals are compared whole: two refusals are equal, a refusal never equals a
        // reading, and two readings must hold the same topics.
        auto const expected = topic_reference_reading(text);
        EXPECT_EQ(discovery::read_sidecar_work_topics(text), expected);
        rejected += expected ? 0 : 1;
    }
    // Damage that the reader accepts and damage it refuses both occurred.
    EXPECT_GT(rejected, 40);
    // The bounds watch over the test, not the scanner. With 240 rounds they ask for at least 41
    // refusals and at least 11 readings, since a comparison where nearly all rounds end alike
    // would prove little.
    EXPECT_LT(rejected, 230);
}

TEST(SidecarTopics, ShapesOfTheRecordAndOfItsTopics)
{
    // The arguments are pasted into the JSON unescaped, so they must already be valid inside a
    // JSON string. The name " \\t" below puts a backslash and a t into the text, which a JSON
    // reader turns into a tab, and so into a blank name.
    auto const topic = [](char const* id, char const* name) {
        return std::string(R"({"id": ")") + id + R"(", "display_name": ")" + name + R"("})";
    };
    // The brackets become the value of "x", and the record's own object adds a level. So 126
    // arrays make 127 levels and still read, while 127 arrays make 128 and are refused.
    std::string const deep_126 = std::string(126, '[') + std::string(126, ']');
    std::string const deep_127 = std::string(127, '[') + std::string(127, ']');
    struct Case {
        std::string name;
        std::string text;
        std::optional<PaperTopics> expected; // None: the text does not read.
    };
    std::vector<Case> const cases = {
        { "no work", R"({"matched_id": "W1"})", PaperTopics {} },
        { "null work", R"({"work": null})", PaperTopics {} },
        { "no topics", R"({"work": {"id": "W1"}})", PaperTopics {} },
        { "null topics", R"({"work": {"topics": null, "primary_topic": null}})", PaperTopics {} },
        { "primary outside the list is appended",
            R"({"work": {"topics": [)" + topic("T1", "One") + R"(], "primary_topic": )" + topic("T2", "Two") + "}}",
            PaperTopics { { { "T1", "One" }, { "T2", "Two" } }, "T2" } },
        { "a topic twice, in other spellings, counts once",
            R"({"work": {"topics": [)" + topic("https://openalex.org/T1", " One ") + "," + topic("t1", "Again") + ","
                + topic("T3", "Three") + R"(], "primary_topic": )" + topic(" T3", "Three") + "}}",
            PaperTopics { { { "T1", " One " }, { "T3", "Three" } }, "T3" } },
        { "blank names and other ids are left out",
            R"({"work": {"topics": [)" + topic("T1", " \\t") + "," + topic("W5", "Work") + ","
                + R"({"id": "T6"}, {"display_name": "No id"}, )" + topic("T7", "Seven") + "]}}",
            PaperTopics { { { "T7", "Seven" } }, std::nullopt } },
        { "a blank primary name gives no primary id",
            R"({"work": {"topics": [)" + topic("T1", "One") + R"(], "primary_topic": )" + topic("T1", " ") + "}}",
            PaperTopics { { { "T1", "One" } }, std::nullopt } },
        { "hierarchy names kept as written, blank ones none",
            R"({"work": {"topics": [{"id": "T1", "display_name": "One", "subfield": {"display_name": " Sub "},
               "field": {"display_name": " "}, "domain": null}]}})",
            PaperTopics { { { "T1", "One", " Sub ", std::nullopt, std::nullopt } }, std::nullopt } },
        { "escaped member names are read",
            R"({"w\u006frk": {"to\u0070ics": [)" + topic("T1", "One") + "]}}",
            PaperTopics { { { "T1", "One" } }, std::nullopt } },
        { "nesting within the limit", R"({"work": null, "x": )" + deep_126 + "}", PaperTopics {} },
        { "nesting beyond the limit", R"({"work": null, "x": )" + deep_127 + "}", std::nullopt },
        { "work given twice", R"({"work": null, "work": null})", std::nullopt },
        { "topics given twice", R"({"work": {"topics": [], "topics": []}})", std::nullopt },
        { "work of the wrong kind", R"({"work": [1]})", std::nullopt },
        { "a topic of the wrong kind", R"({"work": {"topics": [3]}})", std::nullopt },
        { "an id of the wrong kind", R"({"work": {"topics": [{"id": 10203, "display_name": "x"}]}})", std::nullopt },
        { "a subfield of the wrong kind", R"({"work": {"primary_topic": {"id": "T1", "subfield": "x"}}})",
            std::nullopt },
        { "not an object", R"([{"work": null}])", std::nullopt },
        { "trailing bytes", R"({"work": null} x)", std::nullopt },
        { "invalid UTF-8 in a skipped member", "{\"work\": null, \"x\": \"\xc0\xaf\"}", std::nullopt },
        { "a lone surrogate in a skipped member", R"({"work": null, "x": "\udc00"})", std::nullopt },
        { "empty", "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const work = discovery::read_sidecar_work_topics(c.text);
        // Here the two readers are compared only on whether the text reads. What was read is
        // checked below against the expected topics.
        EXPECT_EQ(work.has_value(), topic_reference_reading(c.text).has_value());
        if (!c.expected) {
            EXPECT_FALSE(work.has_value());
            // sidecar_paper_topics takes the text straight to a paper's topics and reports no
            // failure: a refused text gives the same empty value as a record without topics. A
            // caller that must tell them apart needs read_sidecar_work_topics.
            EXPECT_EQ(discovery::sidecar_paper_topics(c.text), PaperTopics {});
            continue;
        }
        // The next line takes the value, so this must be an ASSERT. It leaves the whole test, and
        // the cases after a failing one do not run.
        ASSERT_TRUE(work.has_value());
        EXPECT_EQ(discovery::paper_topics_of(*work), *c.expected);
    }
}

TEST(TopicRecords, AutocompleteResultsAndTopicDetails)
{
    // A result needs a topic id and a name that is a string. That drops the one without "id", the
    // W5 work and the one with a null name, but keeps t3, whose name is empty. Its short_id does
    // not stand in for a missing id.
    auto const answer = Json::parse(R"({"meta": {"count": 6}, "results": [
        {"id": "https://openalex.org/T10203", "short_id": "topics/T10203", "display_name": " Ecology ",
         "hint": "  Ecosystems and species.  ", "works_count": 5000000000, "entity_type": "topic"},
        {"short_id": "topics/T1", "display_name": "No id"},
        {"id": "https://openalex.org/W5", "display_name": "A work"},
        {"id": "T2", "display_name": null},
        {"id": "t3", "display_name": "", "hint": " ", "works_count": -4},
        {"id": "T4", "display_name": "Four", "hint": 7, "works_count": 2.0},
        {"id": "T5", "display_name": "Five", "works_count": 1e3}
    ]})");
    // Counts are held to 32 bits: 5000000000 becomes 4294967295. A negative count, and numbers
    // written as floats such as 2.0 and 1e3, become null even where the value is whole. A blank
    // hint or one that is not a string only costs the hit its description.
    EXPECT_EQ(json::encode(discovery::topic_hits_of_answer(answer)), Json::parse(R"([
        {"id": "T10203", "name": "Ecology", "description": "Ecosystems and species.", "worksCount": 4294967295},
        {"id": "T3", "name": "", "description": null, "worksCount": null},
        {"id": "T4", "name": "Four", "description": null, "worksCount": null},
        {"id": "T5", "name": "Five", "description": null, "worksCount": null}])"));
    for (auto const* other : { "null", "[]", R"({"results": {}})", R"({"results": null})" })
        EXPECT_TRUE(discovery::topic_hits_of_answer(Json::parse(other)).empty()) << other;

    // Keywords may be strings or objects with a display_name. They are trimmed, the other kinds
    // and empty ones are dropped, and repeats stay, so "soil" comes out twice. The subfield keeps
    // its blanks as written, and the empty field name stays "" here, while the sidecar reading
    // turns a blank field name into none.
    auto const record = Json::parse(R"({"id": "https://openalex.org/T10203", "display_name": "  ",
        "description": "  Studies of ecosystems. ", "works_count": 12,
        "keywords": [" soil ", {"display_name": " water"}, 5, "", {"display_name": 3}, {"name": "x"}, "soil"],
        "subfield": {"id": "s", "display_name": " Ecology "}, "field": {"display_name": ""},
        "domain": {"display_name": null}})");
    auto const details = discovery::parse_topic_details(record);
    ASSERT_TRUE(details.has_value());
    auto const written = json::encode(*details);
    EXPECT_EQ(written, Json::parse(R"({
        "id": "T10203", "name": "", "description": "Studies of ecosystems.",
        "keywords": ["soil", "water", "soil"], "subfield": " Ecology ", "field": "", "domain": null,
        "worksCount": 12})"));
    // Object keys in the order of the record.
    std::vector<std::string> keys;
    for (auto const& [key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "name", "description", "keywords", "subfield", "field",
                        "domain", "worksCount" }));
    // A details record is refused without a topic id or without a string display_name. A blank
    // name is not a reason to refuse: the record above has one and reads with the name "".
    for (auto const* refused : { R"({"id": "T1", "display_name": null})", R"({"id": "T1"})",
             R"({"id": "W1", "display_name": "x"})", R"({"display_name": "x"})", "[]", "null" })
        EXPECT_FALSE(discovery::parse_topic_details(Json::parse(refused)).has_value()) << refused;
}

TEST(RisingFeed, TopicKeysFilterVenuesAndItems)
{
    // Three spellings of T20 fold into one key, and "T", "W123" and "T12a" fall out, which leaves
    // eleven. They are sorted as bytes, so T100 stands between T1 and T2, and only then cut to
    // ten. That is why T9 goes although it came before T1 in the input.
    std::vector<std::string> const ids = { "https://openalex.org/T20", "t20", " T20 ", "T", "W123", "T12a", "T100",
        "T9", "T8", "T7", "T6", "T5", "T4", "T3", "T2", "T1" };
    auto const keys = discovery::rising_topic_keys(ids);
    EXPECT_EQ(keys, (std::vector<std::string> { "T1", "T100", "T2", "T20", "T3", "T4", "T5", "T6", "T7", "T8" }));
    // In an OpenAlex filter a bar means "or" and a comma means "and": the work's primary topic may
    // be either one, but all the other conditions must hold as well.
    EXPECT_EQ(discovery::rising_works_filter(std::vector<std::string> { "T1", "T2" }, "2024-01-10", "2024-01-17"),
        "primary_topic.id:T1|T2,from_publication_date:2024-01-10,to_publication_date:2024-01-17,"
        "is_retracted:false,type:article|preprint|review");

    struct VenueCase {
        char const* name;
        std::optional<std::string> expected;
    };
    // One bracketed group comes off the end, and only one, so "Notes (A) (B)" keeps "(A)". A name
    // that is nothing but a group keeps it rather than become empty, an unclosed bracket is left
    // alone, and a blank name gives no venue.
    VenueCase const venues[] = {
        { "Journal of Things (Online)", "Journal of Things" },
        { "Notes (A) (B)", "Notes (A)" },
        { "(Online)", "(Online)" },
        { "Acta (draft", "Acta (draft" },
        { "  Nature  ", "Nature" },
        { " (x)", "(x)" },
        { "Name  (Print) ", "Name" },
        { "   ", std::nullopt },
    };
    for (auto const& c : venues)
        EXPECT_EQ(discovery::rising_venue_name(c.name), c.expected) << c.name;

    // The extra text is pasted right after the title, so it must begin with a comma.
    auto const work = [](std::string const& extra) {
        return Json::parse(R"({"id": "https://openalex.org/W1", "doi": "https://doi.org/10.1/ABC",
            "display_name": "A title")" + extra + "}");
    };
    // The raw string needs its own delimiter j, because the venue ends in a bracket and a quote,
    // which would close a plain raw string in the middle of the JSON.
    auto const item = discovery::parse_rising_work(work(R"j(, "publication_date": "2024-01-03",
        "cited_by_count": 7000000000, "primary_location": {"source": {"display_name": "LA Referencia (Red Federada)"}})j"));
    ASSERT_TRUE(item.has_value());
    // The id comes from the DOI, without its address and in lower case, although the work has an
    // OpenAlex id as well.
    EXPECT_EQ(item->hit.canonical_id, "doi:10.1/abc");
    EXPECT_EQ(item->published, "2024-01-03");
    EXPECT_EQ(item->citations, 4294967295u);
    EXPECT_EQ(item->venue, "LA Referencia");
    // A member of the wrong kind empties its own field and does not refuse the work: a numeric
    // date, a negative count and a numeric venue name all leave nothing.
    auto const bare = discovery::parse_rising_work(work(R"(, "publication_date": 2024, "cited_by_count": -1,
        "primary_location": {"source": {"display_name": 5}})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->published || bare->citations || bare->venue);
    EXPECT_TRUE(bare->categories.empty());
    EXPECT_FALSE(discovery::parse_rising_work(Json::parse(R"({"id": "https://openalex.org/W2"})")).has_value());
}

// Library topics over folders of a temporary universe, without an index:
// the rows are what the index would list.
class LibraryTopicsFolders : public ::testing::Test {
protected:
    fs::path folder(std::string const& name) const { return root / "papers" / name; }

    void write_record(std::string const& name, std::string const& text) const
    {
        test::write_text(folder(name) / "openalex.json", text);
    }

    // The calls of one test share the cache, so a later call can answer from what an earlier one
    // read. GoogleTest builds a new fixture for each test, so nothing passes between tests.
    discovery::LibraryTopicsResult collect(std::vector<discovery::PaperFolderRow> const& rows)
    {
        return discovery::collect_library_topics(rows, root, cache);
    }

    static std::string record(std::vector<std::pair<char const*, char const*>> const& topics, char const* primary)
    {
        Json list = Json::array();
        // The field name is built from the topic's name, so the output shows which paper's form of
        // a topic was kept.
        for (auto const& [id, name] : topics)
            list.push_back({ { "id", std::string("https://openalex.org/") + id }, { "display_name", name },
                { "field", { { "display_name", "Field of " + std::string(name) } } } });
        Json work = { { "topics", list } };
        // The ids in the list are full addresses and this one is bare, so a primary is counted
        // only if both are brought to one form. Its name, "primary", would show up in the results
        // if it replaced the name from the list.
        if (primary)
            work["primary_topic"] = { { "id", primary }, { "display_name", "primary" } };
        return Json { { "matched_id", "https://openalex.org/W1" }, { "work", work } }.dump();
    }

    // Members are built in the order of declaration. The folder must stand before root and
    // outside, which take their paths from it.
    test::TempFolder temp;
    fs::path const root = temp.path() / "Universe";
    fs::path const outside = temp.path() / "Elsewhere";
    discovery::SidecarTopicsCache cache;
};

TEST_F(LibraryTopicsFolders, AggregatesSortsAndCountsPrimaryTopics)
{
    write_record("a", record({ { "T1", "beta" }, { "T2", "Alpha" } }, "T1"));
    write_record("b", record({ { "T2", "Alpha again" }, { "T1", "beta" }, { "T3", "alpha" } }, "T2"));
    write_record("c", record({ { "T3", "alpha" }, { "T4", "Beta" } }, "T4"));
    write_record("d", record({ { "T4", "Beta" }, { "T5", "Gamma" } }, "T5"));
    write_record("e", record({ { "T5", "Gamma" }, { "T6", "Delta" } }, nullptr));
    write_record("f", record({ { "T7", " " } }, nullptr));
    write_record("g", "{\"work\": {\"topics\": [1]}}");
    fs::create_directories(folder("h"));
    // A folder with the record's name exists but cannot be read as a file, which is another case
    // than the absent file of h.
    fs::create_directories(folder("i") / "openalex.json");
    std::vector<discovery::PaperFolderRow> rows;
    for (auto const* name : { "a", "b", "c", "d", "e", "f", "g", "h", "i" })
        rows.push_back({ std::string("p-") + name, folder(name).string() });
    rows.push_back({ "p-gone", (root / "papers" / "gone").string() });

    auto const result = collect(rows);
    // All ten rows count as papers, also the five that give no topics: f has only a blank name, g
    // does not read, h has no file, i has a folder in its place and the last folder does not
    // exist.
    EXPECT_EQ(result.paper_count, 10u);
    EXPECT_EQ(result.papers_with_topics, 5u);
    // Four topics of two papers with one primary each, by name in byte order
    // (upper case first), then T3 (two papers, none primary), then T6.
    std::vector<std::string> order;
    for (auto const& topic : result.topics)
        order.push_back(topic.id + " " + topic.name + " " + std::to_string(topic.paper_ids.size()) + "/"
            + std::to_string(topic.primary_count));
    EXPECT_EQ(order, (std::vector<std::string> { "T2 Alpha 2/1", "T4 Beta 2/1", "T5 Gamma 2/1", "T1 beta 2/1",
                         "T3 alpha 2/0", "T6 Delta 1/0" }));
    // The first paper's form of a topic names it.
    auto const written = json::encode(result);
    EXPECT_EQ(written["topics"][0].dump(), R"({"id":"T2","name":"Alpha","subfield":null,"field":"Field of Alpha",)"
                                           R"("domain":null,"paperIds":["p-a","p-b"],"primaryCount":1})");
    EXPECT_EQ(written["papersWithTopics"], 5);
    EXPECT_EQ(written["paperCount"], 10);
    // Every readable file is kept, with topics or without; the folder in the
    // file's place and the missing ones are not.
    EXPECT_EQ(cache.size(), 7u);
    // No rows give zeros and an empty list, not null, and what the cache still holds from the call
    // above does not leak into the answer.
    EXPECT_EQ(json::encode(collect({})).dump(),
        R"({"topics":[],"papersWithTopics":0,"paperCount":0})");
}

TEST_F(LibraryTopicsFolders, ARewriteIsReadAgainOnlyWhenItsTimeOrSizeChanged)
{
    write_record("a", record({ { "T1", "One" } }, nullptr));
    std::vector<discovery::PaperFolderRow> const rows = { { "p-a", folder("a").string() } };
    // This first call fills the cache, and each later step is judged against the reading kept
    // here.
    ASSERT_EQ(collect(rows).topics.at(0).id, "T1");
    auto const file = folder("a") / "openalex.json";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Puts back the times taken by stat before the first rewrite, to the nanosecond, so that the
    // time no longer shows a rewrite. A failing ASSERT in here leaves only the lambda, and the
    // test goes on.
    auto const keep_time = [&] {
        timespec const times[2] = { before.st_atim, before.st_mtim };
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };

    // Same size, same last-write time: the kept reading stands.
    test::write_text(file, record({ { "T2", "Two" } }, nullptr));
    // "One" and "Two" are equally long, so both records have the same number of bytes. With the
    // time put back nothing marks the change, and the old T1 is the right answer: contents are not
    // compared.
    keep_time();
    EXPECT_EQ(collect(rows).topics.at(0).id, "T1");
    // Same time, another size: read again.
    test::write_text(file, record({ { "T3", "Three" } }, nullptr));
    // "Three" adds two letters to the name and two to the field name, so the file is four bytes
    // longer, and the size alone must bring the new reading.
    keep_time();
    EXPECT_EQ(collect(rows).topics.at(0).id, "T3");
    // Same size, another time: read again; a broken file is kept as no topics.
    test::write_text(file, std::string(fs::file_size(file), ' '));
    // The file now holds as many spaces as it had bytes. The time must not be put back here, since
    // the new write time is all that sets this file apart.
    EXPECT_TRUE(collect(rows).topics.empty());
    // Reading a file again replaces its entry, so one path has one entry after any number of
    // rewrites.
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(LibraryTopicsFolders, FoldersAndRecordsOutsideTheRootCountAsMissing)
{
    QV_NEED_SHARED_FIXTURE(test::shared_fixture(kTopicElifeFixture));
    auto const text = topic_elife_record_text();
    write_record("inside", text);
    // The record outside is the same good text, so when a case there counts nothing, the place is
    // the reason and not the content.
    test::write_text(outside / "away" / "openalex.json", text);
    fs::create_directories(root / "papers");
    fs::create_directory_symlink(outside / "away", folder("linked-out"));
    // A relative target is looked up from the folder that holds the link, so this leads to
    // papers/inside. The next link reaches the same folder by its absolute path.
    fs::create_directory_symlink("inside", folder("linked-in"));
    fs::create_directory_symlink(folder("inside"), folder("linked-in-absolute"));
    fs::create_directories(folder("file-linked-out"));
    // The folder is truly inside the root and only the file leads out, so a check of the folder
    // alone would miss it.
    fs::create_symlink(outside / "away" / "openalex.json", folder("file-linked-out") / "openalex.json");
    // A named pipe in the record's place must not hold the call.
    fs::create_directories(folder("pipe"));
    // An ordinary open for reading waits on a pipe until a writer comes, and none ever does here,
    // so a reader that opens it that way would hang the test.
    ASSERT_EQ(::mkfifo((folder("pipe") / "openalex.json").c_str(), 0600), 0);

    struct Case {
        std::string folder_path;
        bool counted; // Whether the paper's topics are read.
    };
    // The path through ".." starts with the root's own text but ends in Elsewhere/away, so
    // comparing the written paths is not enough. "papers/inside" names a good folder if joined to
    // the root, yet a relative row is not counted.
    Case const cases[] = {
        { folder("inside").string(), true },
        { (root / "papers" / "." / "inside" / "").string(), true },
        { folder("linked-in").string(), true },
        { folder("linked-in-absolute").string(), true },
        { folder("linked-out").string(), false },
        { folder("file-linked-out").string(), false },
        { (outside / "away").string(), false },
        { (root / "papers" / ".." / ".." / "Elsewhere" / "away").string(), false },
        { root.string(), false },
        { "papers/inside", false },
        { folder("pipe").string(), false },
    };
    // The cases share the fixture's cache, so each answer must also hold after the earlier cases
    // have filled it.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.folder_path);
        auto const result = collect({ { "p", c.folder_path } });
        // A folder that is turned away still counts as a paper and loses only its topics.
        EXPECT_EQ(result.paper_count, 1u);
        EXPECT_EQ(result.papers_with_topics, c.counted ? 1u : 0u);
    }
}

} // namespace
} // namespace quorval
