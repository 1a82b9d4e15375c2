#include "zotero/content_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quorval::zotero::zotero_content_hash;

TEST(ZoteroContentHash, MatchesTheKnownVectorsAndKeepsSplitsApart)
{
    EXPECT_EQ(zotero_content_hash({}), "e3b0c44298fc1c149afbf4c8");
    EXPECT_EQ(zotero_content_hash({ "" }), "af5570f5a1810b7af78caf4b");
    EXPECT_EQ(zotero_content_hash({ "abc" }), "ce91dc5eec0139adf091900d");
    EXPECT_EQ(zotero_content_hash({ "a", "bc" }), "9a8acca1b6c6c0befd3fbc75");
    EXPECT_EQ(zotero_content_hash({ "ab", "c" }), "43ee655579de01ca739b3f95");
}

TEST(ZoteroContentHash, GivesTheSameValueForAListOfStrings)
{
    std::vector<std::string> const parts { "a", "bc" };
    EXPECT_EQ(zotero_content_hash(parts), "9a8acca1b6c6c0befd3fbc75");
}
