// Downloading an export tool from a loopback stand-in for the release site:
// the events on the channel, the checksum, the install and its leftovers,
// cancelling, and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "export/tool_archive_maker.h"
#include "export/tool_download.h"
#include "net/service_urls.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace quorval;
using namespace quorval::exporting;
using quorval::test::ToolArchiveKind;
using quorval::testing::FakeHttpServer;
namespace fs = std::filesystem;

namespace {

std::string tool_download_digest(std::string const& bytes)
{
    return sha256_hex(bytes).value();
}

class ToolDownloadTest : public ::testing::Test {
protected:
    ToolDownloadTest()
    {
        m_context.state = m_state;
        m_context.app_data_dir = [this]() -> Result<fs::path> { return m_folder / "data"; };
        m_context.env = fixed_environment({});
    }

    /// Serves `bytes` at /<tool> and points the tool's asset there with
    /// `digest` (the bytes' own digest unless given).
    void publish(ExportTool tool, std::string const& bytes, std::optional<std::string> digest = std::nullopt)
    {
        auto const word = std::string(export_tool_word(tool));
        m_server.serve("/" + word, bytes, "application/octet-stream");
        ASSERT_TRUE(m_urls.set_tool_asset(word, { m_server.url("/" + word), digest.value_or(tool_download_digest(bytes)) }));
    }

    Result<ExportToolStatus> download(ExportTool tool, std::string const& id = "d1")
    {
        return download_export_tool(m_context, m_urls, tool, id, [this](net::DownloadEvent const& event) {
            std::lock_guard lock(m_events_mutex);
            m_events.push_back(net::download_event_json(event));
        });
    }

    std::vector<Json> events()
    {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    fs::path tools() const { return m_folder / "data" / "tools"; }
    std::vector<std::string> tool_entries() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(tools()))
            names.push_back(fs::relative(entry.path(), tools()).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempFolder m_folder { "tool-download" };
    FakeHttpServer m_server;
    net::ServiceUrls m_urls;
    std::shared_ptr<ExportToolState> m_state = std::make_shared<ExportToolState>();
    ExportToolsContext m_context;
    std::mutex m_events_mutex;
    std::vector<Json> m_events;
};

TEST_F(ToolDownloadTest, InstallsTheExecutableAndSweepsEveryOtherEntryOfTheTool)
{
    auto const script = test::fake_tool_script("pandoc 3.13");
    auto const archive = test::tool_archive_bytes(ToolArchiveKind::TarGz,
        { { "pandoc-3.13/bin/pandoc", script }, { "pandoc-3.13/share/man/man1/pandoc.1.gz", std::string(300000, 'm'), test::ToolArchiveMember::File, 0644 } });
    publish(ExportTool::Pandoc, archive);
    // An older version, a leftover download and an earlier copy of this one.
    test::write_text(tools() / "pandoc-3.12" / "pandoc", "old");
    test::write_text(tools() / ".pandoc-3.13.download", "stale");
    test::write_text(tools() / "pandoc-3.13" / "pandoc", test::fake_tool_script("pandoc 3.13"));
    test::write_text(tools() / "pandoc-3.13" / "stray", "x");
    test::write_text(tools() / "typst-0.15.1" / "typst", "other tool");

    auto const status = download(ExportTool::Pandoc);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->resolution.source, ExportToolSource::Downloaded);
    EXPECT_EQ(status->resolution.path, tools() / "pandoc-3.13" / "pandoc");
    EXPECT_EQ(status->resolution.version, (ToolVersion { 3, 13, 0 }));
    EXPECT_TRUE(status->downloaded);
    EXPECT_EQ(tool_entries(), (std::vector<std::string> { "pandoc-3.13", "pandoc-3.13/pandoc", "typst-0.15.1",
                                  "typst-0.15.1/typst" }));
    EXPECT_EQ(test::read_text(tools() / "pandoc-3.13" / "pandoc"), script);
    EXPECT_EQ(fs::status(tools() / "pandoc-3.13" / "pandoc").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    auto const seen = events();
    ASSERT_GE(seen.size(), 2u);
    std::uint64_t received = 0;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].dump());
        ASSERT_EQ(seen[i]["type"], "progress");
        EXPECT_GT(seen[i]["received"].get<std::uint64_t>(), received);
        received = seen[i]["received"].get<std::uint64_t>();
        EXPECT_EQ(seen[i]["total"], archive.size()); // The declared length.
    }
    EXPECT_EQ(received, archive.size());
    EXPECT_EQ(seen.back().dump(), R"({"type":"done","file":"pandoc","sizeBytes":)" + std::to_string(script.size()) + "}");
    // The download's own entries are gone from the registry and the cache
    // holds what the status resolved.
    EXPECT_TRUE(m_state->begin_download(ExportTool::Pandoc, "d1").has_value());

    auto const requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Quorval");
}

