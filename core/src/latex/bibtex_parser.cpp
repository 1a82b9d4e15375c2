/*
 * Turns BibTeX text into entries in one forward pass and later turns their raw values into plain
 * text and person names. The reader moves a single cursor from "@" to "@", and each helper leaves
 * it just past what it took, so the order of the calls is the grammar. Macros are looked up while
 * a value is read, so a definition must come before its use. Values keep their inner braces,
 * because name splitting and the case test need them; the braces go when a field is rendered or a
 * name's words are joined. The first syntax error ends the parse.
 */
#include "latex/bibtex_parser.h"

#include "base/text.h"
#include "base/utf8.h"

#include <fmt/core.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace quorval::latex {

namespace {

// Predefined as BibTeX's standard styles define them; a file may redefine them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kBibtexMonths { {
    { "jan", "January" },
    { "feb", "February" },
    { "mar", "March" },
    { "apr", "April" },
    { "may", "May" },
    { "jun", "June" },
    { "jul", "July" },
    { "aug", "August" },
    { "sep", "September" },
    { "oct", "October" },
    { "nov", "November" },
    { "dec", "December" },
} };

// Macros copied into macros double with every definition; the expanded text
// of a whole file may grow to this floor plus eight times the file's size,
// which ordinary abbreviation macros never come near.
constexpr std::size_t kBibtexExpansionFloor = std::size_t { 64 } << 20;
// A file of 1 MiB may expand to 64 + 8 = 72 MiB in total, counted over all its values together.
constexpr std::size_t kBibtexExpansionFactor = 8;

