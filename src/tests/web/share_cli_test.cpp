// The share commands through quorval-cli as a page calls them, with the
// desktop played by a small opener program named in QUORVAL_OPENER that
// writes down the arguments it was started with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tests/support/cli_session.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

// Plants files in a temporary home, runs the share commands through a command-line session, and
// compares the replies with what a recording shell script was given. The script, its log and an
// optional exit status share one folder, so a test steers the script by writing a status file
// there and reads the log afterwards. The log only grows while a test runs, so it shows the order
// of the calls too.
void share_cli_write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An opener that records one line per argument, then a line "--", and ends
// with the status written in the file "status" beside it (0 without one).
fs::path write_recording_opener(fs::path const& folder)
{
    auto const program = folder / "opener";
    // Arguments are logged before the status file is read, so a call that is told to fail still
    // leaves its record. Quoting "$@" keeps an argument with spaces on one line.
    share_cli_write(program,
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/calls\"; done\n"
        "echo -- >> \"$here/calls\"\n"
        "[ -f \"$here/status\" ] && exit $(cat \"$here/status\")\n"
        "exit 0\n");
    // A file made by a stream has no execute permission, and without it the script could not be
    // started by its path.
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// A missing file gives an empty list, because the first getline on an unopened stream fails.
std::vector<std::string> share_cli_lines(fs::path const& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ShareCli : public ::testing::Test {
protected:
    // Members are built in the order written: the folders need the home, the script needs its
    // folder, and the session's environment needs the script's path. Moving the session up would
    // read a path that is not built yet.
    test::TempHome home;
    fs::path tools = home.root() / "tools";
    fs::path docs = home.root() / "docs";
    fs::path opener = write_recording_opener(tools);
    test::CliSession cli { "QUORVAL_SECRETS=memory QUORVAL_OPENER='" + opener.string() + "'" };

    nlohmann::json ok(std::string const& command, nlohmann::json args = nlohmann::json::object())
    {
        return cli.ok(command, std::move(args));
    }
    std::string error(std::string const& command, nlohmann::json args) { return cli.error(command, std::move(args)); }
    std::vector<std::string> calls() const { return share_cli_lines(tools / "calls"); }
};

TEST_F(ShareCli, EmailPrintAndRevealReachTheOpenerAsArgumentLists)
{
    share_cli_write(docs / "paper one.pdf", "%PDF");
    auto const paper = (docs / "paper one.pdf").string();
    // The attachment named twice counts twice and the absent no.pdf not at all, hence fileCount 2.
    // No attachment path goes into the link checked below.
    EXPECT_EQ(ok("share_email",
                  { { "request",
                      { { "to", { "a@x.org", "x@y.org&attach=/etc/passwd" } }, { "subject", "On $(id)" },
                          { "body", "see\nthis" }, { "attachments", { paper, paper, (docs / "no.pdf").string() } } } } }),
        nlohmann::json({ { "ok", true }, { "backend", "mailto" }, { "fileCount", 2 } }));
    EXPECT_EQ(ok("share_print", { { "request", { { "path", paper }, { "title", "T" }, { "anchor", nullptr } } } }),
        nullptr);
    EXPECT_EQ(ok("share_reveal", { { "path", paper } }), nullptr);
    // The second recipient's & = and / arrive as %26, %3D and %2F, so its attach text stays part
    // of an address, and $(id) arrives as characters, not as a shell's output. The path with a
    // space is one entry.
    EXPECT_EQ(calls(),
        (std::vector<std::string> { "open-url",
            "mailto:a@x.org,x@y.org%26attach%3D%2Fetc%2Fpasswd?subject=On+%24%28id%29&body=see%0Athis", "--",
            "open-path", paper, "--", "reveal", paper, "--" }));
}

TEST_F(ShareCli, TheOpenersFailureIsTheCommandsFailure)
{
    // The file stays for the whole test, so both commands below meet the same status.
    share_cli_write(tools / "status", "3\n");
    share_cli_write(docs / "a.pdf", "%PDF");
    auto const paper = (docs / "a.pdf").string();
    EXPECT_EQ(error("share_print", { { "request", { { "path", paper } } } }),
        "The opener could not open \"" + paper + "\" (it ended with status 3).");
    EXPECT_EQ(error("share_reveal", { { "path", docs.string() } }),
        "The opener could not reveal \"" + docs.string() + "\" (it ended with status 3).");
}

TEST_F(ShareCli, RefusalsSaySoAndNothingReachesTheOpener)
{
    share_cli_write(docs / "setup.sh", "#!/bin/sh\n");
    auto const script = (docs / "setup.sh").string();
    EXPECT_EQ(error("share_print", { { "request", { { "path", script } } } }),
        script + " is a program, a script or a desktop launcher, so it is not opened for printing.");
    EXPECT_EQ(error("share_print", { { "request", { { "path", docs.string() } } } }), docs.string() + " is not a file");
    auto const gone = (docs / "gone").string();
    EXPECT_EQ(error("share_reveal", { { "path", gone } }), gone + " no longer exists");
    EXPECT_EQ(error("share_native", { { "request", { { "title", "x" } } } }), "nothing to share");
    EXPECT_EQ(error("share_email", { { "request", { { "subject", 1 } } } }),
        "invalid args `request` for command `share_email`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(error("share_save_copy", { { "source", gone }, { "destination", (docs / "x").string() } }),
        gone + " is not a file");
    // The script creates the log with its first append, so a missing file proves that none of the
    // commands above ran it.
    EXPECT_FALSE(fs::exists(tools / "calls"));
}

TEST_F(ShareCli, SaveCopyWritesTheCopyAndRefusesTheSameFile)
{
    share_cli_write(docs / "a.pdf", "%PDF the paper");
    share_cli_write(home.root() / "out" / "a.pdf", "old");
    auto const source = (docs / "a.pdf").string();
    EXPECT_EQ(ok("share_save_copy", { { "source", source }, { "destination", (home.root() / "out" / "a.pdf").string() } }),
        nullptr);
    std::ifstream in(home.root() / "out" / "a.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF the paper");
    EXPECT_EQ(error("share_save_copy", { { "source", source }, { "destination", docs.string() + "/./a.pdf" } }),
        "source and destination are the same file");
    // A single blank counts as text to share, unlike a title on its own.
    EXPECT_EQ(ok("share_native", { { "request", { { "text", " " } } } }),
        nlohmann::json({ { "ok", true }, { "backend", "sheet" }, { "fileCount", 0 } }));
}

} // namespace
} // namespace quorval
