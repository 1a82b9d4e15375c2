// A build killed with SIGKILL in the middle of a batch: the index it leaves
// opens, is whole (every paper it holds has all its rows, the search index
// checks out), holds only papers of the batches committed before the kill,
// and a second build completes it.
//
// The build runs in a child process: this test executable run again with
// only the child test selected, the universe named in its environment. The
// child's sink reports every progress event through a pipe and stops for good
// at the chosen count, inside the batch's open transaction, where the parent
// kills it.
#include "pipeline/index_build.h"
#include "pipeline/index_activity.h"

#include "db/index_db.h"
#include "events/capturing_event_sink.h"
#include "support/index_fixture.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using db::test::TempFolder;
using quorval::test::write_text;
using Rows = std::vector<std::string>;

constexpr char const* kRootVariable = "QV_KILLED_BUILD_ROOT";
constexpr char const* kPipeVariable = "QV_KILLED_BUILD_FD";
constexpr char const* kCleanVariable = "QV_KILLED_BUILD_CLEAN"; // Set: the child rebuilds from scratch.
constexpr int kPapers = 2400;
// Past the first commit, inside the second batch: a build into the index
// commits every few hundred papers, a clean rebuild every few thousand.
constexpr int kKillAt = 300;
constexpr int kCleanKillAt = 2300;

// Writes each event's `scanned` count as a line, and at the kill count waits to be killed.
class StallingSink final : public events::EventSink {
public:
    StallingSink(int fd, int kill_at)
        : m_fd(fd)
        , m_kill_at(kill_at)
    {
    }
    void emit(std::string, Json payload) override
    {
        auto const scanned = payload["scanned"].get<int>();
        auto const line = std::to_string(scanned) + "\n";
        if (::write(m_fd, line.data(), line.size()) < 0)
            std::_Exit(3);
        while (scanned == m_kill_at)
            ::pause();
    }

private:
    int m_fd;
    int m_kill_at;
};

TEST(IndexBuildKilledChild, BuildsUntilKilled)
{
    char const* root = std::getenv(kRootVariable);
    char const* fd = std::getenv(kPipeVariable);
    if (root == nullptr || fd == nullptr)
        GTEST_SKIP() << "runs only as the child of IndexBuildKill";
    auto const reset = std::getenv(kCleanVariable) != nullptr ? ResetFirst::Yes : ResetFirst::No;
    StallingSink sink(std::atoi(fd), reset == ResetFirst::Yes ? kCleanKillAt : kKillAt);
    IndexActivity activity;
    (void)migrate_sidecars_to_index(root, reset, sink, nullptr, &activity);
    std::_Exit(4); // Never reached: the parent kills the build first.
}

Rows rows(fs::path const& root, std::string const& sql)
{
    auto index = db::open_index_db(root);
    EXPECT_TRUE(index.has_value());
    if (!index)
        return {};
    return (*index)->call([&](db::Connection& c) -> db::IndexResult<Rows> { return db::test::rows_of(c, sql); })
        .value_or(Rows {});
}

int count(fs::path const& root, std::string const& table)
{
    auto const counted = rows(root, "SELECT COUNT(*) FROM " + table);
    return counted.size() == 1 ? std::stoi(counted.front()) : -1;
}

// Every paper with all of its rows, nothing of a paper that is not there,
// and SQLite's and the search index's own checks passing.
void expect_whole(fs::path const& root, int papers)
{
    EXPECT_EQ(rows(root, "PRAGMA integrity_check"), (Rows { "ok" }));
    EXPECT_EQ(rows(root, "INSERT INTO papers_fts(papers_fts) VALUES('integrity-check')"), Rows {});
    EXPECT_EQ(count(root, "papers"), papers);
    EXPECT_EQ(count(root, "authors"), 2 * papers);
    EXPECT_EQ(count(root, "tags"), papers);
    EXPECT_EQ(count(root, "fulltext"), papers);
    EXPECT_EQ(count(root, "papers_fts_rowids"), papers);
    EXPECT_EQ(count(root, "papers_fts"), papers);
    EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM authors WHERE paper_id NOT IN (SELECT id FROM papers)"), (Rows { "0" }));
}

