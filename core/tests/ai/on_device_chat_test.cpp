// The on-device model provider: the start line, the reader of the helper's
// lines, the three library tools against a small universe, and whole turns
// against fake helpers (small /bin/sh scripts) that speak the helper's line
// protocol and write what they were given to files the test reads.
#include "ai/on_device_chat.h"

#include "ai/agent_runner.h"
#include "base/utf8.h"

#include "db/index_db.h"
#include "db/search.h"
#include "graph/notes_search.h"
#include "pdf/text.h"
#include "support/index_fixture.h"
#include "support/pdf_engine.h"
#include "support/pdf_maker.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace quorval::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChatMessage user(std::string text) { return ChatMessage { "user", { TextPart { std::move(text) } } }; }

// ---- Pure pieces --------------------------------------------------------

TEST(OnDeviceStart, TheProgramAndTheStartLine)
{
    // A blank setting means the default name. Otherwise only the ends are trimmed, so the space
    // inside `/opt/x y` survives.
    EXPECT_EQ(on_device_program("  "), "applefm");
    EXPECT_EQ(on_device_program(" /opt/x y/applefm\t"), "/opt/x y/applefm");
    EXPECT_EQ(on_device_not_found_message("applefm"),
        "Couldn't find the Apple Foundation Models helper (tried `applefm`). It ships with the macOS app; in dev, "
        "build it with `swift build -c release --package-path helpers/applefm` and set the binary path in the "
        "provider's settings.");

    struct Case {
        std::string_view name;
        std::optional<std::string> system;
        std::vector<ChatMessage> messages;
        std::string want; // The line, or the failure.
    };
    // A wanted line ends in a newline, because the helper reads its input by lines, and has its
    // keys sorted. A system prompt of spaces becomes null and others are trimmed, while the prompt
    // goes out untouched. A blank prompt is still refused: spaces and a newline alone give the
    // failure. With a single user message the prompt is its bare text, with no role added.
    Case const cases[] = {
        { "one user message, no system prompt", std::nullopt, { user("hi") },
            "{\"instructions\":null,\"prompt\":\"hi\",\"type\":\"start\"}\n" },
        { "a system prompt of spaces is none", "   ", { user("hi") },
            "{\"instructions\":null,\"prompt\":\"hi\",\"type\":\"start\"}\n" },
        { "the system prompt trimmed, the prompt not", " be brief\n", { user(" q ") },
            "{\"instructions\":\"be brief\",\"prompt\":\" q \",\"type\":\"start\"}\n" },
        { "images stand as placeholders",
            std::nullopt, { ChatMessage { "user", { TextPart { "see " }, ImagePart { "image/png", "data:image/png;base64,AA==" } } } },
            "{\"instructions\":null,\"prompt\":\"see [image]\",\"type\":\"start\"}\n" },
        { "a blank transcript", "sys", { user("  \n") }, "Nothing to send to the on-device model." },
        { "only a system message", std::nullopt, { ChatMessage { "system", { TextPart { "s" } } } },
            "Nothing to send to the on-device model." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ChatStartArgs args;
        args.system = c.system;
        args.messages = c.messages;
        auto const line = on_device_start_line(args);
        EXPECT_EQ(line ? *line : line.error().message, c.want);
    }
}

TEST(OnDeviceLines, EachLineGivesItsAction)
{
    std::string const long_message(450, 'e');
    struct Case {
        std::string line;
        // Empty means a line that the reader passes over, which is not a failure.
        std::optional<OnDeviceLine> want;
    };
    // A delta without usable text is dropped, but a tool call with missing or wrongly typed fields
    // is kept, with empty strings and null arguments. An error without a message gets a stock
    // sentence, so it is still seen as an error. Type names are matched exactly, which is why
    // `Done` gives nothing, and an object inside an array is not looked for. The 450-letter
    // message is cut to 400.
    Case const cases[] = {
        { R"({"type":"delta","text":"Hel"})", OnDeviceDelta { "Hel" } },
        { " \t{\"type\":\"delta\",\"text\":\" \"}\r", OnDeviceDelta { " " } },
        { R"({"type":"delta","text":""})", std::nullopt },
        { R"({"type":"delta","text":5})", std::nullopt },
        { R"({"type":"tool-call","id":"c1","name":"search_library","args":{"query":"nets"}})",
            OnDeviceToolCall { "c1", "search_library", Json { { "query", "nets" } } } },
        { R"({"type":"tool-call","id":7})", OnDeviceToolCall { "", "", nullptr } },
        { R"({"type":"error","message":"model busy"})", OnDeviceError { "model busy" } },
        { R"({"type":"error"})", OnDeviceError { "Apple Foundation Models reported an error" } },
        { R"({"type":"error","message":""})", OnDeviceError { "Apple Foundation Models reported an error" } },
        { "{\"type\":\"error\",\"message\":\"" + long_message + "\"}", OnDeviceError { std::string(400, 'e') } },
        { R"({"type":"done"})", OnDeviceDone {} },
        { R"({"type":"Done"})", std::nullopt },
        { R"({"type":3})", std::nullopt },
        { R"({"text":"no type"})", std::nullopt },
        { R"([{"type":"done"}])", std::nullopt },
        { "not json", std::nullopt },
        { "   ", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_on_device_line(c.line), c.want);
    }
}

TEST(OnDeviceTools, TheLimitAndTheReply)
{
    struct Case {
        std::string_view args;
        std::uint32_t want;
    };
    // Whole numbers from 0 up are held between 1 and 12, so 0 gives 1 and 13 gives 12. Text,
    // fractions, a missing limit and negative numbers give the default of 6; -3 is not raised to
    // 1.
    Case const cases[] = { { R"({"limit":0})", 1 }, { R"({"limit":12})", 12 }, { R"({"limit":13})", 12 },
        { R"({"limit":50})", 12 }, { R"({"limit":3})", 3 }, { R"({"limit":-3})", 6 }, { R"({"limit":"5"})", 6 },
        { R"({"limit":2.5})", 6 }, { R"({"query":"x"})", 6 }, { "null", 6 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(on_device_tool_limit(Json::parse(c.args)), c.want);
    }

    // The content is a string that itself holds JSON, hence the double escaping. A failure has the
    // same shape, with `isError` true and the sentence as content. The newline at the end is what
    // lets a helper's line read return.
    EXPECT_EQ(on_device_tool_reply("c1", nlohmann::json { { "total", 0 }, { "hits", nlohmann::json::array() } }),
        "{\"content\":\"{\\\"hits\\\":[],\\\"total\\\":0}\",\"id\":\"c1\",\"isError\":false,\"type\":\"tool-result\"}\n");
    EXPECT_EQ(on_device_tool_reply("", std::unexpected(std::string("bad \"x\""))),
        "{\"content\":\"bad \\\"x\\\"\",\"id\":\"\",\"isError\":true,\"type\":\"tool-result\"}\n");

    // A hit without a title keeps the key, with null. For notes, the relative path goes into the
    // JSON, while the absolute path and the number 4 do not.
    db::FtsHit const hits[] = { { "p1", "T", "<mark>a</mark>" }, { "p2", std::nullopt, "s" } };
    EXPECT_EQ(library_hits_tool_json(hits).dump(),
        R"([{"id":"p1","snippet":"<mark>a</mark>","title":"T"},{"id":"p2","snippet":"s","title":null}])");
    graph::NoteSearchHit const notes[] = { { "a/b.md", "/abs/a/b.md", "B", "snip", 4 } };
    EXPECT_EQ(note_hits_tool_json(notes).dump(), R"([{"path":"a/b.md","snippet":"snip","title":"B"}])");
}

// ---- The tools against a universe -----------------------------------------

class OnDeviceToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The authors go in with position 1 first, so getting First, Second back proves a sort by
        // position. The search table is filled by hand and has a row for `abc` alone; `bare` has
        // an id and a folder, and NULL in the other columns.
        db::test::run_universe_sql(root.path(), R"sql(
            INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, doi, title, year, venue, abstract)
            VALUES ('abc', 'papers/abc', NULL, '2301.1', '10.1/x', 'Zebra Herds', 2021, 'NeurIPS', 'About zebras.'),
                   ('bare', 'papers/bare', NULL, NULL, NULL, NULL, NULL, NULL, NULL);
            INSERT INTO authors (paper_id, position, name) VALUES ('abc', 1, 'Second'), ('abc', 0, 'First');
            INSERT INTO tags (paper_id, tag) VALUES ('abc', 'bio');
            INSERT INTO papers_fts (id, title, abstract, fulltext, authors)
            VALUES ('abc', 'Zebra Herds', 'About zebras.', '', 'First Second');
        )sql");
    }
    // Runs before the fixture's members are destroyed, so the index is closed before `root` goes.
    void TearDown() override { db::close_index_db(root.path()); }

    OnDeviceToolResult run(std::string_view name, std::string_view args)
    {
        // The spaces around the folder path make the tests that go through here depend on the
        // tools trimming it.
        return run_on_device_tool(name, Json::parse(args), " " + root.path().string() + " ");
    }
    std::string content(OnDeviceToolResult const& result) { return result ? result->dump() : "error: " + result.error(); }

    test::TempFolder root;
};

