// The share commands' own pieces (the mailto link, comparing paths, saving a
// copy) and the commands through the dispatcher on the in-memory shell,
// where the test reads what the opener and the share sheet were handed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/url.h"
#include "commands/web/share_commands.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

namespace quorval {
namespace {

namespace fs = std::filesystem;

// Checks the pieces first and the commands after: link text is compared and then decoded again,
// path comparison is tried both ways round, copying is judged by the files left on disk, and
// commands by their replies together with the recorded opener and share sheet calls. Both fixtures
// own a temporary home, so files planted by one test are not there in the next. Several refusals
// are followed by a look at the disk or the records, because an error reply alone would not show
// that nothing had been done.
void share_test_write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string share_test_read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST(MailtoLink, NoRecipientCanAddAHeaderOrAnotherAddress)
{
    struct Case {
        std::string recipient;
        std::string written;
    };
    // The @ stays bare, while a comma is escaped because an unescaped one separates recipients.
    // The percent sign is escaped as well: "%3Fcc=x" becomes "%253Fcc%3Dx", so decoding once gives
    // back the characters %3F and not a question mark.
    Case const cases[] = {
        { "editor@example.org", "editor@example.org" },
        { "a.b-c_d~e@x.org", "a.b-c_d~e@x.org" },
        { "a@x.org?cc=spy@evil.org", "a@x.org%3Fcc%3Dspy@evil.org" },
        { "a@x.org&attach=/etc/passwd", "a@x.org%26attach%3D%2Fetc%2Fpasswd" },
        { "a@x.org,spy@evil.org", "a@x.org%2Cspy@evil.org" },
        { "a@x.org#frag", "a@x.org%23frag" },
        { "a@x.org\r\nBcc: spy@evil.org", "a@x.org%0D%0ABcc%3A%20spy@evil.org" },
        { "%3Fcc=x", "%253Fcc%3Dx" },
        { "a+b@x.org", "a%2Bb@x.org" },
        { "jürgen@x.org", "j%C3%BCrgen@x.org" },
        { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.recipient);
        auto const url = build_mailto_url({ c.recipient }, "", "");
        EXPECT_EQ(url, "mailto:" + c.written + "?subject=&body=");
        // Read back as the mail program reads it: one address, exactly the
        // one given, and no field but the two written here.
        auto const query = url.substr(url.find('?') + 1);
        // If a recipient's ? were left bare, the query would start there and the first pair would
        // be cc, not subject.
        auto const pairs = form_pairs(query);
        ASSERT_EQ(pairs.size(), 2u);
        EXPECT_EQ(pairs[0].first, "subject");
        EXPECT_EQ(pairs[1].first, "body");
        // Seven is the length of "mailto:", and the first ? ends the addresses because one inside
        // a recipient is written %3F.
        EXPECT_EQ(percent_decode(url.substr(7, url.find('?') - 7)), c.recipient);
    }
}

TEST(MailtoLink, RecipientsSubjectAndBodyAsTheMailProgramReadsThem)
{
    EXPECT_EQ(build_mailto_url({ "a@x.org", "b@y.org" }, "", "two words"),
        "mailto:a@x.org,b@y.org?subject=&body=two+words");
    EXPECT_EQ(build_mailto_url({}, "", ""), "mailto:?subject=&body=");
    // Subject and body use form encoding: a blank becomes +, a newline %0A and a percent sign %25,
    // while * stays as it is. In an address a blank is written %20 instead.
    EXPECT_EQ(build_mailto_url({}, "Re: 50% & more", "line one\nline *two*"),
        "mailto:?subject=Re%3A+50%25+%26+more&body=line+one%0Aline+*two*");
}

TEST(SharePathText, ComparesComponentsWithoutTouchingTheDisk)
{
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Doubled slashes, a dot between components and a trailing slash make no difference, but .. is
    // not resolved: behind a symbolic link it can lead to another folder, and text alone can't
    // tell. Letter case, a leading ./ and the backslash all count.
    Case const cases[] = {
        { "/home/me/paper.pdf", "/home/me/paper.pdf", true },
        { "/home/me/paper.pdf", "/home//me/./paper.pdf", true },
        { "/home/me/paper.pdf", "/home/me/paper.pdf/", true },
        { "/home/me/paper.pdf", "/home/me/../me/paper.pdf", false },
        { "/home/me/paper.pdf", "/home/me/Paper.pdf", false },
        { "/home/me/paper.pdf", "home/me/paper.pdf", false },
        { "./paper.pdf", "paper.pdf", false },
        { "a\\b.pdf", "a/b.pdf", false },
        { "a\\b.pdf", "a\\b.pdf", true },
        { "C:\\paper.pdf", "c:/paper.pdf", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(same_path_text(c.a, c.b), c.same);
        EXPECT_EQ(same_path_text(c.b, c.a), c.same);
    }
}

class SaveCopyTest : public ::testing::Test {
protected:
    test::TempHome home;
    fs::path docs = home.root() / "docs";
    fs::path source = docs / "paper.pdf";

    // The paths are set before this body runs, so each test starts with the paper on disk.
    SaveCopyTest() { share_test_write(source, "%PDF-1.7 the paper"); }

    // Sorted because a directory is listed in no promised order. Names that start with a dot are
    // listed too, so a hidden leftover would show.
    std::vector<std::string> names_in(fs::path const& folder) const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SaveCopyTest, TwoNamesOfOneFileAreRefusedAndTheFileIsLeftWhole)
{
    fs::create_symlink(source, docs / "link.pdf");
    fs::create_hard_link(source, docs / "hard.pdf");
    fs::create_directories(docs / "sub");
    // Text comparison settles only the first two. The name through "sub/.." and the two links
    // differ as text, so it takes the file system to tell that they reach the same file.
    std::string const names[] = {
        source.string(),
        docs.string() + "//./paper.pdf",
        (docs / "sub" / ".." / "paper.pdf").string(),
        (docs / "link.pdf").string(),
        (docs / "hard.pdf").string(),
    };
    for (auto const& destination : names) {
        SCOPED_TRACE(destination);
        auto const copied = save_copy(source.string(), destination);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), "source and destination are the same file");
        // Opening the destination for writing before the check would empty the source, as both are
        // one file.
        EXPECT_EQ(share_test_read(source), "%PDF-1.7 the paper");
    }
    // Through the link the other way round, too.
    auto const back = save_copy((docs / "link.pdf").string(), source.string());
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "source and destination are the same file");
}

