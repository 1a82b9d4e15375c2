// quorval-cli started with a data folder it cannot write: the log file is a
// help, not a requirement, so the program runs with its log on standard error
// and says once why the file log is off.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/cli_session.h"

namespace fs = std::filesystem;

namespace {

enum class DataFolder { ReadOnlyMount, ModeWithoutWrite };

struct UnwritableDataCase {
    char const* name;
    DataFolder folder;
};

constexpr UnwritableDataCase kUnwritableDataCases[] = {
    { "read-only file system", DataFolder::ReadOnlyMount },
    { "folder of mode 0555", DataFolder::ModeWithoutWrite },
};

std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(UnwritableDataFolder, TheProgramRunsWithItsLogOnStandardError)
{
    // A user namespace lets the test mount a read-only file system, and lets
    // a run as root be the folder's owner without the right to ignore modes.
    for (auto const* probe : { "unshare -Urm true", "unshare -U --map-user=1000 --map-group=1000 true" }) {
        if (std::system((std::string(probe) + " 2>/dev/null").c_str()) != 0) {
            std::string const why = std::string("this system does not allow \"") + probe + "\" (user namespaces)";
            if (std::getenv("CI"))
                FAIL() << why;
            GTEST_SKIP() << why;
        }
    }
    for (auto const& c : kUnwritableDataCases) {
        SCOPED_TRACE(c.name);
        quorval::test::TempHome home;
        auto const data = fs::path(std::getenv("XDG_DATA_HOME"));
        fs::create_directories(data);
        auto const errors = home.root() / "stderr.txt";
        std::string wrapper;
        if (c.folder == DataFolder::ReadOnlyMount) {
            wrapper = "unshare -Urm sh -c 'mount -t tmpfs -o ro tmpfs \"$0\" || exit 97; exec \"$@\"' '" + data.string()
                + "'";
        } else {
            fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
            wrapper = "unshare -U --map-user=1000 --map-group=1000";
        }
        int status = 0;
        {
            quorval::test::CliSession cli("", errors.string(), wrapper);
            auto const answer = cli.request("no_such_command", nlohmann::json::object());
            EXPECT_TRUE(answer.contains("error")) << answer.dump();
            status = cli.finish();
        }
        fs::permissions(data, fs::perms::owner_all);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        auto const logged = quorval::test::read_text(errors);
        EXPECT_EQ(count_of(logged, "the log file is off; logging to the console only"), 1u) << logged;
        EXPECT_EQ(logged.find("panicked"), std::string::npos) << logged;
    }
}

} // namespace
