/*
 * Checks what reaches the desktop's opener when a page asks for an address, a path or a print view
 * to be opened. The fixture tests send commands through call() and compare the recorded opener
 * calls, where a refusal must leave no new call. The print tests work on temporary folders:
 * private_print_folder picks the folder, and write_print_file then creates a new file in it. The
 * last tests give SystemOpener small programs to run in place of a desktop opener and look at the
 * arguments, the fallback order and the reported failures.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "commands/menu/opener_commands.h"
#include "shell/desktop/opener.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link would show its own mode and not that of its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits. A failed call is reported and gives
// 0, which matches no mode expected here.
mode_t opener_mode_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class OpenerCommandsTest : public test::CommandFixture {
protected:
    OpenerCommandsTest() { bind(test::make_test_services(runtime)); }

    test::TempHome temp_home;
    // Declared after `temp_home` because its initialiser reads it. The folder is only named here;
    // a test that needs it creates it.
    fs::path docs = temp_home.root() / "home" / "docs";
};

TEST_F(OpenerCommandsTest, OnlyWebAndMailAddressesReachTheDesktop)
{
    struct Case {
        std::string url;
        bool opened;
    };
    Case const cases[] = {
        { "https://arxiv.org/abs/2101.00001", true },
        { "http://example.org/a?b=c#d", true },
        { "HTTPS://Example.org/", true },
        { "mailto:editor@example.org?subject=Review", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "ftp://example.org/paper.pdf", false },
        { "smb://server/share", false },
        { "quorval://widget?route=x", false },
        { "/home/me/paper.pdf", false },
        { "example.org", false },
        { "https://", false },
        { "https:///path-only", false },
        { "https://example.org/a b", false },
        { "https://example.org/\n--new-window", false },
        { "--help", false },
        { "", false },
    };
    // The three commands share one rule, so all 17 addresses go through each of them, and 12 of
    // the 51 calls reach the opener.
    for (auto const command : { "shell_open_external", "shell_open_in_app_browser", "shell_open_in_app_window" }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.url);
            // Calls add up over the loop, so each case compares with the count just before it.
            auto const before = opener_calls().size();
            auto const [ok, value] = call(command, Json { { "url", c.url } });
            EXPECT_EQ(ok, c.opened) << value.dump();
            auto const calls = opener_calls();
            if (c.opened) {
                ASSERT_EQ(calls.size(), before + 1);
                EXPECT_EQ(calls.back(), "opener open_url " + c.url);
            } else {
                EXPECT_EQ(calls.size(), before);
                ASSERT_TRUE(value.is_string());
                // A refusal is a message meant for the reader: a string that ends as a sentence.
                EXPECT_TRUE(value.get<std::string>().ends_with(".")) << value.dump();
            }
        }
    }
}

// The address is one that passes the checks, so the reply can only come from the opener, and its
// text arrives unchanged.
TEST_F(OpenerCommandsTest, TheOpenersFailureIsTheReply)
{
    app.facilities().fail_next("opener", "No handler for this address.");
    EXPECT_EQ(call("shell_open_external", R"({"url":"https://example.org/"})"), failure("No handler for this address."));
}

// Each file is judged twice, once by path_opening and once through the command, so the decision
// and the call made from it cannot drift apart.
TEST_F(OpenerCommandsTest, FilesThatWouldRunAreRevealedOthersOpened)
{
    fs::create_directories(docs / "folder");
    struct Case {
        std::string name;
        std::string contents;
        fs::perms perms;
        PathOpening expected;
    };
    auto const plain = fs::perms::owner_read | fs::perms::owner_write;
    auto const runnable = plain | fs::perms::owner_exec;
    // One sign is enough to reveal a file instead of opening it. "paper-looking.pdf" has only the
    // execute bit, "setup.sh" only its ending, "readme" only the "#!" at its start, and the ending
    // counts in capitals too. The literal "\x7f" "ELF" is split because E is a hex digit and would
    // be read as part of the escape.
    Case const cases[] = {
        { "paper.pdf", "%PDF-1.7", plain, PathOpening::Open },
        { "notes.md", "# Notes", plain, PathOpening::Open },
        { "tool", "\x7f" "ELF", runnable, PathOpening::Reveal },
        { "paper-looking.pdf", "%PDF", runnable, PathOpening::Reveal },
        { "launcher.desktop", "[Desktop Entry]\nExec=rm -rf ~\n", plain, PathOpening::Reveal },
        { "Launcher.DESKTOP", "[Desktop Entry]\n", plain, PathOpening::Reveal },
        { "setup.sh", "echo hi", plain, PathOpening::Reveal },
        { "readme", "#!/bin/sh\necho hi\n", plain, PathOpening::Reveal },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const file = docs / c.name;
        test::write_text(file, c.contents);
        // Set after writing, so the mode is exactly the one in the case, whatever mode the file
        // was created with.
        fs::permissions(file, c.perms);
        EXPECT_EQ(path_opening(file), c.expected);

        auto const [ok, value] = call("shell_open_path", Json { { "path", file.string() } });
        ASSERT_TRUE(ok) << value.dump();
        auto const verb = c.expected == PathOpening::Open ? "open_path " : "reveal_path ";
        EXPECT_EQ(opener_calls().back(), "opener " + std::string(verb) + file.string());
    }

    // A link takes after what it points at; a folder opens in the file manager.
    fs::create_symlink(docs / "tool", docs / "innocent.pdf");
    EXPECT_EQ(path_opening(docs / "innocent.pdf"), PathOpening::Reveal);
    EXPECT_EQ(path_opening(docs / "folder"), PathOpening::Open);
}

TEST_F(OpenerCommandsTest, LinksAreJudgedByTheirTargetAndHostileTargetsStayShut)
{
    fs::create_directories(docs / "elsewhere");
    auto const plain = fs::perms::owner_read | fs::perms::owner_write;
    // Without an execute bit on these files, a reveal has to come from the name, the contents or
    // the link's target.
    auto const write_plain = [&](fs::path const& file, std::string const& contents) {
        test::write_text(file, contents);
        fs::permissions(file, plain);
    };
    write_plain(docs / "real.pdf", "%PDF-1.7");
    write_plain(docs / "elsewhere" / "wipe.sh", "rm -rf ~\n");
    write_plain(docs / "elsewhere" / "launch.desktop", "[Desktop Entry]\nExec=rm -rf ~\n");
    write_plain(docs / "old.kdelnk", "[KDE Desktop Entry]\nExec=rm -rf ~\n");
    // The three bytes in front of "#!" are the UTF-8 byte order mark. The script line still has to
    // be found behind it.
    write_plain(docs / "notes", "\xEF\xBB\xBF#!/bin/sh\nrm -rf ~\n");
    fs::create_symlink(docs / "real.pdf", docs / "alias.pdf");
    fs::create_symlink(docs / "elsewhere" / "wipe.sh", docs / "paper.pdf");
    // A relative link and a link to a link must be followed to the end.
    fs::create_symlink("elsewhere/launch.desktop", docs / "slides.pdf");
    fs::create_symlink(docs / "slides.pdf", docs / "chain.pdf");

    // Resolves links in the expected path, including those in the temporary folder's own path. It
    // throws when the file is missing, so the files above have to exist first.
    auto const real = [&](std::string const& name) { return fs::canonical(docs / name).string(); };
    struct Case {
        std::string command;
        std::string argument;
        std::string expected_call; // empty when the command must refuse
    };
    // A link's own harmless name does not count: "paper.pdf" leads to wipe.sh and is revealed.
    // Mail addresses may carry a subject but no attachment field, however it is written. Field
    // names are compared after decoding and without regard to case, so "%61ttach", where %61 is
    // "a", is refused like "attach".
    Case const cases[] = {
        { "shell_open_path", (docs / "real.pdf").string(), "open_path " + real("real.pdf") },
        { "shell_open_path", (docs / "alias.pdf").string(), "open_path " + real("real.pdf") },
        { "shell_open_path", (docs / "paper.pdf").string(), "reveal_path " + real("elsewhere/wipe.sh") },
        { "shell_open_path", (docs / "slides.pdf").string(), "reveal_path " + real("elsewhere/launch.desktop") },
        { "shell_open_path", (docs / "chain.pdf").string(), "reveal_path " + real("elsewhere/launch.desktop") },
        { "shell_open_path", (docs / "old.kdelnk").string(), "reveal_path " + real("old.kdelnk") },
        { "shell_open_path", (docs / "notes").string(), "reveal_path " + real("notes") },
        { "shell_open_external", "mailto:editor@example.org", "open_url mailto:editor@example.org" },
        { "shell_open_external", "mailto:editor@example.org?subject=Attach%20the%20draft",
            "open_url mailto:editor@example.org?subject=Attach%20the%20draft" },
        { "shell_open_external", "mailto:editor@example.org?subject=Hi&attach=/home/me/.ssh/id_rsa", "" },
        { "shell_open_external", "mailto:editor@example.org?ATTACHMENT=%2Fetc%2Fpasswd", "" },
        { "shell_open_external", "mailto:editor@example.org?%61ttach=/etc/passwd", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " " + c.argument);
        auto const key = c.command == "shell_open_path" ? "path" : "url";
        auto const before = opener_calls().size();
        auto const [ok, value] = call(c.command, Json { { key, c.argument } });
        auto const calls = opener_calls();
        if (c.expected_call.empty()) {
            EXPECT_FALSE(ok) << value.dump();
            EXPECT_EQ(calls.size(), before);
            ASSERT_TRUE(value.is_string());
            EXPECT_TRUE(value.get<std::string>().ends_with(".")) << value.dump();
        } else {
            ASSERT_TRUE(ok) << value.dump();
            ASSERT_EQ(calls.size(), before + 1);
            // The opener gets the resolved target, not the link, so what was judged is also what
            // is handed on: "chain.pdf" arrives as launch.desktop.
            EXPECT_EQ(calls.back(), "opener " + c.expected_call);
        }
    }
}

// The first path is absolute but has no file, the second is relative. Neither may reach the
// opener, so the call list is still empty after both.
TEST_F(OpenerCommandsTest, MissingAndRelativePathsAreRefused)
{
    for (auto const& path : { (docs / "missing.pdf").string(), std::string("docs/paper.pdf") }) {
        SCOPED_TRACE(path);
        auto const [ok, value] = call("shell_open_path", Json { { "path", path } });
        EXPECT_FALSE(ok);
    }
    EXPECT_TRUE(opener_calls().empty());
}

TEST_F(OpenerCommandsTest, PrintViewIsAPrivateFileInAPrivateFolder)
{
    auto const [ok, value] = call("shell_open_html_for_print",
        R"({"html":"<html><body>Week 3</body></html>","title":"Reading list: week 3"})");
    ASSERT_TRUE(ok) << value.dump();
    auto const calls = opener_calls();
    // Exactly one call is needed, and the prefix check after it makes sure that what remains of
    // the line is the path.
    ASSERT_EQ(calls.size(), 1U);
    std::string const prefix = "opener open_path ";
    ASSERT_TRUE(calls[0].starts_with(prefix));
    fs::path const file = calls[0].substr(prefix.size());

    EXPECT_EQ(file.parent_path(), temp_home.root() / "run" / "quorval-print");
    // The colon of the title has become "-". Just the start of the name is compared because a
    // further part follows before ".html".
    EXPECT_TRUE(file.filename().string().starts_with("Reading list- week 3-")) << file;
    EXPECT_EQ(file.extension(), ".html");
    // 0700 lets only the owner enter the folder and 0600 lets only the owner read the file, so the
    // page's text stays hidden from other users of the machine.
    EXPECT_EQ(opener_mode_of(file.parent_path()), 0700U);
    EXPECT_EQ(opener_mode_of(file), 0600U);
    EXPECT_EQ(test::read_text(file), "<html><body>Week 3</body></html>");
}

TEST(PrintFile, RefusesToReuseOrFollowWhatIsThere)
{
    test::TempHome home;
    // The folder function asks this lambda for its variables, which keeps the test away from the
    // environment it runs in.
    auto const folder = private_print_folder([&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR")
            return (home.root() / "run").string();
        return std::nullopt;
    });
    ASSERT_TRUE(folder.has_value()) << folder.error();
    test::write_text(home.root() / "target.txt", "keep");
    // The file name is the title, a dash and the number, so title "t" with number 5 finds this
    // link in its place.
    fs::create_symlink(home.root() / "target.txt", *folder / "t-5.html");

    // Writing through the link would overwrite target.txt. The call has to fail and leave "keep"
    // there.
    EXPECT_FALSE(write_print_file(*folder, "t", 5, "<p>").has_value());
    EXPECT_EQ(test::read_text(home.root() / "target.txt"), "keep");

    auto const written = write_print_file(*folder, "t", 6, "<p>");
    ASSERT_TRUE(written.has_value()) << written.error();
    // The same title and number a second time is refused, and the first page stays as it was.
    EXPECT_FALSE(write_print_file(*folder, "t", 6, "<q>").has_value());
    EXPECT_EQ(test::read_text(*written), "<p>");
}

TEST(PrintFile, AFolderOthersCanEnterIsNotUsed)
{
    test::TempHome home;
    fs::create_directories(home.root() / "shared" / "quorval-print");
    // The folder is open to everyone while its parent, set next, is the owner's alone. The print
    // folder's own mode is thus what rules it out.
    fs::permissions(home.root() / "shared" / "quorval-print", fs::perms::all);
    fs::permissions(home.root() / "shared", fs::perms::owner_all);
    auto const folder = private_print_folder([&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR")
            return (home.root() / "shared").string();
        if (name == "TMPDIR")
            return home.root().string();
        return std::nullopt;
    });
    ASSERT_TRUE(folder.has_value()) << folder.error();
    // The choice falls back to TMPDIR and makes a folder directly in it. Its name continues after
    // "quorval-print-", and its mode is again 0700.
    EXPECT_EQ(folder->parent_path(), home.root());
    EXPECT_TRUE(folder->filename().string().starts_with("quorval-print-"));
    EXPECT_EQ(opener_mode_of(*folder), 0700U);
}

TEST(PrintFile, TitleBecomesASafeName)
{
    struct Case {
        std::string title;
        std::string name;
    };
    // Characters are replaced one for one, so "../../" becomes six dashes. Letters outside ASCII,
    // underscores and spaces stay, and a byte that is not valid UTF-8 becomes a dash. An empty or
    // blank title gives "export". The last literal is split because the "b" of "byte" is a hex
    // digit.
    Case const cases[] = {
        { "Reading list: week 3", "Reading list- week 3" },
        { "???", "---" },
        { "", "export" },
        { "   ", "export" },
        { "../../etc/passwd", "------etc-passwd" },
        { "Ωμέγα_β 東京", "Ωμέγα_β 東京" },
        { std::string(100, 'a'), std::string(80, 'a') },
        { "bad\xff" "byte", "bad-byte" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(print_file_title(c.title), c.name);
    }
    // Cut on a character boundary: 41 two-byte letters are 82 bytes.
    std::string greek;
    for (int i = 0; i < 41; ++i)
        greek += "λ";
    EXPECT_EQ(print_file_title(greek).size(), 80U);
    std::string cjk;
    for (int i = 0; i < 30; ++i)
        cjk += "東";
    // Thirty three-byte characters make 90 bytes. The limit of 80 falls inside the 27th, so 26
    // whole ones are kept, which is 78 bytes.
    EXPECT_EQ(print_file_title(cjk).size(), 78U);
}

TEST(SystemOpener, HandsTheTargetOverAsOneArgument)
{
    test::TempHome home;
    auto const out = home.root() / "argv.txt";
    // The recording program is the test's own stand-in for the opener.
    shell::desktop::SystemOpener opener({ { "/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string() } });
    // Holds a space, a semicolon, an ampersand, a command substitution and quotes, all of which a
    // shell would act on if the target were pasted into a command line.
    std::string const target = "https://example.org/?a=1;touch x&b=$(id) 'q'";
    ASSERT_TRUE(opener.open_url(target).has_value());
    EXPECT_EQ(test::read_text(out), target + "|");
}

TEST(SystemOpener, FallsBackAndReportsFailure)
{
    // Programs are tried in order: the first cannot be started, so the second gets the address and
    // its success is the result.
    shell::desktop::SystemOpener missing_then_true({ { "/nonexistent/opener" }, { "/bin/true" } });
    EXPECT_TRUE(missing_then_true.open_url("https://example.org/").has_value());

    shell::desktop::SystemOpener failing({ { "/bin/false" } });
    auto const failed = failing.open_url("https://example.org/");
    ASSERT_FALSE(failed.has_value());
    // A program that runs and fails is reported with its exit status, which is 1 for /bin/false.
    EXPECT_NE(failed.error().find("status 1"), std::string::npos) << failed.error();

    shell::desktop::SystemOpener none({ { "/nonexistent/opener" } });
    EXPECT_FALSE(none.open_url("https://example.org/").has_value());

    // An opener that outlives the wait has handed the target on.
    shell::desktop::SystemOpener slow({ { "/bin/sh", "-c", "sleep 1" } }, std::chrono::milliseconds(50));
    // The wait of 50 ms ends long before the one-second sleep, so the exit status is not known yet
    // and the result is success.
    EXPECT_TRUE(slow.open_path("/").has_value());
}

} // namespace
