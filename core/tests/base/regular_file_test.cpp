#include "base/regular_file.h"

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "support/named_pipe.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace quorval;
using namespace quorval::files;
using namespace std::chrono_literals;

namespace {

// A listening-free Unix socket bound at `path`; closed when the test ends.
class BoundSocket {
public:
    explicit BoundSocket(fs::path const& path)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0) << path;
    }
    ~BoundSocket() { ::close(m_fd); }

private:
    int m_fd;
};

std::set<std::string> regular_file_test_names(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

TEST(OpenRegularFile, OpensRegularFilesAndRefusesEverythingElseWithoutWaiting)
{
    test::TempFolder temp("qv-regular");
    auto const root = temp.path();
    test::write_text(root / "paper.txt", "words");
    fs::create_directory(root / "folder");
    test::make_named_pipe(root / "pipe.txt");
    fs::create_symlink(root / "pipe.txt", root / "pipe-link.pdf");
    fs::create_symlink(root / "paper.txt", root / "paper-link.txt");
    BoundSocket const socket(root / "socket");

    struct Case {
        fs::path path;
        std::optional<std::string> refusal; // nullopt: opens.
        int os_error = 0;                  // Non-zero: refused with this errno instead.
    };
    Case const cases[] = {
        { root / "paper.txt", std::nullopt },
        { root / "paper-link.txt", std::nullopt },
        { root / "missing.txt", std::nullopt, ENOENT },
        { root / "folder", std::nullopt, EISDIR },
        { root / "pipe.txt", "the named pipe \"" + (root / "pipe.txt").string() + "\" is not a regular file" },
        { root / "pipe-link.pdf", "the named pipe \"" + (root / "pipe-link.pdf").string() + "\" is not a regular file" },
        { root / "socket", "the socket \"" + (root / "socket").string() + "\" is not a regular file" },
        { "/dev/null", "the device \"/dev/null\" is not a regular file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        test::finishes_within(5s, root / "pipe.txt", [&] {
            auto const opened = open_regular_file(c.path);
            if (c.os_error != 0) {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error().kind, IoError::Kind::Os);
                EXPECT_EQ(opened.error().code.value(), c.os_error);
                return;
            }
            if (c.refusal) {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error().kind, IoError::Kind::InvalidInput);
                EXPECT_EQ(opened.error().text(), *c.refusal);
                return;
            }
            ASSERT_TRUE(opened.has_value()) << opened.error().text();
            EXPECT_EQ(opened->info.st_size, 5);
            // Handed on with ordinary, blocking semantics.
            EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(read_all(opened->fd.get()).value(), "words");
        });
    }
}

TEST(OpenRegularFile, ReadersOfOutsideFilesRefuseANamedPipeAndChangeNothing)
{
    test::TempFolder temp("qv-regular");
    auto const root = temp.path();
    auto const pipe = root / "notes.txt";
    test::make_named_pipe(pipe);
    fs::create_directories(root / "universe" / ".orvantis" / "partial");
    fs::create_directories(root / "universe" / "paper");
    auto const sentence = "the named pipe \"" + pipe.string() + "\" is not a regular file";

    test::finishes_within(5s, pipe, [&] {
        auto const read = read_file(pipe);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().text(), sentence);
    });
    // Inside a universe (staged in .orvantis/partial) and outside one.
    for (auto const& target : { root / "universe" / "paper" / "notes.txt", root / "copy.txt" }) {
        SCOPED_TRACE(target);
        auto const before = regular_file_test_names(target.parent_path());
        test::finishes_within(5s, pipe, [&] {
            auto const copied = atomic_copy_file(pipe, target);
            ASSERT_FALSE(copied.has_value());
            EXPECT_EQ(copied.error().text(), sentence);
        });
        EXPECT_EQ(regular_file_test_names(target.parent_path()), before);
    }
    EXPECT_TRUE(regular_file_test_names(root / "universe" / ".orvantis" / "partial").empty());
}

TEST(OpenRegularFile, TheFolderRelativeFormRefusesLinksWhenAskedAndPipesAlways)
{
    test::TempFolder temp("qv-regular");
    auto const root = temp.path();
    test::write_text(root / "paper.txt", "words");
    test::make_named_pipe(root / "pipe.txt");
    fs::create_symlink(root / "paper.txt", root / "link.txt");
    UniqueFd const folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());

    struct Case {
        char const* name;
        int extra_flags;
        std::string_view want; // "" opens; else the error text.
    };
    Case const cases[] = {
        { "paper.txt", O_NOFOLLOW, "" },
        { "link.txt", 0, "" },
        { "link.txt", O_NOFOLLOW, "Too many levels of symbolic links (os error 40)" },
        { "pipe.txt", O_NOFOLLOW, "the named pipe \"pipe.txt\" is not a regular file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.extra_flags != 0 ? " without following" : ""));
        test::finishes_within(5s, root / "pipe.txt", [&] {
            auto const opened = open_regular_file_at(folder.get(), c.name, c.extra_flags);
            if (c.want.empty()) {
                ASSERT_TRUE(opened.has_value()) << opened.error().text();
                EXPECT_EQ(read_all(opened->fd.get()).value(), "words");
            } else {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error().text(), c.want);
            }
        });
    }
}
