// The steps both note imports share: name sanitising, free folder and
// attachment names, link encoding, title keys, the warning cap, appending to a
// paper's notes and the progress cadence.
#include "note_import/import_common.h"

#include "platform/app_dirs.h"
#include "support/temp_folder.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quorval::note_import;
using quorval::test::read_text;
using quorval::test::TempFolder;
using quorval::test::write_text;
namespace fs = std::filesystem;

struct CommonTextCase {
    std::string input;
    std::string want;
};

TEST(SanitizePathSegment, TrimsDropsLeadingDotsAndCapsBytesBetweenCharacters)
{
    std::string const cjk150 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i)
            s += "\xC3\xA9"; // é, two bytes
        return s;
    }();
    std::string const cjk70 = [] {
        std::string s;
        for (int i = 0; i < 70; ++i)
            s += "\xE6\x97\xA5"; // 日, three bytes
        return s;
    }();
    CommonTextCase const cases[] = {
        { "  ..My:Note?  ", "MyNote" },
        { ". x", " x" },
        { "...", "" },
        { "a\"*/:<>?\\|b", "ab" },
        { "\xE3\x80\x80title\xE3\x80\x80", "title" }, // ideographic spaces are white space
        { "tab\there", "tab\there" },                 // control characters stay
        { std::string(300, 'a'), std::string(200, 'a') },
        { cjk150, cjk150.substr(0, 200) },
        // 200 is not a multiple of three: the cut backs off to 66 whole characters.
        { cjk70, cjk70.substr(0, 198) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sanitize_path_segment(c.input), c.want);
    }
}

TEST(LinkAndTitleText, EncodesAndNormalises)
{
    EXPECT_EQ(percent_encode_link("My Note #1?.md"), "My%20Note%20%231%3F.md");
    EXPECT_EQ(percent_encode_link("50%"), "50%25");
    EXPECT_EQ(percent_encode_link("a/b/ü"), "a/b/ü");
    EXPECT_EQ(attachment_link("My Note", "x #1.png"), "./_assets/My%20Note/x%20%231.png");

    CommonTextCase const keys[] = {
        { "Attention Is All You Need!", "attention is all you need" },
        { "-- Deep   Learning --", "deep learning" },
        { "Ünïcode Tëst", "ünïcode tëst" },
        { "GPT-4: ½ step", "gpt 4 ½ step" }, // ½ is numeric
        { "?!", "" },
        { "日本語 タイトル", "日本語 タイトル" },
    };
    for (auto const& c : keys) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_title_key(c.input), c.want);
    }
}

TEST(RelativeDisplayPath, ComparesWholeComponents)
{
    EXPECT_EQ(relative_display_path("/v", "/v/a/b.md"), "a/b.md");
    EXPECT_EQ(relative_display_path("/v/", "/v/a.md"), "a.md");
    EXPECT_EQ(relative_display_path("/v", "/vault/a.md"), "/vault/a.md");
    EXPECT_EQ(relative_display_path("/v", std::string("/v/bad\xFF.md")), "bad\xEF\xBF\xBD.md");
}

TEST(UniqueFolderPath, NumbersPastTakenNamesAndNeverSharesAFolder)
{
    TempFolder temp;
    auto const vault = temp.path() / "Vault";
    EXPECT_EQ(unique_folder_path(vault).value(), vault);
    fs::create_directory(vault);
    fs::create_directory(temp.path() / "Vault 2");
    EXPECT_EQ(unique_folder_path(vault).value(), temp.path() / "Vault 3");
    // A dangling link occupies its name.
    fs::create_symlink(temp.path() / "gone", temp.path() / "Vault 3");
    EXPECT_EQ(unique_folder_path(vault).value(), temp.path() / "Vault 4");
    EXPECT_EQ(create_unique_folder(vault).value(), temp.path() / "Vault 4");
    EXPECT_TRUE(fs::is_directory(temp.path() / "Vault 4"));
    EXPECT_EQ(create_unique_folder(vault).value(), temp.path() / "Vault 5");

    for (int n = 2; n <= 999; ++n)
        fs::create_directory(temp.path() / ("Full " + std::to_string(n)));
    fs::create_directory(temp.path() / "Full");
    EXPECT_EQ(unique_folder_path(temp.path() / "Full").error(), "unable to derive a unique name");
}

TEST(ChooseAttachmentName, KeepsSameNamedSourcesApartWithinANote)
{
    TempFolder temp;
    write_text(temp.path() / "on disk.png", "x");
    std::set<std::string> chosen;
    std::vector<std::string> got;
    for (auto const* name : { "diagram.png", "diagram.png", "diagram.png", "on disk.png", "README", "README" })
        got.push_back(choose_attachment_name(temp.path(), name, chosen));
    EXPECT_EQ(got, (std::vector<std::string> { "diagram.png", "diagram (2).png", "diagram (3).png",
                       "on disk (2).png", "README", "README (2)" }));

    // A 255-byte name still fits once numbered.
    std::string const long_name = std::string(251, 'n') + ".pdf";
    chosen = { long_name };
    auto const numbered = choose_attachment_name(temp.path(), long_name, chosen);
    EXPECT_EQ(numbered.size(), 255U);
    EXPECT_TRUE(numbered.ends_with(" (2).pdf"));
}

