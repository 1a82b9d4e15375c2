// The system opener against stand-in opener programs: the target reaches the
// program as one argument whatever it holds, a missing program gives way to
// the next, and a failing one is the answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/desktop/opener.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

using namespace quorval;
using shell::desktop::SystemOpener;

namespace {

namespace fs = std::filesystem;

class SystemOpenerTest : public ::testing::Test {
protected:
    // A program that writes each argument it gets on a line of its own.
    std::string recorder(std::string const& name, int status = 0)
    {
        auto const path = folder / name;
        test::write_text(path,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\nexit "
                + std::to_string(status) + "\n");
        ::chmod(path.c_str(), 0700);
        return path.string();
    }

    std::vector<std::string> recorded() const
    {
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    test::TempFolder folder;
    fs::path record = folder / "record.txt";
};

TEST_F(SystemOpenerTest, TheTargetIsOneArgumentAndNeverReachesAShell)
{
    SystemOpener opener({ { recorder("opener"), "open" } });
    std::string const targets[] = {
        "https://example.org/a?b=1&c=$(touch pwned)",
        "mailto:someone@example.org;rm -rf ~",
        "/tmp/a file with spaces `and ticks`",
    };
    for (auto const& target : targets) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(opener.open_url(target).has_value());
        EXPECT_EQ(recorded(), (std::vector<std::string> { "open", target }));
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(SystemOpenerTest, RevealingAFileOpensTheFolderThatHoldsIt)
{
    auto const file = folder / "paper.pdf";
    test::write_text(file, "%PDF-1.4\n");
    SystemOpener opener({ { recorder("opener") } });
    ASSERT_TRUE(opener.reveal_path(file.string()).has_value());
    EXPECT_EQ(recorded(), (std::vector<std::string> { folder.path().string() }));
    ASSERT_TRUE(opener.reveal_path(folder.path().string()).has_value());
    EXPECT_EQ(recorded(), (std::vector<std::string> { folder.path().string() }));
}

TEST_F(SystemOpenerTest, AMissingProgramGivesWayAndAFailingOneIsTheAnswer)
{
    SystemOpener falls_through({ { (folder / "no-such-opener").string() }, { recorder("second") } });
    ASSERT_TRUE(falls_through.open_path("/srv/x").has_value());
    EXPECT_EQ(recorded(), (std::vector<std::string> { "/srv/x" }));

    SystemOpener failing({ { recorder("failing", 3) } });
    EXPECT_FALSE(failing.open_path("/srv/x").has_value());

    SystemOpener nothing({ { (folder / "no-such-opener").string() } });
    EXPECT_FALSE(nothing.open_url("https://example.org").has_value());
}

} // namespace

namespace {

// Whether this process still has a child that has ended but was not waited
// for (or one still running): waitpid answers ECHILD only when none is left.
bool no_children_left()
{
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(SystemOpenerReaper, AnOpenerThatOutlivesTheWaitIsReapedWhenItEndsAndNeverHoldsUpTheEnd)
{
    {
        SystemOpener opener({ { "/bin/sh", "-c", "sleep 0.3" } }, std::chrono::milliseconds(50));
        ASSERT_TRUE(opener.open_path("/").has_value());
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!no_children_left() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(no_children_left()) << "the ended opener was left a zombie";
    }
    // An opener still running when the program ends does not keep it waiting.
    auto const started = std::chrono::steady_clock::now();
    {
        SystemOpener opener({ { "/bin/sh", "-c", "sleep 2" } }, std::chrono::milliseconds(50));
        ASSERT_TRUE(opener.open_path("/").has_value());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

} // namespace
