// The agent program runner: the transcript a program reads, the search path
// and finder, the run's private folder and its files, images from data:
// URLs, starting a program, reading its lines while tool calls and a cancel
// come in, and the one message its end gives. Programs are small /bin/sh
// scripts of the test's own.
#include "ai/agent_runner.h"

#include "base/utf8.h"
#include "platform/private_folder.h"
#include "support/temp_folder.h"
#include "support/text_files.h"
#include "ai/chat_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace quorval::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status is that of the path itself, so a link is not followed to its target. The mask keeps
// the set-id and sticky bits as well as the nine rwx bits, so a comparison with owner_all also
// fails when one of those is set.
fs::perms mode_of(fs::path const& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

using testing::message;
using testing::text;
ChatPart image(std::string url) { return ImagePart { "", std::move(url) }; }

// Keeps a copy of each message, in order. The sink holds a pointer to this object, so the recorder
// must stay where it is for as long as a sink from it can be called.
struct Recorder {
    std::vector<Json> messages;
    ChatEventSink sink() { return [this](Json const& m) { messages.push_back(m); }; }
};

TEST(AgentTranscript, RendersTheNonSystemMessages)
{
    struct Case {
        std::string_view name;
        std::vector<ChatMessage> messages;
        // Texts that stand for the images, used up in order across the messages: with { "", "R2"
        // }, u1 takes the empty text and u2, though in another message, takes R2.
        std::vector<std::string> references;
        std::string want;
    };
    // A lone user message goes without a label, but a message that renders to nothing still
    // counts: user "a" plus an assistant's tool call gives "User: a", not "a". Blank messages are
    // dropped while kept ones are not trimmed, hence the space after R2. With one reference for
    // two images, the second falls back to "[image]".
    Case const cases[] = {
        { "one user message alone, untrimmed", { message("user", { text(" hi "), text("there") }) }, {}, " hi there" },
        { "system left out", { message("user", { text("Q") }), message("system", { text("S") }), message("assistant", { text("A") }) },
            {}, "User: Q\n\nAssistant: A" },
        { "any other role is the user", { message("user", { text("a") }), message("tool", { text("b") }) }, {},
            "User: a\n\nUser: b" },
        { "one assistant message keeps its label", { message("assistant", { text("x") }) }, {}, "Assistant: x" },
        { "images past the references", { message("user", { image("u1"), text(" and "), image("u2") }) }, { "R1" },
            "R1 and [image]" },
        { "a blank message still uses up its image",
            { message("user", { image("u1") }), message("assistant", { image("u2"), text(" ") }), message("user", { text("q") }) },
            { "", "R2" }, "Assistant: R2 \n\nUser: q" },
        { "tool parts give nothing",
            { message("user", { text("a") }), message("assistant", { ToolCallPart { "c1", "search", Json::object() } }) }, {},
            "User: a" },
        { "turn context is text too", { message("user", { TextPart { "ctx ", true }, text("q") }) }, {}, "ctx q" },
        { "only system messages", { message("system", { text("S") }) }, {}, "" },
        { "no messages", {}, {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_agent_transcript(c.messages, c.references), c.want);
    }
}

TEST(AgentStderr, TheLastMeaningfulLine)
{
    // Shorter than the line it has to skip, which ends in three dots, so a needle need only match
    // a part of the line.
    constexpr std::string_view kCodexNeedle[] = { "Reading additional input from stdin" };
    constexpr std::string_view kEmptyNeedle[] = { "" };
    struct Case {
        std::string_view name;
        std::string_view text;
        std::span<std::string_view const> needles;
        std::optional<std::string> want;
    };
    // In the first case, going back from the end, two blank lines and the needle's line are passed
    // over, which leaves "warning: slow". The same text without needles stops one line later in
    // the text, at the stdin notice.
    Case const cases[] = {
        { "noise skipped", "warning: slow\nReading additional input from stdin...\n\n  \n", kCodexNeedle, "warning: slow" },
        { "without needles", "warning: slow\nReading additional input from stdin...\n\n  \n", {},
            "Reading additional input from stdin..." },
        { "trimmed, carriage returns gone", "a\r\n  b  \r\n", {}, "b" },
        { "a last piece without a line feed", "x\ny", {}, "y" },
        { "an empty needle matches every line", "x\ny", kEmptyNeedle, std::nullopt },
        { "blank", " \n\t\n", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(last_stderr_line(c.text, c.needles), c.want);
    }
}

TEST(AgentSearchPath, ProfileFoldersFixedFoldersThenPath)
{
    std::string const fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin";
    struct Case {
        std::string_view name;
        std::map<std::string, std::string> env;
        std::string want;
    };
    // The four profile folders come first, and only for an absolute HOME. PATH comes last without
    // its empty entries, so "/a::/b:" adds just "/a:/b". A PATH with a byte that is not UTF-8 is
    // left out whole, not just the bad part.
    Case const cases[] = {
        { "nothing set", {}, fixed },
        { "home and a path with empty entries", { { "HOME", "/home/u" }, { "PATH", "/a::/b:" } },
            "/home/u/.local/bin:/home/u/.claude/local:/home/u/.npm-global/bin:/home/u/.bun/bin:" + fixed + ":/a:/b" },
        { "a relative home", { { "HOME", "u" } }, fixed },
        { "an empty home", { { "HOME", "" } }, fixed },
        { "a path that is not UTF-8", { { "PATH", "/a\xff" } }, fixed },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agent_cli_search_path(fixed_environment(c.env)), c.want);
    }
}

class AgentRunnerTest : public ::testing::Test {
protected:
    // The members below are already built when this body runs, so `runtime` can be used here.
    // `bin` is not made here: program() relies on write_text to make missing parent folders.
    AgentRunnerTest()
    {
        fs::create_directory(runtime);
        // Creation is subject to the umask, so the mode is set outright: a runtime folder is meant
        // to be open to its owner alone.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Writes `body` as a shell script and returns its path. The interpreter opens the script
    // itself, so the file needs the read right as well as the execute right to run.
    fs::path program(fs::path const& path, std::string_view body, fs::perms mode = fs::perms::owner_all)
    {
        test::write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
        fs::permissions(path, mode, fs::perm_options::replace);
        return path;
    }

    // An environment whose search path ends in the test's own folder.
    EnvLookup env() const
    {
        // HOME is not set, so no profile folders join the search. The fixed system folders still
        // come before `bin`, so a test's program needs a name that is not installed there.
        return fixed_environment({ { "XDG_RUNTIME_DIR", runtime.string() }, { "PATH", bin.string() } });
    }

    // The caller owns the folder and must keep the result in a variable, because the folder is
    // deleted when its owner is destroyed.
    AgentRunFolder run_folder() const
    {
        auto made = AgentRunFolder::create(env());
        EXPECT_TRUE(made.has_value()) << made.error().message;
        return std::move(*made);
    }

    // Every call writes the same file, bin/fake-agent, and a shell may read its script while it
    // runs. A test that spawns more than once must therefore see the earlier program ended first.
    AgentCliProcess spawn(std::string_view body, std::string stdin_text = {}, std::shared_ptr<rt::Clock> clock = {})
    {
        program(bin / "fake-agent", body);
        AgentCliLaunch launch;
        launch.program = "fake-agent";
        launch.stdin_text = std::move(stdin_text);
        launch.not_found_message = "not found";
        launch.env = env();
        launch.clock = std::move(clock);
        auto spawned = spawn_agent_cli(std::move(launch));
        EXPECT_TRUE(spawned.has_value()) << spawned.error();
        return std::move(*spawned);
    }

    // Collects lines up to the end of the output. The token is never cancelled and no tools are
    // passed, so a program that stays silent and keeps its output open would block here.
    static std::vector<std::string> read_lines(AgentCliProcess& process)
    {
        std::vector<std::string> lines;
        rt::CancellationToken cancel;
        Recorder recorder;
        for (;;) {
            auto line = next_agent_line(process, cancel, recorder.sink());
            EXPECT_TRUE(line.has_value());
            // Two layers are checked: an empty outer result is a read error, which the expectation
            // above has already reported, and an empty inner one is the normal end of the output.
            if (!line || !*line)
                return lines;
            lines.push_back(**line);
        }
    }

    test::TempFolder folder;
    fs::path runtime = folder / "run";
    fs::path bin = folder / "bin";
};

TEST_F(AgentRunnerTest, FindsExecutableFilesOnTheSearchPathInOrder)
{
    auto const first = folder / "first";
    auto const second = folder / "second";
    program(first / "claude", "");
    program(second / "claude", "");
    // Readable but without the execute right, so the search has to go on to the second folder's
    // file of the same name.
    program(first / "plain", "", fs::perms::owner_read | fs::perms::owner_write);
    program(second / "plain", "");
    // Folders normally carry execute bits too, so a check of those bits alone would accept this
    // one.
    fs::create_directories(first / "tooldir");
    program(second / "tooldir", "");
    auto const relative = fs::relative(first / "claude", fs::current_path()).string();
    // The relative entry sits between the two folders, so the cases that want a file in `second`
    // also show that the search gets past it.
    auto const lookup = fixed_environment({ { "PATH", first.string() + ":relative-entry:" + second.string() } });
    struct Case {
        std::string_view name;
        std::string given;
        std::optional<fs::path> want;
    };
    // Blanks around the given text are trimmed first. A text with a slash skips the search path
    // and is returned as written, so the relative path comes back relative, and it must still name
    // an executable file.
    Case const cases[] = {
        { "a name with blanks around it", " claude ", first / "claude" },
        { "a file that is not executable is passed over", "plain", second / "plain" },
        { "a folder is passed over", "tooldir", second / "tooldir" },
        { "missing", "codex", std::nullopt },
        { "blank", "  ", std::nullopt },
        { "a path is taken as it is", " " + (second / "claude").string() + " ", second / "claude" },
        { "a relative path is only checked", relative, relative },
        { "a path to a folder", (first / "tooldir").string() + "/", std::nullopt },
        { "a path to a file that is not executable", (first / "plain").string(), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const found = find_agent_cli(c.given, lookup);
        if (!c.want) {
            // The streamed value is only evaluated when the expectation fails, which is when
            // `found` holds something to print.
            EXPECT_FALSE(found.has_value()) << *found;
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, c.want->string());
    }
}

TEST_F(AgentRunnerTest, StartsTheProgramByArgumentListWithItsEnvironmentAndInput)
{
    // Brackets make an empty argument visible. ${QV_BLANK-unset} has no colon, so it prints
    // "unset" only when the variable is absent, not when it is empty. The closing cat ends only
    // when its input is closed, so the lines would never end if the runner kept the input open.
    program(bin / "fake-agent",
        "printf '[%s]\\n' \"$@\"\n"
        "echo \"PATH=$PATH\"; echo \"BLANK=${QV_BLANK-unset}\"; echo \"PADDED=[$QV_PADDED]\"\n"
        "pwd; cat");
    auto const run = run_folder();
    AgentCliLaunch launch;
    launch.program = " fake-agent ";
    // Each would change if a shell parsed the command line: the first would split, the second
    // vanish, and the third expand and start a second command.
    launch.args = { "a b", "", "$HOME;x" };
    launch.stdin_text = "transcript";
    // A value of blanks only means the variable is not set at all. Any other value goes through
    // untrimmed, as "[ a ]" shows.
    launch.env_pairs = { { "QV_BLANK", " \t" }, { "QV_PADDED", " a " } };
    launch.working_dir = run.path();
    launch.env = env();
    auto spawned = spawn_agent_cli(std::move(launch));
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    auto const lines = read_lines(*spawned);
    // The program sees the whole computed search path, not the bare PATH of the lookup. The
    // working folder is compared in canonical form in case the temp folder is reached through a
    // link. The transcript has no line feed and still comes as a last line.
    std::vector<std::string> const want = { "[a b]", "[]", "[$HOME;x]", "PATH=" + agent_cli_search_path(env()),
        "BLANK=unset", "PADDED=[ a ]", fs::canonical(run.path()).string(), "transcript" };
    EXPECT_EQ(lines, want);
}

TEST_F(AgentRunnerTest, StartFailuresGiveTheirSentences)
{
    // The execute right lets the finder accept the file, so the failure comes from exec itself. A
    // start in the manner of execvp would hand such a file to sh instead of reporting error 8.
    test::write_text(folder / "garbage", "not a program at all");
    fs::permissions(folder / "garbage", fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        std::string_view name;
        std::string program;
        std::string want;
    };
    Case const cases[] = {
        { "not on the search path", "no-such-agent", "Couldn't find the `no-such-agent` binary." },
        { "not a program", (folder / "garbage").string(),
            "Failed to launch the CLI (`" + (folder / "garbage").string() + "`): Exec format error (os error 8)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AgentCliLaunch launch;
        launch.program = c.program;
        // Given in both cases, but only the program that can't be found may use it; the other
        // failure has a sentence with the path and the system's error.
        launch.not_found_message = "Couldn't find the `no-such-agent` binary.";
        launch.env = env();
        auto spawned = spawn_agent_cli(std::move(launch));
        ASSERT_FALSE(spawned.has_value());
        EXPECT_EQ(spawned.error(), c.want);
    }
}

TEST_F(AgentRunnerTest, TheRunFolderIsPrivateAndGoesWithItsOwner)
{
    // Both paths are declared outside the block so that they can still be checked after the run
    // folder's owner is gone.
    fs::path path;
    fs::path config;
    {
        auto const run = run_folder();
        path = run.path();
        EXPECT_EQ(path.parent_path(), runtime / "quorval-agent");
        EXPECT_EQ(mode_of(path), fs::perms::owner_all);
        auto const written = write_temp_cli_file(run, "quorval-mcp", "json", "{\"mcpServers\":{}}");
        ASSERT_TRUE(written.has_value()) << written.error().message;
        config = *written;
        auto const name = config.filename().string();
        EXPECT_EQ(config.parent_path(), path);
        // That is 12 + 36 + 5 = 53 characters: the prefix with its dash, a 36-character middle
        // part, and the extension.
        ASSERT_EQ(name.size(), std::string_view("quorval-mcp-").size() + 36 + std::string_view(".json").size());
        EXPECT_TRUE(name.starts_with("quorval-mcp-") && name.ends_with(".json"));
        EXPECT_EQ(test::read_text(config), "{\"mcpServers\":{}}");
        EXPECT_EQ(mode_of(config), fs::perms::owner_read | fs::perms::owner_write);
        // A file in a subfolder that the runner knows nothing of, so the removal must take the
        // whole tree and not just the files the run wrote.
        test::write_text(path / "left-by-the-program" / "file", "x");
    }
    EXPECT_FALSE(fs::exists(path));
    // The parent is shared by the runs, so it stays when one of them ends.
    EXPECT_TRUE(fs::is_directory(runtime / "quorval-agent"));
}

// A folder left by a run whose program was killed goes at the next start; a
// running run's folder, held by this process or another, stays.
TEST_F(AgentRunnerTest, TheSweepTakesOnlyTheFoldersNoRunHolds)
{
    // Holds its own folder throughout the test, so both sweeps must leave it.
    auto const live = run_folder();
    auto const left = runtime / "quorval-agent" / "3f2b8c1e-0d6a-4c55-9a57-6a1f0e3b2c10";
    test::write_text(left / "quorval-mcp-x.json", "{\"token\":\"secret\"}");
    auto const outside = runtime / "outside";
    test::write_text(outside / "kept", "kept");
    // The sweep must not follow this link: `outside` is not a run's folder, and its file has to
    // survive.
    fs::create_directory_symlink(outside, runtime / "quorval-agent" / "a-link");

    // Another process's run: a child holds the lock on its own folder.
    auto const other = runtime / "quorval-agent" / "9c4d1a2b-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    fs::create_directories(other);
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    // The child opens and locks the folder after the fork, so the lock is its alone. Opened
    // before, the descriptor would be shared, and this process's copy would keep the lock after
    // the child's death. The child leaves through _exit, so it runs none of this test's
    // destructors, which would delete the temp folder.
    pid_t const holder = ::fork();
    if (holder == 0) {
        // flock(1) is not assumed: the child takes the lock itself, says so, and waits.
        int const fd = ::open(other.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)!::write(said[1], "held", 4);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    ::close(said[1]);
    // This process has closed its write end, so a child that exits without the lock closes the
    // pipe: poll returns at once and the read gives 0 bytes instead of 4. The limit of 30 seconds
    // covers a child that hangs.
    pollfd held { said[0], POLLIN, 0 };
    char word[4] = {};
    ASSERT_EQ(::poll(&held, 1, 30'000), 1);
    ASSERT_EQ(::read(said[0], word, sizeof word), 4) << "the child did not take the lock";
    ::close(said[0]);

    sweep_abandoned_agent_run_folders(env());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(live.path()));
    EXPECT_TRUE(fs::is_directory(other));
    EXPECT_EQ(test::read_text(outside / "kept"), "kept");
    ::kill(holder, SIGKILL);
    // The kill returns before the child has ended, and the lock is only sure to be released once
    // it has. The wait therefore comes before the second sweep.
    int status = 0;
    ::waitpid(holder, &status, 0);

    // Once its process is gone, its folder is abandoned too.
    sweep_abandoned_agent_run_folders(env());
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(live.path()));
}

TEST_F(AgentRunnerTest, PrivateFilesAreNewAndNeverWrittenThroughALink)
{
    auto const run = run_folder();
    auto const outside = folder / "outside.txt";
    test::write_text(outside, "mine");
    test::write_text(run.path() / "taken", "before");
    fs::create_symlink(outside, run.path() / "link");
    // A plain create would follow this link and make the file it points to, which is why the
    // target's absence is checked below.
    fs::create_symlink(folder / "never-made", run.path() / "dangling");
    struct Case {
        std::string_view name;
        std::string_view file;
    };
    Case const cases[] = { { "an existing file", "taken" }, { "a link to a file", "link" }, { "a dangling link", "dangling" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(platform::create_private_file(run.path() / c.file, "secret").has_value());
    }
    EXPECT_EQ(test::read_text(run.path() / "taken"), "before");
    EXPECT_EQ(test::read_text(outside), "mine");
    EXPECT_FALSE(fs::exists(folder / "never-made"));

    // A umask that would take the owner's rights too does not change them.
    auto const saved = ::umask(0277);
    // The umask of 0277 takes the owner's write right, so a file created with 0600 would come out
    // as 0400; getting 0600 means the mode is set after the creation. The umask belongs to the
    // whole process, so it is put back before any assertion can leave the test.
    auto const made = platform::create_private_file(run.path() / "fresh", "x");
    ::umask(saved);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(run.path() / "fresh"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AgentRunnerTest, ImagesFromDataUrlsBecomeFilesOfTheRun)
{
    struct Case {
        std::string url;
        std::string_view want; // An extension, "url" or "unavailable".
    };
    // The payload aGk= is the text "hi". Blanks around it are trimmed, but one inside, missing
    // padding, or leftover bits that are not zero (aGl=) make the image unavailable. The webp case
    // is decoded though its header lacks ";base64". Matching is case-sensitive: IMAGE/JPEG falls
    // back to png, and an upper-case DATA: is treated as an ordinary URL.
    Case const cases[] = {
        { "data:image/png;base64,aGk=", "png" },
        { "data:image/jpeg;base64,aGk=", "jpg" },
        { "data:image/jpg;base64, aGk= \n", "jpg" },
        { "data:;base64,aGk=", "png" },
        { "data:image/webp,aGk=", "webp" },
        { "data:image/svg+xml;base64,aGk=", "svg" },
        { "data:image/gif;base64,aGk=", "gif" },
        { "data:image/bmp;base64,aGk=", "bmp" },
        { "data:IMAGE/JPEG;base64,aGk=", "png" },
        { "data:image/png;base64", "unavailable" },
        { "data:image/png;base64,aGk", "unavailable" },
        { "data:image/png;base64,aG k=", "unavailable" },
        { "data:image/png;base64,aGl=", "unavailable" },
        { "picture.png", "url" },
        { "", "url" },
        { "DATA:image/png;base64,aGk=", "url" },
    };
    std::vector<ChatPart> parts;
    for (auto const& c : cases)
        parts.push_back(image(c.url));
    // The system message's image must give no entry. If it did, the count would be off by one and
    // each result below would be held against the wrong case.
    std::vector<ChatMessage> const messages
        = { message("system", { image("data:image/png;base64,aGk=") }), message("user", parts) };
    auto const run = run_folder();
    // An image that can't be decoded still gets an entry, which keeps the results in step with the
    // images; the transcript pairs references with images by position.
    auto const images = write_temp_image(run, messages);
    ASSERT_EQ(images.size(), std::size(cases));
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.url);
        if (c.want == "url") {
            EXPECT_EQ(images[i], ImageArg(ImageUrl { c.url }));
        } else if (c.want == "unavailable") {
            EXPECT_EQ(images[i], ImageArg(ImageUnavailable {}));
        } else {
            auto const* file = std::get_if<ImageFile>(&images[i]);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->path.parent_path(), run.path());
            EXPECT_EQ(file->path.extension().string(), "." + std::string(c.want));
            EXPECT_TRUE(file->path.filename().string().starts_with("quorval-img-"));
            EXPECT_EQ(file->path.stem().string().size(), std::string_view("quorval-img-").size() + 36);
            EXPECT_EQ(test::read_text(file->path), "hi");
            EXPECT_EQ(mode_of(file->path), fs::perms::owner_read | fs::perms::owner_write);
        }
    }

    // One of each kind, so the texts below show that only a file's text depends on the reference
    // style.
    std::vector<ImageArg> const three = { images[0], ImageUrl { "picture.png" }, ImageUnavailable {} };
    auto const path = std::get<ImageFile>(images[0]).path;
    EXPECT_EQ(image_reference_texts(three, ImageFileReference::Path),
        (std::vector<std::string> { "[image attachment - read this file to view it: " + path.string() + "]",
            "[image: picture.png]", "[image]" }));
    EXPECT_EQ(image_reference_texts(three, ImageFileReference::Placeholder),
        (std::vector<std::string> { "[image]", "[image: picture.png]", "[image]" }));
    // Only entries with a file give a path, so this list can be shorter than the images and its
    // positions do not match theirs.
    EXPECT_EQ(image_file_paths(three), (std::vector<fs::path> { path }));
    remove_temp_images(three);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AgentRunnerTest, FinishingGivesOneMessageForAFailedOrNoisyRun)
{
    constexpr std::string_view kCodexNeedle[] = { "Reading additional input from stdin" };
    std::string const long_line(1000, 'x');
    struct Case {
        std::string_view name;
        std::string body;
        IgnoreFailure ignore;
        std::span<std::string_view const> needles;
        std::optional<std::string> want;
    };
    // Standard error is reported even after a clean exit; the default message is for a failed run
    // with nothing usable there. IgnoreFailure::Yes drops both the failure and its text.
    Case const cases[] = {
        { "a quiet end", "exit 0", IgnoreFailure::No, {}, std::nullopt },
        { "only blanks on standard error", "printf '  \\n' >&2", IgnoreFailure::No, {}, std::nullopt },
        { "a warning after a clean exit", "echo 'warning: x' >&2", IgnoreFailure::No, {}, "warning: x" },
        { "a failure without a word", "exit 1", IgnoreFailure::No, {}, "default" },
        { "a failure with blank standard error", "echo '   ' >&2; exit 1", IgnoreFailure::No, {}, "default" },
        { "noise passed over",
            "echo warn >&2; echo 'Reading additional input from stdin...' >&2; echo >&2; exit 1", IgnoreFailure::No,
            kCodexNeedle, "warn" },
        { "a long line is cut to 400 characters",
            "i=0; while [ $i -lt 1000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2; exit 2", IgnoreFailure::No, {}, [] {
                // The script prints 1000 characters of two bytes each. The limit counts
                // characters, so 400 of them, 800 bytes, are kept and none is split.
                std::string cut;
                for (int i = 0; i < 400; ++i)
                    cut += "\xC3\xA9";
                return cut;
            }() },
        { "ignored once text was sent", "echo bad >&2; exit 1", IgnoreFailure::Yes, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = spawn(c.body);
        ASSERT_TRUE(process.process);
        EXPECT_EQ(finish_agent_cli(std::move(process), c.ignore, "default", c.needles, rt::CancellationToken()), c.want);
    }
}

TEST_F(AgentRunnerTest, FinishingWaitsFiveSecondsOnTheClockThenStopsTheProgram)
{
    // Time on this clock moves only through advance(), so the five-second wait is tested without
    // being sat through.
    auto clock = std::make_shared<rt::ManualClock>();
    auto process = spawn("echo done; exec sleep 1000", {}, clock);
    rt::CancellationToken cancel;
    Recorder recorder;
    // Once this line is read, the program is known to have started and only the long sleep is
    // left.
    auto const line = next_agent_line(process, cancel, recorder.sink());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::optional<std::string>("done"));
    // Taken now because the process is moved into the finisher below.
    pid_t const pid = process.process->pid();

    std::atomic<bool> returned = false;
    // A plain variable written by the other thread, so it is read only after the join; `returned`
    // is atomic because it is checked while that thread still runs.
    std::optional<std::string> result;
    std::thread finisher([&] {
        result = finish_agent_cli(std::move(process), IgnoreFailure::No, "default", {}, cancel);
        returned = true;
    });
    // The finisher must be waiting on the clock before time moves. An advance made earlier would
    // not count towards its five seconds, and the join would never return.
    while (clock->pending_wakeups() == 0)
        std::this_thread::sleep_for(1ms);
    clock->advance(4999ms);
    // Real time, which gives a finisher that woke too early the chance to return and be noticed;
    // 4999 ms plus the last 1 ms make the five seconds.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    clock->advance(1ms);
    finisher.join();
    EXPECT_EQ(result, "default");
    // Signal 0 only asks whether the process exists. One that has ended but was not yet waited for
    // would still answer, so this shows that the program was reaped as well as stopped.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AgentRunnerTest, FinishingEndsOnACancel)
{
    auto process = spawn("exec sleep 1000");
    pid_t const pid = process.process->pid();
    rt::CancellationToken cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    auto const started = std::chrono::steady_clock::now();
    // A cancel outranks IgnoreFailure::Yes: the result is "Cancelled" and not empty.
    auto const result = finish_agent_cli(std::move(process), IgnoreFailure::Yes, "default", {}, cancel);
    canceller.join();
    EXPECT_EQ(result, "Cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(AgentRunnerTest, NextLineGivesLinesThenTheEnd)
{
    // Covers a line ending in a carriage return and line feed, one in a bare line feed, and a last
    // piece with no ending; the carriage return is not part of the line.
    auto process = spawn("printf 'a\\r\\nb\\n'; printf 'c'");
    EXPECT_EQ(read_lines(process), (std::vector<std::string> { "a", "b", "c" }));
}

TEST_F(AgentRunnerTest, NextLineSendsToolCallsWhileItWaits)
{
    rt::Channel<CliToolCall> calls(8);
    CliToolsHandle tools("token", calls, std::make_shared<std::atomic<bool>>(false), 4242, {});
    // This call is queued before the wait begins. The second comes about 100 ms into the program's
    // 400 ms sleep, so one call of next_agent_line must pass on both and still return only for the
    // line.
    calls.send(CliToolCall { "cli_1", "search_library", Json { { "query", "x" } } });
    auto process = spawn("sleep 0.4; echo line");
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        calls.send(CliToolCall { "cli_2", "read_paper", Json::object() });
    });
    Recorder recorder;
    rt::CancellationToken cancel;
    auto const line = next_agent_line(process, cancel, recorder.sink(), &tools);
    later.join();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::optional<std::string>("line"));
    ASSERT_EQ(recorder.messages.size(), 2u);
    // The comparison is by text, so the order of the keys counts: sorted keys would put "args"
    // first.
    EXPECT_EQ(recorder.messages[0].dump(),
        R"({"type":"inline-tool-call","toolCallId":"cli_1","toolName":"search_library","args":{"query":"x"}})");
    EXPECT_EQ(recorder.messages[1].dump(), R"({"type":"inline-tool-call","toolCallId":"cli_2","toolName":"read_paper","args":{}})");

    // A closed queue gives no calls; the lines still come.
    calls.close();
    auto const end = next_agent_line(process, cancel, recorder.sink(), &tools);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, std::optional<std::string>());
    EXPECT_EQ(recorder.messages.size(), 2u);
}

// With lines always ready, a waiting call must still go out soon: the first
// source looked at is drawn each time.
TEST_F(AgentRunnerTest, NextLineDoesNotLetABusyOutputStarveToolCalls)
{
    rt::Channel<CliToolCall> calls(8);
    CliToolsHandle tools("token", calls, std::make_shared<std::atomic<bool>>(false), 4242, {});
    // The sleep keeps the program alive after its 200 lines, so the end of the output can't play a
    // part in what is measured.
    auto process = spawn("i=0; while [ $i -lt 200 ]; do echo $i; i=$((i+1)); done; sleep 1");
    Recorder recorder;
    rt::CancellationToken cancel;
    // Let the lines queue up before the call arrives.
    ASSERT_TRUE(next_agent_line(process, cancel, recorder.sink(), &tools).has_value());
    std::this_thread::sleep_for(200ms);
    calls.send(CliToolCall { "cli_1", "search_library", Json::object() });
    int lines_before_call = 0;
    // The cap of 100 stays below the 199 lines left after the first read, so the loop ends even if
    // the call is never sent on.
    while (recorder.messages.empty() && lines_before_call < 100) {
        ASSERT_TRUE(next_agent_line(process, cancel, recorder.sink(), &tools).has_value());
        ++lines_before_call;
    }
    // At even odds between lines and calls, 39 misses in a row have a chance of about one in 550
    // billion, so a fair draw all but never fails here.
    EXPECT_LT(lines_before_call, 40);
}

TEST_F(AgentRunnerTest, NextLineEndsOnCancelOrAReadErrorAndStopsTheProgram)
{
    struct Case {
        std::string_view name;
        std::string body;
        bool cancel;
        std::string want;
    };
    // In the first case the background sleep holds the output open too, so ending only the shell
    // would not close it. In the second, 17,000,000 bytes without a line feed exceed 16 MiB, which
    // is 16,777,216, and the program would then sleep on unless stopped.
    Case const cases[] = {
        { "a silent program cancelled", "sleep 1000 & wait", true, "Cancelled" },
        { "a line past the limit", "head -c 17000000 /dev/zero | tr '\\0' a; sleep 1000", false,
            "Read error: a line of the program's output is longer than 16 MiB" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = spawn(c.body);
        rt::CancellationToken cancel;
        // Started in both cases, so that the join below needs no condition.
        std::thread canceller([&] {
            if (!c.cancel)
                return;
            std::this_thread::sleep_for(100ms);
            cancel.cancel();
        });
        Recorder recorder;
        auto const started = std::chrono::steady_clock::now();
        auto const line = next_agent_line(process, cancel, recorder.sink());
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), chat_failure(c.want));
        // The program has already been stopped and waited for when the error is returned; the
        // caller has nothing left to end.
        EXPECT_TRUE(process.process->exit_status().has_value());
        EXPECT_TRUE(recorder.messages.empty());
    }
}

// A cancel while lines wait, some taken by the caller and more queued with
// the reading thread held back by the full queue: the next call gives
// "Cancelled", not a line, and the program and its reading thread end.
TEST_F(AgentRunnerTest, NextLineEndsOnACancelWhileLinesWait)
{
    // The output never ends, so a line is practically always ready and a cancel has to win over
    // it. With exec, the process started is yes itself and not a shell around it.
    auto process = spawn("exec yes 'a line of output'");
    rt::CancellationToken cancel;
    Recorder recorder;
    auto const first = next_agent_line(process, cancel, recorder.sink());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::optional<std::string>("a line of output"));
    cancel.cancel();
    auto const started = std::chrono::steady_clock::now();
    auto const next = next_agent_line(process, cancel, recorder.sink());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), chat_failure("Cancelled"));
    EXPECT_TRUE(process.process->exit_status().has_value());
    // Destroying the process inside the timed span brings the end of its reading thread into the
    // limit: a thread still stuck on the full queue would hold this up.
    process.process.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(recorder.messages.empty());
}

TEST(AgentToolsFailure, NamesTheProgramAndCarriesTheCode)
{
    // The failure is compared as a whole, so a change to the sentence, the code or the empty last
    // field shows here.
    EXPECT_EQ(cli_mcp_unavailable("Claude Code"),
        (ChatFailure { "Claude Code didn't connect to Quorval's tools.", "cli-mcp-unavailable", std::nullopt }));
}

} // namespace
} // namespace quorval::ai
