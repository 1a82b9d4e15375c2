/*
 * Tests the way from a HOME folder to the base folder of Zotero's linked files. Tables of cases
 * cover the parsers of profiles.ini, prefs.js and JavaScript string literals, and the stored
 * attachment paths that a base folder resolves. The fixture then writes whole profile folders and
 * runs the search over them: profiles.ini names the profiles, and each prefs.js may give a data
 * folder and a base path. A profile whose data folder matches is chosen first, then the default
 * one, then the first listed. Missing or unreadable files give nullopt rather than an error.
 */
#include "zotero/profiles.h"

#include "support/named_pipe.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace quorval::zotero;
using quorval::fixed_environment;
using quorval::test::TempFolder;

namespace profiles_test {

// Makes the parent folders first, as ofstream does not. Binary mode keeps line ends and odd bytes
// as given. An existing file is replaced, which lets a test rewrite profiles.ini, and the
// temporary stream closes at the end of the statement, before the code under test reads the file.
static void write_text(fs::path const& file, std::string_view text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(ZoteroProfileFolders, HangFromAnAbsoluteHome)
{
    auto const home = fixed_environment({ { "HOME", "/home/ada" } });
    EXPECT_EQ(default_zotero_data_dir(home), fs::path("/home/ada/Zotero"));
    EXPECT_EQ(zotero_profile_dir(home), fs::path("/home/ada/.zotero/zotero"));
    // No HOME, an empty one and a relative one are alike: a relative "ada" would make the result
    // depend on the working folder.
    for (auto const& env : { fixed_environment({}), fixed_environment({ { "HOME", "" } }),
             fixed_environment({ { "HOME", "ada" } }) }) {
        EXPECT_EQ(default_zotero_data_dir(env), std::nullopt);
        EXPECT_EQ(zotero_profile_dir(env), std::nullopt);
        EXPECT_EQ(default_profile_base_attachment_path(env), std::nullopt);
    }
}

// The wanted profiles are listed in the order in which the file gives them.
struct IniCase {
    std::string_view name;
    std::string_view text;
    std::vector<ZoteroProfile> want; // Paths relative to /p.
};

// The parser is lenient. A line it cannot use is skipped without ending the section: after
// "[unclosed", the next "Path=a" still belongs to Profile0. A relative path is split at both kinds
// of slash and empty segments fall out, so "Profiles\\x\y//z/" becomes /p/Profiles/x/y/z.
TEST(ZoteroProfilesIni, ReadsProfilesByTheFileRules)
{
    fs::path const dir = "/p";
    auto profile = [&](fs::path path, bool is_default) { return ZoteroProfile { .path = path, .is_default = is_default }; };
    // A profile becomes the default through its own "Default=1" or through the first Install
    // section. That section's value is compared with the raw Path text: "Profiles/b" marks
    // Profile1, but not Profile2, whose "Profiles\b" leads to the same folder in other bytes. When
    // InstallA is empty and InstallB has "Default=a", nothing is marked, because the search for a
    // default ends with the first section.
    IniCase const cases[] = {
        { "one relative default", "[Profile0]\nIsRelative=1\nPath=Profiles/abcd.default\nDefault=1\n",
            { profile(dir / "Profiles" / "abcd.default", true) } },
        { "backslashes and empty segments", "[Profile0]\nPath=Profiles\\\\x\\y//z/\n",
            { profile(dir / "Profiles" / "x" / "y" / "z", false) } },
        { "absolute", "[Profile0]\nIsRelative=0\nPath=/srv/zotero/p\n", { profile("/srv/zotero/p", false) } },
        { "IsRelative other than 0 is relative", "[Profile0]\nIsRelative=false\nPath=a\n", { profile(dir / "a", false) } },
        { "blanks around = and CRLF", "[Profile0]\r\n  Path = a  \r\n Default = 1\r\n", { profile(dir / "a", true) } },
        { "Default other than 1", "[Profile0]\nPath=a\nDefault=true\n", { profile(dir / "a", false) } },
        { "install default matches byte for byte",
            "[Install4F96D1932A9F858E]\nDefault=Profiles/b\nLocked=1\n[Profile0]\nPath=Profiles/a\n"
            "[Profile1]\nPath=Profiles/b\n[Profile2]\nPath=Profiles\\b\n",
            { profile(dir / "Profiles" / "a", false), profile(dir / "Profiles" / "b", true),
                profile(dir / "Profiles" / "b", false) } },
        { "only the first Install section counts",
            "[InstallA]\n[InstallB]\nDefault=a\n[Profile0]\nPath=a\n", { profile(dir / "a", false) } },
        { "Path in an Install section is its default", "[InstallA]\nPath=a\n[Profile0]\nPath=a\n",
            { profile(dir / "a", true) } },
        { "ignored lines",
            "Path=before\n# [Profile9]\n; comment\n[Profile0]\nno equals sign\n[unclosed\nPath=a\nName=x\n",
            { profile(dir / "a", false) } },
        { "a Profile without Path is no profile", "[Profile0]\nName=x\n[Profile1]\nPath=b\n",
            { profile(dir / "b", false) } },
        { "a later key wins", "[Profile0]\nPath=a\nPath=b\nDefault=1\nDefault=0\n", { profile(dir / "b", false) } },
        { "only Profile sections are profiles", "[General]\nPath=g\n[Backup]\nPath=h\n", {} },
        { "keys match with their case", "[Profile0]\npath=a\n", {} },
        { "an empty section name", "[]\nPath=a\n", {} },
        { "empty", "", {} },
    };
    for (auto const& c : cases) {
        // All rows share one assertion, so only this name tells which of them failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_profiles_ini(c.text, dir), c.want);
    }
}

TEST(ZoteroPrefsJs, ReadsTheTwoPreferencesByTheLineRules)
{
    // `want` holds the data folder first and the base path second; {} means that neither was
    // found.
    struct PrefsCase {
        std::string_view name;
        std::string_view text;
        ZoteroPrefs want;
    };
    // Only user_pref lines count, with the name in double quotes and matched whole and by case, so
    // "dataDirX" and "Extensions" are passed over. The comma may be missing. An empty value stays
    // "" here and does not turn into nullopt; treating a blank base as not set is left to the
    // search tested further down.
    PrefsCase const cases[] = {
        { "both", "user_pref(\"extensions.zotero.dataDir\", \"/home/a/Zotero\");\n"
                  "user_pref(\"extensions.zotero.baseAttachmentPath\", \"/home/a/Papers\");\n",
            { "/home/a/Zotero", "/home/a/Papers" } },
        { "doubled backslashes", R"(user_pref("extensions.zotero.dataDir", "C:\\Users\\a\\Zotero");)",
            { R"(C:\Users\a\Zotero)", std::nullopt } },
        { "later wins", "user_pref(\"extensions.zotero.dataDir\", \"/a\");\r\nuser_pref(\"extensions.zotero.dataDir\", \"/b\");\r\n",
            { "/b", std::nullopt } },
        { "single quotes are not read", "user_pref('extensions.zotero.dataDir', '/a');\n", {} },
        { "numbers and booleans are not read",
            "user_pref(\"extensions.zotero.dataDir\", 5);\nuser_pref(\"extensions.zotero.baseAttachmentPath\", true);\n",
            {} },
        { "no comma and blanks", "   user_pref(  \"extensions.zotero.dataDir\"   \"/a\"  ) ;  \n", { "/a", std::nullopt } },
        { "other names and lines", "// comment\npref(\"extensions.zotero.dataDir\", \"/x\");\n"
                                  "user_pref(\"extensions.zotero.dataDirX\", \"/y\");\n"
                                  "user_pref(\"Extensions.zotero.dataDir\", \"/z\");\n",
            {} },
        { "unterminated value", "user_pref(\"extensions.zotero.dataDir\", \"/a);\n", {} },
        { "escapes", R"(user_pref("extensions.zotero.baseAttachmentPath", "/a\u00e9\"b\tc\q");)",
            { std::nullopt, "/a\xC3\xA9\"b\tcq" } },
        { "empty value is kept", "user_pref(\"extensions.zotero.baseAttachmentPath\", \"\");", { std::nullopt, "" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_prefs_js(c.text), c.want);
    }
}

TEST(ZoteroJsStringLiteral, ReadsEscapesAndHandsBackTheRest)
{
    // `rest` is the text after the closing quote, where a caller can go on reading.
    struct LiteralCase {
        std::string_view text;
        std::optional<std::string> value; // nullopt: no literal.
        std::string_view rest;
    };
    LiteralCase const cases[] = {
        { R"("abc" tail)", "abc", " tail" },
        { " \t\"x\"", "x", "" },
        { R"("a\nb\rc\td")", "a\nb\rc\td", "" },
        { R"("\\ and \" and \/")", "\\ and \" and /", "" },
        { R"("\u0041\u00E9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD", "" },
        { R"("\u+041")", "A", "" },
        { R"("\uD800x")", "x", "" },   // A surrogate adds nothing.
        { R"("\uzzzzx")", "x", "" },   // Not hexadecimal: the four are used up.
        { R"("\u12"x")", "", "" },     // The quote is one of the four.
        { R"("\u-041")", "", "" },     // No sign but "+".
        { "\"\\u\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9!\"", "!", "" }, // Four characters, not four bytes.
        { "\"\\\xC3\xA9\"", "\xC3\xA9", "" },
        { R"("\u0000")", std::string(1, '\0'), "" },
        { R"("\u12)", std::nullopt, "" },
        { R"("abc)", std::nullopt, "" },
        { "\"abc\\", std::nullopt, "" },
        { "'abc'", std::nullopt, "" },
        { "abc", std::nullopt, "" },
        { "", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const literal = parse_js_string_literal(c.text);
        // A missing literal must not be dereferenced, so such a row ends here and the loop goes
        // on.
        if (!c.value) {
            EXPECT_FALSE(literal.has_value());
            continue;
        }
        ASSERT_TRUE(literal.has_value());
        EXPECT_EQ(literal->value, *c.value);
        EXPECT_EQ(literal->rest, c.rest);
    }
}

TEST(ZoteroAttachmentPath, ResolvesStoredPathsByTheirForm)
{
    struct ResolveCase {
        std::string_view stored;
        // Needed for the "attachments:" form alone, and then it must be absolute: "relative/lib"
        // resolves nothing.
        std::optional<fs::path> base;
        std::optional<fs::path> want;
    };
    // After "attachments:" both slashes separate, and empty and "." segments are dropped:
    // "/Papers//./2020/./x.pdf" leaves Papers, 2020, x.pdf below /lib. One ".." refuses the whole
    // path, as it could lead out of the base. An absolute path is only trimmed; its ".." stays,
    // and the base plays no part. The bare prefix gives the base folder, so a result need not name
    // a file.
    ResolveCase const cases[] = {
        { "attachments:Papers/2020/x.pdf", "/lib", "/lib/Papers/2020/x.pdf" },
        { "  attachments:Papers\\2020\\x.pdf\n", "/lib", "/lib/Papers/2020/x.pdf" },
        { "attachments:/Papers//./2020/./x.pdf", "/lib", "/lib/Papers/2020/x.pdf" },
        { "attachments:Papers/../x.pdf", "/lib", std::nullopt },
        { "attachments:..\\x.pdf", "/lib", std::nullopt },
        { "attachments:Papers/x.pdf", std::nullopt, std::nullopt },
        { "attachments:Papers/x.pdf", "relative/lib", std::nullopt },
        { "attachments:", "/lib", "/lib" },
        { "/srv/Papers/x.pdf", std::nullopt, "/srv/Papers/x.pdf" },
        { " /srv/Papers/../x.pdf ", "/lib", "/srv/Papers/../x.pdf" },
        { "Papers/x.pdf", "/lib", std::nullopt },
        { "\\Papers\\x.pdf", "/lib", std::nullopt },
        { "C:\\Papers\\x.pdf", "/lib", std::nullopt },
        { "   ", "/lib", std::nullopt },
        { "", "/lib", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(resolve_attachment_path(c.stored, c.base), c.want);
    }
}

TEST(ZoteroAttachmentPath, NamesTheFileOfAStoredPath)
{
    struct NameCase {
        std::string_view stored;
        std::optional<std::string> want;
    };
    // No base is needed for a name, so a relative path without the prefix, which does not resolve
    // above, still has one. A path that ends in a separator has none. The backslash separates only
    // after "attachments:".
    NameCase const cases[] = {
        { "attachments:Papers/x.pdf", "x.pdf" },
        { "attachments:Papers\\sub\\y.pdf", "y.pdf" },
        { " attachments:Papers/ z.pdf  ", "z.pdf" },
        { "attachments:Papers/", std::nullopt },
        { "attachments:", std::nullopt },
        { "x.pdf", "x.pdf" },
        { "/srv/Papers/x.pdf", "x.pdf" },
        { "/srv/Papers/a\\b.pdf", "a\\b.pdf" }, // A backslash is part of a POSIX name.
        { "/srv/Papers/", std::nullopt },
        { "  ", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(attachment_path_file_name(c.stored), c.want);
    }
}

/// A Zotero profile folder written by the test: profiles.ini and each profile's prefs.js.
class ZoteroBaseAttachmentPath : public ::testing::Test {
protected:
    void write_profiles(std::string_view ini) { write_text(m_profiles / "profiles.ini", ini); }
    // An empty argument leaves its line out, while a blank one such as "   " is written as a
    // value. The text is not escaped, so a backslash in it would be read as the start of an
    // escape.
    void write_prefs(std::string_view profile, std::string_view data_dir, std::string_view base)
    {
        std::string text = "// Mozilla User Preferences\n";
        if (!data_dir.empty())
            text += "user_pref(\"extensions.zotero.dataDir\", \"" + std::string(data_dir) + "\");\n";
        if (!base.empty())
            text += "user_pref(\"extensions.zotero.baseAttachmentPath\", \"" + std::string(base) + "\");\n";
        write_text(m_profiles / "Profiles" / profile / "prefs.js", text);
    }
    // The search gets only folders, so files that a test rewrites between two calls are seen by
    // the second. Without a data folder the choice falls to the default profile.
    std::optional<fs::path> find(std::optional<fs::path> const& data_dir)
    {
        return find_zotero_base_attachment_path(m_profiles, data_dir);
    }

    // Must stay declared before m_profiles, whose initializer uses it; members are initialized in
    // the order of declaration.
    TempFolder m_home { "zotero-profiles" };
    // The same place that zotero_profile_dir() gives for a HOME of m_home, so the search that
    // starts from HOME meets the same files.
    fs::path m_profiles = m_home / ".zotero" / "zotero";
    // The default is the middle profile, so choosing it cannot be mistaken for taking the first or
    // the last.
    std::string const kThreeProfiles = "[Profile0]\nPath=Profiles/first\n"
                                       "[Profile1]\nPath=Profiles/second\nDefault=1\n"
                                       "[Profile2]\nPath=Profiles/third\n";
};

TEST_F(ZoteroBaseAttachmentPath, ChoosesTheProfileThatUsesTheDataFolder)
{
    // Must exist, so that the spelling with ".." below can be recognized as the same folder on
    // disk.
    fs::create_directories(m_home / "Zotero");
    write_profiles(kThreeProfiles);
    write_prefs("first", "/nowhere/Zotero", "/base/first");
    write_prefs("second", "", "  /base/second  ");
    // The trailing "//" must not prevent the match.
    write_prefs("third", (m_home / "Zotero").string() + "//", "/base/third");

    EXPECT_EQ(find(m_home / "Zotero"), fs::path("/base/third"));
    // The same folder reached another way, and a trailing separator.
    EXPECT_EQ(find(m_home / ".zotero" / ".." / "Zotero" / ""), fs::path("/base/third"));
    // Folders that do not exist compare as text without trailing separators.
    EXPECT_EQ(find("/nowhere/Zotero\\/"), fs::path("/base/first"));
    // Differs from the first profile's folder only in the case of the "z", which is enough for no
    // match; the default answers.
    EXPECT_EQ(find("/nowhere/zotero"), fs::path("/base/second"));
    // No data folder, or one that no profile names: the default profile, trimmed.
    EXPECT_EQ(find(std::nullopt), fs::path("/base/second"));
    // "Other" is in no prefs.js, so this too falls back to the default.
    EXPECT_EQ(find(m_home / "Other"), fs::path("/base/second"));
    EXPECT_EQ(default_profile_base_attachment_path(fixed_environment({ { "HOME", m_home.path().string() } })),
        fs::path("/base/second"));
}

TEST_F(ZoteroBaseAttachmentPath, GivesNothingWhereTheChosenProfileSetsNoBase)
{
    write_profiles(kThreeProfiles);
    // "first" matches by data folder but has no base, "second" is the default with a blank one.
    // Only "third" has a usable base, and a search that kept looking would wrongly return it.
    write_prefs("first", "/data/first", "");
    write_prefs("second", "", "   ");
    write_prefs("third", "", "/base/third");
    // A matched profile without a base path: no other profile is tried.
    EXPECT_EQ(find("/data/first"), std::nullopt);
    // The default profile's blank base path.
    EXPECT_EQ(find(std::nullopt), std::nullopt);

    // The order is swapped as well: "third" now comes first and has a base, while "first" has
    // none.
    write_profiles("[Profile0]\nPath=Profiles/third\n[Profile1]\nPath=Profiles/first\n");
    EXPECT_EQ(find(std::nullopt), fs::path("/base/third")); // No default: the first profile.
}

// The files are completed step by step, so each nullopt has one cause left: the one named beside
// it.
TEST_F(ZoteroBaseAttachmentPath, GivesNothingForMissingOrBrokenFiles)
{
    EXPECT_EQ(find(std::nullopt), std::nullopt); // No profiles.ini.
    write_profiles("[General]\nStartWithLastProfile=1\n");
    EXPECT_EQ(find(std::nullopt), std::nullopt); // No profile in it.

    write_profiles("[Profile0]\nPath=Profiles/first\nDefault=1\n");
    EXPECT_EQ(find(std::nullopt), std::nullopt); // No prefs.js.
    // The byte 0xFF cannot occur in UTF-8. The line is otherwise complete, so only the encoding
    // can make it fail.
    write_text(m_profiles / "Profiles" / "first" / "prefs.js",
        "user_pref(\"extensions.zotero.baseAttachmentPath\", \"/base/\xFF\");\n");
    EXPECT_EQ(find(std::nullopt), std::nullopt); // prefs.js is not UTF-8.
    // The same profile with a readable prefs.js gives its base, which shows that the results
    // before came from the files' content.
    write_prefs("first", "", "/base/first");
    EXPECT_EQ(find(std::nullopt), fs::path("/base/first"));

    // prefs.js is good by now, so this failure can only come from profiles.ini.
    write_text(m_profiles / "profiles.ini", "[Profile0]\nPath=Profiles/first\xFF\n");
    EXPECT_EQ(find(std::nullopt), std::nullopt); // profiles.ini is not UTF-8.

    // A relative path taken as it is would be read against the working folder.
    write_profiles("[Profile0]\nIsRelative=0\nPath=Profiles/first\n");
    // A good prefs.js lies in Profiles/first below the profile folder, so this also shows that the
    // path is not quietly joined to that folder.
    EXPECT_EQ(find(std::nullopt), std::nullopt);
    write_profiles("[Profile0]\nIsRelative=0\nPath=" + (m_profiles / "Profiles" / "first").string() + "\n");
    EXPECT_EQ(find(std::nullopt), fs::path("/base/first"));
}

// Opening a pipe for reading in the ordinary way blocks until someone opens it for writing, which
// nobody does here. The search has to give up on such a file instead.
TEST_F(ZoteroBaseAttachmentPath, NeverWaitsOnANamedPipe)
{
    fs::create_directories(m_profiles / "Profiles" / "first");
    quorval::test::make_named_pipe(m_profiles / "profiles.ini");
    quorval::test::finishes_within(std::chrono::seconds(10), m_profiles / "profiles.ini",
        [&] { EXPECT_EQ(find(std::nullopt), std::nullopt); });
    // The pipe has to go first: write_profiles() would open it for writing and block, as it has no
    // reader.
    fs::remove(m_profiles / "profiles.ini");
    write_profiles("[Profile0]\nPath=Profiles/first\n");
    // profiles.ini is now a regular file that names this profile, so the search gets as far as the
    // pipe in place of prefs.js.
    quorval::test::make_named_pipe(m_profiles / "Profiles" / "first" / "prefs.js");
    quorval::test::finishes_within(std::chrono::seconds(10), m_profiles / "Profiles" / "first" / "prefs.js",
        [&] { EXPECT_EQ(find(std::nullopt), std::nullopt); });
}

} // namespace profiles_test
