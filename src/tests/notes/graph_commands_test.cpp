// The research graph commands through quorval-cli on a small universe with a
// real index, notes and paper notes.md files. QV_REBASELINE=1 rewrites the
// goldens in testdata/graph/; review that diff.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/index_db.h"
#include "support/golden.h"
#include "support/named_pipe.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using GraphJson = nlohmann::ordered_json;

// The fixture writes a small universe to a temporary folder: notes that link to each other and to
// papers, and index rows for citations. Test requests are built by args, written as one JSON line
// each by run, and answered by a separate quorval-cli process whose output is sorted back by
// request id. Nothing but the files and the index carries over from one run to the next, which is
// what the fingerprint test relies on. The tests compare whole graphs with goldens, compare edges
// with a plain graph, or compare fingerprints before and after a change.
class GraphCommandsCli : public ::testing::Test {
protected:
    GraphCommandsCli()
    {
        // Only p1 to p4 get folders; p5, which args lists as well, has none.
        for (auto const* id : { "p1", "p2", "p3", "p4" })
            fs::create_directories(universe / "papers" / id);
        fs::create_directories(universe / "notes" / "topic");
        quorval::test::write_text(universe / "notes" / "topic" / "idea.md",
            "# Idea\n\nBuilds on [the second paper](ov://paper/p2) and [the first](../../papers/p1/notes.md).\n\n"
            "![[../diagram.md]]\n");
        quorval::test::write_text(universe / "notes" / "diagram.md", "A diagram, linked back to [idea](topic/idea.md).\n");
        quorval::test::write_text(universe / "notes" / "alone.md", "Only about [the fourth](ov://paper/p4).\n");
        quorval::test::write_text(universe / "papers" / "p1" / "notes.md", "Read with [idea](../../notes/topic/idea.md).\n");
        // The handle is local and gone when the constructor ends, before a test starts the program
        // on the same index.
        auto index = quorval::db::open_index_db(universe);
        EXPECT_TRUE(index.has_value());
        // A failed expectation does not stop the constructor, so the handle is tested before use.
        // The rows cover distinct shapes: p1 and p2 cite each other, p3 cites p2, one work without
        // a paper is cited by both p1 and p3 with a label (padded with spaces) and a year in only
        // one row, and another such work is cited once.
        if (index)
            write_index(**index,
                "INSERT INTO connections (src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, dst_year) VALUES "
                "('p1', 'doi:10.1/p2', 'p2', 'refs', 'doi', NULL, NULL),"
                "('p2', 'doi:10.1/p1', 'p1', 'refs', 'doi', NULL, NULL),"
                "('p3', 'doi:10.1/p2', 'p2', 'refs', 'doi', NULL, NULL),"
                "('p1', 'doi:10.9/ghost', NULL, 'refs', 'doi', '  Ghost work ', 1990),"
                "('p3', 'doi:10.9/ghost', NULL, 'refs', 'doi', NULL, NULL),"
                "('p2', 'arxiv:2001.00001', NULL, 'refs', 'arxiv', 'Cited once', 2020)");
    }

    static void write_index(quorval::db::IndexDb& index, std::string sql)
    {
        auto done = index.call([&](quorval::db::Connection& c) { return c.exec(sql); });
        EXPECT_TRUE(done.has_value());
    }

    // Builds the inner object only; callers wrap it in one more "args", the name of the command's
    // parameter. The published texts differ in form on purpose: a bare year, a full date, a season
    // with a year and an approximate year.
    GraphJson args(GraphJson root, GraphJson manual = GraphJson::array()) const
    {
        auto const paper = [&](std::string id, GraphJson published) {
            return GraphJson { { "id", id }, { "folderPath", (universe / "papers" / id).string() },
                { "title", "Paper " + id }, { "published", published } };
        };
        GraphJson papers = GraphJson::array({ paper("p1", "2001"), paper("p2", "2011-03-04"),
            paper("p3", "Spring 2021"), paper("p4", "c. 1750") });
        // A paper whose folder lies outside the universe: listed, never read.
        papers.push_back(GraphJson { { "id", "p5" }, { "folderPath", (folder / "elsewhere" / "p5").string() } });
        return GraphJson { { "rootPath", universe.string() }, { "papers", papers }, { "root", root },
            { "manualLinks", manual } };
    }