TEST_F(SaveCopyTest, ABackslashIsPartOfANameNotASeparator)
{
    auto const destination = docs / "sub\\paper.pdf";
    ASSERT_TRUE(save_copy(source.string(), destination.string()));
    EXPECT_EQ(share_test_read(destination), "%PDF-1.7 the paper");
    EXPECT_FALSE(fs::exists(docs / "sub"));
}

TEST_F(SaveCopyTest, ReplacesTheDestinationWholeAndLeavesNoTemporary)
{
    auto const out = home.root() / "out";
    // At 39 characters this is longer than the 18 that replace it, so writing over it in place
    // without cutting it short would leave a visible tail.
    share_test_write(out / "copy.pdf", "an older, longer copy of something else");
    ASSERT_TRUE(save_copy(source.string(), (out / "copy.pdf").string()));
    EXPECT_EQ(share_test_read(out / "copy.pdf"), "%PDF-1.7 the paper");
    EXPECT_EQ(names_in(out), std::vector<std::string> { "copy.pdf" });
    // A name as long as the system allows still gets its temporary.
    std::string const longest(255, 'n');
    // A temporary named after the destination with something added would exceed the 255 characters
    // and could not be created.
    ASSERT_TRUE(save_copy(source.string(), (out / longest).string()));
    EXPECT_EQ(names_in(out), (std::vector<std::string> { "copy.pdf", longest }));
}

TEST_F(SaveCopyTest, AFailedCopyLeavesNothingUnderAnyName)
{
    auto const out = home.root() / "out";
    fs::create_directories(out / "taken.pdf");   // a folder where the file should go
    auto const onto_folder = save_copy(source.string(), (out / "taken.pdf").string());
    ASSERT_FALSE(onto_folder);
    // The system's reason follows the path, and the folder in the way is neither replaced nor
    // filled.
    EXPECT_EQ(onto_folder.error(), "copy to " + (out / "taken.pdf").string() + ": Is a directory");
    EXPECT_EQ(names_in(out), std::vector<std::string> { "taken.pdf" });
    EXPECT_TRUE(fs::is_empty(out / "taken.pdf"));

    auto const missing_folder = (home.root() / "nowhere" / "copy.pdf").string();
    auto const missing = save_copy(source.string(), missing_folder);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "copy to " + missing_folder + ": No such file or directory");
    // A missing parent folder is an error and is not created on the way.
    EXPECT_FALSE(fs::exists(home.root() / "nowhere"));

    auto const no_source = save_copy((docs / "gone.pdf").string(), (out / "x.pdf").string());
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error(), (docs / "gone.pdf").string() + " is not a file");
}

