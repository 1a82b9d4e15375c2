// The export tool commands through quorval-cli with a private home: the
// status of both tools, a download from a loopback release site with its
// channel messages, the removal, the refusals of the argument reader, and a
// download when the archive library the program opens on first use is the
// wrong one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "export/tool_archive_maker.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_runner.h"
#include "tests/support/stand_in_library.h"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Each test gets a home of its own. Its bin folder holds a fake pandoc that reports 3.6.1 and
// comes first in PATH, so that one is found before any pandoc in /usr/bin.
class ExportToolsCli : public ::testing::Test {
protected:
    ExportToolsCli()
    {
        quorval::test::write_text(m_bin / "pandoc", quorval::test::fake_tool_script("pandoc 3.6.1"));
        // The script is written as a plain text file and needs the execute bit before it can be
        // run as a tool.
        fs::permissions(m_bin / "pandoc", fs::perms::owner_all);
    }

    /// Runs the requests in one program run and returns its output lines.
    std::vector<json> run(std::vector<json> const& requests, std::string const& extra_env = {})
    {
        // Every run in a test uses the same two files, so a later run replaces the requests of the
        // one before.
        auto const in = m_home.root() / "tools-in.jsonl";
        auto const out = m_home.root() / "tools-out.jsonl";
        {
            // The inner block ends the stream's life, which flushes and closes the file before the
            // program reads it.
            std::ofstream input(in);
            for (auto const& request : requests)
                input << request.dump() << "\n";
        }
        // extra_env follows after a space as further assignments. Callers put JSON values in
        // single quotes, because the JSON itself is full of double quotes.
        auto const env = "PATH=" + m_bin.string() + ":/usr/bin:/bin " + extra_env;
        // A refused request still leaves the exit code at 0; refusals are seen only in the answer
        // lines. EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_EQ(WEXITSTATUS(quorval::test::run_cli_in_universes(env, {}, in, out)), 0);
        std::vector<json> lines;
        std::istringstream text(quorval::test::read_text(out));
        // Every output line has to be JSON: json::parse throws on an empty or broken one, which
        // fails the test.
        for (std::string line; std::getline(text, line);)
            lines.push_back(json::parse(line));
        return lines;
    }

    // Finds an answer by its id and not by its position, since channel messages share the output.
    // The pointer leads into `lines` and is valid only while that vector lives unchanged; it is
    // null when no line has the id.
    static json const* answer(std::vector<json> const& lines, int id)
    {
        for (auto const& line : lines)
            if (line.contains("id") && line["id"] == id)
                return &line;
        return nullptr;
    }

    // Builds the whole status expected for one tool. `path` and `version` are json so that a
    // missing tool can pass null for both. Objects of ordered_json compare key by key in order, so
    // the order written here counts too.
    json status(std::string const& tool, std::string const& source, json path, json version, bool downloaded) const
    {
        bool const pandoc = tool == "pandoc";
        return json { { "tool", tool }, { "source", source }, { "path", path }, { "version", version },
            { "outdated", nullptr },
            { "download", { { "version", pandoc ? "3.13" : "0.15.1" }, { "sizeBytes", pandoc ? 42983200.0 : 22463684.0 } } },
            { "downloaded", downloaded } };
    }

    fs::path tools() const { return m_home.data() / "com.orvantis" / "tools"; }

    quorval::test::TempHome m_home;
    // Built from m_home, so it must stay declared after it.
    fs::path m_bin = m_home.root() / "bin";
};

