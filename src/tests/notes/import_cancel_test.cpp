// Cancelling a running Obsidian or Notion import through task_cancel, as the
// front end's task list does: quorval-cli is driven line by line, the task id
// is taken from the import's first "task:update" and cancelled while the notes
// are still being written. The answer is still the summary, the task ends as
// cancelled, and every note on disk is whole.
#include "tests/support/cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/text_files.h"

namespace {

using CancelJson = nlohmann::json;
namespace fs = std::filesystem;

// One quorval-cli process fed one request at a time, so a request can depend
// on what the program said before (the task id of a running import).
class CancelCliSession {
public:
    CancelCliSession()
    {
        auto const child = quorval::test::start_piped(std::string(QV_CLI_PATH) + " 2>/dev/null");
        m_pid = child.pid;
        m_in = child.input;
        m_out = child.output;
    }

    ~CancelCliSession()
    {
        close_input();
        // Whatever is left is drained so the program is never stuck on a full pipe.
        while (next_line(std::chrono::seconds(60)))
            ;
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    void send(CancelJson const& request)
    {
        std::string const line = request.dump() + "\n";
        std::string_view rest = line;
        while (!rest.empty() && m_in >= 0) {
            auto const wrote = ::write(m_in, rest.data(), rest.size());
            if (wrote <= 0)
                return;
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }

    void close_input()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    /// The first line, from here on, for which `wanted` holds; every line read
    /// on the way is kept in `seen`.
    std::optional<CancelJson> wait_for(std::function<bool(CancelJson const&)> const& wanted)
    {
        while (auto line = next_line(std::chrono::seconds(120))) {
            seen.push_back(*line);
            if (wanted(*line))
                return line;
        }
        return std::nullopt;
    }

    std::vector<CancelJson> seen;

private:
    std::optional<CancelJson> next_line(std::chrono::milliseconds limit)
    {
        for (;;) {
            if (auto const end = m_pending.find('\n'); end != std::string::npos) {
                auto line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                auto parsed = CancelJson::parse(line, nullptr, false);
                if (parsed.is_discarded())
                    continue;
                return parsed;
            }
            if (m_out < 0)
                return std::nullopt;
            pollfd ready { m_out, POLLIN, 0 };
            if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
                return std::nullopt;
            char chunk[65536];
            auto const got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            m_pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
};

struct CancelCase {
    char const* name;
    char const* command;
    char const* task_kind;
    std::function<void(fs::path const& source, int count)> make_source;
    std::function<CancelJson(fs::path const& source, fs::path const& universe)> args;
    std::function<fs::path(fs::path const& universe)> import_folder;
    /// The text a note of source item `i` is written with.
    std::function<std::string(int i)> note_text;
    std::function<std::string(int i)> note_name;
};

std::string cancel_body(int i)
{
    // Enough text that writing a note is not free, and a cut-off note shows.
    std::string body = "Body of note " + std::to_string(i) + "\n";
    for (int line = 0; line < 40; ++line)
        body += "Line " + std::to_string(line) + " of a note that must arrive whole.\n";
    return body + "END " + std::to_string(i) + "\n";
}

constexpr int kCancelNotes = 4000;

TEST(ImportCancel, StopsBetweenNotesAndAnswersTheSummaryOfWhatWasWritten)
{
    std::string const notion_id_tail = "0123456789abcdef0123456789a";
    CancelCase const cases[] = {
        { "obsidian", "obsidian_import", "import.obsidian",
            [](fs::path const& vault, int count) {
                for (int i = 0; i < count; ++i)
                    quorval::test::write_text(vault / ("Note " + std::to_string(i) + ".md"), cancel_body(i));
            },
            [](fs::path const& vault, fs::path const& universe) {
                return CancelJson { { "vaultPath", vault.string() }, { "rootPath", universe.string() },
                    { "options",
                        { { "convertWikilinks", true }, { "copyAttachments", true }, { "convertCalloutsAndMath", true },
                            { "stripComments", true }, { "mergeIntoPapers", false } } } };
            },
            [](fs::path const& universe) { return universe / "notes" / "Big Vault"; },
            [](int i) { return cancel_body(i); },
            [](int i) { return "Note " + std::to_string(i) + ".md"; } },
        { "notion", "notion_import", "import.notion",
            [&](fs::path const& export_folder, int count) {
                for (int i = 0; i < count; ++i) {
                    std::string id = "00000";
                    for (int digit = 4, rest = i; digit >= 0; --digit, rest /= 16)
                        id[static_cast<std::size_t>(digit)] = "0123456789abcdef"[rest % 16];
                    quorval::test::write_text(
                        export_folder / ("Page " + std::to_string(i) + " " + notion_id_tail + id + ".md"),
                        "# Page " + std::to_string(i) + "\n" + cancel_body(i));
                }
            },
            [](fs::path const& export_folder, fs::path const& universe) {
                return CancelJson { { "exportPath", export_folder.string() }, { "rootPath", universe.string() },
                    { "options",
                        { { "stripTitleH1", true }, { "parseProperties", true }, { "copyAttachments", true },
                            { "mergeIntoPapers", false } } } };
            },
            [](fs::path const& universe) { return universe / "notes" / "Big Vault"; },
            [](int i) { return cancel_body(i); },
            [](int i) { return "Page " + std::to_string(i) + ".md"; } },
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::test::TempHome home;
        auto const universe = home.root() / "Universe";
        auto const source = home.root() / "Big Vault";
        fs::create_directories(universe);
        c.make_source(source, kCancelNotes);

        CancelCliSession cli;
        cli.send({ { "id", "open" }, { "cmd", "universe_lock_acquire" },
            { "args", { { "rootPath", universe.string() }, { "force", true } } } });
        auto const opened = cli.wait_for([](CancelJson const& line) { return line.value("id", CancelJson()) == "open"; });
        ASSERT_TRUE(opened && opened->contains("ok")) << (opened ? opened->dump() : "no answer");

        cli.send({ { "id", 1 }, { "cmd", c.command },
            { "args", { { "channel", "__CHANNEL__:9" }, { "args", c.args(source, universe) } } } });
        auto const started = cli.wait_for([&](CancelJson const& line) {
            return line.value("event", "") == "task:update" && line["payload"]["kind"] == c.task_kind;
        });
        ASSERT_TRUE(started) << "no task:update for the import";
        std::string const task_id = (*started)["payload"]["id"];
        // Cancelled once notes are being written (the first throttled progress
        // message after one), so some are on disk and most are not.
        cli.wait_for([](CancelJson const& line) {
            if (line.value("id", CancelJson()) == 1)
                return true;
            return line.contains("channel") && line["channel"] == 9 && line["message"]["phase"] == "transform"
                && line["message"]["completed"] > 0;
        });
        cli.send({ { "id", 2 }, { "cmd", "task_cancel" }, { "args", { { "id", task_id } } } });
        auto const is_reply = [](CancelJson const& line) { return line.value("id", CancelJson()) == 1; };
        auto reply = cli.seen.back();
        if (!is_reply(reply)) {
            auto const later = cli.wait_for(is_reply);
            ASSERT_TRUE(later);
            reply = *later;
        }
        cli.close_input();
        cli.wait_for([](CancelJson const&) { return false; });
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        auto const& summary = reply["ok"];

        std::optional<CancelJson> last_task;
        std::optional<CancelJson> last_progress;
        for (auto const& line : cli.seen) {
            if (line.value("event", "") == "task:update" && line["payload"]["id"] == task_id)
                last_task = line["payload"];
            if (line.contains("channel") && line["channel"] == 9)
                last_progress = line["message"];
        }
        ASSERT_TRUE(last_task);
        EXPECT_EQ((*last_task)["status"], "cancelled") << last_task->dump();
        ASSERT_TRUE(last_progress);
        EXPECT_EQ(*last_progress,
            CancelJson({ { "jobId", summary["jobId"] }, { "phase", "done" }, { "completed", kCancelNotes },
                { "total", kCancelNotes }, { "currentPath", nullptr } }));

        std::uint64_t const imported = summary["importedNotes"];
        EXPECT_GT(imported, 0U);
        EXPECT_LT(imported, static_cast<std::uint64_t>(kCancelNotes)) << "the import ended before the cancel came";
        EXPECT_EQ(summary["skipped"], 0);

        // Exactly the counted notes are there, each whole; nothing else (no
        // temporary file, no note cut off) is left in the import folder.
        auto const folder = c.import_folder(universe);
        EXPECT_EQ(summary["destPath"], folder.string());
        std::uint64_t found = 0;
        for (auto const& entry : fs::directory_iterator(folder)) {
            auto const name = entry.path().filename().string();
            ASSERT_TRUE(entry.is_regular_file()) << name;
            ASSERT_TRUE(name.ends_with(".md")) << name;
            int const i = std::stoi(name.substr(name.find(' ') + 1));
            EXPECT_EQ(name, c.note_name(i));
            EXPECT_EQ(quorval::test::read_text(entry.path()), c.note_text(i)) << name;
            ++found;
        }
        EXPECT_EQ(found, imported);
    }
}

} // namespace