class ShareCommandsTest : public test::CommandFixture {
protected:
    // The services are bound before a test body runs. docs is only a path at this point; it
    // appears on disk when a test creates something in it.
    ShareCommandsTest() { bind(test::make_test_services(runtime)); }

    test::TempHome home;
    fs::path docs = home.root() / "docs";
};

TEST_F(ShareCommandsTest, TheSheetIsHandedTheKeptFilesAndTheDefaultTitle)
{
    share_test_write(docs / "a.pdf", "a");
    share_test_write(docs / "b.pdf", "b");
    fs::create_directories(docs / "folder");
    // Of these five entries the absent file and the folder are dropped. The order stays and a.pdf
    // is kept both times, which gives fileCount 3.
    auto const files = Json::array({ (docs / "a.pdf").string(), (docs / "gone.pdf").string(),
        (docs / "folder").string(), (docs / "b.pdf").string(), (docs / "a.pdf").string() });
    auto const [ok, value] = call("share_native",
        Json { { "request", { { "files", files }, { "text", "see" }, { "url", "" }, { "title", "" } } } });
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_EQ(value.dump(), R"({"ok":true,"backend":"sheet","fileCount":3})");
    auto const requests = app.memory_share_sheet().requests();
    ASSERT_EQ(requests.size(), 1u);
    // The empty title falls back to "Share", and the empty url counts as not given.
    EXPECT_EQ(requests[0].title, "Share");
    EXPECT_EQ(requests[0].text, std::optional<std::string>("see"));
    EXPECT_EQ(requests[0].url, std::nullopt);
    EXPECT_EQ(requests[0].files, (std::vector<std::string> { (docs / "a.pdf").string(), (docs / "b.pdf").string(),
                                     (docs / "a.pdf").string() }));

    // The array form holds exactly the fields in order; the sheet's refusal
    // is the command's failure.
    app.memory_share_sheet().fail("the sheet is closed");
    auto const refused = call("share_native", Json { { "request", Json::array({ nullptr, " ", nullptr, "T", nullptr }) } });
    EXPECT_EQ(refused, failure("the sheet is closed"));
    // The refused request is still recorded, so its title can be read back; this shows that the
    // fourth element is taken as the title.
    EXPECT_EQ(app.memory_share_sheet().requests().back().title, "T");
}