TEST(ImportSource, OpensAndCopiesOnlyWithoutPassingALinkBelowTheFolder)
{
    TempFolder temp("import-source");
    auto const vault = temp.path() / "Vault";
    write_text(vault / "img" / "fig.png", "FIG");
    write_text(temp.path() / "secret" / "id_rsa", "KEY");
    fs::create_symlink(temp.path() / "secret" / "id_rsa", vault / "img" / "key.png");
    fs::create_symlink(vault / "img" / "fig.png", vault / "img" / "alias.png");
    fs::create_directory_symlink(temp.path() / "secret", vault / "keys");
    // The vault itself may be reached through a link: the user picked it.
    fs::create_directory_symlink(vault, temp.path() / "Picked");

    struct Case {
        std::string label;
        fs::path folder;
        fs::path file;
        std::string want; ///< The copy's text, or empty when refused.
    };
    Case const cases[] = {
        { "a file in a folder", vault, vault / "img" / "fig.png", "FIG" },
        { "through the picked link", temp.path() / "Picked", temp.path() / "Picked" / "img" / "fig.png", "FIG" },
        { "a final link out of the vault", vault, vault / "img" / "key.png", "" },
        { "a final link inside the vault", vault, vault / "img" / "alias.png", "" },
        { "a linked folder on the way", vault, vault / "keys" / "id_rsa", "" },
        { "a path climbing out", vault, vault / ".." / "secret" / "id_rsa", "" },
        { "a path elsewhere", vault, temp.path() / "secret" / "id_rsa", "" },
        { "the folder itself", vault, vault, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const target = temp.path() / "out" / "copy";
        fs::create_directories(target.parent_path());
        fs::remove(target);
        auto const copied = copy_import_source(c.folder, c.file, target);
        auto const read = read_import_source(c.folder, c.file);
        if (c.want.empty()) {
            EXPECT_FALSE(copied);
            EXPECT_FALSE(read);
            EXPECT_FALSE(fs::exists(target));
        } else {
            ASSERT_TRUE(copied) << copied.error().text();
            EXPECT_EQ(read_text(target), c.want);
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, c.want);
        }
    }

    // A folder checked as plain and swapped for a link before the copy (what a
    // racing writer would do) is refused when the copy opens it.
    write_text(vault / "docs" / "id_rsa", "PLAIN");
    fs::path const planned = vault / "docs" / "id_rsa";
    fs::rename(vault / "docs", vault / "docs-old");
    fs::create_directory_symlink(temp.path() / "secret", vault / "docs");
    auto const swapped = copy_import_source(vault, planned, temp.path() / "out" / "swapped");
    EXPECT_FALSE(swapped);
    EXPECT_FALSE(fs::exists(temp.path() / "out" / "swapped"));
}

TEST(PushWarning, DropsSingleAdditionsPastTheCap)
{
    std::vector<ImportWarning> warnings;
    for (int i = 0; i < 501; ++i)
        push_warning(warnings, { "read_error", std::to_string(i), "x" });
    ASSERT_EQ(warnings.size(), kMaxWarnings);
    EXPECT_EQ(warnings.back().source, "499");
    EXPECT_EQ(import_warning_json(warnings.front()).dump(), R"({"kind":"read_error","source":"0","detail":"x"})");
}

TEST(AppendToPaperNotes, JoinsWithOneBlankLine)
{
    struct Case {
        std::optional<std::string> existing;
        std::string imported;
        std::string want;
    };
    Case const cases[] = {
        { std::nullopt, "\n\n  New\n", "New\n" },
        { "Old\n\n\n", "\n\nNew", "Old\n\nNew" },
        { "  \n\t", "New", "New" },
        { std::string("\xFF\xFE old"), "New", "New" }, // not UTF-8 counts as empty
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        TempFolder temp;
        auto const paper = temp.path() / "p";
        fs::create_directories(paper);
        if (c.existing)
            write_text(paper / "notes.md", *c.existing);
        ASSERT_TRUE(append_to_paper_notes(temp.path(), paper, c.imported, quorval::process_environment()).has_value());
        EXPECT_EQ(read_text(paper / "notes.md"), c.want);
    }
    EXPECT_FALSE(append_to_paper_notes("/nonexistent-folder-for-test", "/nonexistent-folder-for-test/p", "x",
        quorval::process_environment())
                     .has_value());
}

