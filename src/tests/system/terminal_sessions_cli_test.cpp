// Terminal sessions through quorval-cli with /bin/sh: ids, the events and
// their order, the environment, sizes and folders a shell gets, the replay
// buffer, the coalescing of output, kills, blocked writes, and that no shell
// outlives its session or the program.
#include "support/temp_home.h"
#include "tests/support/cli_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;
using PtyJson = nlohmann::json;

// One quorval-cli and the terminal output it sent, gathered per session.
class PtyCli {
public:
    explicit PtyCli(std::string const& environment = "SHELL=/bin/sh")
        : cli(environment)
    {
    }

    std::uint64_t create(PtyJson opts)
    {
        auto const id = cli.ok("pty_create", { { "opts", std::move(opts) } });
        EXPECT_TRUE(id.is_number_unsigned()) << id.dump();
        return id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
    }
    // A session running `script` in a non-interactive /bin/sh.
    std::uint64_t run(std::string const& script, PtyJson extra = PtyJson::object())
    {
        extra["shell"] = "/bin/sh";
        extra["args"] = { "-c", script };
        return create(std::move(extra));
    }
    void write(std::uint64_t id, std::string const& data)
    {
        EXPECT_EQ(cli.ok("pty_write", { { "id", id }, { "data", data } }), PtyJson(nullptr));
    }

    std::string const& text(std::uint64_t id)
    {
        gather();
        return m_text[id];
    }
    std::vector<PtyJson> const& data_events(std::uint64_t id)
    {
        gather();
        return m_data[id];
    }
    // Waits until session `id` has printed `needle`.
    bool wait_for_text(std::uint64_t id, std::string const& needle, std::chrono::milliseconds limit = 20s)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (text(id).find(needle) == std::string::npos) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            (void)cli.wait_for_event("pty:data", [id](PtyJson const& p) { return p["id"] == id; }, left);
        }
        return true;
    }
    // The "pty:exit" of session `id`, or null after `limit`.
    PtyJson wait_for_exit(std::uint64_t id, std::chrono::milliseconds limit = 20s)
    {
        gather();
        if (!m_exit.contains(id))
            (void)cli.wait_for_event("pty:exit", [id](PtyJson const& p) { return p["id"] == id; }, limit);
        gather();
        return m_exit.contains(id) ? m_exit[id] : PtyJson(nullptr);
    }
    bool exited(std::uint64_t id)
    {
        gather();
        return m_exit.contains(id);
    }

    test::CliSession cli;

private:
    void gather()
    {
        for (auto& payload : cli.take_events("pty:data")) {
            auto const id = payload["id"].get<std::uint64_t>();
            m_text[id] += payload["data"].get<std::string>();
            m_data[id].push_back(std::move(payload));
        }
        for (auto& payload : cli.take_events("pty:exit")) {
            auto const id = payload["id"].get<std::uint64_t>();
            m_exit[id] = std::move(payload);
        }
    }

    std::map<std::uint64_t, std::string> m_text;
    std::map<std::uint64_t, std::vector<PtyJson>> m_data;
    std::map<std::uint64_t, PtyJson> m_exit;
};

// The numbers printed after "pids " (the script's `echo pids $$ $!`).
std::vector<pid_t> pty_pids_in(std::string const& text)
{
    std::vector<pid_t> pids;
    auto const at = text.find("pids ");
    if (at == std::string::npos)
        return pids;
    std::istringstream numbers(text.substr(at + 5, text.find('\r', at) - at - 5));
    for (pid_t pid = 0; numbers >> pid;)
        pids.push_back(pid);
    return pids;
}