TEST_F(ToolDownloadTest, AZipWithoutADeclaredLengthReportsTheExpectedSize)
{
    auto const archive = test::tool_archive_bytes(ToolArchiveKind::Zip,
        { { "typst-x86_64-unknown-linux-musl/typst", test::fake_tool_script("typst 0.15.1 (1a2b3c4d)") } });
    m_server.route("GET", "/typst", [archive](auto const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/zip", [archive](std::size_t, httplib::DataSink& sink) {
            sink.write(archive.data(), archive.size() / 2);
            sink.write(archive.data() + archive.size() / 2, archive.size() - archive.size() / 2);
            sink.done();
            return true;
        });
    });
    ASSERT_TRUE(m_urls.set_tool_asset("typst", { m_server.url("/typst"), tool_download_digest(archive) }));

    auto const status = download(ExportTool::Typst);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->resolution.version, (ToolVersion { 0, 15, 1 }));
    auto const seen = events();
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_EQ(seen[i]["total"], 22463684u);
    EXPECT_EQ(seen.back()["type"], "done");
}

TEST_F(ToolDownloadTest, FailuresEndWithTheirSentenceAsAnErrorEventAndLeaveWhatTheyShould)
{
    auto const good = test::tool_archive_bytes(ToolArchiveKind::TarGz, { { "pandoc", test::fake_tool_script("pandoc 3.13") } });
    struct Case {
        char const* label;
        std::string archive;
        std::optional<std::string> digest; // nullopt: the archive's own.
        std::string error;
        std::vector<std::string> left; // The tools folder afterwards.
    };
    Case const cases[] = {
        { "digest differs", good, std::string(64, '0'),
            "The pandoc download didn't match its published checksum, so it wasn't installed.", {} },
        { "no published digest", good, std::string(),
            "The pandoc download didn't match its published checksum, so it wasn't installed.", {} },
        { "no executable, only a climbing one",
            test::tool_archive_bytes(ToolArchiveKind::TarGz,
                { { "../pandoc", test::fake_tool_script("pandoc 3.13") }, { "bin/Pandoc", "wrong case" } }),
            std::nullopt, "The download doesn't contain pandoc.",
            { ".pandoc-3.13.download", ".pandoc-3.13.unpack", ".pandoc-3.13.unpack/pandoc" } },
        { "not an archive", "<html>rate limited</html>", std::nullopt, "Bad archive: ",
            { ".pandoc-3.13.download", ".pandoc-3.13.unpack", ".pandoc-3.13.unpack/pandoc" } },
        { "the executable does not run",
            test::tool_archive_bytes(ToolArchiveKind::TarGz, { { "pandoc", test::fake_tool_script("pandoc 3.13", 1) } }),
            std::nullopt, "The downloaded pandoc didn't run on this computer.", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tools());
        {
            std::lock_guard lock(m_events_mutex);
            m_events.clear();
        }
        publish(ExportTool::Pandoc, c.archive, c.digest);
        auto const result = download(ExportTool::Pandoc);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        auto const seen = events();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), (Json { { "type", "error" }, { "message", result.error() } }));
        EXPECT_EQ(tool_entries(), c.left);
    }
    // No failure left the tool marked as downloading.
    EXPECT_TRUE(m_state->begin_download(ExportTool::Pandoc, "later").has_value());
}

TEST_F(ToolDownloadTest, AnswersThatAreNotTheArchiveEndWithTheirOwnSentences)
{
    ASSERT_TRUE(m_urls.set_tool_asset("pandoc", { m_server.url("/missing"), std::string(64, 'a') }));
    auto const status = download(ExportTool::Pandoc);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "GitHub answered HTTP 404 for the pandoc download.");
    EXPECT_EQ(events().size(), 1u); // Only the error: no chunk was taken.
    EXPECT_FALSE(fs::exists(tools() / ".pandoc-3.13.download"));

    // A redirect may not leave https; the loopback hop is plain http.
    auto const archive = test::tool_archive_bytes(ToolArchiveKind::TarGz, { { "pandoc", test::fake_tool_script("pandoc 3.13") } });
    publish(ExportTool::Pandoc, archive);
    m_server.route("GET", "/hop", [this](auto const&, httplib::Response& response) {
        response.set_redirect(m_server.url("/pandoc"), 302);
    });
    ASSERT_TRUE(m_urls.set_tool_asset("pandoc", { m_server.url("/hop"), tool_download_digest(archive) }));
    auto const redirected = download(ExportTool::Pandoc);
    ASSERT_FALSE(redirected.has_value());
    EXPECT_TRUE(redirected.error().starts_with("Couldn't reach GitHub to download pandoc: ")) << redirected.error();
    EXPECT_EQ(m_server.requests().back().path, "/hop");

    ASSERT_TRUE(m_urls.set_tool_asset("pandoc", { "http://127.0.0.1:1/pandoc", tool_download_digest(archive) }));
    auto const unreachable = download(ExportTool::Pandoc);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().starts_with("Couldn't reach GitHub to download pandoc: ")) << unreachable.error();
}

