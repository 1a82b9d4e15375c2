/*
 * Runs atomic writes, atomic copies, batched writes and the sweep of leftover temporary files
 * against real folders, comparing both file contents and folder listings, so that a stray
 * temporary file fails a test as surely as wrong bytes do. The fixture gives each test a folder of
 * its own. Crashes are played through with forked children: one that has exited supplies a dead
 * writer's pid, one that sleeps supplies a live one, and one is killed while its files are being
 * named. Tests that change process-wide state, such as the file-size limit or the user, keep the
 * change inside a scope.
 */
#include "base/atomic_file.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "support/run_as_nobody.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace quorval;
using namespace quorval::files;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    fs::path const& root() const { return m_root; }

    // Replaces what the file held before. The stream is a temporary, so it is flushed and closed
    // by the end of the statement and the code under test sees all the bytes.
    static void put(fs::path const& file, std::string_view contents)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << contents;
    }

    // A missing file reads as an empty string. Where absent and empty must be told apart, a test
    // also needs names_in or fs::exists.
    static std::string read(fs::path const& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

    // Names in a folder, so a leftover temporary file shows up by name.
    static std::set<std::string> names_in(fs::path const& folder)
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    // m_root is initialised from m_temp, and members are initialised in the order declared, so
    // m_temp has to stay first.
    test::TempFolder m_temp { "qv-atomic" };
    fs::path m_root = m_temp.path();
};

using Names = std::set<std::string>;

} // namespace

TEST_F(AtomicFileTest, WriteCreatesOrReplacesTheTargetAndLeavesNothingElse)
{
    struct Case {
        char const* name;
        char const* before; // nullptr: no target yet.
        std::string_view after;
    };
    Case const cases[] = {
        { "new file", nullptr, "schemaVersion: 5\n" },
        { "replaces a longer file whole", "a much longer old content\n", "new" },
        { "empty content", "old", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = root() / c.name;
        fs::create_directories(folder);
        auto const target = folder / "metadata.yaml";
        if (c.before)
            put(target, c.before);
        auto const written = atomic_write_blocking(target, c.after);
        ASSERT_TRUE(written.has_value()) << written.error().message;
        // In the second case "new" replaces a much longer text: a write in place without
        // truncation would keep the old tail and fail here.
        EXPECT_EQ(read(target), c.after);
        EXPECT_EQ(names_in(folder), Names { "metadata.yaml" });
    }

    auto const bytes = std::vector<std::byte> { std::byte { 0 }, std::byte { 0xff } };
    ASSERT_TRUE(atomic_write_blocking(root() / "binary", bytes).has_value());
    // The length is given because the literal starts with a zero byte; without it the string would
    // be built empty.
    EXPECT_EQ(read(root() / "binary"), std::string("\0\xff", 2));
}

TEST_F(AtomicFileTest, ConcurrentWritersEachWriteWholeAndOneWins)
{
    auto const target = root() / "orvantis.json";
    // The two texts differ in letter and in length, 262144 against 131072 bytes, so a file mixed
    // from both, or one cut short, equals neither.
    std::string const a(256 * 1024, 'a');
    std::string const b(128 * 1024, 'b');
    std::atomic<int> failures = 0;
    auto writer = [&](std::string const& contents) {
        for (int i = 0; i < 100; ++i) {
            if (!atomic_write_blocking(target, contents))
                ++failures;
        }
    };
    // std::thread copies its arguments unless they are wrapped in std::cref. Both strings live
    // past the joins, so the references stay valid.
    std::thread first(writer, std::cref(a));
    std::thread second(writer, std::cref(b));
    first.join();
    second.join();

    // Two writers sharing a temporary name would trip over each other's rename.
    EXPECT_EQ(failures, 0);
    auto const result = read(target);
    EXPECT_TRUE(result == a || result == b) << "mixed content of " << result.size() << " bytes";
    EXPECT_EQ(names_in(root()), Names { "orvantis.json" });
}

TEST_F(AtomicFileTest, TemporaryNameCarriesProcessIdAndSequence)
{
    // With pid 1234 the name would be "metadata.yaml.tmp.1234.5". The sweep tests further down
    // build their leftovers in this same shape.
    EXPECT_EQ(temp_file_name("metadata.yaml", 5), "metadata.yaml.tmp." + std::to_string(::getpid()) + ".5");
}

TEST(AtomicFilePaths, TargetsWithoutParentOrFileNameAreRefusedBeforeTouchingAnything)
{
    struct Case {
        char const* target;
        char const* write_message;
        char const* copy_message;
    };
    // std::filesystem gives ".." as the file name of the last two paths and "/" as the parent of
    // "/", so the expected refusals are stricter than filename() and parent_path() alone.
    Case const cases[] = {
        { "/", "atomic write: path has no parent: /", "atomic copy: path has no parent: /" },
        { "", "atomic write: path has no parent: ", "atomic copy: path has no parent: " },
        { "/tmp/..", "atomic write: path has no file name: /tmp/..", "atomic copy: path has no file name: /tmp/.." },
        { "..", "atomic write: path has no file name: ..", "atomic copy: path has no file name: .." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto const written = atomic_write_blocking(c.target, "x");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, IoError::Kind::InvalidInput);
        EXPECT_EQ(written.error().message, c.write_message);

        // The source does not exist either. Getting InvalidInput and not an Os error shows that
        // the target is judged before the source is opened.
        auto const copied = atomic_copy_file("/nonexistent/source", c.target);
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error().kind, IoError::Kind::InvalidInput);
        EXPECT_EQ(copied.error().message, c.copy_message);
    }
}