// No such process, or a zombie only its new parent can reap.
bool pty_process_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return true;
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
bool pty_process_gone(pid_t pid)
{
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}
template <class Check>
bool pty_within(std::chrono::milliseconds limit, Check const& check)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(TerminalSessionsCli, IdsCountCallsAFailedStartUsesOneARefusedArgumentNone)
{
    test::TempHome home;
    PtyCli pty;
    EXPECT_EQ(pty.run("exit 0"), 1u);
    auto const failed = pty.cli.error("pty_create", { { "opts", { { "shell", "/nonexistent/shell" } } } });
    EXPECT_EQ(failed, "Unable to spawn /nonexistent/shell: No such file or directory");

    struct Refused {
        PtyJson args;
        std::string error;
    };
    std::string const prefix = "invalid args `opts` for command `pty_create`: ";
    std::vector<Refused> const refused {
        { PtyJson::object(), prefix + "command pty_create missing required key opts" },
        { { { "opts", { { "cols", 70000 } } } }, prefix + "invalid value: integer `70000`, expected u16" },
        { { { "opts", { { "rows", -1 } } } }, prefix + "invalid value: integer `-1`, expected u16" },
        { { { "opts", { { "args", "-c" } } } }, prefix + "invalid type: string \"-c\", expected a sequence" },
        { { { "opts", { { "env", { { "", "x" } } } } } }, prefix + "`env` has an empty variable name" },
        { { { "opts", { { "env", { { "A=B", "x" } } } } } }, prefix + "`env` variable name \"A=B\" contains \"=\"" },
        { { { "opts", { { "shell", std::string("/bin/sh\0x", 9) } } } }, prefix + "`shell` contains a NUL character" },
    };
    for (auto const& c : refused) {
        auto const line = pty.cli.request("pty_create", c.args);
        EXPECT_EQ(line.value("error", PtyJson()), c.error) << c.args.dump();
    }
    EXPECT_EQ(pty.run("exit 0"), 3u);
}

TEST(TerminalSessionsCli, ShellsGetTheirFolderSizeAndForcedTerminalVariables)
{
    test::TempHome home;
    auto const profile = home.root() / "home";
    auto const folder = home.root() / "work folder";
    std::filesystem::create_directories(folder);
    std::ofstream(home.root() / "plain file") << "x";
    PtyCli pty;
    std::string const report = "stty size; pwd; echo \"$TERM $COLORTERM\"";
    struct Case {
        char const* name;
        PtyJson opts;
        std::string expected;
    };
    std::vector<Case> const cases {
        { "defaults", PtyJson::object(), "24 80\r\n" + profile.string() + "\r\nxterm-256color truecolor" },
        { "missing_cwd", { { "cwd", (home.root() / "absent").string() } }, "\r\n" + profile.string() + "\r\n" },
        { "empty_cwd", { { "cwd", "" } }, "\r\n" + profile.string() + "\r\n" },
        { "given_cwd", { { "cwd", folder.string() } }, "\r\n" + folder.string() + "\r\n" },
        { "zero_size", { { "cols", 0 }, { "rows", 0 } }, "1 1\r\n" },
        { "given_size", { { "cols", 132 }, { "rows", 50 } }, "50 132\r\n" },
        { "env_cannot_change_term", { { "env", { { "TERM", "dumb" }, { "COLORTERM", "no" }, { "EXTRA", "kept" } } } },
            "xterm-256color truecolor kept" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t id = 0;
        if (std::string_view(c.name) == "defaults") {
            // The default shell, interactive, in the profile folder.
            id = pty.create(c.opts);
            pty.write(id, report + "; exit\n");
        } else {
            id = pty.run(report + " $EXTRA", c.opts);
        }
        EXPECT_TRUE(pty.wait_for_text(id, c.expected)) << pty.text(id);
        EXPECT_EQ(pty.wait_for_exit(id).value("code", -2), 0);
    }
    // A cwd that names a file reaches the spawn, which refuses it.
    EXPECT_EQ(pty.cli.error("pty_create", { { "opts", { { "cwd", (home.root() / "plain file").string() } } } }),
        "Unable to spawn /bin/sh: Not a directory");
}

TEST(TerminalSessionsCli, ResizeIsSeenByTheShell)
{
    test::TempHome home;
    PtyCli pty;
    auto const id = pty.create({ { "shell", "/bin/sh" } });
    struct Step {
        int cols;
        int rows;
        std::string seen;
    };
    for (auto const& step : { Step { 80, 24, "24 80" }, Step { 100, 30, "30 100" }, Step { 0, 0, "1 1" } }) {
        PtyJson const size = { { "id", id }, { "cols", step.cols }, { "rows", step.rows } };
        EXPECT_EQ(pty.cli.ok("pty_resize", size), PtyJson(nullptr));
        pty.write(id, "stty size\n");
        EXPECT_TRUE(pty.wait_for_text(id, "\r\n" + step.seen + "\r\n")) << pty.text(id);
    }
    pty.write(id, "exit\n");
    EXPECT_FALSE(pty.wait_for_exit(id).is_null());
}

TEST(TerminalSessionsCli, DataComesNumberedAndWholeBeforeTheExitAndTheShellIsReaped)
{
    test::TempHome home;
    PtyCli pty;
    auto const id = pty.run("echo pids $$; i=0; while [ $i -lt 200 ]; do echo line $i; i=$((i+1)); done; exit 7");
    auto const exit = pty.wait_for_exit(id);
    EXPECT_EQ(exit, PtyJson({ { "id", id }, { "code", 7 }, { "signal", nullptr } }));
    auto const& events = pty.data_events(id);
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i]["seq"], i + 1);
    EXPECT_NE(pty.text(id).find("line 199\r\n"), std::string::npos);
    // The entry went with the exit; the shell was reaped, not left a zombie.
    EXPECT_EQ(pty.cli.ok("pty_attach", { { "id", id } }), PtyJson(nullptr));
    auto const pids = pty_pids_in(pty.text(id));
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(pty_within(5s, [&] { return pty_process_gone(pids[0]); }));
}

