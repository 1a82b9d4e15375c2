/*
 * Covers the list of linked paper ids kept in a paper folder: reading it from YAML text, writing
 * it in one fixed form, replacing it inside a longer file, and taking ids out. Reading yields
 * sorted ids without repeats, and the tests that go from text to ids and back rely on that. The
 * last test works on real files, with many threads removing ids from one folder through a shared
 * table of locks.
 */
#include "records/links_yaml.h"

#include "base/keyed_lock.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks links_yaml_folder_locks;
} // namespace

namespace quorval::records {
namespace {

using Ids = std::vector<std::string>;

TEST(ParseLinksYaml, ReadsTheListsPeopleAndTheProgramWrite)
{
    struct Case {
        char const* name;
        std::string text;
        Ids want;
    };
    // These rows describe a line-based reader, not full YAML. An inline list such as "[a, b]" is
    // ignored along with the items below it, and "-b" counts as an item without the space. An
    // empty form "links: []" is final: it discards ids already read, and a list after it adds
    // none. Inside double quotes the escapes for backslash and quote are undone; "\n" stays two
    // characters, and single quotes undo nothing.
    Case const cases[] = {
        { "empty form", "links: []\n", {} },
        { "empty text", "", {} },
        { "quoting styles, repeats and order", "links:\n  - \"b\"\n  - 'a'\n  - c\n  - b\n", { "a", "b", "c" } },
        { "CRLF and no final line break", "links:\r\n  - x\r\n  - y", { "x", "y" } },
        { "items at the margin", "links:\n- a\n-b\n", { "a", "b" } },
        { "an unindented key ends the list", "links:\n  - a\ntags:\n  - t\n", { "a" } },
        { "an indented comment does not", "links:\n  - a\n  # note\n  - b\n", { "a", "b" } },
        { "blank lines do not either", "links:\n  - a\n\n  - b\n", { "a", "b" } },
        { "a second links key collects again", "links:\n  - a\nother: 1\nlinks:\n  - b\n", { "a", "b" } },
        { "a later empty form empties everything", "links:\n  - a\n  - b\nlinks: []\nlinks:\n  - c\n", {} },
        { "an inline value is not read", "links: [a, b]\n  - c\n", {} },
        { "lines before the key are ignored", "- z\nlinks:\n  - a\n", { "a" } },
        { "empty and blank items are dropped", "links:\n  -\n  - \"\"\n  - '  '\n  - a\n", { "a" } },
        { "one pair of quotes only", "links:\n  - \"'a'\"\n", { "'a'" } },
        { "mismatched quotes are kept", "links:\n  - \"a'\n", { "\"a'" } },
        { "unicode white space is trimmed", "links:\n\u3000- \u00a0a\u2003\n", { "a" } },
        { "escapes of the written form are undone", "links:\n  - \"a\\\\b\\\"c\"\n", { "a\\b\"c" } },
        { "other backslashes stay", "links:\n  - \"a\\nb\"\n  - 'c\\\\d'\n", { "a\\nb", "c\\\\d" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_links_yaml(c.text), c.want);
    }
}

TEST(RenderLinksYaml, WritesTheFixedFormThatReadsBackAsTheSameIds)
{
    EXPECT_EQ(render_links_yaml({}), "links: []\n");
    EXPECT_EQ(render_links_yaml({ "a", "c" }), "links:\n  - \"a\"\n  - \"c\"\n");
    // The id is a\b"c; the backslash and the quote each gain a backslash in the file.
    EXPECT_EQ(render_links_yaml({ "a\\b\"c" }), "links:\n  - \"a\\\\b\\\"c\"\n");
    // Ids with quotes and backslashes survive any number of rewrites unchanged.
    Ids const odd = { "\"", "'x'", "a\\", "b\\\"c", "d\\n" };
    auto ids = odd;
    // An escape that was written but not exactly undone would add backslashes in each round, so
    // three rounds make such growth visible.
    for (int round = 0; round < 3; ++round)
        ids = parse_links_yaml(render_links_yaml(ids));
    // Reading sorts the ids, so the comparison needs a sorted copy of the input.
    auto sorted = odd;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ids, sorted);
}

TEST(RewriteLinksYaml, ReplacesTheListAndKeepsTheRestOfTheFile)
{
    struct Case {
        char const* name;
        std::string text;
        Ids ids;
        std::string want;
    };
    // A comment between the items is replaced together with the list, but the blank line after it
    // and the items of another key stay. Lines outside the list keep their own endings, as the
    // CRLF comment shows. With more than one links key the whole text is written from the ids, and
    // "note: 1" is not carried over.
    Case const cases[] = {
        { "only the list", "links:\n  - b\n  - a\n  - c\n  - b\n", { "a", "c" }, "links:\n  - \"a\"\n  - \"c\"\n" },
        { "comments and other keys stay", "# mine\r\nlinks:\n  - x\n  # inside\n\nnote: keep\n  - y\n", { "z" },
            "# mine\r\nlinks:\n  - \"z\"\n\nnote: keep\n  - y\n" },
        { "the list at the end without a line break", "a: 1\nlinks:\n  - x", {}, "a: 1\nlinks: []\n" },
        { "several lists are written anew", "links:\n  - x\nlinks:\n  - y\nnote: 1\n", { "y" },
            "links:\n  - \"y\"\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const written = rewrite_links_yaml(c.text, c.ids);
        EXPECT_EQ(written, c.want);
        // This holds because the ids in the table are already sorted and free of repeats, the form
        // in which the parser returns them.
        EXPECT_EQ(parse_links_yaml(written), c.ids);
    }
}

TEST(RemoveLinkId, RemovesEveryEqualEntryAndKeepsTheOrder)
{
    // The comparison is case-sensitive, so "B" stays, and the return value is the number of
    // entries removed, here 2.
    Ids ids = { "b", "a", "c", "b", "B" };
    EXPECT_EQ(remove_link_id(ids, "b"), 2u);
    EXPECT_EQ(ids, (Ids { "a", "c", "B" }));
    EXPECT_EQ(remove_link_id(ids, "z"), 0u);
    EXPECT_EQ(ids, (Ids { "a", "c", "B" }));
}

TEST(LinksYaml, RemovingAnIdRewritesTheRemainingOnesSorted)
{
    auto ids = parse_links_yaml("links:\n  - b\n  - a\n  - c\n  - b\n");
    remove_link_id(ids, "b");
    EXPECT_EQ(render_links_yaml(ids), "links:\n  - \"a\"\n  - \"c\"\n");
    ids = parse_links_yaml("links:\n  - \"x\"\n");
    remove_link_id(ids, "x");
    EXPECT_EQ(render_links_yaml(ids), "links: []\n");
}

TEST(LinksFiles, IdsTakenOutOfOneFolderAtOnceAreAllGone)
{
    // A paper deletion takes its id out of every other paper's links; two
    // deletions at once meet in the folders both link from.
    constexpr int kIds = 24;
    test::TempFolder temp;
    auto const folder = temp.path() / "paper-1";
    Ids ids;
    for (int i = 0; i < kIds; ++i)
        ids.push_back("paper-" + std::to_string(100 + i));
    test::write_text(folder / "links.yaml", "# kept\n" + render_links_yaml(ids) + "other: 1\n");
    // Builds a JSON array that starts with "keep" and goes on with the 24 ids; the first id gets
    // no comma because the text before it already ends in one.
    test::write_text(folder / "links.json", R"(["keep", )" + [&] {
        std::string list;
        for (auto const& id : ids)
            list += (list.empty() ? "\"" : ", \"") + id + "\"";
        return list;
    }() + "]");
    std::vector<std::thread> threads;
    for (auto const& id : ids) {
        // The folder is captured by reference, which is valid because the threads are joined
        // before it goes out of scope. The id is copied, so each thread owns the one it removes.
        threads.emplace_back([&folder, id] {
            // Each id occurs once in each file, so each call must find it and report a rewrite. If
            // one thread read a file before another had written it back, the later write would
            // restore the other's id and the final texts would differ.
            EXPECT_EQ(remove_id_from_links_yaml(links_yaml_folder_locks, folder, id), LinkFileChange::Rewritten);
            EXPECT_EQ(remove_id_from_links_json(links_yaml_folder_locks, folder, id), LinkFileChange::Rewritten);
        });
    }
    // All threads must finish before the files are read, and a std::thread destroyed while still
    // joinable would end the program.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(test::read_text(folder / "links.yaml"), "# kept\nlinks: []\nother: 1\n");
    EXPECT_EQ(test::read_text(folder / "links.json"), "[\n  \"keep\"\n]\n");
}

} // namespace
} // namespace quorval::records
