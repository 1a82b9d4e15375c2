#include <gtest/gtest.h>

#include "records/attachments.h"

using namespace quorval::records;

namespace {

TEST(ParseAttachmentFile, ReadsTheItemsAsTheWriterStoresThem)
{
    auto const file = parse_attachment_file(R"({
  "version": 1,
  "items": [
    {
      "id": "6f1c1d8e-0000-4000-8000-000000000001",
      "kind": "web_url",
      "path": null,
      "url": "https://example.org",
      "title": null,
      "isMain": false,
      "order": 0,
      "mimeType": null,
      "addedAt": 1700000000
    },
    {
      "id": "6f1c1d8e-0000-4000-8000-000000000002",
      "kind": "pdf",
      "path": "paper.pdf",
      "url": null,
      "title": null,
      "isMain": true,
      "order": 1,
      "mimeType": "application/pdf",
      "addedAt": 1700000001
    }
  ]
})");
    ASSERT_TRUE(file.has_value()) << file.error();
    AttachmentFile const want { {
        { "web_url", "", false },
        { "pdf", "paper.pdf", true },
    } };
    EXPECT_EQ(*file, want);
    EXPECT_EQ(main_pdf_path(*file), "paper.pdf");
}

struct FileCase {
    std::string_view name;
    std::string_view text;
    AttachmentFile want;
    std::string_view error = {};
};

FileCase const kFileCases[] = {
    { "empty object", "{}", {} },
    { "items missing keys", R"({"items": [{}, {"kind": "pdf"}, {"isMain": true}]})",
        { { {}, { "pdf", "", false }, { "", "", true } } } },
    { "unknown kind is only a text here", R"({"items": [{"kind": "hologram"}]})",
        { { { "hologram", "", false } } } },
    { "not JSON", "{\"items\": [", {}, "..." },
    { "items not a list", R"({"items": {}})", {}, "invalid type: map, expected a sequence" },
    { "isMain not a boolean", R"({"items": [{"isMain": "yes"}]})", {},
        "invalid type: string \"yes\", expected a boolean" },
    { "path not a text", R"({"items": [{"path": 3}]})", {}, "invalid type: integer `3`, expected a string" },
    { "a key given twice", R"({"items": [], "items": []})", {}, "duplicate field `items`" },
    { "root not an object", "true", {}, "invalid type: boolean `true`, expected struct AttachmentFile" },
};

TEST(ParseAttachmentFile, ReadsMissingKeysAsDefaultsAndRefusesWrongTypes)
{
    for (auto const& c : kFileCases) {
        SCOPED_TRACE(c.name);
        auto const file = parse_attachment_file(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(file.has_value());
            if (c.error != "...") {
                EXPECT_EQ(file.error(), c.error);
            }
            continue;
        }
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(*file, c.want);
    }
}

struct PathCase {
    std::string_view path;
    bool safe;
};

constexpr PathCase kPathCases[] = {
    { "paper.pdf", true },
    { "supplement/data.csv", true },
    { "./paper.pdf", true },
    { "notes..md", true },
    { "..hidden", true },
    { "notes:v2.pdf", true },
    { "a:b.pdf", false }, // A drive-relative path on Windows.
    { "", false },
    { "/etc/passwd", false },
    { "\\\\server\\share\\x.pdf", false },
    { "../other/paper.pdf", false },
    { "sub/../../x.pdf", false },
    { "sub\\..\\x.pdf", false },
    { "..", false },
    { "sub/..", false },
    { "C:\\x.pdf", false },
    { "c:x.pdf", false },
    { std::string_view("a\0b", 3), false },
};

TEST(AttachmentPathIsSafe, RefusesAbsolutePathsAndParentSteps)
{
    for (auto const& c : kPathCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(attachment_path_is_safe(c.path), c.safe);
    }
}

TEST(MainPdfPath, TakesTheFirstMainItemOnly)
{
    AttachmentFile const other_kind_first { {
        { "docx", "a.docx", true },
        { "pdf", "b.pdf", true },
    } };
    EXPECT_EQ(main_pdf_path(other_kind_first), std::nullopt);

    AttachmentFile const unsafe { { { "pdf", "../x.pdf", true } } };
    EXPECT_EQ(main_pdf_path(unsafe), std::nullopt);

    AttachmentFile const no_main { { { "pdf", "x.pdf", false } } };
    EXPECT_EQ(main_pdf_path(no_main), std::nullopt);
}

} // namespace