TEST_F(AtomicFileTest, FailedWriteLeavesTheTargetAndNoTemporaryFile)
{
    put(root() / "a-file", "in the way");
    // The file inside lets the test see that the folder standing in the target's place kept its
    // contents after the failed rename.
    put(root() / "busy" / "target" / "inside", "keeps the folder non-empty");
    struct Case {
        char const* name;
        fs::path target;
        std::errc error;
    };
    Case const cases[] = {
        { "folder missing", root() / "missing" / "x.json", std::errc::no_such_file_or_directory },
        { "parent is a file", root() / "a-file" / "x.json", std::errc::not_a_directory },
        // The rename fails after the temporary file was written.
        { "target is a folder", root() / "busy" / "target", std::errc::is_a_directory },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const written = atomic_write_blocking(c.target, "new");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, IoError::Kind::Os);
        EXPECT_TRUE(written.error().code == c.error) << written.error().code.message();
        EXPECT_EQ(written.error().message, std::make_error_code(c.error).message());
    }
    // A write does not make missing parent folders, and a failed one must not leave such a folder
    // behind.
    EXPECT_FALSE(fs::exists(root() / "missing"));
    EXPECT_EQ(read(root() / "a-file"), "in the way");
    EXPECT_EQ(names_in(root() / "busy"), Names { "target" });
    EXPECT_EQ(names_in(root() / "busy" / "target"), Names { "inside" });
}

// Writing past the file-size limit fails in the middle of the write, after the
// temporary file exists.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit
        // returns EFBIG instead, which the code under test can report.
        m_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        // Only the soft limit is lowered. A process without privileges may raise it again up to
        // the hard limit, which the destructor relies on.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit holds for the whole process, so it must be lifted before anything else writes a
    // large file. This also happens when a failed ASSERT leaves the scope early.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_saved_handler);
    }

private:
    rlimit m_saved {};
    void (*m_saved_handler)(int) = nullptr;
};

TEST_F(AtomicFileTest, WriteThatFailsHalfWayRemovesTheTemporaryFile)
{
    auto const target = root() / "references.json";
    put(target, "old");
    {
        // The text is 65536 bytes long, so the first 4096 fit and the rest is refused: the
        // temporary file exists and is partly filled when the error arrives.
        FileSizeLimit limit(4096);
        auto const written = atomic_write_blocking(target, std::string(64 * 1024, 'x'));
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().code == std::errc::file_too_large) << written.error().code.message();
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names_in(root()), Names { "references.json" });
}

TEST_F(AtomicFileTest, CopyIntoAUniverseIsStagedInItsPartialFolder)
{
    auto const universe = root() / "universe";
    // Only ".orvantis" is made here. The copy has to find it two levels above the target file and
    // add "partial" itself.
    fs::create_directories(universe / ".orvantis");
    auto const source = root() / "download.pdf";
    put(source, "%PDF-1.7 body");
    auto const target = universe / "paper-1" / "paper.pdf";
    fs::create_directories(target.parent_path());

    auto const copied = atomic_copy_file(source, target);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    // The count is that of the bytes copied: "%PDF-1.7" is 8, the space 1 and "body" 4.
    EXPECT_EQ(*copied, 13u);
    EXPECT_EQ(read(target), "%PDF-1.7 body");
    EXPECT_EQ(read(source), "%PDF-1.7 body");
    ASSERT_TRUE(fs::is_directory(universe / ".orvantis" / "partial"));
    EXPECT_EQ(names_in(universe / ".orvantis" / "partial"), Names {});
    EXPECT_EQ(names_in(target.parent_path()), Names { "paper.pdf" });
}

TEST_F(AtomicFileTest, CopyOutsideAUniverseIsStagedBesideTheTarget)
{
    auto const source = root() / "in" / "notes.md";
    put(source, "# notes");
    auto const target = root() / "out" / "notes.md";
    fs::create_directories(target.parent_path());
    put(target, "older notes that are longer");

    auto const copied = atomic_copy_file(source, target);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(read(target), "# notes");
    // No ".orvantis" has appeared at the root: a copy outside a universe must not turn the folder
    // into one.
    EXPECT_EQ(names_in(root()), (Names { "in", "out" }));
    EXPECT_EQ(names_in(root() / "out"), Names { "notes.md" });
}

