// The one-shot migrations of the paper folders, driven through the dispatcher.
#include "tests/support/command_fixture.h"

#include "support/temp_folder.h"
#include "support/text_files.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Runs the two one-shot migrations, of comments into notes and of metadata files into canonical
// form, on paper folders written by the tests. A call answers how many papers it changed, and a
// repeated call answers 0. The order inside the first test matters: moving the comment already
// rewrites that paper's metadata, which leaves one file for the second migration.
class OneShotMigrationCommandTest : public test::CommandFixture {
protected:
    OneShotMigrationCommandTest()
    {
        bind(test::make_test_services(runtime));
        hold_open(root());
    }
    fs::path const& root() const { return m_folder.path(); }
    // These commands take rootPath at the top level, not inside an args record.
    Json root_arg() const { return Json { { "rootPath", root().string() } }; }
    test::TempFolder m_folder;
};

TEST_F(OneShotMigrationCommandTest, EachMigrationRunsOnceAndAnswersItsCount)
{
    // The quoted spaces around the comment show that the text is trimmed on its way to notes.md.
    // The second paper has no comment, so the first count is 1, not 2.
    test::write_text(root() / "one" / "metadata.yaml", "title: One\ncomment: \" see page 3 \"\n");
    test::write_text(root() / "two" / "metadata.yaml", "title:   Two\n");

    EXPECT_EQ(call("migrate_comment_to_notes_v1", root_arg()), answer(Json(1)));
    EXPECT_EQ(test::read_text(root() / "one" / "notes.md"), "see page 3");
    EXPECT_EQ(call("migrate_comment_to_notes_v1", root_arg()), answer(Json(0)));

    // "one" was already rewritten canonically by the move; "two" is not yet.
    EXPECT_EQ(call("migrate_metadata_yaml_v1", root_arg()), answer(Json(1)));
    // The canonical form quotes the title and leaves one space after the colon, so the three
    // spaces written above are gone.
    EXPECT_NE(test::read_text(root() / "two" / "metadata.yaml").find("title: \"Two\"\n"), std::string::npos);
    EXPECT_EQ(call("migrate_metadata_yaml_v1", root_arg()), answer(Json(0)));
}

TEST_F(OneShotMigrationCommandTest, AMissingRootFailsWithTheIndexError)
{
    auto const missing = root() / "gone";
    hold_open(missing);
    auto const expected = failure("The universe folder \"" + missing.string() + "\" does not exist.");
    EXPECT_EQ(call("migrate_metadata_yaml_v1", Json { { "rootPath", missing.string() } }), expected);
    EXPECT_EQ(call("migrate_comment_to_notes_v1", Json { { "rootPath", missing.string() } }), expected);
}

} // namespace