// Three program runs share one home, so what the second run installs on disk is what the third one
// removes.
TEST_F(ExportToolsCli, StatusDownloadAndRemovalThroughTheProgram)
{
    // Request 2 cancels a download that does not exist, 3 names an unknown tool and 4 gives a
    // string for `refresh`; only the last two are errors.
    auto const first = run({
        { { "id", 1 }, { "cmd", "export_tools_status" }, { "args", json::object() } },
        { { "id", 2 }, { "cmd", "export_tool_download_cancel" }, { "args", { { "id", "nobody" } } } },
        { { "id", 3 }, { "cmd", "export_tool_download" },
            { "args", { { "tool", "latex" }, { "id", "x" }, { "channel", "__CHANNEL__:5" } } } },
        { { "id", 4 }, { "cmd", "export_tools_status" }, { "args", { { "refresh", "yes" } } } },
    });
    auto const* listed = answer(first, 1);
    ASSERT_NE(listed, nullptr);
    // This comparison takes 42983200 and 42983200.0 as equal, which is why the written text is
    // searched as well.
    EXPECT_EQ(*listed,
        (json { { "id", 1 },
            { "ok",
                json::array({ status("pandoc", "installed", (m_bin / "pandoc").string(), "3.6.1", false),
                    status("typst", "missing", nullptr, nullptr, false) }) } }))
        << listed->dump();
    // The size is written as a floating-point number.
    EXPECT_NE(listed->dump().find(R"("sizeBytes":42983200.0)"), std::string::npos);
    ASSERT_NE(answer(first, 2), nullptr);
    // Cancelling an unknown id answers null instead of failing.
    EXPECT_EQ((*answer(first, 2))["ok"], nullptr);
    for (int id : { 3, 4 }) {
        SCOPED_TRACE(id);
        auto const* refused = answer(first, id);
        ASSERT_NE(refused, nullptr);
        ASSERT_TRUE(refused->contains("error")) << refused->dump();
        EXPECT_TRUE((*refused)["error"].get<std::string>().starts_with("invalid args `")) << refused->dump();
    }

    auto const script = quorval::test::fake_tool_script("pandoc 3.13");
    auto const archive = quorval::test::tool_archive_bytes(
        quorval::test::ToolArchiveKind::TarGz, { { "pandoc-3.13-linux-amd64/bin/pandoc", script } });
    quorval::testing::FakeHttpServer server;
    server.serve("/pandoc.tar.gz", archive, "application/gzip");
    // Points the program at the loopback server instead of the real release. The checksum is taken
    // from the very bytes served, so it matches the download.
    auto const tools_env = json { { "pandoc", { { "url", server.url("/pandoc.tar.gz") }, { "sha256", *quorval::sha256_hex(archive) } } } };
    auto const second = run(
        { { { "id", 1 }, { "cmd", "export_tool_download" },
            { "args", { { "tool", "pandoc" }, { "id", "d1" }, { "channel", "__CHANNEL__:5" } } } } },
        "QUORVAL_EXPORT_TOOLS='" + tools_env.dump() + "'");
    auto const* downloaded = answer(second, 1);
    ASSERT_NE(downloaded, nullptr);
    auto const own = tools() / "pandoc-3.13" / "pandoc";
    // The downloaded copy now wins over the fake in PATH. The installed version reads "3.13.0"
    // with its third number filled in, while the offered download keeps "3.13".
    EXPECT_EQ(*downloaded, (json { { "id", 1 }, { "ok", status("pandoc", "downloaded", own.string(), "3.13.0", true) } }))
        << downloaded->dump();
    std::vector<json> messages;
    for (auto const& line : second)
        if (line.contains("channel") && line["channel"] == 5)
            messages.push_back(line["message"]);
    // ASSERT, because front() and back() of an empty vector are undefined; two messages make the
    // first and the last distinct.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front()["type"], "progress");
    // Progress counts the packed archive, while the closing message gives the size of the unpacked
    // program.
    EXPECT_EQ(messages.front()["total"], archive.size());
    EXPECT_EQ(messages.back(), (json { { "type", "done" }, { "file", "pandoc" }, { "sizeBytes", script.size() } }));

    auto const third = run({ { { "id", 1 }, { "cmd", "export_tool_remove" }, { "args", { { "tool", "pandoc" } } } } });
    auto const* removed = answer(third, 1);
    ASSERT_NE(removed, nullptr);
    // With the download gone, the answer falls back to the pandoc in PATH.
    EXPECT_EQ(*removed, (json { { "id", 1 }, { "ok", status("pandoc", "installed", (m_bin / "pandoc").string(), "3.6.1", false) } }))
        << removed->dump();
    EXPECT_FALSE(fs::exists(tools() / "pandoc-3.13"));
}

// libarchive is opened when an archive is first unpacked, not at the start:
// with a library under its name that is not libarchive, the download fails
// with the loader's reason and installs nothing.
TEST_F(ExportToolsCli, AWrongArchiveLibraryFailsTheUnpackingWithTheLoadersReason)
{
    // The archive and its checksum are good, so the library is the one thing left to fail.
    auto const archive = quorval::test::tool_archive_bytes(quorval::test::ToolArchiveKind::TarGz,
        { { "pandoc-3.13-linux-amd64/bin/pandoc", quorval::test::fake_tool_script("pandoc 3.13") } });
    quorval::testing::FakeHttpServer server;
    server.serve("/pandoc.tar.gz", archive, "application/gzip");
    auto const tools_env = json { { "pandoc", { { "url", server.url("/pandoc.tar.gz") }, { "sha256", *quorval::sha256_hex(archive) } } } };
    quorval::test::StandInLibraries const stand_in { "libarchive.so.13" };
    ASSERT_TRUE(stand_in.ready());
    auto const lines = run(
        { { { "id", 1 }, { "cmd", "export_tool_download" },
            { "args", { { "tool", "pandoc" }, { "id", "d1" }, { "channel", "__CHANNEL__:5" } } } } },
        stand_in.environment() + " QUORVAL_EXPORT_TOOLS='" + tools_env.dump() + "'");
    auto const* failed = answer(lines, 1);
    ASSERT_NE(failed, nullptr);
    ASSERT_TRUE(failed->contains("error")) << failed->dump();
    auto const text = (*failed)["error"].get<std::string>();
    EXPECT_NE(text.find("libarchive could not be loaded ("), std::string::npos) << text;
    // The names of libarchive's functions begin with this, so the reason has to mention one of
    // them.
    EXPECT_NE(text.find("archive_"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(tools() / "pandoc-3.13" / "pandoc"));
}

} // namespace