TEST_F(ShareCommandsTest, RequestsAreCheckedBeforeAnythingIsHandedOn)
{
    struct Case {
        char const* command;
        char const* args;
        char const* error;
    };
    // Null and empty fields count as absent, and a title alone is nothing to share. In the array
    // form elements are read before the length is judged: ["x"] fails on its first element's type,
    // while [null,"x"] gets past both elements and fails for having 2 of 5. The last case reports
    // the anchor's wrong type and says nothing of the relative path, so types are checked before
    // the path is looked at.
    Case const cases[] = {
        { "share_native", R"({"request":{"title":"only a title"}})", "nothing to share" },
        { "share_native", R"({"request":{"files":null,"text":"","url":null}})", "nothing to share" },
        { "share_native", R"({"request":{"text":5}})",
            "invalid args `request` for command `share_native`: invalid type: integer `5`, expected a string" },
        { "share_native", R"({"request":{"text":"x","anchor":{"x":1,"y":2,"width":3}}})",
            "invalid args `request` for command `share_native`: missing field `height`" },
        { "share_native", R"({"request":["x"]})",
            "invalid args `request` for command `share_native`: invalid type: string \"x\", expected a sequence" },
        { "share_native", R"({"request":[null,"x"]})",
            "invalid args `request` for command `share_native`: invalid length 2, expected struct ShareRequest with 5 elements" },
        { "share_email", R"({"request":{"to":"a@x.org"}})",
            "invalid args `request` for command `share_email`: invalid type: string \"a@x.org\", expected a sequence" },
        { "share_print", R"({"request":{"title":"x"}})",
            "invalid args `request` for command `share_print`: missing field `path`" },
        { "share_print", R"({"request":{"path":null}})",
            "invalid args `request` for command `share_print`: invalid type: null, expected a string" },
        { "share_print", R"({"request":{"path":"relative.pdf","anchor":{"x":"1","y":2,"width":3,"height":4}}})",
            "invalid args `request` for command `share_print`: invalid type: string \"1\", expected f64" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const [ok, value] = call(c.command, c.args);
        EXPECT_FALSE(ok);
        EXPECT_EQ(value, Json(c.error)) << value.dump();
    }
    EXPECT_TRUE(app.memory_share_sheet().requests().empty());
    EXPECT_TRUE(opener_calls().empty());
}

TEST_F(ShareCommandsTest, PrintingOpensDocumentsAndNeverRunsAProgram)
{
    share_test_write(docs / "paper.pdf", "%PDF");
    share_test_write(docs / "run.sh", "echo hi");
    // The name says text and the file is not executable; its first two characters, #!, have to
    // give it away.
    share_test_write(docs / "notes.txt", "#!/bin/sh\necho hi");
    // Split in two because a hex escape takes in every hex digit that follows, and E is one:
    // written together, the escape would run on into the letters.
    share_test_write(docs / "tool", "\x7f" "ELF");
    fs::permissions(docs / "tool", fs::perms::owner_all);
    share_test_write(docs / "app.desktop", "[Desktop Entry]");
    // The link's own name looks like a document, so the file it leads to has to be judged.
    fs::create_symlink(docs / "run.sh", docs / "innocent.pdf");
    // Installer packages: their handler installs them, and their scripts run.
    char const* const packages[] = { "tool.deb", "tool.RPM", "app.flatpak", "app.flatpakref", "repo.flatpakrepo",
        "app.snap", "App.AppImage", "setup.run" };
    // The content gives nothing away, so these are refused by name, tool.RPM in spite of its
    // capitals.
    for (auto const* name : packages)
        share_test_write(docs / name, "package");
    fs::create_symlink(docs / "tool.deb", docs / "thesis.pdf");

    auto const [ok, value] = call("share_print", Json { { "request", { { "path", (docs / "paper.pdf").string() } } } });
    EXPECT_TRUE(ok) << value.dump();
    EXPECT_EQ(opener_calls(), std::vector<std::string> { "opener open_path " + (docs / "paper.pdf").string() });

    std::vector<std::string> refused { "run.sh", "notes.txt", "tool", "app.desktop", "innocent.pdf", "thesis.pdf" };
    refused.insert(refused.end(), std::begin(packages), std::end(packages));
    for (auto const& name : refused) {
        SCOPED_TRACE(name);
        auto const path = (docs / name).string();
        EXPECT_EQ(call("share_print", Json { { "request", { { "path", path } } } }),
            failure(path + " is a program, a script or a desktop launcher, so it is not opened for printing."));
    }
    for (auto const& path : { docs.string(), (docs / "gone.pdf").string() }) {
        EXPECT_EQ(call("share_print", Json { { "request", { { "path", path } } } }), failure(path + " is not a file"));
    }
    // Still the one call for paper.pdf: none of the refused paths reached the opener.
    EXPECT_EQ(opener_calls().size(), 1u);
}

TEST_F(ShareCommandsTest, EmailCountsTheExistingAttachmentsAndOpensTheLink)
{
    share_test_write(docs / "a.pdf", "a");
    // A null subject is written as an empty one, and the absent gone.pdf is left out of the count
    // without failing the command.
    auto const [ok, value] = call("share_email",
        Json { { "request",
            { { "to", { "a@x.org", "b@y.org?cc=c@z.org" } }, { "subject", nullptr }, { "body", "two words" },
                { "attachments", { (docs / "a.pdf").string(), (docs / "gone.pdf").string() } } } } });
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_EQ(value.dump(), R"({"ok":true,"backend":"mailto","fileCount":1})");
    EXPECT_EQ(opener_calls(),
        std::vector<std::string> { "opener open_url mailto:a@x.org,b@y.org%3Fcc%3Dc@z.org?subject=&body=two+words" });

    app.facilities().fail_next("opener", "No mail program is set up.");
    // No field is required, so the empty request gets as far as the opener, whose own words become
    // the error.
    EXPECT_EQ(call("share_email", R"({"request":{}})"), failure("No mail program is set up."));
}

TEST_F(ShareCommandsTest, RevealShowsFilesAndFoldersThatStillExist)
{
    share_test_write(docs / "a.pdf", "a");
    EXPECT_EQ(call("share_reveal", Json { { "path", (docs / "a.pdf").string() } }), answer(nullptr));
    EXPECT_EQ(call("share_reveal", Json { { "path", docs.string() } }), answer(nullptr));
    auto const gone = (docs / "gone.pdf").string();
    EXPECT_EQ(call("share_reveal", Json { { "path", gone } }), failure(gone + " no longer exists"));
    // Two entries for three calls: the vanished path was refused before the opener was asked.
    EXPECT_EQ(opener_calls(), (std::vector<std::string> { "opener reveal_path " + (docs / "a.pdf").string(),
                                  "opener reveal_path " + docs.string() }));
}

} // namespace
} // namespace quorval
