/*
 * Pins zotero_content_hash to fixed values and checks which annotation fields
 * zotero_annotation_hash passes to it. The strings are compared exactly, so a change in how parts
 * are joined or encoded fails here.
 */
#include "zotero/content_hash.h"

#include "zotero/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quorval::zotero::zotero_content_hash;

TEST(ZoteroContentHash, MatchesTheKnownVectorsAndKeepsSplitsApart)
{
    EXPECT_EQ(zotero_content_hash({}), "e3b0c44298fc1c149afbf4c8");
    // One empty part is not the same as no parts, so the number of parts matters too.
    EXPECT_EQ(zotero_content_hash({ "" }), "af5570f5a1810b7af78caf4b");
    EXPECT_EQ(zotero_content_hash({ "abc" }), "ce91dc5eec0139adf091900d");
    // This list and the next both join to "abc" yet must differ, so the boundary between parts
    // takes part in the hash.
    EXPECT_EQ(zotero_content_hash({ "a", "bc" }), "9a8acca1b6c6c0befd3fbc75");
    EXPECT_EQ(zotero_content_hash({ "ab", "c" }), "43ee655579de01ca739b3f95");
}

TEST(ZoteroContentHash, GivesTheSameValueForAListOfStrings)
{
    std::vector<std::string> const parts { "a", "bc" };
    EXPECT_EQ(zotero_content_hash(parts), "9a8acca1b6c6c0befd3fbc75");
}

TEST(ZoteroAnnotationHash, HashesTheSevenPartsAsStored)
{
    quorval::zotero::ZoteroAnnotation annotation;
    annotation.kind = quorval::zotero::ZoteroAnnotationKind::Note;
    annotation.key = "KEY1";
    annotation.text = " some text ";
    annotation.color = "#FFD400";
    annotation.sort_index = "00001|000002|00003";
    annotation.date_added = "2024-03-01 10:00:00";
    // The order of the parts is fixed, unset fields count as empty strings, and the text keeps its
    // outer spaces.
    auto const want = zotero_content_hash({ "Note", " some text ", "", "#FFD400", "", "00001|000002|00003", "" });
    EXPECT_EQ(quorval::zotero::zotero_annotation_hash(annotation), want);
    // The key and the date take no part.
    annotation.key = "KEY2";
    annotation.date_added.reset();
    EXPECT_EQ(quorval::zotero::zotero_annotation_hash(annotation), want);
}