TEST_F(AtomicFileTest, OrvantisFileIsNotAUniverse)
{
    fs::create_directories(root() / ".orvantis");
    put(root() / "inner" / ".orvantis", "a file, not a universe");
    auto const source = root() / "source.txt";
    put(source, "text");

    auto const copied = atomic_copy_file(source, root() / "inner" / "deeper" / "target.txt");
    // The missing folder makes the copy fail, but only after the search went
    // past the file to the universe above and made its staging folder.
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(fs::is_directory(root() / ".orvantis" / "partial"));
    EXPECT_TRUE(fs::is_regular_file(root() / "inner" / ".orvantis"));

    // Once the target's folder is there the same copy succeeds, and the staging folder it went
    // through is empty again.
    fs::create_directories(root() / "inner" / "deeper");
    ASSERT_TRUE(atomic_copy_file(source, root() / "inner" / "deeper" / "target.txt").has_value());
    EXPECT_EQ(names_in(root() / ".orvantis" / "partial"), Names {});
}

TEST_F(AtomicFileTest, CopyOfAReadOnlySourceIsWritable)
{
    auto const source = root() / "locked.pdf";
    put(source, "pdf");
    // The source gets mode 0444. A copy that took over this mode would be a file its owner could
    // not edit.
    fs::permissions(source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto const target = root() / "copy.pdf";

    ASSERT_TRUE(atomic_copy_file(source, target).has_value());
    // The permission bits themselves are checked, not an attempt to write, so the result is the
    // same when the tests run as root, whom the bits do not stop.
    auto const perms = fs::status(target).permissions();
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(fs::status(source).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(AtomicFileTest, CopyOfAMissingSourceFailsAndLeavesNoTemporaryFile)
{
    // The staging folder is made beforehand because names_in throws on a folder that does not
    // exist, and a copy that fails early might not have made it.
    fs::create_directories(root() / ".orvantis" / "partial");
    fs::create_directories(root() / "paper");
    auto const copied = atomic_copy_file(root() / "missing.pdf", root() / "paper" / "paper.pdf");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().kind, IoError::Kind::Os);
    EXPECT_TRUE(copied.error().code == std::errc::no_such_file_or_directory) << copied.error().code.message();
    // A temporary file could lie in the staging folder or beside the target, so both places are
    // listed.
    EXPECT_EQ(names_in(root() / ".orvantis" / "partial"), Names {});
    EXPECT_EQ(names_in(root() / "paper"), Names {});
}

TEST_F(AtomicFileTest, CopyFallsBackBesideTheTargetWhenStagingIsNotPossible)
{
    // A file named "partial" keeps the staging folder from being made.
    put(root() / ".orvantis" / "partial", "not a folder");
    auto const source = root() / "source.bib";
    put(source, "@article{x}");
    auto const target = root() / "paper" / "refs.bib";
    fs::create_directories(target.parent_path());

    // ".orvantis" is a folder here, so the universe is found and only the making of "partial"
    // fails. The caller must see a plain success, not an error from the first attempt.
    auto const copied = atomic_copy_file(source, target);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(read(target), "@article{x}");
    EXPECT_EQ(names_in(target.parent_path()), Names { "refs.bib" });
}

TEST_F(AtomicFileTest, CopyStagedOnAnotherFileSystemFallsBackBesideTheTarget)
{
    fs::path const other_fs = "/dev/shm";
    struct stat here {};
    struct stat there {};
    // rename() gives EXDEV only between different file systems, which differing st_dev values
    // show. On a machine where both paths share one, the test would prove nothing and is skipped.
    if (::stat(root().c_str(), &here) != 0 || ::stat(other_fs.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than " << root();
    quorval::test::TempFolder const other_folder("qv-atomic", other_fs);
    fs::path const& elsewhere = other_folder.path();
    // The universe's .orvantis is a link to the other file system, so the
    // rename out of the staging folder fails with EXDEV.
    fs::create_directory_symlink(elsewhere, root() / ".orvantis");
    auto const source = root() / "source.pdf";
    put(source, "pdf bytes");
    auto const target = root() / "paper" / "paper.pdf";
    fs::create_directories(target.parent_path());

    auto const copied = atomic_copy_file(source, target);
    // This listing throws if "partial" was not made on the other file system, so a copy that went
    // beside the target from the start cannot pass. It also shows that the abandoned staged file
    // was removed.
    auto const staged = names_in(elsewhere / "partial");
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(*copied, 9u);
    EXPECT_EQ(read(target), "pdf bytes");
    EXPECT_EQ(staged, Names {});
    EXPECT_EQ(names_in(target.parent_path()), Names { "paper.pdf" });
}

TEST_F(AtomicFileTest, AsynchronousFormsReportThroughTheirCallback)
{
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1, .max_blocking_threads = 2 });
    auto const target = root() / "settings.json";

    // wait() gives a value inside a value: the outer one tells whether the callback sent anything,
    // the inner one is the IoResult it sent. Hence the double dereference of the copy's byte count
    // below.
    auto [write_tx, write_rx] = rt::oneshot<IoResult<void>>();
    atomic_write(runtime, target, std::string("{}"), [tx = std::move(write_tx)](IoResult<void> r) mutable { tx.send(std::move(r)); });
    auto const written = write_rx.wait();
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->has_value());
    EXPECT_EQ(read(target), "{}");

    auto [copy_tx, copy_rx] = rt::oneshot<IoResult<std::uint64_t>>();
    atomic_copy(runtime, target, root() / "copy.json", [tx = std::move(copy_tx)](IoResult<std::uint64_t> r) mutable { tx.send(std::move(r)); });
    auto const copied = copy_rx.wait();
    ASSERT_TRUE(copied.has_value() && copied->has_value());
    EXPECT_EQ(**copied, 2u);

    auto [failed_tx, failed_rx] = rt::oneshot<IoResult<void>>();
    atomic_write(runtime, root() / "missing" / "x", std::string("{}"), [tx = std::move(failed_tx)](IoResult<void> r) mutable { tx.send(std::move(r)); });
    auto const failed = failed_rx.wait();
    ASSERT_TRUE(failed.has_value() && !failed->has_value());
    EXPECT_TRUE(failed->error().code == std::errc::no_such_file_or_directory) << failed->error().code.message();

    // A job the runtime will not run still answers.
    runtime.shutdown();
    // A plain local is enough here, with no channel to wait on, because the test expects the
    // callback to have run by the time atomic_write returns. The refused text "late" must not
    // reach the file either.
    std::optional<IoResult<void>> refused;
    atomic_write(runtime, target, std::string("late"), [&](IoResult<void> r) { refused = std::move(r); });
    ASSERT_TRUE(refused.has_value() && !refused->has_value());
    EXPECT_EQ(refused->error().kind, IoError::Kind::Other);
    EXPECT_EQ(refused->error().message, "background task failed");
    EXPECT_EQ(read(target), "{}");
}

namespace {

// The pid of a child that exited at once and was reaped. The kernel hands out
// pids in rising order and wraps only past pid_max (at least 32768, usually
// 4194304), so no other process takes this one in the moments a test lasts;
// and were it taken, the test would fail, not pass wrongly.
pid_t dead_pid()
{
    pid_t const child = ::fork();
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // which could otherwise print the parent's pending output twice.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The pid counts as dead only because of the waitpid above: a child that has exited but was
    // not reaped is still found by kill().
    return child;
}

// A child that lives until the object goes.
class LiveChild {
public:
    LiveChild()
        : m_pid(::fork())
    {
        // The child stays in this loop and does not return from the constructor, so it runs none
        // of the test's code. pause() returns after a handled signal, hence the loop.
        if (m_pid == 0) {
            for (;;)
                ::pause();
        }
    }
    // SIGKILL cannot be caught or ignored, so the wait that follows is sure to end. The wait also
    // keeps the child from staying behind as a zombie.
    ~LiveChild()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would kill and reap the same pid a second time, when it might already belong to
    // another process.
    LiveChild(LiveChild const&) = delete;
    LiveChild& operator=(LiveChild const&) = delete;

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// symlink_status looks at the link itself. Plain fs::exists would follow it and report a link
// whose target is gone as missing.
bool is_there(fs::path const& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

} // namespace

TEST_F(AtomicFileTest, LeftoversOfDeadWritersGoAndEverythingElseStays)
{
    LiveChild live;
    auto const dead = std::to_string(dead_pid());
    auto const self = std::to_string(::getpid());
    auto const alive = std::to_string(live.pid());
    auto const tree = root() / "tree";
    // A leftover's name outside the tree, for a link to point at.
    auto const outside = root() / ("outside.md.tmp." + dead + ".0");
    put(outside, "outside");

    enum class Entry { File, Folder, Link };
    struct Case {
        std::string path; // Under the tree.
        Entry entry;
        bool gone_after_siblings; // After the sweep of the leftovers of "notes.md".
        // The sweeps run one after the other on the same tree, so whatever the first removes is
        // expected to be gone here too.
        bool gone_after_tree;
    };
    // A leftover's name is a non-empty file name, ".tmp.", a pid without sign or leading zero, a
    // dot and a sequence of digits. The name is split at the last ".tmp.", which makes "a.tmp.7"
    // the file in "a.tmp.7.tmp.<pid>.6". Each lookalike breaks one of these parts, and leftovers
    // under a ".git" folder stay although their names fit.
    Case const cases[] = {
        { "notes.md.tmp." + dead + ".0", Entry::File, true, true },
        { "notes.md.tmp." + self + ".1", Entry::File, false, false }, // Our own save may be in flight.
        { "notes.md.tmp." + alive + ".2", Entry::File, false, false },
        { "other.json.tmp." + dead + ".3", Entry::File, false, true },
        { "sub/notes.md.tmp." + dead + ".4", Entry::File, false, true },
        { ".orvantis/partial/paper.pdf.tmp." + dead + ".5", Entry::File, false, true },
        { "a.tmp.7.tmp." + dead + ".6", Entry::File, false, true }, // The leftover of "a.tmp.7".
        { ".git/index.tmp." + dead + ".7", Entry::File, false, false },
        { "sub/clone/.git/HEAD.tmp." + dead + ".8", Entry::File, false, false },
        // Names that only look alike.
        { "notes.md.tmp", Entry::File, false, false },
        { "notes.md.tmp." + dead, Entry::File, false, false },
        { "notes.md.tmp.abc.1", Entry::File, false, false },
        { ".tmp." + dead + ".1", Entry::File, false, false },
        { "notes.md.tmp." + dead + ".1.bak", Entry::File, false, false },
        { "notes.md.tmp." + dead + ".", Entry::File, false, false },
        { "notes.md.tmp.0" + dead + ".1", Entry::File, false, false },
        { "notes.md.tmp.+" + dead + ".1", Entry::File, false, false },
        { "notes.md.tmp." + dead + ".-1", Entry::File, false, false },
        { "notes.md.tmp.0.1", Entry::File, false, false }, // kill() reads pid 0 as our process group.
        { "notes.md.tmp.99999999999.1", Entry::File, false, false }, // Past any pid.
        { "notes.mdtmp." + dead + ".1", Entry::File, false, false },
        { "notes.md.TMP." + dead + ".1", Entry::File, false, false },
        // Not regular files.
        { "notes.md.tmp." + dead + ".9", Entry::Folder, false, false },
        { "notes.md.tmp." + dead + ".10", Entry::Link, false, false },
        { "sub/other.tmp." + dead + ".11", Entry::Link, false, false },
    };
    fs::create_directories(tree);
    for (auto const& c : cases) {
        auto const path = tree / c.path;
        fs::create_directories(path.parent_path());
        switch (c.entry) {
        case Entry::File:
            put(path, "half a save");
            break;
        case Entry::Folder:
            fs::create_directories(path);
            break;
        case Entry::Link:
            // The link's target is a file that does exist and itself bears a leftover's name, so a
            // sweep that followed the link would have something to remove.
            fs::create_symlink(outside, path);
            break;
        }
    }

    // "notes.md" itself does not exist: its path merely says which folder to look in and which
    // leftovers to take. Of the entries directly in that folder, one is a regular file with this
    // stem and a dead pid.
    auto const siblings = remove_temp_leftovers_of(tree / "notes.md");
    EXPECT_EQ(siblings.removed, 1u);
    EXPECT_EQ(siblings.failed, 0u);
    EXPECT_TRUE(siblings.complete);
    for (auto const& c : cases) {
        SCOPED_TRACE("siblings: " + c.path);
        EXPECT_EQ(is_there(tree / c.path), !c.gone_after_siblings);
    }

    auto const whole = remove_temp_leftovers_in_tree(tree);
    // Five files are marked as gone after the tree sweep, and the first sweep already took one of
    // them. The four left are those of "other.json", "sub/notes.md", "paper.pdf" and "a.tmp.7".
    EXPECT_EQ(whole.removed, 4u);
    EXPECT_EQ(whole.failed, 0u);
    EXPECT_TRUE(whole.complete);
    for (auto const& c : cases) {
        SCOPED_TRACE("tree: " + c.path);
        EXPECT_EQ(is_there(tree / c.path), !c.gone_after_tree);
    }
    EXPECT_EQ(read(outside), "outside") << "a link's target is never touched";
}

TEST_F(AtomicFileTest, TreeSweepNeverFollowsALinkOutOfTheTree)
{
    auto const dead = std::to_string(dead_pid());
    auto const outside = root() / "outside";
    // This file would qualify for removal by its name and dead pid, so its survival shows that
    // neither link below was entered.
    put(outside / ("notes.md.tmp." + dead + ".1"), "outside");
    auto const tree = root() / "tree";
    put(tree / ("notes.md.tmp." + dead + ".2"), "inside");
    fs::create_directory_symlink(outside, tree / "linked-folder");
    // This link has a leftover's name itself. It must be neither followed nor removed, since it is
    // not a regular file.
    fs::create_directory_symlink(outside, tree / ("linked.tmp." + dead + ".3"));

    // A root that is itself a link is followed: it is the folder asked for.
    fs::create_directory_symlink(tree, root() / "tree-link");
    auto const swept = remove_temp_leftovers_in_tree(root() / "tree-link");
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_EQ(names_in(tree), (Names { "linked-folder", "linked.tmp." + dead + ".3" }));
    EXPECT_EQ(names_in(outside), Names { "notes.md.tmp." + dead + ".1" });
}

namespace {

// Moves one second forward at every reading.
class SteppingClock final : public rt::Clock {
public:
    // The first reading is 0 seconds, the next 1, then 2. Time passes by being read, so a time
    // budget runs out without any real waiting.
    rt::SteadyTime now() const override { return rt::SteadyTime(std::chrono::seconds(m_reads++)); }
    rt::SystemTime system_now() const override { return rt::SystemTime(); }

private:
    // Mutable because now() is const, and atomic so that two threads reading at once still get
    // different times.
    mutable std::atomic<std::int64_t> m_reads { 0 };
};

} // namespace

TEST_F(AtomicFileTest, TreeSweepStopsAtItsBounds)
{
    auto const dead = std::to_string(dead_pid());
    // Each case's folder holds 11 entries, "deep" and ten files in it. A limit of exactly 11 must
    // therefore still count as a complete sweep.
    constexpr std::size_t kLeftovers = 10;
    SteppingClock clock;
    struct Case {
        char const* name;
        SweepLimits limits;
        // With a time budget the number of entries seen depends on how often the sweep reads the
        // clock, so that case asks just for fewer than all 11.
        std::size_t entries; // 0: stopped somewhere before the end.
        bool complete;
    };
    Case const cases[] = {
        { "entry limit", SweepLimits { .max_entries = 4 }, 4, false },
        { "entry limit at the count", SweepLimits { .max_entries = kLeftovers + 1 }, kLeftovers + 1, true },
        { "time budget", SweepLimits { .time_budget = std::chrono::seconds(3), .clock = &clock }, 0, false },
        { "defaults", SweepLimits {}, kLeftovers + 1, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = root() / c.name;
        for (std::size_t i = 0; i < kLeftovers; ++i)
            put(folder / "deep" / ("f" + std::to_string(i) + ".tmp." + dead + ".1"), "x");

        auto const swept = remove_temp_leftovers_in_tree(folder, c.limits);
        EXPECT_EQ(swept.complete, c.complete);
        if (c.entries != 0)
            EXPECT_EQ(swept.entries, c.entries);
        else
            EXPECT_LT(swept.entries, kLeftovers + 1);
        // The folder "deep" is one entry; every other entry seen is a leftover.
        EXPECT_EQ(swept.removed, swept.entries - 1);
        // With the limit of 4 the sweep sees "deep" and three files, removes those three and
        // leaves 10 - 3 = 7.
        EXPECT_EQ(names_in(folder / "deep").size(), kLeftovers - swept.removed);
    }
}

TEST_F(AtomicFileTest, ALeftoverThatCannotBeRemovedIsLoggedAndTheSweepGoesOn)
{
    auto const dead = std::to_string(dead_pid());
    auto const kept = root() / "read-only" / ("a.json.tmp." + dead + ".1");
    auto const removed = root() / "open" / ("b.json.tmp." + dead + ".2");
    put(kept, "x");
    put(removed, "y");
    // Removing a file needs write permission on its folder, not on the file. Read and execute
    // still let the sweep list the folder and see the leftover it then fails to remove.
    fs::permissions(root() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);

    log::ScopedCapture capture;
    LeftoverSweep swept;
    {
        // Root would remove the file in spite of the folder's mode, so the sweep runs as another
        // user. The result is declared outside this block so that it can be checked after the
        // switch ends.
        test::RunAsNobody as_nobody(root());
        ASSERT_EQ(as_nobody.error(), "");
        swept = remove_temp_leftovers_in_tree(root());
    }
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_EQ(swept.failed, 1u);
    EXPECT_TRUE(swept.complete);
    EXPECT_TRUE(is_there(kept));
    EXPECT_FALSE(is_there(removed));

    // The records are read only after a flush, so that none still on its way to the sink is
    // missed.
    log::flush();
    auto const failures = capture.sink().find("could not remove a temporary file left by a killed writer");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, log::Level::Warn);
    EXPECT_EQ(*failures[0].field("path"), kept.string());
    EXPECT_EQ(*failures[0].field("error"), "Permission denied (os error 13)");
    auto const removals = capture.sink().find("removed a temporary file left by a killed writer");
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].level, log::Level::Debug);
    EXPECT_EQ(*removals[0].field("path"), removed.string());
}

TEST_F(AtomicFileTest, NamesUpToTheSystemLimitAreWrittenAndCopiedAndTheirLeftoversFound)
{
    auto const source = root() / "source.pdf";
    put(source, "%PDF-1.7 copied");
    fs::create_directories(root() / "universe" / ".orvantis" / "partial");
    std::string const two_byte = "\xC3\xA9"; // "é"
    std::string accented;
    // The loop stops at 254 bytes, 127 letters of two bytes each, and the "x" makes 255. Each
    // letter starts at an even offset, so a cut at the odd offset 219 would split one.
    while (accented.size() + two_byte.size() <= 254)
        accented += two_byte;
    accented += "x";
    struct Case {
        char const* name;
        std::string file_name;
    };
    Case const cases[] = {
        { "219 bytes, kept whole", std::string(215, 'a') + ".pdf" },
        { "220 bytes", std::string(216, 'b') + ".pdf" },
        { "255 bytes", std::string(251, 'c') + ".pdf" },
        { "255 bytes of two-byte letters and one more", accented },
    };
    auto const dead = dead_pid();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.file_name.size(), 255u);
        // The longest temporary name there can be still fits, and is cut at a
        // letter's start.
        auto const longest = temp_file_name(c.file_name, std::numeric_limits<std::uint64_t>::max());
        // The pid of this run is swapped for one of ten digits to get the widest case. For a stem
        // of 219 bytes that is 219 + 5 for ".tmp." + 10 + 1 for the dot + 20 for the largest
        // sequence number, exactly 255.
        EXPECT_LE(longest.size() - std::to_string(::getpid()).size() + 10, 255u);
        auto const stem = temp_name_stem(c.file_name);
        EXPECT_TRUE(c.file_name.starts_with(stem));
        EXPECT_EQ(stem.size() == c.file_name.size(), c.file_name.size() <= 219);
        if (stem.size() < c.file_name.size()) {
            // UTF-8 continuation bytes have the form 10xxxxxx. The first byte cut off must not be
            // one: for "é" the second byte 0xA9 gives 0xA9 & 0xC0 = 0x80, so the cut has to fall
            // before 0xC3.
            EXPECT_NE(static_cast<unsigned char>(c.file_name[stem.size()]) & 0xC0, 0x80) << "cut inside a letter";
        }

        auto const written = root() / "plain" / c.file_name;
        fs::create_directories(written.parent_path());
        auto const write = atomic_write_blocking(written, "contents");
        ASSERT_TRUE(write.has_value()) << write.error().text();
        EXPECT_EQ(read(written), "contents");
        auto const copied = root() / "universe" / "paper" / c.file_name;
        fs::create_directories(copied.parent_path());
        auto const copy = atomic_copy_file(source, copied);
        ASSERT_TRUE(copy.has_value()) << copy.error().text();
        EXPECT_EQ(read(copied), "%PDF-1.7 copied");
        EXPECT_EQ(names_in(root() / "universe" / ".orvantis" / "partial"), Names {});

        // What a writer killed half way leaves of such a name is found again.
        auto const leftover = written.parent_path() / (stem + ".tmp." + std::to_string(dead) + ".3");
        put(leftover, "half");
        EXPECT_EQ(remove_temp_leftovers_of(written).removed, 1u);
        EXPECT_EQ(names_in(written.parent_path()), Names { c.file_name });
        // The next case expects its own file to be the only one in these folders.
        // ".orvantis/partial" is kept, since the following copies are staged there and the test
        // lists it.
        fs::remove_all(root() / "plain");
        fs::remove_all(root() / "universe" / "paper");
    }
}

