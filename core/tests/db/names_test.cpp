#include <gtest/gtest.h>

#include "db/names.h"

#include <optional>
#include <string>
#include <string_view>

using namespace quorval::db;

namespace {

std::optional<std::string> name_opt(std::optional<std::string_view> text)
{
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

struct SplitCase {
    std::string_view author;
    std::string_view key;
    std::optional<std::string_view> family;
    std::optional<std::string_view> given;
};

SplitCase const kSplitCases[] = {
    // Family first with initials and given first meet under one key.
    { "Smith, J.A.", "smith|j", "Smith", "J.A." },
    { "J. Smith", "smith|j", "Smith", "J." },
    { "Last, First", "last|f", "Last", "First" },
    { "First Last", "last|f", "Last", "First" },
    // Accents fold, but not every special letter does.
    { "Müller, J.", "muller|j", "Müller", "J." },
    { "Muller, J.", "muller|j", "Muller", "J." },
    { "Ærø, K.", "æro|k", "Ærø", "K." },
    { "ÉMILE ZOLA", "zola|e", "ZOLA", "ÉMILE" },
    { "Strauß, Johann", "straus|j", "Strauß", "Johann" },
    { "Łukasz Dębski", "debski|ł", "Dębski", "Łukasz" },
    { "İpek Demir", "demir|i", "Demir", "İpek" }, // First of "i" + combining dot.
    // Particles stay on the side they are written on; a trailing suffix is
    // the last word and so the family name.
    { "Ludwig van Beethoven", "beethoven|l", "Beethoven", "Ludwig van" },
    { "van Beethoven, Ludwig", "van beethoven|l", "van Beethoven", "Ludwig" },
    { "Martin Luther King Jr.", "jr.|m", "Jr.", "Martin Luther King" },
    // Only the first comma splits.
    { "King, Martin Luther, Jr.", "king|m", "King", "Martin Luther, Jr." },
    { "Smith, , John", "smith|j", "Smith", ", John" },
    // Blank runs are one separator and given names are rebuilt with single spaces.
    { " \t John \u00A0  Ronald\u2003Tolkien \n", "tolkien|j", "Tolkien", "John Ronald" },
    { "Smith,   J.   A.  ", "smith|j", "Smith", "J.   A." },
    // A single word, or given names without a letter.
    { "Plato", "plato|", "Plato", std::nullopt },
    { "Smith,", "smith|", "Smith", std::nullopt },
    { "Smith, 1.2 --", "smith|", "Smith", "1.2 --" },
    { "Smith, 3rd", "smith|r", "Smith", "3rd" }, // Digits before the letter are skipped.
    // No family name: the whole trimmed string is folded, comma included.
    { " , John ", ", john", std::nullopt, "John" },
    { ",", ",", std::nullopt, std::nullopt },
    // Other scripts keep their letters, lower-cased one by one.
    { "Иван Петров", "петров|и", "Петров", "Иван" },
    { "王, 小明", "王|小", "王", "小明" },
    { "ΣΩΚΡΑΤΗΣ", "σωκρατησ|", "ΣΩΚΡΑΤΗΣ", std::nullopt },
    // Blank input.
    { "", "", std::nullopt, std::nullopt },
    { " \t\u3000", "", std::nullopt, std::nullopt },
};

TEST(SplitPersonName, SplitsCommonFormsAndKeysThemAlike)
{
    for (auto const& c : kSplitCases) {
        SCOPED_TRACE(c.author);
        auto const name = split_person_name(c.author);
        EXPECT_EQ(name.name_key, c.key);
        EXPECT_EQ(name.family_name, name_opt(c.family));
        EXPECT_EQ(name.given_names, name_opt(c.given));
    }
}

TEST(SplitPersonName, KeysBytesThatAreNotUtf8AsReplacementCharacters)
{
    auto const name = split_person_name("J. Sm\xFFth");
    EXPECT_EQ(name.family_name, std::optional<std::string>("Sm\xFFth"));
    EXPECT_EQ(name.name_key, "sm\uFFFDth|j");
}

struct FoldCase {
    char32_t from;
    char32_t to;
};

FoldCase const kFoldCases[] = {
    { U'A', U'a' },
    { U'z', U'z' },
    { U'7', U'7' },
    { U'-', U'-' },
    { U'\u00C5', U'a' }, // Å: upper case is lowered first, then folded.
    { U'\u0104', U'a' }, // Ą
    { U'\u010C', U'c' }, // Č
    { U'\u011A', U'e' }, // Ě
    { U'\u012A', U'i' }, // Ī
    { U'\u0143', U'n' }, // Ń
    { U'\u00D8', U'o' }, // Ø
    { U'\u0150', U'o' }, // Ő
    { U'\u0158', U'r' }, // Ř
    { U'\u1E9E', U's' }, // ẞ lowers to ß, which folds to one s.
    { U'\u015E', U's' }, // Ş
    { U'\u0164', U't' }, // Ť
    { U'\u016E', U'u' }, // Ů
    { U'\u0178', U'y' }, // Ÿ lowers to ÿ.
    { U'\u017B', U'z' }, // Ż
    { U'\u0130', U'i' }, // İ: first character of its two-character lower case.
    // Not in the table: lower-cased only.
    { U'\u00C6', U'\u00E6' }, // Æ
    { U'\u00D0', U'\u00F0' }, // Ð
    { U'\u00DE', U'\u00FE' }, // Þ
    { U'\u0110', U'\u0111' }, // Đ
    { U'\u010F', U'\u010F' }, // ď
    { U'\u011F', U'\u011F' }, // ğ
    { U'\u0141', U'\u0142' }, // Ł
    { U'\u0148', U'\u0148' }, // ň
    { U'\u0416', U'\u0436' }, // Ж
    { U'\u5C0F', U'\u5C0F' }, // 小
};

TEST(FoldNameChar, LowersAndStripsTableAccentsOnly)
{
    for (auto const& c : kFoldCases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.from));
        EXPECT_EQ(fold_name_char(c.from), c.to);
    }
}

