// The duplicate finder through the dispatcher, on a universe whose index
// holds copies of a few papers imported at different times.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/index_db.h"
#include "support/temp_home.h"
#include "tests/support/command_fixture.h"

#include <filesystem>
#include <string>

using namespace quorval;
namespace fs = std::filesystem;

namespace {

// Runs library_find_duplicates against an index that the tests fill by hand. The constructor binds
// the test services, creates the universe folder and holds it open; exec then puts rows straight
// into the index with SQL, so the papers need no folders on disk. find sends one call through the
// dispatcher and hands back the success flag with the answer or the error. The folder has to be
// created first because an index does not open in a folder that is missing.
class LibraryDuplicatesTest : public test::CommandFixture {
protected:
    LibraryDuplicatesTest()
    {
        bind(test::make_test_services(runtime));
        fs::create_directories(root);
        hold_open(root);
    }

    // A failed ASSERT in here ends this helper, not the test that called it, so the test still
    // goes on to its own checks. The index is opened anew for each call and the handle is dropped
    // on return.
    void exec(std::string const& sql)
    {
        auto db = db::open_index_db(root);
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto done = (*db)->call([&](db::Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    std::pair<bool, Json> find(Json args) { return call("library_find_duplicates", Json { { "args", std::move(args) } }); }

    // Must stay declared before root, whose initializer calls home.root().
    test::TempHome home;
    fs::path root = home.root() / "Universe";
};

TEST_F(LibraryDuplicatesTest, ArgumentsAreReadByKeyOrByPosition)
{
    struct Case {
        char const* args;
        char const* want;
    };
    // The record has a single field, so arrays of 0 and of 2 elements both fail on their length,
    // and null is not taken for an empty record.
    Case const cases[] = {
        { R"({})", "missing field `rootPath`" },
        { R"({"rootPath": 1})", "invalid type: integer `1`, expected a string" },
        { R"([])", "invalid length 0, expected struct FindDuplicatesArgs with 1 element" },
        { R"(["/a", "/b"])", "invalid length 2, expected fewer elements in array" },
        { R"(null)", "invalid type: null, expected struct FindDuplicatesArgs" },
    };
    hold_open("/a");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(find(Json::parse(c.args)),
            failure(std::string("invalid args `args` for command `library_find_duplicates`: ") + c.want));
    }
    // An index without papers answers an empty array, not an error. The unknown key in the next
    // call is ignored.
    EXPECT_EQ(find(Json::array({ root.string() })), answer(Json::array()));
    EXPECT_EQ(find(Json { { "rootPath", root.string() }, { "other", true } }), answer(Json::array()));
}

TEST_F(LibraryDuplicatesTest, GroupsComeBiggestFirstWithTheirPapersInImportOrder)
{
    // Titles match without regard to case and punctuation, and the gnn pair groups although its
    // years differ by one. Rows that must stay out of the answer are the Untitled pair, the
    // two-word Deep Nets pair and the paper with no title. The BERT pair shows that two papers
    // without authors can still form a group.
    exec(R"sql(
        INSERT INTO papers (id, folder_path, title, year, imported_at) VALUES
            ('att-2', '/u/att-2', 'attention is all you need.', 2017, 200),
            ('att-1', '/u/att-1', 'Attention Is All You Need', 2017, 100),
            ('att-3', '/u/att-3', 'ATTENTION IS ALL YOU NEED', NULL, NULL),
            ('gnn-1', '/u/gnn-1', 'Graph Networks Revisited', 2020, 5),
            ('gnn-2', '/u/gnn-2', 'graph networks: revisited', 2021, 6),
            ('bert-1', '/u/bert-1', 'BERT Pretraining Again', 2019, 1),
            ('bert-2', '/u/bert-2', 'Bert pretraining again', 2019, 2),
            ('other', '/u/other', 'Attention Is All You Need', 2018, 300),
            ('u1', '/u/u1', 'Untitled', NULL, 1),
            ('u2', '/u/u2', ' Untitled ', NULL, 2),
            ('short-1', '/u/short-1', 'Deep Nets', NULL, 1),
            ('short-2', '/u/short-2', 'deep nets', NULL, 2),
            ('none', '/u/none', NULL, NULL, 1);
        INSERT INTO authors (paper_id, position, name) VALUES
            ('att-1', 0, 'Ravudoz, A.'),
            ('att-1', 1, 'Smith, J.'),
            ('att-2', 0, 'Zerire Ravudoz'),
            ('other', 0, 'Smith, J.'),
            ('gnn-1', 0, 'Kim, L.'),
            ('gnn-2', 0, 'Lee Kim');
    )sql");
    // att-3 has no author and the oldest import (null is 0), so it opens a
    // keyless cluster; the Ravudoz papers form theirs, and the Smith copy is
    // alone. Groups of two follow their first titles' byte order.
    EXPECT_EQ(find(Json { { "rootPath", root.string() } }).second.dump(),
        R"([{"papers":[{"id":"att-1","title":"Attention Is All You Need","folderPath":"/u/att-1","year":2017,"firstAuthor":"Ravudoz, A."},)"
        R"({"id":"att-2","title":"attention is all you need.","folderPath":"/u/att-2","year":2017,"firstAuthor":"Zerire Ravudoz"}]},)"
        R"({"papers":[{"id":"bert-1","title":"BERT Pretraining Again","folderPath":"/u/bert-1","year":2019,"firstAuthor":null},)"
        R"({"id":"bert-2","title":"Bert pretraining again","folderPath":"/u/bert-2","year":2019,"firstAuthor":null}]},)"
        R"({"papers":[{"id":"gnn-1","title":"Graph Networks Revisited","folderPath":"/u/gnn-1","year":2020,"firstAuthor":"Kim, L."},)"
        R"({"id":"gnn-2","title":"graph networks: revisited","folderPath":"/u/gnn-2","year":2021,"firstAuthor":"Lee Kim"}]}])");

    // A third copy by the same first author makes the biggest group.
    exec("INSERT INTO papers (id, folder_path, title, imported_at) VALUES ('att-4', '/u/att-4', 'Attention is all you need', 400);"
         "INSERT INTO authors (paper_id, position, name) VALUES ('att-4', 0, 'A. Ravudoz');");
    // att-4 has no year and puts the initial first, yet it joins, since the three spellings of the
    // author agree on the surname. Imported at 400, after 100 and 200, it comes third in its
    // group, and the number of groups stays 3.
    auto const groups = find(Json { { "rootPath", root.string() } }).second;
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups[0]["papers"].size(), 3u);
    EXPECT_EQ(groups[0]["papers"][2]["id"], "att-4");
}

TEST_F(LibraryDuplicatesTest, AnIndexThatCannotBeOpenedFailsWithItsText)
{
    // No folder is made at this path, so opening the index fails inside the command, and that text
    // must reach the caller unchanged.
    auto const missing = home.root() / "Gone";
    hold_open(missing);
    EXPECT_EQ(find(Json { { "rootPath", missing.string() } }),
        failure("The universe folder \"" + missing.string() + "\" does not exist."));
}

} // namespace