    // Answers by request id, from one run of quorval-cli.
    std::map<std::string, GraphJson> run(std::vector<std::pair<std::string, GraphJson>> const& requests)
    {
        auto const in = folder / "in.jsonl";
        auto const out = folder / "out.jsonl";
        {
            // The inner block closes the file, so the requests are written out before the program
            // reads them. Opening it again in a later run empties it first.
            std::ofstream input(in);
            for (auto const& [id, request] : requests) {
                // Works on a copy, as the id belongs to this line and not to the caller's request.
                auto line = request;
                line["id"] = id;
                input << line.dump() << "\n";
            }
        }
        // The status must be 0 even when a request is refused, because refusals come back as
        // answers. The universe is passed as the open one; paths outside it are what the refusal
        // tests name.
        EXPECT_EQ(WEXITSTATUS(quorval::test::run_cli_in_universes("", { universe.string() }, in, out)), 0);
        std::map<std::string, GraphJson> answers;
        std::ifstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions turned off, a line that is not JSON gives a discarded value, which
            // is not an object and is skipped. Lines without a text id are skipped too, so other
            // output does not get in the way.
            auto json = GraphJson::parse(line, nullptr, false);
            if (json.is_object() && json.contains("id") && json["id"].is_string()) {
                // The id is copied out before json is moved into the map.
                auto const id = json["id"].get<std::string>();
                answers[id] = std::move(json);
            }
        }
        return answers;
    }

    // Starts a new process on each call, so equal results cannot come from something remembered in
    // memory. An error answer marks the test failed and gives an empty string.
    std::string fingerprint_now()
    {
        // The doubled braces are needed: a list holding one pair that starts with a string is read
        // as an object, here with the kind "global".
        auto answers = run({ { "f", { { "cmd", "graph_fingerprint" }, { "args", { { "args", args({ { "kind", "global" } }) } } } } } });
        EXPECT_TRUE(answers["f"].contains("ok")) << answers["f"].dump();
        return answers["f"].value("ok", std::string());
    }

    quorval::test::TempFolder folder;
    // A level below the temporary folder, which leaves room beside it for paths that are outside
    // the universe but still cleaned up with it.
    fs::path universe = folder / "universe";
};

// Keeps goldens free of this machine's temporary path: with the root "/tmp/u", "/tmp/u/notes/a.md"
// becomes "$UNIVERSE/notes/a.md". The root must not be empty, since an empty text is found at any
// position and the loop would not end. The search goes on from the start of the inserted word,
// which holds no slash and so cannot contain an absolute root.
std::string with_placeholder(std::string text, std::string const& root)
{
    for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at))
        text.replace(at, root.size(), "$UNIVERSE");
    return text;
}