bool bibtex_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// BibTeX's identifier characters: anything printable except the characters
// that structure a database.
bool bibtex_is_name_char(char c)
{
    // The casts matter where char is signed: a byte of a UTF-8 sequence would be negative there
    // and fail the 0x20 test. With them, bytes from 0x80 up count as name characters.
    if (bibtex_is_space(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return false;
    switch (c) {
    case '"':
    case '#':
    case '%':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '=':
    case '{':
    case '}':
        return false;
    default:
        return true;
    }
}

bool bibtex_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

class BibtexReader {
public:
    // Keeps a view of the text, so the text must outlive the reader. The months go in first, so
    // that a later @string of the same name replaces them.
    explicit BibtexReader(std::string_view text)
        : m_text(text)
        , m_budget(kBibtexExpansionFloor + kBibtexExpansionFactor * text.size())
    {
        for (auto const& [name, value] : kBibtexMonths)
            m_macros.emplace(name, value);
    }

    Result<BibtexDatabase> read()
    {
        BibtexDatabase db;
        while (true) {
            std::size_t const at = m_text.find_first_of("@%", m_pos);
            if (at == std::string_view::npos)
                break;
            if (m_text[at] == '%') {
                // A commented-out entry ("%@article{...") is no entry.
                std::size_t const end = m_text.find('\n', at);
                m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
                continue;
            }
            // Moving past the "@" before anything else means that every later continue has made
            // progress and the same "@" is not found again.
            m_pos = at + 1;
            skip_space();
            std::string const type(read_name());
            if (type.empty())
                continue; // A stray "@" in the text between entries.
            // The lower-case form only picks the branch; the entry keeps its type as the file
            // spells it.
            std::string const lower = text::ascii_lower(type);
            if (lower == "comment") {
                QV_TRY(skip_comment_group(at));
                continue;
            }
            skip_space_and_comments();
            if (at_end() || (peek() != '{' && peek() != '('))
                continue; // "@word" in the text between entries, not an entry.
            // Which of the two delimiters opened the group is not remembered, since is_close
            // accepts either at the end.
            ++m_pos;
            if (lower == "preamble") {
                auto value = QV_TRY(read_value(at, "@preamble"));
                QV_TRY(expect_close(at, "@preamble"));
                db.preambles.push_back(std::move(value));
            } else if (lower == "string") {
                QV_TRY(read_macro(at));
            } else {
                // An error here leaves read() at once, so the entries gathered so far are not
                // returned.
                db.entries.push_back(QV_TRY(read_entry(at, type)));
            }
        }
        return db;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    // Entries ask in file order, so the count goes on from the last answer
    // instead of starting over at the top for each one.
    std::size_t line_of(std::size_t offset) const
    {
        offset = std::min(offset, m_text.size());
        auto const count = [&](std::size_t from, std::size_t to) {
            return static_cast<std::size_t>(std::count(m_text.begin() + static_cast<std::ptrdiff_t>(from),
                m_text.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
        };
        // An offset before the last counted one is counted from the top without touching the
        // cached pair, so that pair still matches for the next question further on.
        if (offset < m_counted_to)
            return 1 + count(0, offset);
        m_counted_lines += count(m_counted_to, offset);
        m_counted_to = offset;
        return 1 + m_counted_lines;
    }

    std::unexpected<std::string> fail(std::size_t offset, std::string_view what) const
    {
        return std::unexpected(fmt::format("line {}: {}", line_of(offset), what));
    }

    // What stands at the reader's position, for messages.
    std::string found() const
    {
        if (at_end())
            return "the end of the file";
        char const c = peek();
        // Bytes outside printable ASCII are written as hex, so a message does not carry half of a
        // UTF-8 sequence: an "é" in the wrong place is reported as byte 0xc3.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
        return fmt::format("\"{}\"", c);
    }

    void skip_space()
    {
        while (!at_end() && bibtex_is_space(peek()))
            ++m_pos;
    }

    // Inside an entry a line from "%" on is a comment, as biber reads it.
    void skip_space_and_comments()
    {
        while (!at_end()) {
            if (bibtex_is_space(peek())) {
                ++m_pos;
            } else if (peek() == '%') {
                std::size_t const end = m_text.find('\n', m_pos);
                m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
            } else {
                break;
            }
        }
    }

    // Returns an empty view and leaves the cursor where it was when no name character stands
    // there; callers test for that. The view points into the source text, so it stays valid as the
    // cursor moves on.
    std::string_view read_name()
    {
        std::size_t const start = m_pos;
        while (!at_end() && bibtex_is_name_char(peek()))
            ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    // "@comment" drops the group after it; without one only the word goes,
    // and what follows is ordinary text between entries. A group that never
    // closes is an error like an entry that never closes (reading on after
    // it would rescan the rest of the text for every such comment).
    Result<void> skip_comment_group(std::size_t at)
    {
        std::size_t const saved = m_pos;
        skip_space();
        if (at_end() || (peek() != '{' && peek() != '(')) {
            m_pos = saved;
            return {};
        }
        char const open = peek();
        char const close = open == '{' ? '}' : ')';
        std::size_t depth = 0;
        // Only the kind of delimiter that opened the group is counted, so "(a } b)" ends at the
        // ")". A backslash has no effect here, unlike in braced_end. The scan starts on the
        // opening delimiter, so depth is at least 1 before the first decrement.
        for (std::size_t i = m_pos; i < m_text.size(); ++i) {
            char const c = m_text[i];
            if (c == open) {
                ++depth;
            } else if (c == close && --depth == 0) {
                m_pos = i + 1;
                return {};
            }
        }
        return fail(at, "@comment is not closed before the end of the file");
    }

    // An entry opened with "{" may close with ")" and the other way round:
    // files that mix them are common enough, and nothing else can stand there.
    static bool is_close(char c) { return c == '}' || c == ')'; }

    // Takes one optional comma before the closing delimiter, so a definition ending in ",}" is
    // accepted. Running out of text is reported at the entry's start, where the reader can find
    // it, and a wrong character at its own place.
    Result<void> expect_close(std::size_t entry_at, std::string_view what)
    {
        skip_space_and_comments();
        if (!at_end() && peek() == ',') {
            ++m_pos;
            skip_space_and_comments();
        }
        if (at_end())
            return fail(entry_at, fmt::format("{} is not closed before the end of the file", what));
        if (!is_close(peek()))
            return fail(m_pos, fmt::format("expected the end of {}, found {}", what, found()));
        ++m_pos;
        return {};
    }

    Result<void> charge(std::size_t bytes)
    {
        // Comparing before subtracting keeps the unsigned budget from wrapping. In a small file, a
        // macro of 10 bytes that each further definition doubles has used 41,943,030 bytes after
        // 21 doublings; the next needs 41,943,040 more, which passes the 67,108,864 of the floor,
        // and the parse ends.
        if (bytes > m_budget)
            return fail(m_pos, fmt::format("the values grow past {} bytes once macros are expanded",
                                   kBibtexExpansionFloor + kBibtexExpansionFactor * m_text.size()));
        m_budget -= bytes;
        return {};
    }

    // The end of the group whose opening brace is at `open`: one past its
    // closing brace, or none. `\{` and `\}` do not count.
    std::optional<std::size_t> braced_end(std::size_t open) const
    {
        std::size_t depth = 0;
        for (std::size_t i = open; i < m_text.size(); ++i) {
            char const c = m_text[i];
            if (c == '\\') {
                // Skips the escaped character. After a backslash at the very end this steps past
                // the text, which the loop condition catches.
                ++i;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return i + 1;
            }
        }
        return std::nullopt;
    }

    // A quote inside braces does not end the value: "a {"} b" runs to its last quote. The scan
    // starts after the opening quote, so depth counts braces alone.
    std::optional<std::size_t> quoted_end(std::size_t open) const
    {
        std::size_t depth = 0;
        for (std::size_t i = open + 1; i < m_text.size(); ++i) {
            char const c = m_text[i];
            if (c == '\\') {
                ++i;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}') {
                if (depth == 0)
                    return std::nullopt; // A closing brace that nothing opened.
                --depth;
            } else if (c == '"' && depth == 0) {
                return i + 1;
            }
        }
        return std::nullopt;
    }

    // A value: pieces in braces or quotes, numbers and macro names joined by "#".
    Result<std::string> read_value(std::size_t entry_at, std::string_view what)
    {
        std::string value;
        while (true) {
            skip_space_and_comments();
            if (at_end())
                return fail(entry_at, fmt::format("{} is not closed before the end of the file", what));
            std::size_t const start = m_pos;
            char const c = peek();
            std::string_view piece;
            if (c == '{') {
                auto const end = braced_end(start);
                if (!end)
                    return fail(start, fmt::format("the braces of a value in {} are not balanced", what));
                // The end is one past the closing brace, so the inside is two shorter than the
                // group. For "{a {b} c}" at offset 0 the end is 9 and the piece is the 7
                // characters "a {b} c", inner braces included.
                piece = m_text.substr(start + 1, *end - start - 2);
                m_pos = *end;
            } else if (c == '"') {
                auto const end = quoted_end(start);
                if (!end)
                    return fail(start, fmt::format("a quoted value in {} does not end (or its braces are not balanced)", what));
                piece = m_text.substr(start + 1, *end - start - 2);
                m_pos = *end;
            } else if (bibtex_is_digit(c)) {
                // A number stops at the first other character. In "12a" the value is "12", and the
                // caller then refuses the "a", as it expects a comma or a closing delimiter.
                while (!at_end() && bibtex_is_digit(peek()))
                    ++m_pos;
                piece = m_text.substr(start, m_pos - start);
            } else if (bibtex_is_name_char(c)) {
                std::string_view const name = read_name();
                // Names are matched in lower case, so JAN finds "jan". A name with no definition
                // stands for itself instead of being an error.
                auto const macro = m_macros.find(text::ascii_lower(name));
                piece = macro == m_macros.end() ? name : std::string_view(macro->second);
            } else {
                return fail(start, fmt::format("expected a value in {}, found {}", what, found()));
            }
            // Literal pieces are separate parts of the file and cannot add up to more than its
            // size, so it takes macro expansion to use up the budget. The charge comes before the
            // append, so an oversized piece is not copied.
            QV_TRY(charge(piece.size()));
            // Pieces are joined with nothing between them: jan # " 5" gives "January 5". A piece
            // may be a view into the macro table, which does not change while a value is being
            // read.
            value += piece;
            skip_space_and_comments();
            // The end of the text is no error at this point; the callers look for the closing
            // delimiter and report its absence.
            if (at_end() || peek() != '#')
                return value;
            ++m_pos;
        }
    }

    Result<void> read_macro(std::size_t at)
    {
        skip_space_and_comments();
        std::string_view const name = read_name();
        if (name.empty())
            return fail(m_pos, fmt::format("expected a macro name in @string, found {}", found()));
        skip_space_and_comments();
        if (at_end() || peek() != '=')
            return fail(m_pos, fmt::format("expected \"=\" after the macro name \"{}\", found {}", name, found()));
        ++m_pos;
        std::string const what = fmt::format("@string \"{}\"", name);
        auto value = QV_TRY(read_value(at, what));
        QV_TRY(expect_close(at, what));
        // Stored only once the value is complete and the definition closed, so a macro may be
        // redefined from its own old value, as in a = a # "x". A later definition replaces an
        // earlier one.
        m_macros.insert_or_assign(text::ascii_lower(name), std::move(value));
        return {};
    }

    Result<BibtexEntry> read_entry(std::size_t at, std::string type)
    {
        BibtexEntry entry;
        entry.entry_type = std::move(type);
        entry.line = line_of(at);
        skip_space_and_comments();
        std::size_t const key_start = m_pos;
        while (!at_end()) {
            // A cite key may hold more than a name does: it ends only at white space, a comma, a
            // brace or ")", so "o'neil2020" is one key although the apostrophe would end a name.
            char const c = peek();
            if (bibtex_is_space(c) || c == ',' || c == '{' || c == '}' || c == ')')
                break;
            ++m_pos;
        }
        entry.key = m_text.substr(key_start, m_pos - key_start);
        if (entry.key.empty())
            return fail(key_start, fmt::format("the @{} entry has no cite key", entry.entry_type));
        std::string const what = fmt::format("entry \"{}\"", entry.key);
        std::unordered_set<std::string> names;
        skip_space_and_comments();
        if (at_end())
            return fail(at, fmt::format("{} is not closed before the end of the file", what));
        // An entry with a key and no fields, such as "@misc{key}", is complete here.
        if (is_close(peek())) {
            ++m_pos;
            return entry;
        }
        if (peek() != ',')
            return fail(m_pos, fmt::format("expected \",\" after the cite key of {}, found {}", what, found()));
        ++m_pos;
        while (true) {
            skip_space_and_comments();
            if (at_end())
                return fail(at, fmt::format("{} is not closed before the end of the file", what));
            // Handles both ways an entry ends: after a trailing comma, and directly after a value,
            // where the code at the end of the loop leaves the delimiter in place for this test.
            if (is_close(peek())) {
                ++m_pos;
                return entry;
            }
            std::string_view const name = read_name();
            if (name.empty())
                return fail(m_pos, fmt::format("expected a field name in {}, found {}", what, found()));
            skip_space_and_comments();
            if (at_end() || peek() != '=')
                return fail(m_pos, fmt::format("expected \"=\" after the field \"{}\" in {}, found {}", name, what, found()));
            ++m_pos;
            auto value = QV_TRY(read_value(at, what));
            std::string lower = text::ascii_lower(name);
            // The first of several fields with the same name wins, compared in lower case, so
            // "Title" and "title" are the same field. The later value is still parsed and charged
            // before it is dropped.
            if (!repeated_field(entry, names, lower))
                entry.fields.push_back({ std::move(lower), std::move(value) });
            skip_space_and_comments();
            if (at_end())
                return fail(at, fmt::format("{} is not closed before the end of the file", what));
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (!is_close(peek()))
                return fail(m_pos, fmt::format("expected \",\" or the end of {} after the field \"{}\", found {}",
                                       what, name, found()));
        }
    }

    // Whether the entry already has the field. Entries have a dozen fields, so
    // a scan is cheapest; past that a set keeps a hostile entry of a million
    // fields from costing a million scans.
    static bool repeated_field(BibtexEntry const& entry, std::unordered_set<std::string>& names, std::string const& name)
    {
        constexpr std::size_t kScanLimit = 32;
        if (entry.fields.size() < kScanLimit) {
            // Below the limit the set stays empty, and that emptiness is what later tells that it
            // has yet to be filled.
            return std::any_of(entry.fields.begin(), entry.fields.end(),
                [&](BibtexField const& field) { return field.name == name; });
        }
        if (names.empty()) {
            for (auto const& field : entry.fields)
                names.insert(field.name);
        }
        // Above the limit a false answer also records the name, so the caller has to append the
        // field right after it. The 33rd distinct field first copies the 32 names already there,
        // then adds its own.
        return !names.insert(name).second;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    // This and the next field form a pair: m_counted_lines is the number of line breaks before
    // offset m_counted_to. They are mutable so that the const message helpers can move them on.
    mutable std::size_t m_counted_to = 0;
    mutable std::size_t m_counted_lines = 0;
    // Bytes of value text that may still be produced; it only goes down.
    std::size_t m_budget;
    // Keyed by the lower-case macro name, with fully expanded values, so a lookup never has to
    // expand further.
    std::unordered_map<std::string, std::string> m_macros;
};

// Appends `text` with every run of white space that holds a line break
// folded into one space.
void bibtex_append_folded(std::string& out, std::string_view text)
{
    // Runs without a line break are copied unchanged: "a  b" keeps both spaces, while a space, a
    // line break and an indent between two words become one space.
    std::size_t i = 0;
    while (i < text.size()) {
        if (!bibtex_is_space(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        bool breaks = false;
        while (j < text.size() && bibtex_is_space(text[j])) {
            breaks = breaks || text[j] == '\n' || text[j] == '\r';
            ++j;
        }
        if (breaks)
            out += ' ';
        else
            out.append(text.substr(i, j - i));
        i = j;
    }
}

// ---------------------------------------------------------------------------
// Names

// The case of a word for the von rule: the first letter outside braces, or
// the letter of an accent group "{\'e}" at its start ("{\ae}" and the like
// by the command's own case); none when the word has no such letter.
enum class BibtexWordCase { Lower, Upper, None };

// Judges one character and moves i past it, since the callers loop on i. ASCII is decided without
// ICU; other characters are decoded first.
BibtexWordCase bibtex_letter_case(std::string_view s, std::size_t& i)
{
    unsigned char const c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        if (c >= 'a' && c <= 'z')
            return BibtexWordCase::Lower;
        if (c >= 'A' && c <= 'Z')
            return BibtexWordCase::Upper;
        return BibtexWordCase::None;
    }
    char32_t const cp = next_code_point(s, i);
    if (u_islower(static_cast<UChar32>(cp)))
        return BibtexWordCase::Lower;
    // Title-case letters such as "ǅ" count as upper case. Letters without case, such as Chinese
    // ones, give None, and the caller looks further along the word.
    if (u_isupper(static_cast<UChar32>(cp)) || u_istitle(static_cast<UChar32>(cp)))
        return BibtexWordCase::Upper;
    return BibtexWordCase::None;
}

BibtexWordCase bibtex_accent_group_case(std::string_view group)
{
    // `group` starts after "{\".
    std::size_t i = 0;
    while (i < group.size() && ((group[i] >= 'a' && group[i] <= 'z') || (group[i] >= 'A' && group[i] <= 'Z')))
        ++i;
    std::string_view const command = group.substr(0, i);
    static constexpr std::string_view kLetterCommands[] = { "i", "j", "oe", "OE", "ae", "AE", "aa", "AA", "o", "O", "l", "L", "ss" };
    // These commands are letters themselves, so their own spelling decides: "ae" is lower, "AE"
    // upper. Other commands fall through to the letter they act on, so "c C" gives Upper from the
    // "C".
    if (std::find(std::begin(kLetterCommands), std::end(kLetterCommands), command) != std::end(kLetterCommands))
        return command[0] >= 'a' ? BibtexWordCase::Lower : BibtexWordCase::Upper;
    if (command.empty() && i < group.size())
        ++i; // A one-symbol command such as \' or \".
    while (i < group.size()) {
        if (group[i] == '\\') {
            ++i;
            while (i < group.size() && ((group[i] >= 'a' && group[i] <= 'z') || (group[i] >= 'A' && group[i] <= 'Z')))
                ++i;
            continue;
        }
        auto const found = bibtex_letter_case(group, i);
        if (found != BibtexWordCase::None)
            return found;
    }
    return BibtexWordCase::None;
}

// The end of the group whose "{" is at `open` in `s`: its "}" or s.size().
std::size_t bibtex_group_close(std::string_view s, std::size_t open)
{
    // Returns the index of the closing brace itself, where braced_end returns one past it. For an
    // unclosed group the result is s.size(), and the caller's next index then ends its loop.
    std::size_t depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '{') {
            ++depth;
        } else if (s[i] == '}' && --depth == 0) {
            return i;
        }
    }
    return s.size();
}

// The first letter with a case decides, so "d'Aubert" is lower. A plain brace group is passed
// over: "{von}" has no letter left and is not lower, which lets a file keep such a word out of the
// von part.
bool bibtex_word_is_lower(std::string_view word)
{
    std::size_t i = 0;
    while (i < word.size()) {
        char const c = word[i];
        if (c == '{') {
            std::size_t const close = bibtex_group_close(word, i);
            if (i + 1 < word.size() && word[i + 1] == '\\') {
                // The length covers the group after its "{\" and without its "}": for "{\'e}" the
                // close is 4, leaving the two characters "'e". When the word ends right after the
                // backslash, the length is 0.
                auto const found = bibtex_accent_group_case(word.substr(i + 2, close - std::min(close, i + 2)));
                if (found != BibtexWordCase::None)
                    return found == BibtexWordCase::Lower;
            }
            i = close + 1;
            continue;
        }
        if (c == '\\') {
            // A command outside braces is no letter of the name; skip its name.
            ++i;
            while (i < word.size() && ((word[i] >= 'a' && word[i] <= 'z') || (word[i] >= 'A' && word[i] <= 'Z')))
                ++i;
            continue;
        }
        auto const found = bibtex_letter_case(word, i);
        if (found != BibtexWordCase::None)
            return found == BibtexWordCase::Lower;
    }
    return false;
}

// Pieces of `s` cut where `is_cut` holds outside braces; the cut characters go.
template <class Cut>
std::vector<std::string_view> bibtex_split_outside_braces(std::string_view s, Cut is_cut)
{
    // The pieces are views into s, and there is one more than there are cuts, empty ones included:
    // "a,,b" gives three. A closing brace that nothing opened leaves depth at 0 instead of
    // wrapping it.
    std::vector<std::string_view> pieces;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char const c = s[i];
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            depth = depth == 0 ? 0 : depth - 1;
        } else if (depth == 0 && is_cut(c)) {
            pieces.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

std::vector<std::string_view> bibtex_words(std::string_view part)
{
    // "~" is TeX's unbreakable space, so "J.~R. Smith" has three words. Neighbouring separators
    // leave empty pieces, which are dropped.
    auto pieces = bibtex_split_outside_braces(part, [](char c) { return bibtex_is_space(c) || c == '~'; });
    std::erase_if(pieces, [](std::string_view w) { return w.empty(); });
    return pieces;
}

std::string bibtex_join_words(std::span<std::string_view const> words)
{
    std::string joined;
    for (auto const word : words) {
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    // Braces go only now, after the words have been cut and their case judged on the raw text.
    return render_bibtex_verbatim(joined);
}

// The names of a list: cut at "and" between white space, outside braces.
std::vector<std::string_view> bibtex_split_names(std::string_view raw)
{
    std::vector<std::string_view> names;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char const c = raw[i];
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            depth = depth == 0 ? 0 : depth - 1;
        } else if (depth == 0 && bibtex_is_space(c) && i + 4 < raw.size() && text::ascii_lower(raw[i + 1]) == 'a'
                   && text::ascii_lower(raw[i + 2]) == 'n' && text::ascii_lower(raw[i + 3]) == 'd'
                   && bibtex_is_space(raw[i + 4])) {
            names.push_back(raw.substr(start, i - start));
            // The next name starts at the white space after "and", and i lands there too, so that
            // space can also begin the next separator. "A and and B" gives "A", an empty piece and
            // " B"; parse_bibtex_names drops the empty one.
            start = i + 4;
            i += 3;
        }
    }
    names.push_back(raw.substr(start));
    return names;
}

// The name must be trimmed and hold at least one word, or n - 1 below would wrap;
// parse_bibtex_names checks this first.
Result<BibtexPerson> bibtex_person(std::string_view name)
{
    BibtexPerson person;
    if (name == "others") {
        person.family = "others";
        return person;
    }
    auto const parts = bibtex_split_outside_braces(name, [](char c) { return c == ','; });
    if (parts.size() == 1) {
        // First von Last: the last word is always the family name.
        auto const words = bibtex_words(parts[0]);
        std::span<std::string_view const> all(words);
        std::size_t const n = words.size();
        std::size_t von_start = 0;
        while (von_start + 1 < n && !bibtex_word_is_lower(words[von_start]))
            ++von_start;
        // No lower-case word comes before the last one: "Donald Knuth" becomes given "Donald",
        // family "Knuth". A single word is the family name even in lower case.
        if (von_start + 1 >= n) {
            person.given = bibtex_join_words(all.first(n - 1));
            person.family = bibtex_join_words(all.subspan(n - 1));
            return person;
        }
        // The von part runs from the first lower-case word to the last one before the final word.
        // In "Maria de la Cruz Lopez" von_start is 1 and von_end drops from 4 to 3, giving prefix
        // "de la" and family "Cruz Lopez".
        std::size_t von_end = n - 1; // One past the von part's last word.
        while (von_end > von_start + 1 && !bibtex_word_is_lower(words[von_end - 1]))
            --von_end;
        person.given = bibtex_join_words(all.first(von_start));
        person.prefix = bibtex_join_words(all.subspan(von_start, von_end - von_start));
        person.family = bibtex_join_words(all.subspan(von_end));
        return person;
    }
    // von Last, [Jr,] First.
    auto const words = bibtex_words(parts[0]);
    if (words.empty())
        return std::unexpected(fmt::format("the name \"{}\" has no family name before its comma", render_bibtex_verbatim(name)));
    std::span<std::string_view const> all(words);
    // Before the comma there is no given name, so everything up to the last lower-case word is
    // prefix and at least one word stays family: "van der Berg, Jan" gives prefix "van der",
    // family "Berg".
    std::size_t von_end = words.size() - 1;
    while (von_end > 0 && !bibtex_word_is_lower(words[von_end - 1]))
        --von_end;
    person.prefix = bibtex_join_words(all.first(von_end));
    person.family = bibtex_join_words(all.subspan(von_end));
    std::size_t first_part = 1;
    // With two commas the middle part is the suffix: "King, Jr., Martin" gives suffix "Jr.". Parts
    // after the third are kept in the given name, joined by commas.
    if (parts.size() >= 3) {
        auto const suffix = bibtex_words(parts[1]);
        person.suffix = bibtex_join_words(suffix);
        first_part = 2;
    }
    std::string given;
    for (std::size_t p = first_part; p < parts.size(); ++p) {
        auto const given_words = bibtex_words(parts[p]);
        std::string const piece = bibtex_join_words(given_words);
        if (piece.empty())
            continue;
        if (!given.empty())
            given += ", ";
        given += piece;
    }
    person.given = std::move(given);
    return person;
}

} // namespace

// The name has to be given in lower case, as the reader stores it. The view points into the entry
// and lasts only as long as that field does.
std::optional<std::string_view> BibtexEntry::raw_field(std::string_view lower_name) const
{
    for (auto const& f : fields) {
        if (f.name == lower_name)
            return std::string_view(f.raw);
    }
    return std::nullopt;
}

// Renders anew on each call. Name lists should be split from raw_field instead: "{Research and
// Development Office}" is one name while its braces stand and would be two without them.
std::optional<std::string> BibtexEntry::field(std::string_view lower_name) const
{
    auto const raw = raw_field(lower_name);
    if (!raw)
        return std::nullopt;
    return render_bibtex_verbatim(*raw);
}

// Each call has its own reader, so macros defined in one file are unknown in the next.
Result<BibtexDatabase> parse_bibtex(std::string_view text)
{
    return BibtexReader(text).read();
}

std::string render_bibtex_verbatim(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char const c = raw[i];
        if (c == '\\') {
            // The backslash and the character after it are copied together, so "\{" keeps its
            // brace and "\$" does not open math. White space after a backslash is left for the
            // folding below.
            out += c;
            if (i + 1 < raw.size() && !bibtex_is_space(raw[i + 1]))
                out += raw[++i];
            ++i;
            continue;
        }
        if (c == '$') {
            std::size_t j = i + 1;
            while (j < raw.size() && raw[j] != '$')
                j += raw[j] == '\\' ? 2 : 1;
            if (j < raw.size()) {
                // Math is copied with its dollar signs and braces: "$x^{2}$" stays as it is, while
                // "{DNA}" becomes "DNA".
                bibtex_append_folded(out, raw.substr(i, j + 1 - i));
                i = j + 1;
                continue;
            }
            out += c; // A lone dollar sign is text.
            ++i;
            continue;
        }
        if (c == '{' || c == '}') {
            ++i;
            continue;
        }
        if (bibtex_is_space(c)) {
            std::size_t j = i;
            while (j < raw.size() && bibtex_is_space(raw[j]))
                ++j;
            bibtex_append_folded(out, raw.substr(i, j - i));
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    // Trimmed last, because dropping braces can bring spaces to the ends: "{ A }" becomes "A".
    return std::string(text::trim_ascii_space(out));
}

Result<std::vector<BibtexPerson>> parse_bibtex_names(std::string_view raw)
{
    std::vector<BibtexPerson> persons;
    for (auto const name : bibtex_split_names(raw)) {
        std::string_view const trimmed = text::trim_ascii_space(name);
        // The second test catches a piece such as "~", which is not empty after trimming but has
        // no words.
        if (trimmed.empty() || bibtex_words(trimmed).empty())
            continue;
        // One name that cannot be read fails the whole list. A list without names gives an empty
        // vector, not an error.
        persons.push_back(QV_TRY(bibtex_person(trimmed)));
    }
    return persons;
}

} // namespace quorval::latex