// Reads the child's lines until one says `want`; false on end of file or
// when a minute passes without it.
bool wait_for_count(int fd, int want)
{
    std::string pending;
    for (;;) {
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, 60'000) <= 0)
            return false;
        char buffer[256];
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            if (std::stoi(pending.substr(0, end)) == want)
                return true;
            pending.erase(0, end + 1);
        }
    }
}

// A build into the index commits batch by batch, so a kill leaves the batches
// before it; a clean rebuild is written beside the index, so a kill leaves
// the index it was to replace. Either way no paper is half written.
TEST(IndexBuildKill, AKilledBuildLeavesAWholeIndexThatASecondBuildCompletes)
{
    TempFolder folder;
    auto const& root = folder.path();
    std::string fulltext;
    while (fulltext.size() < 2000)
        fulltext += "Sparse expert layers route each token to a few experts. ";
    for (int i = 0; i < kPapers; ++i) {
        auto const paper = root / ("p" + std::to_string(1000 + i));
        write_text(paper / "metadata.yaml",
            "title: \"Paper " + std::to_string(i) + "\"\nauthors:\n  - \"Ada Lovelace\"\n  - \"Author " + std::to_string(i)
                + "\"\n");
        write_text(paper / "tags.yaml", "tags:\n  - \"t" + std::to_string(i % 7) + "\"\n");
        write_text(paper / "fulltext.txt", fulltext + std::to_string(i));
    }

    for (auto const reset : { ResetFirst::No, ResetFirst::Yes }) {
        SCOPED_TRACE(reset == ResetFirst::Yes ? "clean rebuild over a whole index" : "build into an empty index");
        int const before = count(root, "papers");
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFD, 0), 0); // The child inherits the writing end.
        // Everything the child needs is made before the fork: between fork and
        // exec only async-signal-safe calls are allowed.
        std::string const filter = "--gtest_filter=IndexBuildKilledChild.BuildsUntilKilled";
        std::string const root_setting = std::string(kRootVariable) + "=" + root.string();
        std::string const fd_setting = std::string(kPipeVariable) + "=" + std::to_string(pipe_fds[1]);
        std::string const clean_setting = std::string(kCleanVariable) + "=1";
        std::vector<char*> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.push_back(*entry);
        environment.push_back(const_cast<char*>(root_setting.c_str()));
        environment.push_back(const_cast<char*>(fd_setting.c_str()));
        if (reset == ResetFirst::Yes)
            environment.push_back(const_cast<char*>(clean_setting.c_str()));
        environment.push_back(nullptr);
        char const* arguments[] = { "/proc/self/exe", filter.c_str(), nullptr };
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execve(arguments[0], const_cast<char* const*>(arguments), environment.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        int const kill_at = reset == ResetFirst::Yes ? kCleanKillAt : kKillAt;
        bool const reached = wait_for_count(pipe_fds[0], kill_at);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(pipe_fds[0]);
        ASSERT_TRUE(reached) << "the child build never reached paper " << kill_at;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        int const kept = count(root, "papers");
        if (reset == ResetFirst::No) {
            // The first batch committed, the one under way is gone as a whole.
            EXPECT_EQ(before, 0);
            EXPECT_GT(kept, 0);
            EXPECT_LT(kept, kKillAt);
        } else {
            // The file beside it, written unsynced and already past a commit,
            // is left over; the next clean rebuild starts it anew.
            EXPECT_EQ(kept, kPapers); // The index it was to replace.
            EXPECT_TRUE(fs::exists(fs::path(db::index_db_path(root)) += ".rebuild"));
        }
        expect_whole(root, kept);

        events::CapturingEventSink sink;
        IndexActivity activity;
        auto const second = migrate_sidecars_to_index(root.string(), reset, sink, nullptr, &activity);
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(second->imported, static_cast<std::uint64_t>(kPapers));
        EXPECT_EQ(second->errors, 0u);
        expect_whole(root, kPapers);
        EXPECT_FALSE(fs::exists(fs::path(db::index_db_path(root)) += ".rebuild"));
    }
}

} // namespace
} // namespace quorval::pipeline
