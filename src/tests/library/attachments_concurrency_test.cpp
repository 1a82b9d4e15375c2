// The attachment commands called many at once on one paper, as a page that
// drops a pile of files on it does: the dispatcher runs each on its own
// blocking thread, and every change must still be in the stored list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "records/paper_folder_lock.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tests/support/command_fixture.h"

#include <optional>
#include <set>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

class AttachmentsConcurrencyTest : public test::CommandFixture {
protected:
    AttachmentsConcurrencyTest()
    {
        bind(services);
        fs::create_directories(paper);
        hold_open(paper.parent_path());
    }

    // Starts every call before waiting for any answer.
    std::vector<std::pair<bool, Json>> call_at_once(std::string const& command, std::vector<Json> const& records)
    {
        std::vector<shell::CallResult> pending;
        for (auto const& record : records)
            pending.push_back(app.invoke("main", command, Json { { "args", record } }));
        std::vector<std::pair<bool, Json>> answers;
        for (auto& result : pending) {
            EXPECT_TRUE(result.wait_for(std::chrono::seconds(30))) << command << " did not answer";
            answers.emplace_back(result.ok(), result.value());
        }
        return answers;
    }

    AppServices services = test::make_test_services(runtime);
    test::TempHome home;
    fs::path paper = home.root() / "universe" / "paper-1";
    std::string folder = paper.string();
};

TEST_F(AttachmentsConcurrencyTest, FortyAddsAtOnceAllAnswerAndAllAreStored)
{
    constexpr int kAdds = 40;
    auto const slides = home.root() / "elsewhere" / "slides.pdf";
    test::write_text(slides, "slides");
    std::vector<Json> requests;
    for (int i = 0; i < kAdds; ++i) {
        if (i % 2 == 0)
            requests.push_back({ { "folderPath", folder }, { "kind", "web_url" }, { "url", "https://example.org/" + std::to_string(i) } });
        else
            requests.push_back({ { "folderPath", folder }, { "kind", "pdf" }, { "localPath", slides.string() } });
    }
    std::set<std::string> answered_ids;
    for (auto const& [ok, value] : call_at_once("attachments_add", requests)) {
        ASSERT_TRUE(ok) << value.dump();
        answered_ids.insert(value["id"].get<std::string>());
    }
    EXPECT_EQ(answered_ids.size(), std::size_t(kAdds));

    auto const [listed, list] = call("attachments_list", Json { { "folderPath", folder } });
    ASSERT_TRUE(listed) << list.dump();
    EXPECT_EQ(list["synthesized"], false);
    std::set<std::string> stored_ids;
    std::set<std::string> paths;
    for (auto const& item : list["items"]) {
        stored_ids.insert(item["id"].get<std::string>());
        if (item["path"].is_string()) {
            auto const path = item["path"].get<std::string>();
            EXPECT_EQ(test::read_text(paper / path), "slides") << path;
            paths.insert(path);
        }
    }
    EXPECT_EQ(stored_ids, answered_ids);
    EXPECT_EQ(paths.size(), std::size_t(kAdds / 2)); // No copy took another's name.
    EXPECT_EQ(services.paper_folder_locks->entries(), 0u);
}

// Writers that reach a paper folder through different commands meet in the
// services' one table: a table of their own would let them overwrite each
// other's sidecars.
TEST_F(AttachmentsConcurrencyTest, EveryEntryPointWaitsForAFolderHeldInTheServicesTable)
{
    test::write_text(paper / "metadata.yaml", "title:   Spaced Out\n");
    // Makes the universe's index, so that the migration below is held up by
    // the folder's lock alone.
    auto const [made, index] = call("migrate_comment_to_notes_v1", Json { { "rootPath", paper.parent_path().string() } });
    ASSERT_TRUE(made) << index.dump();
    struct Case {
        std::string command;
        Json args;
    };
    Case const cases[] = {
        { "attachments_add", Json { { "args", { { "folderPath", folder }, { "kind", "web_url" }, { "url", "https://example.org/a" } } } } },
        { "migrate_metadata_yaml_v1", Json { { "rootPath", paper.parent_path().string() } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        std::optional<records::PaperFolderLock> held;
        held.emplace(*services.paper_folder_locks, paper);
        auto pending = app.invoke("main", c.command, c.args);
        EXPECT_FALSE(pending.wait_for(std::chrono::milliseconds(500)));
        held.reset();
        ASSERT_TRUE(pending.wait_for(std::chrono::seconds(30)));
        EXPECT_TRUE(pending.ok()) << pending.value().dump();
    }
    EXPECT_EQ(services.paper_folder_locks->entries(), 0u);
}

} // namespace