TEST_F(GraphCommandsCli, AnswersGoldenGraphsForEachRoot)
{
    auto const note = (universe / "notes" / "topic" / "idea.md").string();
    // One root of each kind over the same papers. The last two references of the latex root name
    // the same canon apart from a leading space, so its golden also fixes how such a pair is
    // treated.
    std::vector<std::pair<std::string, GraphJson>> const roots = {
        { "global", { { "kind", "global" } } },
        { "paper", { { "kind", "paper" }, { "paperId", "p2" } } },
        { "note", { { "kind", "note" }, { "absPath", note } } },
        { "latex",
            { { "kind", "latex" }, { "label", "Draft" },
                { "refs", GraphJson::array({ { { "paperId", "p1" } }, { { "paperId", "p3" } },
                              { { "canon", "doi:10.5/x" }, { "label", "X" } }, { { "canon", " doi:10.5/x" } } }) } } },
    };
    std::vector<std::pair<std::string, GraphJson>> requests;
    for (auto const& [name, root] : roots)
        requests.push_back({ name, { { "cmd", "build_research_graph" }, { "args", { { "args", args(root) } } } } });
    // Uses the same arguments as the "global" graph, so that the two fingerprints can be compared
    // below.
    requests.push_back({ "fingerprint", { { "cmd", "graph_fingerprint" }, { "args", { { "args", args(roots[0].second) } } } } });
    // Paths a call may not name: refused before anything is read.
    requests.push_back({ "root outside", { { "cmd", "build_research_graph" },
        { "args", { { "args", [&] { auto a = args(roots[0].second); a["rootPath"] = folder.path().string(); return a; }() } } } } });
    // Here the universe is fine and only the note lies outside, so the root's own path has to be
    // checked as well.
    requests.push_back({ "note root outside", { { "cmd", "build_research_graph" },
        { "args", { { "args", args({ { "kind", "note" }, { "absPath", (folder / "x.md").string() } }) } } } } });

    auto answers = run(requests);
    auto const fingerprint = answers["fingerprint"].value("ok", std::string());
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{16}"))) << answers["fingerprint"].dump();
    for (auto const& [name, root] : roots) {
        SCOPED_TRACE(name);
        auto& answer = answers[name];
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        // A copy, so that the answer keeps its real fingerprint for the comparison after the loop.
        auto graph = answer["ok"];
        EXPECT_EQ(graph["meta"]["fingerprint"].get<std::string>().size(), 16u);
        // Replaced by a fixed word so that the golden does not depend on the value of this run.
        graph["meta"]["fingerprint"] = "<fingerprint>";
        quorval::test::expect_matches_golden(with_placeholder(graph.dump(2) + "\n", universe.string()),
            quorval::test::golden_path("graph", name + ".json"));
    }
    // Asking for the fingerprint alone and building the graph must agree, or a caller could not
    // use one to tell whether the other is out of date.
    EXPECT_EQ(answers["global"]["ok"]["meta"]["fingerprint"], fingerprint);
    for (auto const* refused : { "root outside", "note root outside" }) {
        SCOPED_TRACE(refused);
        ASSERT_TRUE(answers[refused].contains("error")) << answers[refused].dump();
        EXPECT_NE(answers[refused]["error"].get<std::string>().find("access denied"), std::string::npos);
    }
}

