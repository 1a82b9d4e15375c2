// The clipboard and paste commands: through quorval-cli on its in-memory
// clipboard as a page calls them, and through the dispatcher where the test
// needs to see or break the clipboard and the windows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "app_context.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/png_image.h"
#include "shell/memory_shell.h"
#include "state/embedded_webviews.h"
#include "support/temp_home.h"
#include "tests/support/cli_session.h"
#include "tests/support/command_fixture.h"
#include "tests/support/test_services.h"

namespace quorval {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The write callback gets the output vector through libpng's io pointer, which png_set_write_fn
// sets in the function below. libpng hands over the file in pieces, so each call appends and the
// pieces stay in file order.
void clipboard_test_append(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Encodes raw rows into out and returns false if libpng reports an error. The rows must already
// have the layout the depth and colour type ask for, because no transform is set: one index byte
// per pixel for an 8-bit palette, six bytes per pixel for 16-bit RGB.
bool clipboard_test_write_png(Bytes* out, std::uint32_t width, int colour, int depth, png_bytep* rows,
    std::uint32_t height, png_color const* palette, int colours)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The write struct was made without error handlers, so a libpng error jumps back here. Both
    // pointers are set before the setjmp and not changed before a later call can fail, so their
    // values are still defined on this path. A C++ object with a destructor must not be added
    // below, since the jump would skip it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, clipboard_test_append, nullptr);
    png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that come ahead of
    // the pixels. RGB callers pass null and get no palette chunk.
    if (palette != nullptr)
        png_set_PLTE(png, info, palette, colours);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

/// A 3x2 palette PNG and a 2x1 16-bit RGB PNG, as other programs write them.
Bytes palette_png()
{
    // Index 0 is red and index 1 is blue, so the rows read red, blue, red and then blue, blue,
    // red. The palette case further down spells out the same six pixels as RGBA.
    png_color const palette[] = { { 255, 0, 0 }, { 0, 0, 255 } };
    Bytes rows[] = { { 0, 1, 0 }, { 1, 1, 0 } };
    png_bytep pointers[] = { rows[0].data(), rows[1].data() };
    Bytes out;
    EXPECT_TRUE(clipboard_test_write_png(&out, 3, PNG_COLOR_TYPE_PALETTE, 8, pointers, 2, palette, 2));
    return out;
}

Bytes rgb16_png()
{
    // PNG stores 16-bit samples high byte first, so the first pixel is 0x10ff, 0x20ff, 0x30ff. The
    // low bytes of 0xff tell two conversions apart: dropping the low byte gives 0x10, while
    // rounding 0x10ff to eight bits would give 0x11. The test expects 0x10.
    Bytes row = { 0x10, 0xff, 0x20, 0xff, 0x30, 0xff, 0xf0, 0x00, 0xe0, 0x00, 0xd0, 0x00 };
    png_bytep pointers[] = { row.data() };
    Bytes out;
    EXPECT_TRUE(clipboard_test_write_png(&out, 2, PNG_COLOR_TYPE_RGB, 16, pointers, 1, nullptr, 0));
    return out;
}

// The commands carry a PNG as a JSON array of numbers, and this turns an answer back into bytes.
// An element such as a string or null makes get throw, which fails the test.
Bytes bytes_of(nlohmann::json const& array)
{
    Bytes out;
    for (auto const& value : array)
        out.push_back(value.get<std::uint8_t>());
    return out;
}

// GoogleTest builds a new fixture for each test, so no clipboard content carries over from one
// test to the next. The home is declared before the session, so it is made first and removed last.
class ClipboardCli : public ::testing::Test {
protected:
    test::TempHome home;
    test::CliSession cli { "QUORVAL_SECRETS=memory" };

    nlohmann::json ok(std::string const& command, nlohmann::json args = nlohmann::json::object())
    {
        return cli.ok(command, std::move(args));
    }
    std::string error(std::string const& command, nlohmann::json args) { return cli.error(command, std::move(args)); }
};

TEST_F(ClipboardCli, TextGoesOnAndComesBackAndAnEmptyClipboardReadsNull)
{
    // Nothing has been written in this session yet. Both reads must succeed with null instead of
    // failing, which is how a page tells that there is nothing of that kind to paste.
    EXPECT_EQ(ok("clipboard_read_text"), nullptr);
    EXPECT_EQ(ok("clipboard_read_image_png"), nullptr);
    // The dash and the section sign lie outside ASCII, so the first round trip also covers
    // multi-byte UTF-8 through the arguments and the answer.
    for (std::string const text : { "Attention is all you need — §3.2", "" }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ok("clipboard_write_text", { { "text", text } }), nullptr);
        EXPECT_EQ(ok("clipboard_read_text"), text);
        // Text is not an image.
        EXPECT_EQ(ok("clipboard_read_image_png"), nullptr);
    }
}

TEST_F(ClipboardCli, ImagesGoOnAsEightBitRgbaAndComeBackAsRgbaPngs)
{
    struct Case {
        char const* name;
        Bytes file;
        std::uint32_t width, height;
        // The expected pixels run row by row from the top left, four bytes each. Neither source
        // has transparency, so every alpha byte is 255.
        Bytes rgba;
    };
    std::vector<Case> const cases = {
        { "palette", palette_png(), 3, 2,
            { 255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255 } },
        { "16-bit RGB", rgb16_png(), 2, 1, { 0x10, 0x20, 0x30, 255, 0xf0, 0xe0, 0xd0, 255 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte vector becomes a JSON array of numbers, the form a page sends. In the second
        // round this write also has to replace the first image.
        EXPECT_EQ(ok("clipboard_write_image_png", { { "bytes", c.file } }), nullptr);
        // An image is not text.
        EXPECT_EQ(ok("clipboard_read_text"), nullptr);
        auto const read = ok("clipboard_read_image_png");
        ASSERT_TRUE(read.is_array()) << read.dump();
        auto const png = bytes_of(read);
        // A PNG opens with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte
        // type, then width and height at 4 bytes each. That puts the bit depth at offset 24 and
        // the colour type at 25, and the size check keeps both reads inside the vector.
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[24], 8) << "bit depth";
        EXPECT_EQ(png[25], PNG_COLOR_TYPE_RGBA) << "colour type";
        // The comparison is on decoded pixels because the same image can be compressed into
        // different bytes. Comparing whole files would tie the test to the encoder's settings.
        auto const decoded = decode_png_rgba(png);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        EXPECT_EQ(decoded->pixels, c.rgba);
    }
}

TEST_F(ClipboardCli, RefusesWhatItCannotPutOnTheClipboard)
{
    // Signature, IHDR (100000 x 100000 RGBA, CRC included) and an IDAT head.
    Bytes const huge = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0x00, 0x01,
        0x86, 0xa0, 0x00, 0x01, 0x86, 0xa0, 8, 6, 0, 0, 0, 0xa8, 0x52, 0x0b, 0xc8, 0, 0, 0x10, 0, 'I', 'D', 'A', 'T' };
    // This text is put there first so that the read at the end can show that it outlived every
    // refusal.
    EXPECT_EQ(ok("clipboard_write_text", { { "text", "kept" } }), nullptr);
    struct Case {
        char const* command;
        nlohmann::json args;
        std::string want;
        // Set for the sentences whose ending comes from the decoder or the argument parser; only
        // the part before it is pinned.
        bool prefix_only = false;
    };
    // The huge header claims 100000 x 100000 pixels at 4 bytes each, about 40 billion bytes
    // against a limit of 512 MiB. Its IDAT chunk has no data behind the head, so the refusal has
    // to come from the header's size. The values 256 and -1 lie just outside and below what a byte
    // holds, and they fail as arguments before any decoding.
    std::vector<Case> const cases = {
        { "clipboard_write_image_png", { { "bytes", nlohmann::json::array() } }, "png bytes were empty" },
        { "clipboard_write_image_png", { { "bytes", { 0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0 } } },
            "decode png: ", true },
        { "clipboard_write_image_png", { { "bytes", huge } },
            "decode png: The image is 100000x100000 pixels: decoding it would need more than 512 MiB." },
        { "clipboard_write_image_png", { { "bytes", { 137, 80, 256 } } },
            "invalid args `bytes` for command `clipboard_write_image_png`: invalid value: integer `256`, expected u8" },
        { "clipboard_write_image_png", { { "bytes", { 137, -1 } } },
            "invalid args `bytes` for command `clipboard_write_image_png`: ", true },
        { "clipboard_write_file_url", { { "path", "" } }, "path was empty" },
    };
    for (auto const& c : cases) {
        // The trace is cut to 80 characters because the dumped byte arrays can be long. A shorter
        // dump is used whole.
        SCOPED_TRACE(c.args.dump().substr(0, 80));
        auto const text = error(c.command, c.args);
        if (c.prefix_only)
            EXPECT_TRUE(text.starts_with(c.want)) << text;
        else
            EXPECT_EQ(text, c.want);
    }
    // Nothing refused reached the clipboard.
    EXPECT_EQ(ok("clipboard_read_text"), "kept");
}

TEST_F(ClipboardCli, AFileReferenceNeedsNoFileAndReplacesTheText)
{
    EXPECT_EQ(ok("clipboard_write_text", { { "text", "before" } }), nullptr);
    // Neither the folder nor the file is created, so the command must accept a path that leads
    // nowhere.
    auto const missing = (home.root() / "gone" / "paper.pdf").string();
    EXPECT_EQ(ok("clipboard_write_file_url", { { "path", missing } }), nullptr);
    EXPECT_EQ(ok("clipboard_read_text"), nullptr);
}

TEST_F(ClipboardCli, PastesAnswerForViewsThatAreNotThere)
{
    // With no active view there is nothing to paste into, and that counts as success with null.
    // Naming a label that does not exist is an error instead, so a caller can tell the two apart.
    EXPECT_EQ(ok("webview_paste_to_active"), nullptr);
    EXPECT_EQ(error("webview_paste_to_label", { { "label", "chat-claude" } }), "webview 'chat-claude' not found");
}

class ClipboardCommands : public test::CommandFixture {
protected:
    ClipboardCommands()
    {
        // The members declared further down have their initialisers run before this body, so
        // embedded already points to an object here. The app shares that object with the test,
        // which lets the tests change the state that the commands read. The state and the services
        // are put in place before the app is built.
        app.manage(embedded);
        bind(test::make_test_services(runtime));
        EXPECT_TRUE(app.build(make_app_context()).has_value());
    }