TEST(FoldNameChar, FoldsEveryTableLetterInBothCases)
{
    struct Range {
        char32_t first;
        char32_t last;
        char32_t base;
    };
    Range const table[] = {
        { 0xE0, 0xE5, U'a' }, { 0x101, 0x101, U'a' }, { 0x103, 0x103, U'a' }, { 0x105, 0x105, U'a' },
        { 0xE7, 0xE7, U'c' }, { 0x107, 0x107, U'c' }, { 0x10D, 0x10D, U'c' },
        { 0xE8, 0xEB, U'e' }, { 0x113, 0x113, U'e' }, { 0x119, 0x119, U'e' }, { 0x11B, 0x11B, U'e' },
        { 0xEC, 0xEF, U'i' }, { 0x12B, 0x12B, U'i' },
        { 0xF1, 0xF1, U'n' }, { 0x144, 0x144, U'n' },
        { 0xF2, 0xF6, U'o' }, { 0xF8, 0xF8, U'o' }, { 0x14D, 0x14D, U'o' }, { 0x151, 0x151, U'o' },
        { 0x159, 0x159, U'r' },
        { 0xDF, 0xDF, U's' }, { 0x15B, 0x15B, U's' }, { 0x15F, 0x15F, U's' }, { 0x161, 0x161, U's' },
        { 0x165, 0x165, U't' },
        { 0xF9, 0xFC, U'u' }, { 0x16B, 0x16B, U'u' }, { 0x16F, 0x16F, U'u' }, { 0x171, 0x171, U'u' },
        { 0xFD, 0xFD, U'y' }, { 0xFF, 0xFF, U'y' },
        { 0x17A, 0x17A, U'z' }, { 0x17C, 0x17C, U'z' }, { 0x17E, 0x17E, U'z' },
    };
    for (auto const& range : table) {
        for (char32_t c = range.first; c <= range.last; ++c) {
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
            EXPECT_EQ(fold_name_char(c), range.base);
            // The Latin-1 capitals sit 0x20 below their small letters, those
            // of Latin Extended-A one below (ß and ÿ have none there).
            char32_t const upper = c < 0x100 ? c - 0x20 : c - 1;
            if (c != 0xDF && c != 0xFF) {
                EXPECT_EQ(fold_name_char(upper), range.base);
            }
        }
    }
}

struct IdCase {
    std::string_view text;
    std::optional<std::string_view> want;
};

IdCase const kOrcidCases[] = {
    { "0000-0002-1825-0097", "0000-0002-1825-0097" },
    { "https://orcid.org/0000-0002-1825-009x/", "0000-0002-1825-009X" },
    { "  http://orcid.org/0000-0002-1825-0097// \n", "0000-0002-1825-0097" },
    { "orcid.org/ 0000-0002-1825-0097 /", "0000-0002-1825-0097" }, // Trimmed again after the slash.
    { "0000-0002-1825-0000", "0000-0002-1825-0000" },             // The check digit is not verified.
    { "0000-0002-1825-009", std::nullopt },                        // 18 bytes.
    { "0000-0002-1825-00970", std::nullopt },                      // 20 bytes.
    { "0000-00021825-00970", std::nullopt },                       // Two hyphens.
    { "0000-0002-18-5-0097", std::nullopt },                       // Four hyphens.
    { "https://orcid.org/", std::nullopt },
    { "", std::nullopt },
};

TEST(NormalizeOrcid, TakesTheBareIdInUpperCase)
{
    for (auto const& c : kOrcidCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_orcid(c.text), name_opt(c.want));
    }
}

IdCase const kOpenAlexCases[] = {
    { "https://openalex.org/A5023888391/", "A5023888391" },
    { "A5023888391", "A5023888391" },
    { " https://api.openalex.org/authors/A42 ", "A42" },
    { "A", std::nullopt },
    { "W2741809807", std::nullopt }, // A work, not an author.
    { "a5023888391", std::nullopt },
    { "A12x", std::nullopt },
    { "https://openalex.org/A42 /", std::nullopt }, // No second trim.
    { "///", std::nullopt },
    { "", std::nullopt },
};

TEST(NormalizeOpenAlexAuthorId, TakesTheBareAuthorId)
{
    for (auto const& c : kOpenAlexCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_openalex_author_id(c.text), name_opt(c.want));
    }
}

} // namespace