TEST_F(OnDeviceToolTest, ToolFailuresAreSentencesForTheModel)
{
    EXPECT_EQ(run_on_device_tool("search_library", Json::parse(R"({"query":"x"})"), std::nullopt).error(),
        "No universe is open, so the library tools are unavailable.");
    // The root is checked before the tool name: even an unknown tool gets the sentence about the
    // universe, and a blank root counts as none.
    EXPECT_EQ(run_on_device_tool("nope", Json::parse("{}"), "  ").error(),
        "No universe is open, so the library tools are unavailable.");
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string want;
    };
    // Tool names are matched exactly. Arguments of the wrong shape, such as an array, null or a
    // number as the query, are treated as if none were given, so the model is told what to send.
    // The id is trimmed before the search, which is why the message quotes `missing` without its
    // spaces.
    Case const cases[] = {
        { "Search_Library", R"({"query":"x"})", "Unknown on-device tool: Search_Library" },
        { "", R"({"query":"x"})", "Unknown on-device tool: " },
        { "search_library", R"({"query":"  "})", "search_library needs a `query`." },
        { "search_library", R"(["zebra"])", "search_library needs a `query`." },
        { "search_library", "null", "search_library needs a `query`." },
        { "search_notes", R"({"query":5})", "search_notes needs a `query`." },
        { "read_paper", "{}", "read_paper needs a document `id` from a search_library hit." },
        { "read_paper", R"({"id":" missing "})", "No document with id \"missing\". Use search_library to find one." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
        EXPECT_EQ(content(run(c.name, c.args)), "error: " + c.want);
    }
}

