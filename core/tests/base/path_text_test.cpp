#include "base/path_text.h"

#include "base/json_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quorval;
using namespace std::string_literals;

namespace {

TEST(ArgumentKind, ReadsTheKeyName)
{
    struct Case {
        std::string_view key;
        ArgumentKind want;
    };
    constexpr Case kCases[] = {
        { "rootPath", ArgumentKind::Path },
        { "filePath", ArgumentKind::Path },
        { "paths", ArgumentKind::Path },
        { "dirPath", ArgumentKind::Path },
        { "parentDir", ArgumentKind::Path },
        { "root", ArgumentKind::Path },
        { "recentRoots", ArgumentKind::Path },
        { "folderPath", ArgumentKind::Path },
        { "collectionFolders", ArgumentKind::Path },
        { "mainFile", ArgumentKind::Path },
        { "file", ArgumentKind::Path },
        { "cwd", ArgumentKind::Path },
        { "destination", ArgumentKind::Path },
        { "id", ArgumentKind::Id },
        { "paperId", ArgumentKind::Id },
        { "paperIds", ArgumentKind::Id },
        { "urlOrId", ArgumentKind::Id },
        { "args", ArgumentKind::Other },
        { "contents", ArgumentKind::Other },
        { "user_id", ArgumentKind::Other },
        { "hidden", ArgumentKind::Other },
        { "", ArgumentKind::Other },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(argument_kind(c.key), c.want);
    }
}

TEST(CheckPathText, RefusesWhatASystemCallWouldReadOtherwise)
{
    struct Case {
        std::string text;
        std::string_view error; // Empty: accepted.
    };
    std::string const longest_name(kMaxNameBytes, 'n');
    Case const cases[] = {
        { "/home/ada/notes.md", "" },
        { "", "" },
        { "relative/" + longest_name + "/x", "" },
        { "/" + std::string(kMaxPathBytes - 1, '/'), "" },
        { std::string("/home/ada/.ssh\0/id_rsa", 23), "the path contains a NUL character" },
        { std::string("\0", 1), "the path contains a NUL character" },
        { "/" + std::string(kMaxPathBytes, '/'), "the path is 4096 bytes long, more than the 4095 a path may have" },
        { "/a/" + longest_name + "n", "the path holds a name of 256 bytes, more than the 255 a name may have" },
        { longest_name + "n", "the path holds a name of 256 bytes, more than the 255 a name may have" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.size());
        auto const checked = check_path_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
    // An id may be one long name, but not hold a NUL.
    EXPECT_TRUE(check_id_text(std::string(1000, 'x')).has_value());
    EXPECT_EQ(check_id_text(std::string("2101.\0", 6)).error(), "the id contains a NUL character");
}

TEST(FindArgumentFault, LooksUnderEveryKeyOfTheCall)
{
    std::string const nul("/x\0", 3);
    struct Case {
        std::string_view name;
        Json payload;
        std::optional<std::pair<std::string, std::string>> want;
    };
    Case const cases[] = {
        { "clean call", { { "rootPath", "/u" }, { "args", { { "paperId", "p1" } } } }, std::nullopt },
        { "top-level path", { { "filePath", nul } }, std::pair { "filePath", "the path contains a NUL character" } },
        { "nested path", { { "args", { { "rootPath", nul } } } },
            std::pair { "args", "`rootPath` contains a NUL character" } },
        { "array of paths", { { "paths", { "/ok", nul } } }, std::pair { "paths", "the path contains a NUL character" } },
        { "deeper id", { { "args", { { "items", Json::array({ { { "paperId", nul } } }) } } } },
            std::pair { "args", "`paperId` contains a NUL character" } },
        { "text that is no path", { { "contents", nul } }, std::nullopt },
        { "a number under a path key", { { "rootPath", 3 } }, std::nullopt },
        // An array form names no keys; the record reader checks those.
        { "array form", { { "args", Json::array({ nul }) } }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const fault = find_argument_fault(c.payload);
        ASSERT_EQ(fault.has_value(), c.want.has_value());
        if (fault) {
            EXPECT_EQ(fault->top_key, c.want->first);
            EXPECT_EQ(fault->reason, c.want->second);
        }
    }
}

struct RootArgs {
    std::string root_path;
    std::optional<std::string> paper_id;
    std::vector<std::string> paths;
};

Result<RootArgs> decode_root_args(Json const& value)
{
    return json::decode_struct<RootArgs>(value, "RootArgs", json::StructOptions(json::ArrayForm::Allowed),
        json::field("rootPath", &RootArgs::root_path), json::field("paperId", &RootArgs::paper_id),
        json::field("paths", &RootArgs::paths, json::WhenAbsent::KeepDefault));
}

TEST(ArgumentCheckScope, TheRecordReaderChecksFieldsByNameInBothForms)
{
    std::string const nul("/x\0", 3);
    Json const forms[] = {
        Json::array({ nul, nullptr }),
        Json::array({ "/u", "p\0"s, Json::array() }),
        Json::array({ "/u", nullptr, Json::array({ "/a", nul }) }),
        Json { { "rootPath", "/u" }, { "paperId", std::string(kMaxPathBytes + 1, 'i') } },
    };
    std::string_view const errors[] = {
        "`rootPath` contains a NUL character",
        "`paperId` contains a NUL character",
        "`paths` contains a NUL character",
        "`paperId` is 4096 bytes long, more than the 4095 an id may have",
    };
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(i);
        // State files are read without the scope and keep what they hold.
        EXPECT_TRUE(decode_root_args(forms[i]).has_value());
        ArgumentCheckScope const checking;
        auto const decoded = decode_root_args(forms[i]);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), errors[i]);
    }
    ArgumentCheckScope const checking;
    EXPECT_TRUE(decode_root_args(Json::array({ "/u", "p1", Json::array({ "/a" }) })).has_value());
}

} // namespace