    // Builds a window from the configuration of "main" under another label. The cast holds because
    // this fixture's app builds in-memory windows. Requests recorded while building are dropped,
    // so a test sees only what its own commands asked for.
    shell::MemoryWindow& open(std::string const& label)
    {
        WindowConfig config = *app.context().window("main");
        config.label = label;
        auto built = app.build_window(config, {});
        EXPECT_TRUE(built.has_value());
        auto& window = static_cast<shell::MemoryWindow&>(**built);
        window.clear_requests();
        return window;
    }

    void activate(std::string label)
    {
        // active_label is shared with the commands, so it is changed only under its mutex.
        std::unique_lock lock(embedded->active_mutex);
        embedded->active_label = std::move(label);
    }

    shell::MemoryClipboard& clipboard() { return app.memory_clipboard(); }
    std::shared_ptr<EmbeddedWebviews> embedded = std::make_shared<EmbeddedWebviews>();
    log::ScopedCapture capture;
};

TEST_F(ClipboardCommands, ClipboardFailuresBecomeTheCommandsSentences)
{
    // A PNG that decodes is needed for the write_image case. With a broken one the command would
    // stop at decoding and never reach the clipboard's failure.
    auto const png = palette_png();
    struct Case {
        char const* operation;
        char const* command;
        Json args;
        char const* want;
    };
    std::vector<Case> const cases = {
        { "read_text", "clipboard_read_text", Json::object(), "read clipboard text: The clipboard is locked." },
        { "write_text", "clipboard_write_text", { { "text", "x" } }, "write clipboard: The clipboard is locked." },
        { "read_image", "clipboard_read_image_png", Json::object(), "read clipboard image: The clipboard is locked." },
        { "write_image", "clipboard_write_image_png", { { "bytes", png } }, "write clipboard: The clipboard is locked." },
        { "write_file_list", "clipboard_write_file_url", { { "path", "/tmp/a.pdf" } },
            "write clipboard: The clipboard is locked." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        // The failure is set for one named operation and cleared after the call, so that each case
        // meets only its own. The three writes share one prefix, while the two reads name what
        // they were reading.
        clipboard().fail(c.operation, "The clipboard is locked.");
        EXPECT_EQ(call(c.command, c.args), failure(c.want));
        clipboard().fail(c.operation, std::nullopt);
    }
}

TEST_F(ClipboardCommands, AnImageWhosePixelsDoNotFitItsSizeIsRefused)
{
    // A 3x2 RGBA image needs 3 * 2 * 4 = 24 bytes, and this one has 20.
    clipboard().set_content(shell::ClipboardImage { 3, 2, Bytes(20) });
    EXPECT_EQ(call("clipboard_read_image_png", Json::object()),
        failure("clipboard image size mismatch: 20 bytes for 3x2 RGBA"));
    // This size is chosen to catch overflow. In 32-bit arithmetic 0xffffffff * 0xffffffff wraps to
    // 1, and times 4 gives 4, exactly the number of bytes supplied. The true product does not fit
    // in 64 bits either, so the check must not trust a wrapped result.
    clipboard().set_content(shell::ClipboardImage { 0xffffffffu, 0xffffffffu, Bytes(4) });
    EXPECT_EQ(call("clipboard_read_image_png", Json::object()),
        failure("clipboard image size mismatch: 4 bytes for 4294967295x4294967295 RGBA"));
}

TEST_F(ClipboardCommands, AFileReferenceIsTheOnePathAsGiven)
{
    // The space must stay as it is, with no percent-encoding, and the path is neither resolved nor
    // checked on disk. The clipboard then holds a list with this single entry.
    EXPECT_EQ(call("clipboard_write_file_url", R"({"path":"/no/such/folder/paper one.pdf"})"), answer(nullptr));
    EXPECT_EQ(clipboard().content(),
        shell::MemoryClipboard::Content(shell::MemoryClipboard::FileList { { "/no/such/folder/paper one.pdf" } }));
}

TEST_F(ClipboardCommands, PastingIntoAViewFocusesItsComposerFirst)
{
    auto& chat = open("chat");
    activate("chat");
    // Pasting to the active view answers with the label it found, because the caller did not name
    // one. Pasting by label answers null.
    EXPECT_EQ(call("webview_paste_to_active", Json::object()), answer("chat"));
    EXPECT_EQ(call("webview_paste_to_label", R"({"label":"chat"})"), answer(nullptr));
    auto const scripts = chat.scripts();
    // One focus script per paste. The two selectors checked below show that a single script covers
    // several page layouts, so it does not depend on the label.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(scripts[0].starts_with("(function(){try{")) << scripts[0];
    EXPECT_NE(scripts[0].find("rich-textarea"), std::string::npos);
    EXPECT_NE(scripts[0].find("#prompt-textarea"), std::string::npos);
    EXPECT_EQ(chat.requests(), (std::vector<std::string> { "paste", "paste" }));

    // The sender's own view needs no focus step.
    auto& main = open("main");
    EXPECT_EQ(call("edit_paste", Json::object()), answer(nullptr));
    EXPECT_EQ(main.requests(), std::vector<std::string> { "paste" });
    EXPECT_TRUE(main.scripts().empty());
}

TEST_F(ClipboardCommands, AScriptThatCannotBeQueuedCostsOnlyTheFocus)
{
    auto& chat = open("chat");
    // Focusing is only a help: when the script is refused, the paste still goes out and the
    // command still succeeds. The refusal is left as a single log line.
    chat.fail("evaluate", "The page is loading.");
    EXPECT_EQ(call("webview_paste_to_label", R"({"label":"chat"})"), answer(nullptr));
    EXPECT_EQ(chat.requests(), std::vector<std::string> { "paste" });
    EXPECT_EQ(capture.sink().find("focus-composer eval failed for 'chat': The page is loading.",
                  "orvantis_lib::commands::ai_paste").size(),
        1u);

    // The script failure set above is still in force, so both steps fail here. Only the paste's
    // failure becomes the command's answer.
    chat.fail("paste", "The window is closed.");
    EXPECT_EQ(call("webview_paste_to_label", R"({"label":"chat"})"),
        failure("paste on 'chat' failed: The window is closed."));
}

TEST_F(ClipboardCommands, AnEmbeddedViewWithoutAPageIsNotFoundAndNothingIsSent)
{
    {
        // The view has an address on record but no window was built for it, and an address alone
        // must not count as a view. The inner block releases the mutex before any command runs.
        std::lock_guard lock(embedded->urls_mutex);
        embedded->urls["gemini"] = "https://gemini.google.com/app";
    }
    activate("gemini");
    // A window is open under another label so that the test can show the paste does not fall back
    // to it when the wanted view is missing.
    auto& main = open("main");
    main.clear_requests();
    EXPECT_EQ(call("webview_paste_to_active", Json::object()), failure("webview 'gemini' not found"));
    EXPECT_EQ(call("webview_paste_to_label", R"({"label":"gemini"})"), failure("webview 'gemini' not found"));
    EXPECT_TRUE(main.requests().empty());
    EXPECT_TRUE(main.scripts().empty());
}

} // namespace
} // namespace quorval