TEST_F(OnDeviceToolTest, SearchLibraryFallsBackToAnyWord)
{
    struct Case {
        std::string_view args;
        std::string want;
    };
    // No paper has both zebra and unicorn, so the search falls back to either word, finds `abc`
    // and reports `some words`. When nothing is found at all, as for unicorn alone, the answer
    // reads `all words` with a total of 0. A blank tag filters nothing, while `other` shuts out
    // `abc`, whose tag is `bio`.
    Case const cases[] = {
        { R"({"query":"zebra herds"})",
            R"({"hits":[{"id":"abc","snippet":"<mark>Zebra</mark> <mark>Herds</mark>","title":"Zebra Herds"}],"matched":"all words","total":1})" },
        { R"({"query":"zebra unicorn","tag":"  "})",
            R"({"hits":[{"id":"abc","snippet":"<mark>Zebra</mark> Herds","title":"Zebra Herds"}],"matched":"some words","total":1})" },
        { R"({"query":"zebra","tag":" other "})", R"({"hits":[],"matched":"all words","total":0})" },
        { R"({"query":"unicorn"})", R"({"hits":[],"matched":"all words","total":0})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(content(run("search_library", c.args)), c.want);
    }
}

TEST_F(OnDeviceToolTest, ReadPaperWithoutAPdfAndSearchNotes)
{
    // A paper without a PDF is an answer, not an error: the text is empty and the other fields
    // still come. In the next check the fields that are NULL in the index come out as null, but
    // the authors as an empty list.
    EXPECT_EQ(content(run("read_paper", R"({"id":" abc "})")),
        R"({"abstract":"About zebras.","arxivId":"2301.1","authors":["First","Second"],"doi":"10.1/x","hasPdf":false,)"
        R"("id":"abc","text":"","title":"Zebra Herds","totalChars":0,"truncated":false,"venue":"NeurIPS","year":2021})");
    EXPECT_EQ(content(run("read_paper", R"({"id":"bare"})")),
        R"({"abstract":null,"arxivId":null,"authors":[],"doi":null,"hasPdf":false,"id":"bare","text":"",)"
        R"("title":null,"totalChars":0,"truncated":false,"venue":null,"year":null})");

    test::write_text(root.path() / "notes" / "zebra.md", "# Zebra notes\nStripes everywhere.\n");
    auto const notes = run("search_notes", R"({"query":" stripes ","limit":0})");
    ASSERT_TRUE(notes.has_value()) << notes.error();
    // The tool has to trim the query and raise the limit of 0 to 1, so its answer must equal this
    // direct search for `stripes` with a limit of 1.
    auto const want = graph::notes_search_for_tools(root.path().string(), "stripes", 1);
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(want->hits.size(), 1u);
    EXPECT_EQ(*notes, (nlohmann::json { { "hits", note_hits_tool_json(want->hits) }, { "scanned", 1 }, { "truncated", false } }));
}

TEST_F(OnDeviceToolTest, ReadPaperGivesTheStartOfItsPdfText)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    test::PdfMaker pdf;
    auto& page = pdf.add_page();
    // 60 lines of 90 letters make 5,400, well past the 4,000 that are returned. The lowest line
    // sits at 780 - 59 * 12 = 72, still above the bottom of the page.
    for (int line = 0; line < 60; ++line)
        page.text(10, 780 - line * 12, 8, std::string(90, static_cast<char>('a' + line % 26)));
    test::write_text(root.path() / "papers" / "long" / "paper.pdf", pdf.bytes());
    test::write_text(root.path() / "outside.pdf", pdf.bytes());
    db::test::run_universe_sql(root.path(), R"sql(
        INSERT INTO papers (id, folder_path, pdf_path) VALUES ('long', 'papers/long', 'papers/long/paper.pdf'),
                                                            ('escape', 'papers/e', '../escape.pdf');
    )sql");
    // A readable PDF is put where `../escape.pdf` leads, beside the universe folder. With no file
    // there, empty text would prove nothing, since a missing file could explain it too.
    fs::copy_file(root.path() / "outside.pdf", root.path().parent_path() / "escape.pdf", fs::copy_options::overwrite_existing);

    auto whole = pdf::pdf_extract_text_pages((root.path() / "papers" / "long" / "paper.pdf").string());
    ASSERT_TRUE(whole.has_value()) << whole.error();
    // The tool cuts and counts the trimmed text, so the expected text is trimmed before it is
    // measured. The check below makes sure that there is something to cut.
    auto const trimmed = std::string(trim_unicode_white_space(*whole));
    ASSERT_GT(trimmed.size(), 4000u);

    auto const paper = run("read_paper", R"({"id":"long"})");
    ASSERT_TRUE(paper.has_value()) << paper.error();
    EXPECT_EQ((*paper)["text"], trimmed.substr(0, 4000)); // ASCII: a character is a byte.
    EXPECT_EQ((*paper)["totalChars"], trimmed.size());
    EXPECT_EQ((*paper)["truncated"], true);
    EXPECT_EQ((*paper)["hasPdf"], true);

    // A path from the index that leads out of the universe is not opened.
    auto const escaped = run("read_paper", R"({"id":"escape"})");
    ASSERT_TRUE(escaped.has_value()) << escaped.error();
    // `hasPdf` stays true because the index does name a file; the refusal shows in the empty text
    // and the count of 0.
    EXPECT_EQ((*escaped)["hasPdf"], true);
    EXPECT_EQ((*escaped)["text"], "");
    EXPECT_EQ((*escaped)["totalChars"], 0);
    fs::remove(root.path().parent_path() / "escape.pdf");
}

