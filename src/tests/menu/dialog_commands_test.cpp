/*
 * Scripts the answer a file dialog will give, runs a dialog command and compares the whole reply:
 * a success flag with either the value or the error text. The answer is queued on the in-memory
 * facilities before the call, and the options the command passed to the dialog are read back after
 * it. Refused arguments are checked through the trace, which must show that no dialog was opened.
 */
#include <gtest/gtest.h>

#include "commands/menu/dialog_commands.h"
#include "tests/support/command_fixture.h"

using namespace quorval;

namespace {

using Answer = std::optional<std::vector<std::string>>;

class DialogCommandsTest : public test::CommandFixture {
protected:
    DialogCommandsTest() { bind(test::make_test_services(runtime)); }

    // Queueing comes first because the command takes its answer during the call. An answer of
    // nullopt is a cancelled dialog, while a vector holds the chosen paths.
    std::pair<bool, Json> ask(std::string const& command, char const* args, Answer answer)
    {
        app.facilities().push_dialog_answer(std::move(answer));
        return call(command, args);
    }
};

TEST_F(DialogCommandsTest, CancellingIsNotAFailure)
{
    struct Case {
        char const* command;
        Json reply;
    };
    // Cancelling still succeeds. The commands that pick one path reply null and those that pick
    // several reply an empty array, so the reply keeps its usual shape.
    Case const cases[] = {
        { "dialog_select_file", Json(nullptr) },
        { "dialog_select_files", Json::array() },
        { "dialog_select_images", Json::array() },
        { "dialog_select_folder", Json(nullptr) },
        { "dialog_save_file", Json(nullptr) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(ask(c.command, "{}", std::nullopt), answer(c.reply));
    }
}

TEST_F(DialogCommandsTest, AnswersBecomePathTexts)
{
    struct Case {
        char const* command;
        std::vector<std::string> chosen;
        std::pair<bool, Json> reply;
    };
    // A plain path passes through, and a file URL is percent-decoded, so %20 becomes a space. An
    // empty host or localhost is dropped, but the host "server" is an error. One entry that can't
    // be opened fails the whole list, and the error names the first: https comes before smb. A
    // byte that is not valid UTF-8, such as \xff, becomes the replacement character, bytes EF BF
    // BD.
    Case const cases[] = {
        { "dialog_select_file", { "/home/me/paper.pdf" }, answer("/home/me/paper.pdf") },
        { "dialog_select_files", { "/a.pdf", "/b.pdf" }, answer(Json::array({ "/a.pdf", "/b.pdf" })) },
        { "dialog_select_files", { "file:///home/me/My%20Paper.pdf", "/b.pdf" },
            answer(Json::array({ "/home/me/My Paper.pdf", "/b.pdf" })) },
        { "dialog_select_images", { "file://localhost/pics/x.png" }, answer(Json::array({ "/pics/x.png" })) },
        { "dialog_select_files", { "/a.pdf", "https://example.org/x.pdf", "smb://s/y.pdf" },
            failure("can't open https://example.org/x.pdf") },
        { "dialog_select_file", { "file://server/share/x.pdf" }, failure("unreadable file URL: file://server/share/x.pdf") },
        { "dialog_select_file", { "/home/me/bad\xff.pdf" }, answer("/home/me/bad\xEF\xBF\xBD.pdf") },
        // A folder or a save target is handed back as the dialog gave it.
        { "dialog_select_folder", { "/home/me/papers" }, answer("/home/me/papers") },
        { "dialog_save_file", { "https://example.org/out.pdf" }, answer("https://example.org/out.pdf") },
        { "dialog_save_file", { "/tmp/out\xfe.pdf" }, answer("/tmp/out\xEF\xBF\xBD.pdf") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.chosen.front());
        EXPECT_EQ(ask(c.command, "{}", c.chosen), c.reply);
    }
}

TEST_F(DialogCommandsTest, FiltersAndProposedNameReachTheDialog)
{
    // Cancelling is enough here, as only the options matter. The unknown key "extra" must not make
    // the filter invalid.
    ASSERT_TRUE(ask("dialog_select_file", R"({"filters":[{"name":"PDF","extensions":["pdf"],"extra":1}]})", std::nullopt).first);
    auto options = app.facilities().last_dialog_options();
    ASSERT_TRUE(options);
    ASSERT_EQ(options->filters.size(), 1U);
    EXPECT_EQ(options->filters[0].name, "PDF");
    EXPECT_EQ(options->filters[0].extensions, std::vector<std::string> { "pdf" });
    EXPECT_FALSE(options->multiple);

    // The save command takes its arguments under "opts", and this filter is a [name, extensions]
    // pair instead of an object.
    ASSERT_TRUE(ask("dialog_save_file", R"({"opts":{"defaultPath":"paper.pdf","filters":[["BibTeX",["bib"]]]}})", std::nullopt).first);
    options = app.facilities().last_dialog_options();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->default_path, std::optional<std::string>("paper.pdf"));
    ASSERT_EQ(options->filters.size(), 1U);
    EXPECT_EQ(options->filters[0].name, "BibTeX");

    // Empty, null and absent "opts" mean the same. The call before these set a default path, so
    // the checks also show that nothing carries over from it.
    for (auto const args : { R"({"opts":{}})", R"({"opts":null})", "{}" }) {
        SCOPED_TRACE(args);
        ASSERT_TRUE(ask("dialog_save_file", args, std::nullopt).first);
        options = app.facilities().last_dialog_options();
        ASSERT_TRUE(options);
        EXPECT_FALSE(options->default_path);
        EXPECT_TRUE(options->filters.empty());
    }

    // No filter is passed in, so the one found below comes from the command itself. Its extensions
    // are compared in order.
    ASSERT_TRUE(ask("dialog_select_images", "{}", std::nullopt).first);
    options = app.facilities().last_dialog_options();
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->multiple);
    EXPECT_TRUE(options->images);
    ASSERT_EQ(options->filters.size(), 1U);
    EXPECT_EQ(options->filters[0].extensions,
        (std::vector<std::string> { "png", "jpg", "jpeg", "gif", "webp", "heic", "bmp", "tiff" }));
}

TEST_F(DialogCommandsTest, BadFiltersFailBeforeAnyDialog)
{
    // In turn: no extensions, no name, a number as name, a string in place of the extension list,
    // and a string in place of the filter list.
    for (auto const args : {
             R"({"filters":[{"name":"PDF"}]})",
             R"({"filters":[{"extensions":["pdf"]}]})",
             R"({"filters":[{"name":3,"extensions":["pdf"]}]})",
             R"({"filters":[{"name":"PDF","extensions":"pdf"}]})",
             R"({"filters":"pdf"})",
         }) {
        SCOPED_TRACE(args);
        // The trace keeps growing over the loop, so only entries added after this point are
        // searched.
        auto const before = app.trace().size();
        auto const [ok, value] = call("dialog_select_files", args);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(value.is_string());
        EXPECT_TRUE(value.get<std::string>().starts_with("invalid args `filters`")) << value.dump();
        auto const trace = app.trace();
        EXPECT_TRUE(std::none_of(trace.begin() + static_cast<std::ptrdiff_t>(before), trace.end(),
            [](std::string const& entry) { return entry.starts_with("dialog "); }));
    }
    auto const [ok, value] = call("dialog_save_file", R"({"opts":{"defaultPath":7}})");
    EXPECT_FALSE(ok) << value.dump();
}

} // namespace