TEST_F(ToolDownloadTest, ABodyPastTwiceTheExpectedSizeStops)
{
    // Typst's expected size is the smaller: 22463684 bytes, so the cap is twice that.
    std::string const block(1 << 20, 'z');
    m_server.route("GET", "/typst", [&block](auto const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [&block](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 2u * 22463684u)
                sink.done();
            else
                sink.write(block.data(), block.size());
            return true;
        });
    });
    ASSERT_TRUE(m_urls.set_tool_asset("typst", { m_server.url("/typst"), std::string(64, 'a') }));
    auto const result = download(ExportTool::Typst);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The download stopped: response body larger than 44927368 bytes");
}

TEST_F(ToolDownloadTest, ASecondDownloadOfTheToolIsRefusedAndACancelStopsTheFirstAtItsNextChunk)
{
    auto const archive = test::tool_archive_bytes(ToolArchiveKind::TarGz, { { "pandoc", test::fake_tool_script("pandoc 3.13") } });
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    m_server.route("GET", "/pandoc", [&](auto const&, httplib::Response& response) {
        response.set_chunked_content_provider("application/gzip", [&](std::size_t, httplib::DataSink& sink) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
            sink.write(archive.data(), archive.size());
            sink.done();
            return true;
        });
    });
    ASSERT_TRUE(m_urls.set_tool_asset("pandoc", { m_server.url("/pandoc"), tool_download_digest(archive) }));

    auto first = std::async(std::launch::async, [this] { return download(ExportTool::Pandoc, "same-id"); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The refused call uses the same id: the running download must keep its
    // registry entry, or the cancel below would not reach it.
    auto const second = download_export_tool(m_context, m_urls, ExportTool::Pandoc, "same-id", {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "A pandoc download is already running.");

    m_state->cancel_download("same-id");
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    auto const cancelled = first.get();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "Download cancelled.");
    EXPECT_FALSE(fs::exists(tools() / ".pandoc-3.13.download"));
    EXPECT_EQ(events(), (std::vector<Json> { Json { { "type", "error" }, { "message", "Download cancelled." } } }));
}

TEST(InstallUnpackedTool, ReplacesTheOldCopyOnlyOnceTheNewOneIsInPlace)
{
    struct Case {
        char const* label;
        bool old_copy;
        bool unpacked;
        std::string error;     // Empty: installed.
        std::string want_left; // The installed executable's content afterwards.
    };
    Case const cases[] = {
        { "first install", false, true, "", "new" },
        { "reinstall", true, true, "", "new" },
        { "the move fails", true, false, "Couldn't install pandoc: No such file or directory (os error 2)", "old" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempFolder folder("tool-install");
        auto const paths = export_tool_layout(folder.path(), ExportTool::Pandoc);
        if (c.old_copy) {
            test::write_text(paths.executable, "old");
            test::write_text(paths.install_dir / "stray", "x");
        }
        if (c.unpacked)
            test::write_text(paths.unpack_dir / "pandoc", "new");
        test::write_text(paths.aside_dir / "leftover", "x");

        auto const installed = install_unpacked_tool(paths, ExportTool::Pandoc);
        if (c.error.empty())
            EXPECT_TRUE(installed.has_value()) << installed.error();
        else
            EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(test::read_text(paths.executable), c.want_left);
        EXPECT_EQ(fs::exists(paths.install_dir / "stray"), !c.error.empty());
        EXPECT_FALSE(fs::exists(paths.unpack_dir));
        // With an old copy the stale aside folder makes room for it and then
        // goes, or the old copy moves back; without one the sweep that
        // follows an install takes the leftover.
        EXPECT_EQ(fs::exists(paths.aside_dir), !c.old_copy);
    }
}

} // namespace