// ---- Whole turns against a fake helper ----------------------------------------

class OnDeviceTurnTest : public ::testing::Test {
protected:
    OnDeviceTurnTest()
    {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(bin);
    }

    EnvLookup env() const
    {
        // These two values replace the process's own environment, so the PATH and runtime folder
        // of whoever runs the test play no part.
        return fixed_environment({ { "XDG_RUNTIME_DIR", runtime.string() }, { "PATH", bin.string() } });
    }

    // A helper named `name` on the search path that runs `body`.
    void helper(std::string_view body, std::string_view name = "applefm")
    {
        test::write_text(bin / name, "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Runs one turn with the fixture's arguments, which stay set between calls: `hi` is filled in
    // only when the message list is empty. `messages` is not cleared here, so a test with several
    // runs has to do it. Without a root, the library tools have no universe to work on.
    ChatOutcome<> run(std::optional<std::string> root = std::nullopt, std::string base_url = "")
    {
        args.provider = "apple-foundation";
        args.base_url = std::move(base_url);
        if (args.messages.empty())
            args.messages = { user("hi") };
        args.root_path = std::move(root);
        ChatEventSink const sink = [this](Json const& message) {
            messages.push_back(message.dump());
            // Atomic because the cancel test watches it from a second thread. That thread must not
            // touch `messages`, which has no lock, while the turn runs.
            spoke = true;
        };
        ChatTurn turn { args, sink, cancel, chat_env };
        return stream_on_device_chat_in(turn, env());
    }

    std::string file(std::string_view name) const { return test::read_text(out / name); }
    std::string out_dir() const { return out.string(); }

    // Declared first because the three paths below are built from it, and members are initialised
    // in the order of their declaration.
    test::TempFolder folder;
    fs::path runtime = folder / "run";
    fs::path bin = folder / "bin";
    fs::path out = folder.path();
    ChatStartArgs args;
    ChatEnvironment chat_env;
    rt::CancellationToken cancel;
    std::vector<std::string> messages;
    std::atomic<bool> spoke = false;
};

TEST_F(OnDeviceTurnTest, SpeaksTheLineProtocolAndAnswersToolsItself)
{
    // Each `read` blocks until a line has come, so the second tool call cannot go out before the
    // first is answered. The closing `cat` returns only at the end of its input, so the `eof` file
    // shows that the turn closes the pipe after `done` and gives the helper time to finish.
    helper("printf '%s\\n' \"$#\" > " + out_dir() + "/argc\n"
           "pwd > " + out_dir() + "/pwd\n"
           "printf '%s' \"$PATH\" > " + out_dir() + "/path\n"
           "IFS= read -r start; printf '%s\\n' \"$start\" > " + out_dir() + "/start\n"
           "echo '{\"type\":\"delta\",\"text\":\"Looking\"}'\n"
           "echo 'noise'\n"
           "echo '{\"type\":\"tool-call\",\"id\":\"t1\",\"name\":\"search_library\",\"args\":{\"query\":\"x\"}}'\n"
           "IFS= read -r reply; printf '%s\\n' \"$reply\" > " + out_dir() + "/reply1\n"
           "echo '{\"type\":\"tool-call\",\"id\":\"t2\",\"name\":\"Search_Library\"}'\n"
           "IFS= read -r reply; printf '%s\\n' \"$reply\" > " + out_dir() + "/reply2\n"
           "echo '{\"type\":\"delta\",\"text\":\" done.\"}'\n"
           "echo '{\"type\":\"done\"}'\n"
           "cat > /dev/null; echo closed > " + out_dir() + "/eof");
    args.system = "  be brief ";
    auto const outcome = run(std::nullopt, "  ");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    // The sink gets deltas and tool calls in the order of the helper's lines, but neither the word
    // `noise` nor the tool results. Both calls fail for want of a universe and the turn still
    // succeeds, since a failed tool is reported to the helper and does not end the turn. The
    // second call had no `args`, so null is passed on.
    std::vector<std::string> const want = {
        R"({"type":"delta","text":"Looking"})",
        R"({"type":"tool-call","toolCallId":"t1","toolName":"search_library","args":{"query":"x"}})",
        R"({"type":"tool-call","toolCallId":"t2","toolName":"Search_Library","args":null})",
        R"({"type":"delta","text":" done."})",
    };
    EXPECT_EQ(messages, want);
    EXPECT_EQ(file("argc"), "0\n");
    EXPECT_EQ(file("path"), agent_cli_search_path(env()));
    EXPECT_EQ(file("start"), "{\"instructions\":\"be brief\",\"prompt\":\"hi\",\"type\":\"start\"}\n");
    EXPECT_EQ(file("reply1"),
        "{\"content\":\"No universe is open, so the library tools are unavailable.\",\"id\":\"t1\",\"isError\":true,"
        "\"type\":\"tool-result\"}\n");
    EXPECT_EQ(file("reply2"),
        "{\"content\":\"No universe is open, so the library tools are unavailable.\",\"id\":\"t2\",\"isError\":true,"
        "\"type\":\"tool-result\"}\n");
    EXPECT_EQ(file("eof"), "closed\n");

    // The helper ran in the run's private folder, which is gone now.
    auto const pwd = std::string(trim_unicode_white_space(file("pwd")));
    EXPECT_EQ(fs::path(pwd).parent_path(), fs::canonical(runtime / "quorval-agent"));
    EXPECT_FALSE(fs::exists(pwd));
    EXPECT_TRUE(fs::is_empty(runtime / "quorval-agent"));
}

TEST_F(OnDeviceTurnTest, TheHelpersEndDecidesTheOutcome)
{
    struct Case {
        std::string_view name;
        std::string body;
        std::string want; // "" for success, else the failure's message.
        std::vector<std::string> messages;
    };
    std::string const long_error(401, 'x');
    // Once a delta with text has come, the exit code and standard error no longer matter. Before
    // that, the last standard-error line that is not blank becomes the failure, even with exit 0.
    // With none, exit 1 gives the stock sentence and exit 0 counts as success. An error line fails
    // the turn, and `done` ends the reading, so the `late` delta does not reach the sink.
    Case const cases[] = {
        { "an empty delta is no output", "echo '{\"type\":\"delta\",\"text\":\"\"}'; exit 1",
            "The on-device model produced no output.", {} },
        { "after a delta any exit is fine", "echo '{\"type\":\"delta\",\"text\":\"A\"}'; echo oops >&2; exit 3", "",
            { R"({"type":"delta","text":"A"})" } },
        { "silence and exit 0", "exit 0", "", {} },
        { "no output: the last standard-error line", "echo 'first' >&2; echo '  the reason  ' >&2; echo >&2; exit 2",
            "the reason", {} },
        { "no output and exit 0 but standard error", "echo 'warning' >&2; exit 0", "warning", {} },
        { "an error line without a message", "echo '{\"type\":\"error\"}'; sleep 5",
            "Apple Foundation Models reported an error", {} },
        { "an error line with an empty message", "echo '{\"type\":\"error\",\"message\":\"\"}'",
            "Apple Foundation Models reported an error", {} },
        { "a long error message is cut", "echo '{\"type\":\"error\",\"message\":\"" + long_error + "\"}'",
            std::string(400, 'x'), {} },
        { "lines to skip", "echo; echo 'not json'; echo '[1]'; echo '{\"text\":\"t\"}'; echo '{\"type\":\"later\"}'; "
                           "echo '{\"type\":\"delta\",\"text\":\"ok\"}'",
            "", { R"({"type":"delta","text":"ok"})" } },
        { "done ends the reading", "echo '{\"type\":\"done\"}'; echo '{\"type\":\"delta\",\"text\":\"late\"}'; exit 0",
            "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        helper(c.body);
        auto const started = std::chrono::steady_clock::now();
        auto const outcome = run();
        // One helper sleeps for 5 seconds after its error line, so staying under 4 shows that the
        // turn does not wait for it to end by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_EQ(outcome ? std::string() : outcome.error().message, c.want);
        if (!outcome) {
            EXPECT_EQ(outcome.error(), chat_failure(c.want));
        }
        EXPECT_EQ(messages, c.messages);
    }
}

TEST_F(OnDeviceTurnTest, ThePathInTheRequestAndAMissingHelper)
{
    helper("echo '{\"type\":\"delta\",\"text\":\"from the path\"}'", "my helper");
    // The path is padded and has a space inside, so it has to be trimmed at the ends and then used
    // whole, not split into words.
    auto const ran = run(std::nullopt, "  " + (bin / "my helper").string() + " ");
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(messages, std::vector<std::string> { R"({"type":"delta","text":"from the path"})" });

    messages.clear();
    auto const missing = run(std::nullopt, "no-such-helper");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), chat_failure(on_device_not_found_message("no-such-helper")));
    auto const absent_default = run();
    ASSERT_FALSE(absent_default.has_value());
    EXPECT_EQ(absent_default.error().message, on_device_not_found_message("applefm"));

    args.messages = { user(" ") };
    // The script would leave a file if it were started, so the missing file shows that a blank
    // transcript fails before the helper runs. A helper has to be installed here, or nothing could
    // have run in any case.
    helper("touch " + out_dir() + "/ran");
    EXPECT_EQ(run().error().message, "Nothing to send to the on-device model.");
    EXPECT_FALSE(fs::exists(out / "ran"));
}

TEST_F(OnDeviceTurnTest, ALargeStartLineReachesAHelperThatTalksFirst)
{
    // 2 << 20 is 2,097,152 letters, far more than a pipe usually holds, so writing the line cannot
    // finish until the helper reads. The helper sends a delta first, so output may arrive while
    // the start line is still on its way, and the line must come through complete.
    args.messages = { user(std::string(2 << 20, 'q')) };
    helper("echo '{\"type\":\"delta\",\"text\":\"early\"}'\n"
           "head -n 1 | wc -c > " + out_dir() + "/size\n"
           "echo '{\"type\":\"done\"}'");
    auto const outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    auto const want = on_device_start_line(args);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(std::stoul(file("size")), want->size());
}

TEST_F(OnDeviceTurnTest, ACancelStopsASilentHelperQuickly)
{
    // The shell writes its own process id and then sits in `wait` for up to 30 seconds. No line
    // comes after the first delta, so the turn cannot rely on output to wake it and make it notice
    // the cancel.
    helper("echo $$ > " + out_dir() + "/pid\n"
           "echo '{\"type\":\"delta\",\"text\":\"a\"}'\n"
           "sleep 30 & wait");
    std::atomic<std::chrono::steady_clock::rep> cancelled_at = 0;
    std::thread canceller([&] {
        // Waits at most 500 * 10 ms = 5 seconds for the first message, then cancels anyway, so a
        // helper that stays silent does not leave the turn running on.
        for (int i = 0; i < 500 && !spoke; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms); // The helper is silent by now.
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel.cancel();
    });
    auto const outcome = run();
    auto const ended = std::chrono::steady_clock::now();
    // Joined before the first ASSERT, which may return from the test: destroying a thread that is
    // still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(outcome.has_value());
    // A cancel outweighs text already received, although after a delta the helper's own exit would
    // count as success.
    EXPECT_EQ(outcome.error(), cancelled_failure());
    auto const cancelled = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
    EXPECT_LT(ended - cancelled, 1500ms);
    auto const pid = std::stoi(file("pid"));
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means that the helper
    // was also reaped, because an exited child that nobody has waited for still counts as
    // existing.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
} // namespace quorval::ai