// A manual link never refuses the request: ends that are paper ids or notes of
// the universe link what they name, and an end naming a file outside every
// open universe leaves its link out without the file being opened (a named
// pipe there would hold a reader for ever).
TEST_F(GraphCommandsCli, ManualLinksLinkWhatTheyNameAndLeaveOutsideFilesUnread)
{
    quorval::test::TempHome home;
    auto const secret = (home.root() / "home" / "secret.md").string();
    // The note links to p1 on purpose: if it were read, its content could show up as an extra node
    // or edge, and the comparisons below would fail.
    quorval::test::write_text(secret, "Links to [the first](ov://paper/p1).\n");
    auto const pipe = home.root() / "home" / "pipe.md";
    quorval::test::make_named_pipe(pipe);
    auto const alone = (universe / "notes" / "alone.md").string();
    auto const diagram = (universe / "notes" / "diagram.md").string();
    using Pair = std::pair<std::string, std::string>;
    // The name also serves as request id, and with " fingerprint" added as the id of the second
    // request, so names must differ.
    struct Case {
        std::string name;
        GraphJson links;
        std::vector<Pair> added; // Edges the links add to the plain graph.
    };
    auto const link = [](std::string a, std::string b) { return GraphJson { { "a", a }, { "b", b } }; };
    // "abc" and "def" match no paper, so that link is dropped while the one beside it is kept. The
    // outside cases put the bad end second, or on both sides, so one good end does not save a
    // link.
    std::vector<Case> const cases = {
        { "paper ids", GraphJson::array({ link("abc", "def"), link("ov://paper/p3", "ov://paper/p4") }),
            { { "ov://paper/p3", "ov://paper/p4" } } },
        { "notes", GraphJson::array({ link(alone, diagram) }), { { alone, diagram } } },
        { "outside files",
            GraphJson::array({ link(alone, secret), link("ov://paper/p4", pipe.string()), link(secret, pipe.string()) }),
            {} },
    };
    auto const build = [&](GraphJson links) {
        return GraphJson { { "cmd", "build_research_graph" }, { "args", { { "args", args({ { "kind", "global" } }, links) } } } };
    };
    // The plain graph has no manual links and is the baseline. It is built in the same run over
    // the same files, so differences come from the links alone.
    std::vector<std::pair<std::string, GraphJson>> requests { { "plain", build(GraphJson::array()) } };
    for (auto const& c : cases) {
        requests.push_back({ c.name, build(c.links) });
        requests.push_back({ c.name + " fingerprint",
            { { "cmd", "graph_fingerprint" }, { "args", { { "args", args({ { "kind", "global" } }, c.links) } } } } });
    }
    std::map<std::string, GraphJson> answers;
    // Opening a named pipe for reading blocks until someone writes to it. The time limit turns
    // such a hang into a failed test.
    quorval::test::finishes_within(std::chrono::seconds(60), pipe, [&] { answers = run(requests); });

    auto const edges = [](GraphJson const& graph) {
        std::set<Pair> pairs;
        // The smaller end goes first, so an edge compares equal whichever way it points. minmax
        // returns references to the two temporary strings; insert copies them within the same
        // expression, and keeping the result in an auto variable would leave them dangling.
        for (auto const& edge : graph["edges"])
            pairs.insert(std::minmax(edge["source"].get<std::string>(), edge["target"].get<std::string>()));
        return pairs;
    };
    ASSERT_TRUE(answers["plain"].contains("ok")) << answers["plain"].dump();
    auto const plain = answers["plain"]["ok"];
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(answers[c.name].contains("ok")) << answers[c.name].dump();
        // The fingerprint takes the same manual links, so they must not make it fail either.
        EXPECT_TRUE(answers[c.name + " fingerprint"].contains("ok")) << answers[c.name + " fingerprint"].dump();
        auto const graph = answers[c.name]["ok"];
        // Links only join nodes that are already there; an outside file must not turn up as a
        // node, even an unconnected one.
        EXPECT_EQ(graph["nodes"], plain["nodes"]);
        // Whole sets are compared, so a missing edge and an unexpected one both fail. For "outside
        // files" nothing is added and the edges must equal the plain ones.
        auto wanted = edges(plain);
        for (auto const& [a, b] : c.added)
            wanted.insert(std::minmax(a, b));
        EXPECT_EQ(edges(graph), wanted);
    }
}

TEST_F(GraphCommandsCli, FingerprintFollowsNotesAndTheIndex)
{
    auto const first = fingerprint_now();
    EXPECT_EQ(fingerprint_now(), first) << "another process, nothing changed";

    // Two writes can fall within one step of the file system's clock. Moving the time ten seconds
    // ahead makes sure the rewritten file has a different one.
    auto const later = [](fs::path const& file) {
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
    };
    quorval::test::write_text(universe / "papers" / "p1" / "notes.md", "Read with [[idea]] and [[diagram]].\n");
    later(universe / "papers" / "p1" / "notes.md");
    auto const after_paper_notes = fingerprint_now();
    EXPECT_NE(after_paper_notes, first);

    // This handle stays open to the end of the test, so the next run has to see the new row from
    // another process while the index is still in use here.
    auto index = quorval::db::open_index_db(universe);
    ASSERT_TRUE(index.has_value());
    write_index(**index, "INSERT INTO connections (src_paper_id, dst_canon, dst_paper_id, source, dst_kind) "
                         "VALUES ('p4', 'doi:10.1/p1', 'p1', 'refs', 'doi')");
    auto const after_index = fingerprint_now();
    // Compared with the value just before it, not with the first, so that each of the three
    // changes has to move the fingerprint by itself.
    EXPECT_NE(after_index, after_paper_notes);

    quorval::test::write_text(universe / "notes" / "diagram.md", "Changed.\n");
    later(universe / "notes" / "diagram.md");
    auto const after_note = fingerprint_now();
    EXPECT_NE(after_note, after_index);
}

} // namespace