// Everything in the temporary home and the universe, as "relative path: bytes"
// lines, links shown by where they lead.
std::string append_tree_text(fs::path const& top)
{
    std::string text;
    std::vector<fs::path> entries;
    for (auto const& entry : fs::recursive_directory_iterator(top))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (auto const& path : entries) {
        auto const name = path.lexically_relative(top).string();
        if (fs::is_symlink(path))
            text += name + " -> " + fs::read_symlink(path).lexically_relative(top).string() + "\n";
        else if (fs::is_regular_file(path))
            text += name + ": " + read_text(path) + "\n";
    }
    return text;
}

TEST(AppendToPaperNotes, NeverFollowsALinkOutOfTheUniverse)
{
    std::string const secret = "-----BEGIN OPENSSH PRIVATE KEY----- s3cr3t";
    struct Case {
        std::string name;
        std::function<fs::path(fs::path const& home, fs::path const& universe)> plant; // gives the paper folder
    };
    Case const cases[] = {
        { "notes.md links to the SSH key",
            [](fs::path const& home, fs::path const& universe) {
                fs::create_directories(universe / "p");
                fs::create_symlink(home / ".ssh" / "id_rsa", universe / "p" / "notes.md");
                return universe / "p";
            } },
        { "notes.md links to a file outside the universe",
            [](fs::path const& home, fs::path const& universe) {
                fs::create_directories(universe / "p");
                fs::create_symlink(home / "elsewhere" / "notes.md", universe / "p" / "notes.md");
                return universe / "p";
            } },
        { "the paper folder links to a folder outside the universe",
            [](fs::path const& home, fs::path const& universe) {
                fs::create_directories(universe);
                fs::create_directory_symlink(home / "elsewhere", universe / "p");
                return universe / "p";
            } },
        { "the paper folder links to the SSH folder",
            [](fs::path const& home, fs::path const& universe) {
                fs::create_directories(universe);
                fs::create_directory_symlink(home / ".ssh", universe / "p");
                write_text(home / ".ssh" / "notes.md", "ssh notes");
                return universe / "p";
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quorval::test::TempHome home;
        auto const user = home.root() / "home";
        write_text(user / ".ssh" / "id_rsa", secret);
        write_text(user / "elsewhere" / "notes.md", secret);
        auto const universe = user / "universe";
        auto const paper = c.plant(user, universe);
        auto const before = append_tree_text(home.root());

        auto const appended = append_to_paper_notes(universe, paper, "Imported", quorval::platform::user_environment());
        ASSERT_FALSE(appended.has_value());
        EXPECT_TRUE(appended.error().starts_with("access denied")) << appended.error();
        EXPECT_EQ(append_tree_text(home.root()), before) << "nothing read into the universe, nothing written anywhere";
    }
}

TEST(AppendToPaperNotes, ALinkInsideTheUniverseIsReadAndReplaced)
{
    TempFolder temp;
    auto const universe = temp.path() / "u";
    write_text(universe / "shared.md", "Shared\n");
    fs::create_directories(universe / "p");
    fs::create_symlink(universe / "shared.md", universe / "p" / "notes.md");
    ASSERT_TRUE(append_to_paper_notes(universe, universe / "p", "New", quorval::process_environment()).has_value());
    EXPECT_FALSE(fs::is_symlink(universe / "p" / "notes.md")) << "replaced, not written through";
    EXPECT_EQ(read_text(universe / "p" / "notes.md"), "Shared\n\nNew");
    EXPECT_EQ(read_text(universe / "shared.md"), "Shared\n");
}

TEST(ProgressCadence, ThrottlesTransformItemsButAlwaysSendsTheLast)
{
    using namespace std::chrono_literals;
    std::vector<std::string> sent;
    auto now = std::chrono::steady_clock::time_point {};
    ProgressCadence cadence(
        7, [&](ImportProgress const& p) { sent.push_back(import_progress_json(p).dump()); }, [&] { return now; });
    cadence.scan();
    cadence.transform_start(4);
    now += 99ms;
    cadence.item_done(1, "a.md"); // too soon
    now += 1ms;
    cadence.item_done(2, "b.md"); // 100 ms since the start
    now += 50ms;
    cadence.item_done(3, "c.md"); // too soon after the last send
    now += 1ms;
    cadence.item_done(4, "d.md"); // the last always goes
    cadence.done();
    EXPECT_EQ(sent, (std::vector<std::string> {
                        R"({"jobId":7,"phase":"scan","completed":0,"total":0,"currentPath":null})",
                        R"({"jobId":7,"phase":"transform","completed":0,"total":4,"currentPath":null})",
                        R"({"jobId":7,"phase":"transform","completed":2,"total":4,"currentPath":"b.md"})",
                        R"({"jobId":7,"phase":"transform","completed":4,"total":4,"currentPath":"d.md"})",
                        R"({"jobId":7,"phase":"done","completed":4,"total":4,"currentPath":null})",
                    }));
}

} // namespace