namespace {

// Stands for a kill -9 once the batch is on disk and some of it is named.
int g_places_before_kill = 0;
void kill_at_place(fs::path const&)
{
    // The test is made before the decrement, so 0 kills at the first file about to be named and 3
    // at the fourth. Starting from 4, the four files see 4, 3, 2 and 1 and the process lives.
    if (g_places_before_kill-- == 0)
        ::raise(SIGKILL);
}

} // namespace

// Files of a batch get their names only once all of the batch is on disk,
// in the order staged; a process killed while naming them leaves every
// target as it was or whole and new, and the rest under temporary names.
TEST_F(AtomicFileTest, StagedWritesNameFilesInOrderOnlyOnceTheirBatchIsWrittenAndSurviveAKill)
{
    std::vector<std::pair<std::string, std::string>> const files {
        { "a.md", std::string(70000, 'a') }, { "b.md", "new b" }, { "c.md", "new c" }, { "d.md", "new d" }
    };
    // With two files to a batch, 0 and 1 kill within the first batch, 3 in the middle of the
    // second, and 4 lets the run end.
    for (int const killed_at : { 0, 1, 3, 4 }) {
        SCOPED_TRACE("killed before placing file " + std::to_string(killed_at));
        auto const folder = root() / ("batch-" + std::to_string(killed_at));
        fs::create_directories(folder);
        put(folder / "b.md", "old b");
        put(folder / "d.md", "old d");
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        // A failed gtest check in the child would not reach the parent, so the child reports
        // through its exit code: 3 for an error callback, 4 for a refused stage, 5 for a file
        // named too early and 6 for a wrong order.
        if (child == 0) {
            g_places_before_kill = killed_at;
            StagedWrites staged(/*max_files=*/2);
            staged.before_place = kill_at_place;
            std::vector<std::string> placed;
            for (auto const& [name, text] : files) {
                // The callback is called later than the round that creates it: a.md is named while
                // b.md is being staged. It therefore copies target and name, and refers only to
                // placed, which outlives the loop.
                auto const target = folder / name;
                auto const done = staged.stage(AT_FDCWD, target, text,
                    [&placed, target, name](fs::path const& temporary) {
                        if (::rename(temporary.c_str(), target.c_str()) == 0)
                            placed.push_back(name);
                    },
                    [](IoError const&) { ::_exit(3); });
                if (!done)
                    ::_exit(4);
                // The first batch is named as the second file fills it.
                if (name == "a.md" && fs::exists(folder / "a.md"))
                    ::_exit(5);
            }
            // Names whatever is still held in an unfinished batch, so it has to come before the
            // order is compared.
            staged.finish();
            ::_exit(placed == std::vector<std::string> { "a.md", "b.md", "c.md", "d.md" } ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (killed_at == 4) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto const& [name, text] = files[i];
            auto const target = folder / name;
            // The files before the killed one were renamed and must be whole. From the killed one
            // on, b.md and d.md keep their old text, while a.md and c.md had none and must not
            // exist.
            if (static_cast<int>(i) < killed_at) {
                EXPECT_EQ(read(target), text) << name;
                continue;
            }
            std::string const old = name == "b.md" ? "old b" : name == "d.md" ? "old d" : "";
            if (old.empty())
                EXPECT_FALSE(fs::exists(target)) << name;
            else
                EXPECT_EQ(read(target), old) << name;
        }
        // What was left unnamed lies under temporary names, whole, for the
        // next run's sweep.
        std::size_t leftovers = 0;
        for (auto const& name : names_in(folder))
            leftovers += name.find(".tmp.") != std::string::npos;
        // Only the batch in progress leaves files behind. Killed at 0 or 1, a.md and b.md are on
        // disk, so 2 or 1 remain and the second batch was not yet staged; killed at 3, c.md has
        // its name and d.md alone remains, 4 - 3 = 1.
        EXPECT_EQ(leftovers, killed_at == 4 ? 0u : (killed_at < 2 ? 2u - killed_at : 4u - killed_at)) ;
    }
}

// Files written on other threads are staged and named by one, in the order
// it stages them, whatever order they were written in; a written file that is
// never staged (its run stopped first) leaves nothing behind.
TEST_F(AtomicFileTest, FilesWrittenElsewhereAreNamedInStagedOrderAndDroppedOnesVanish)
{
    auto const folder = root() / "unnamed";
    fs::create_directories(folder);
    std::vector<std::string> const names { "a.md", "b.md", "c.md", "d.md" };
    // The vector has its full size before the threads start and each thread fills a different
    // slot, so no lock is needed. The optional gives a slot an empty state until its result
    // arrives.
    std::vector<std::optional<IoResult<UnnamedFile>>> written(names.size());
    {
        std::vector<std::thread> writers;
        // The writers are started from d.md back to a.md, unlike both the list's order and the
        // staging order. The decrement sits in the condition because i is unsigned and could not
        // go below 0 to end the loop.
        for (std::size_t i = names.size(); i-- > 0;)
            writers.emplace_back([&, i] { written[i] = UnnamedFile::write(AT_FDCWD, folder / names[i], "text " + names[i]); });
        for (auto& writer : writers)
            writer.join();
    }
    for (auto const& file : written)
        ASSERT_TRUE(file && file->has_value());
    EXPECT_EQ(names_in(folder).size(), names.size()) << "each is on disk under a temporary name";

    // Declared outside the block so that it outlives staged, whose callbacks append to it.
    std::vector<std::string> placed;
    {
        StagedWrites staged(/*max_files=*/3);
        // Index 3, d.md, is left out on purpose and stays in its slot, while the other three fill
        // a batch of exactly max_files.
        for (std::size_t const i : { 2u, 0u, 1u }) {
            auto const target = folder / names[i];
            // The first dereference opens the optional, the second the IoResult. The move hands
            // the file over, so the slot left behind no longer owns the temporary file.
            auto const done = staged.stage(std::move(**written[i]),
                [&placed, target](fs::path const& temporary) {
                    if (::rename(temporary.c_str(), target.c_str()) == 0)
                        placed.push_back(target.filename().string());
                },
                [](IoError const& error) { FAIL() << error.text(); });
            ASSERT_TRUE(done.has_value()) << done.error().text();
        }
        staged.finish();
    }
    EXPECT_EQ(placed, (std::vector<std::string> { "c.md", "a.md", "b.md" }));
    EXPECT_EQ(read(folder / "a.md"), "text a.md");
    // Destroying the unstaged UnnamedFile removes its temporary file. Until this line it still
    // lies in the folder, which is why the listing is checked only afterwards.
    written[3].reset(); // d.md's run stopped before staging it
    EXPECT_EQ(names_in(folder), (Names { "a.md", "b.md", "c.md" }));

    // A file moved over another removes the one it replaces, and its own
    // temporary file goes once, with the last owner.
    {
        auto first = UnnamedFile::write(AT_FDCWD, folder / "e.md", "e");
        auto second = UnnamedFile::write(AT_FDCWD, folder / "f.md", "f");
        ASSERT_TRUE(first && second);
        // The path is copied before the move, since second gives up its file in the assignment.
        auto const kept = second->temporary();
        *first = std::move(*second);
        EXPECT_EQ(first->temporary(), kept);
        // The temporary file of e.md went in the assignment. If second still owned the other one
        // after the move, both objects would try to remove it at the end of the block.
        EXPECT_EQ(names_in(folder), (Names { "a.md", "b.md", "c.md", kept.filename().string() }));
    }
    EXPECT_EQ(names_in(folder), (Names { "a.md", "b.md", "c.md" }));
}