TEST(TerminalSessionsCli, AttachReplaysTheNewestOutputFromACharacterBoundary)
{
    test::TempHome home;
    PtyCli pty;
    // 100,000 three-byte characters after the echoed newline: 300,002 bytes.
    auto const id = pty.run("read x; yes '\xE2\x82\xAC' | head -n 100000 | tr -d '\\n'; echo; echo done; read y");
    EXPECT_EQ(pty.cli.ok("pty_attach", { { "id", id } }), PtyJson({ { "data", "" }, { "seq", 0 } }));
    pty.write(id, "\n");
    ASSERT_TRUE(pty.wait_for_text(id, "done\r\n"));
    auto const snapshot = pty.cli.ok("pty_attach", { { "id", id } });
    auto const& all = pty.text(id);
    auto const data = snapshot["data"].get<std::string>();
    EXPECT_EQ(snapshot["seq"], pty.data_events(id).size());
    // 300,002 + "\r\ndone\r\n" bytes; the newest 262,144 would begin inside a
    // character, whose remaining bytes are dropped too.
    ASSERT_GE(all.size(), data.size());
    EXPECT_EQ(all.substr(all.size() - data.size()), data);
    EXPECT_LE(data.size(), 262'144u);
    EXPECT_GE(data.size(), 262'142u);
    EXPECT_EQ(data.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(data[0]), 0xE2);
    pty.write(id, "\n");
    EXPECT_FALSE(pty.wait_for_exit(id).is_null());
}

TEST(TerminalSessionsCli, SmallWritesAndAFloodComeInFewWholeEvents)
{
    test::TempHome home;
    PtyCli pty;
    // 200 one-byte writes, echoed by the terminal.
    auto const echo = pty.run("stty raw; dd bs=1 count=200 of=/dev/null 2>/dev/null; echo; echo typed");
    ASSERT_TRUE(pty.wait_for_text(echo, "")) << "no session";
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i)
        sent.push_back(pty.cli.send("pty_write", { { "id", echo }, { "data", "k" } }));
    for (auto const& request : sent)
        EXPECT_EQ(pty.cli.answer(request).value("ok", PtyJson("missing")), PtyJson(nullptr));
    ASSERT_TRUE(pty.wait_for_text(echo, "typed"));
    EXPECT_EQ(pty.text(echo).substr(0, 200), std::string(200, 'k'));
    EXPECT_LT(pty.data_events(echo).size(), 40u) << "one event per write";

    // A flood of characters of one to four bytes never splits one.
    auto const flood = pty.run("yes 'a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E' | head -n 40000; echo end");
    ASSERT_FALSE(pty.wait_for_exit(flood).is_null());
    std::size_t large = 0;
    for (auto const& event : pty.data_events(flood)) {
        auto const text = event["data"].get<std::string>();
        EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << "event " << event["seq"];
        large += text.size() >= 4093 ? 1 : 0;
    }
    std::string expected;
    for (int i = 0; i < 40000; ++i)
        expected += "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\r\n";
    EXPECT_EQ(pty.text(flood), expected + "end\r\n");
    EXPECT_GT(large, pty.data_events(flood).size() / 2);
}

TEST(TerminalSessionsCli, KillEndsTheWholeGroupWithoutAnExit)
{
    test::TempHome home;
    PtyCli pty;
    struct Case {
        char const* name;
        std::string script;
    };
    // A shell that ignores SIGHUP is ended by the SIGKILL a second later.
    for (auto const& c : { Case { "hangs_up", "sleep 1000 & echo pids $$ $!; wait" },
             Case { "ignores_hangup", "trap '' HUP; sleep 1000 & echo pids $$ $!; wait" } }) {
        SCOPED_TRACE(c.name);
        auto const id = pty.run(c.script);
        ASSERT_TRUE(pty.wait_for_text(id, "\r\n"));
        auto const pids = pty_pids_in(pty.text(id));
        ASSERT_EQ(pids.size(), 2u) << pty.text(id);
        EXPECT_EQ(pty.cli.ok("pty_kill", { { "id", id } }), PtyJson(nullptr));
        EXPECT_TRUE(pty_within(5s, [&] { return pty_process_gone(pids[0]) && pty_process_ended(pids[1]); }));
        // The id is unknown now: everything on it does nothing.
        EXPECT_EQ(pty.cli.ok("pty_write", { { "id", id }, { "data", "x" } }), PtyJson(nullptr));
        EXPECT_EQ(pty.cli.ok("pty_resize", { { "id", id }, { "cols", 10 }, { "rows", 10 } }), PtyJson(nullptr));
        EXPECT_EQ(pty.cli.ok("pty_kill", { { "id", id } }), PtyJson(nullptr));
        EXPECT_EQ(pty.cli.ok("pty_attach", { { "id", id } }), PtyJson(nullptr));
        // A later session's exit comes; the killed one never has one.
        auto const later = pty.run("exit 0");
        EXPECT_FALSE(pty.wait_for_exit(later).is_null());
        EXPECT_FALSE(pty.exited(id));
    }
}

// Closing a terminal hangs up its whole session: a background job of an
// interactive shell (a process group of its own) ends with it, whether the
// terminal is killed or its shell leaves, and a job started with nohup or
// setsid, which asked to outlive it, stays.
TEST(TerminalSessionsCli, ClosingATerminalEndsItsBackgroundJobsButNotADetachedOne)
{
    test::TempHome home;
    PtyCli pty;
    struct Case {
        char const* name;
        bool kill;
    };
    for (auto const& c : { Case { "pty_kill", true }, Case { "exit", false } }) {
        SCOPED_TRACE(c.name);
        auto const id = pty.create({ { "shell", "/bin/sh" } });
        auto const detached = (home.root() / (std::string(c.name) + ".pid")).string();
        pty.write(id, "sleep 3171 & a=$!; nohup sleep 3173 >/dev/null 2>&1 & b=$!; setsid sh -c 'echo $$ > " + detached
                + "; exec sleep 3174' & until [ -s " + detached + " ]; do sleep 0.05; done; echo pids $a $b $(cat "
                + detached + ")\n");
        ASSERT_TRUE(pty.wait_for_text(id, "\r\npids "));
        // The whole line of numbers after "pids " (the shell's echo of the
        // command holds the word too, without "\r\n" before it).
        ASSERT_TRUE(pty_within(20s, [&] {
            auto const& text = pty.text(id);
            return text.find('\r', text.rfind("\r\npids ") + 2) != std::string::npos;
        }));
        auto const pids = pty_pids_in(pty.text(id).substr(pty.text(id).rfind("\r\npids ")));
        ASSERT_EQ(pids.size(), 3u) << pty.text(id);
        std::map<std::string, pid_t> const by_name { { "3171", pids[0] }, { "3173", pids[1] }, { "3174", pids[2] } };
        if (c.kill)
            EXPECT_EQ(pty.cli.ok("pty_kill", { { "id", id } }), PtyJson(nullptr));
        else
            pty.write(id, "exit\n");
        EXPECT_TRUE(pty_within(5s, [&] { return pty_process_ended(by_name.at("3171")); })) << "the background job runs on";
        EXPECT_FALSE(pty_process_ended(by_name.at("3173"))) << "the nohup job ended";
        EXPECT_FALSE(pty_process_ended(by_name.at("3174"))) << "the setsid job ended";
        for (pid_t const pid : pids)
            ::kill(pid, SIGKILL);
    }
}

TEST(TerminalSessionsCli, ABlockedWriteStallsNoOtherSessionAndAKillEndsIt)
{
    test::TempHome home;
    PtyCli pty;
    // Nothing reads this terminal's input.
    auto const stuck = pty.run("stty raw -echo; echo ready; sleep 1000");
    ASSERT_TRUE(pty.wait_for_text(stuck, "ready"));
    auto const blocked = pty.cli.send("pty_write", { { "id", stuck }, { "data", std::string(1 << 20, 'x') } });
    EXPECT_TRUE(pty.cli.answer(blocked, 300ms).is_null()) << "the write did not block";

    auto const other = pty.run("read x; echo got $x");
    pty.write(other, "hi\n");
    EXPECT_TRUE(pty.wait_for_text(other, "got hi"));
    EXPECT_EQ(pty.cli.ok("pty_attach", { { "id", stuck } })["seq"], 1);

    EXPECT_EQ(pty.cli.ok("pty_kill", { { "id", stuck } }), PtyJson(nullptr));
    EXPECT_EQ(pty.cli.answer(blocked, 5s).value("ok", PtyJson("missing")), PtyJson(nullptr));
}

TEST(TerminalSessionsCli, ShellsHoldOnlyTheirTerminalAndStartWithDefaultSignals)
{
    test::TempHome home;
    PtyCli pty;
    // Nothing of the shell's own is looked at while it has a child: while one
    // runs, the shell waits with every signal blocked and may still hold a
    // pipe of a pipeline. Its descriptors are read from here while it sits in
    // the `read` builtin, and its masks by a program that replaces it, whose
    // masks are the ones the spawn gave.
    auto const id = pty.run("echo pids $$; read x; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
    ASSERT_TRUE(pty.wait_for_text(id, "\r\n"));
    auto const pids = pty_pids_in(pty.text(id));
    ASSERT_EQ(pids.size(), 1u) << pty.text(id);
    std::vector<std::string> targets;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pids[0]) + "/fd"))
        targets.push_back(std::filesystem::read_symlink(entry.path()).string());
    EXPECT_EQ(targets.size(), 3u);
    for (auto const& target : targets)
        EXPECT_TRUE(target.starts_with("/dev/pts/")) << target;

    pty.write(id, "go\n");
    ASSERT_FALSE(pty.wait_for_exit(id).is_null());
    auto const& text = pty.text(id);
    auto const masks = text.find("SigBlk:");
    ASSERT_NE(masks, std::string::npos) << text;
    EXPECT_EQ(text.substr(masks, 34), "SigBlk:\t0000000000000000\r\nSigIgn:\t") << text;
    // glibc's spawn leaves its own two internal signals (32 and 33) ignored;
    // every signal a program can handle starts at its default.
    auto const ignored = std::stoull(text.substr(masks + 34, 16), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << text;
}

TEST(TerminalSessionsCli, KeyFocusAnswersAtOnce)
{
    test::TempHome home;
    PtyCli pty;
    EXPECT_EQ(pty.cli.ok("pty_key_focus", { { "focused", true } }), PtyJson(nullptr));
    EXPECT_EQ(pty.cli.ok("pty_key_focus", { { "focused", false } }), PtyJson(nullptr));
    EXPECT_NE(pty.cli.error("pty_key_focus", { { "focused", "yes" } }).find("expected a boolean"), std::string::npos);
}

TEST(TerminalSessionsCli, TerminalsEndWithTheProgram)
{
    test::TempHome home;
    std::vector<pid_t> pids;
    {
        PtyCli pty;
        auto const id = pty.run("trap '' HUP; sleep 1000 & echo pids $$ $!; wait");
        ASSERT_TRUE(pty.wait_for_text(id, "\r\n"));
        pids = pty_pids_in(pty.text(id));
        ASSERT_EQ(pids.size(), 2u);
    }
    for (auto const pid : pids)
        EXPECT_TRUE(pty_within(5s, [pid] { return pty_process_ended(pid); })) << pid;
}

} // namespace
} // namespace quorval
