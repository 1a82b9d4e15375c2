// The GTK clipboard as other programs see it: what the shell puts on the
// CLIPBOARD selection is read back by xclip from a second process, what xclip
// puts there is read by the shell, and a paste lands in a page's composer.
// The facility waits for the loop, so its calls run on a thread of their own
// while the test turns the loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/png_image.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "support/temp_folder.h"
#include "tests/gui/gui_harness.h"

// POSIX leaves this declaration to the program. It is handed to the spawned xclip so that it finds
// the same display.
extern char** environ;

namespace quorval {
namespace {

using namespace std::chrono_literals;
using test::gui;

// Runs `work` on a second thread while the calling thread turns the loop, then returns its result.
// Called directly on the loop's thread, the work would wait for a loop that nobody turns. `work`
// must return a value, since the result is kept in an optional.
template <class F>
auto clipboard_off_loop(F work) -> decltype(work())
{
    // The optional spares the result type a default constructor. It is filled before `done` is set
    // and read only after the join, so the two threads never touch it at once.
    std::optional<decltype(work())> result;
    std::atomic<bool> done { false };
    std::thread worker([&] {
        result.emplace(work());
        done = true;
    });
    // The facility gives up within its own limit, so the join is bounded.
    EXPECT_TRUE(test::spin_until([&] { return done.load(); }, 20s));
    worker.join();
    return std::move(*result);
}

// The exit status is 0 only when the shell finds xclip; its output is thrown away.
bool clipboard_xclip_available() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

/// What xclip reads from the clipboard as `target`, while the loop serves it.
std::string clipboard_xclip_read(std::string const& target)
{
    // xclip gets the contents by asking their owner, which may be this very process. The blocking
    // reads therefore stay off the loop's thread, leaving the loop free to answer.
    return clipboard_off_loop([&] {
        std::string out;
        // `target` is placed between single quotes in a shell command, so it must not contain one
        // itself.
        auto* pipe = ::popen(("xclip -selection clipboard -o -t '" + target + "' 2>/dev/null").c_str(), "r");
        if (pipe == nullptr)
            return out;
        char buffer[4096];
        std::size_t got = 0;
        // Appends by count and not as a C string, because image data contains zero bytes.
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        ::pclose(pipe);
        return out;
    });
}

shell::ClipboardFacility& clipboard() { return gui().shell().clipboard(); }

class GuiClipboard : public ::testing::Test {
protected:
    // A skip in SetUp() also keeps the test body from running. The paste test below does without
    // this fixture because it never needs xclip.
    void SetUp() override
    {
        if (!clipboard_xclip_available())
            GTEST_SKIP() << "xclip is not installed (scripts/install-deps installs it)";
    }
};

TEST_F(GuiClipboard, TextIsOfferedToOtherProgramsAndReadBack)
{
    // The first text has characters outside ASCII, so it checks the UTF-8 round trip. The second
    // must come back as a text that is present but empty, not as std::nullopt.
    for (std::string const text : { "Attention is all you need — §3.2", "" }) {
        SCOPED_TRACE(text);
        auto const written = clipboard_off_loop([&] { return clipboard().write_text(text); });
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(clipboard_xclip_read("UTF8_STRING"), text);
        auto const read = clipboard_off_loop([] { return clipboard().read_text(); });
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, std::optional<std::string>(text));
    }
}

TEST_F(GuiClipboard, ReadsTextThatAnotherProgramOwns)
{
    test::TempFolder folder;
    auto const file = folder.path() / "text";
    std::ofstream(file) << "from another program";
    std::string const source = file.string();
    // The list has to end with a null pointer, and `source` must stay alive until the spawn
    // because the list only points into it.
    char const* argv[] = { "xclip", "-selection", "clipboard", "-quiet", "-i", source.c_str(), nullptr };
    pid_t pid = -1;
    // In the foreground (-quiet), so the test owns it and ends it by its pid;
    // its chatter about requests goes nowhere.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The order matters: standard output is sent to /dev/null first, and standard error then
    // copies it. Reversed, standard error would follow the old output.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    int const spawned = ::posix_spawnp(&pid, "xclip", &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    std::optional<std::string> read;
    // xclip takes the clipboard some time after the spawn returns. Until then a read may fail or
    // give older contents, and either just leads to another round, for up to ten seconds.
    EXPECT_TRUE(test::spin_until([&] {
        auto const text = clipboard_off_loop([] { return clipboard().read_text(); });
        if (text.has_value() && *text == std::optional<std::string>("from another program"))
            read = **text;
        return read.has_value();
    }, 10s));
    ::kill(pid, SIGTERM);
    // Waiting for the ended child collects its status, so it does not linger as a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(read, std::optional<std::string>("from another program"));
}

TEST_F(GuiClipboard, AnImageIsOfferedAsAPngAndNotAsText)
{
    // Three by two pixels with four bytes each make 24 bytes. All six colours differ, so swapped
    // rows, columns or channels would show.
    shell::ClipboardImage const image { 3, 2,
        { 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255 } };
    auto const written = clipboard_off_loop([&] { return clipboard().write_image(image); });
    ASSERT_TRUE(written.has_value()) << written.error();

    auto const targets = clipboard_xclip_read("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    // A program that asks for text must not be offered the picture.
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
    auto const png = clipboard_xclip_read("image/png");
    // The pixels are compared after decoding, since the same picture can be encoded as different
    // PNG bytes.
    auto const decoded = decode_png_rgba(std::span(reinterpret_cast<std::uint8_t const*>(png.data()), png.size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(decoded->pixels, image.rgba);

    auto const read = clipboard_off_loop([] { return clipboard().read_image(); });
    ASSERT_TRUE(read.has_value()) << read.error();
    // There are two layers: the outer one tells whether the read worked, the inner one whether
    // there was an image. Hence the double dereference below.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, image);
    auto const text = clipboard_off_loop([] { return clipboard().read_text(); });
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, std::nullopt);
}

TEST_F(GuiClipboard, AFileListIsOfferedInTheFileManagersForms)
{
    // The path need not exist, as only its name is turned into a URI, with the space written as
    // %20.
    auto const written = clipboard_off_loop([] { return clipboard().write_file_list("/no/such folder/paper.pdf"); });
    ASSERT_TRUE(written.has_value()) << written.error();
    // The URI list ends its line with CR LF. The second form starts with the verb "copy" on its
    // own line and has no line end after the last entry.
    EXPECT_EQ(clipboard_xclip_read("text/uri-list"), "file:///no/such%20folder/paper.pdf\r\n");
    EXPECT_EQ(clipboard_xclip_read("x-special/gnome-copied-files"), "copy\nfile:///no/such%20folder/paper.pdf");
    auto const image = clipboard_off_loop([] { return clipboard().read_image(); });
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_FALSE(image->has_value());
}

TEST(GuiPaste, PastesTheClipboardIntoTheFocusedComposerOnce)
{
    auto window = gui().open_window("paste-1", "index.html");
    ASSERT_TRUE(window);
    // The page is reduced to one editable element, which must have the focus to receive the paste.
    // The counter records how many paste events reach it.
    gui().script("paste-1",
        "document.body.innerHTML = '<div id=\"composer\" contenteditable=\"true\" style=\"min-height:40px\"></div>';"
        "window.pastes = 0;"
        "const composer = document.getElementById('composer');"
        "composer.addEventListener('paste', () => { window.pastes += 1; });"
        "composer.focus();"
        "return true;");
    auto const written = clipboard_off_loop([] { return clipboard().write_text("pasted words"); });
    ASSERT_TRUE(written.has_value()) << written.error();

    auto const pasted = window->paste();
    ASSERT_TRUE(pasted.has_value()) << pasted.error();
    // paste() can return before the page has changed, so the text is polled for. On a timeout the
    // element's markup is printed.
    EXPECT_TRUE(test::spin_until([&] {
        return gui().script("paste-1", "return document.getElementById('composer').textContent;") == "pasted words";
    }, 5s)) << gui().script("paste-1", "return document.getElementById('composer').innerHTML;");
    // Checked apart from the text, so that a second paste event is noticed even if it left the
    // text alone.
    EXPECT_EQ(gui().script("paste-1", "return window.pastes;"), 1);
    gui().close_window("paste-1");

    // A closed window cannot take the paste.
    EXPECT_FALSE(window->paste().has_value());
}

} // namespace
} // namespace quorval
