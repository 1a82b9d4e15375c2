#include "latex/latex_markup.h"

#include "base/regex.h"
#include "base/utf8.h"

#include <array>
#include <vector>
#include <utility>

namespace quorval::latex {

namespace {

// Byte offsets in these helpers always land on character boundaries of valid
// UTF-8: every pattern searched for starts with an ASCII byte, which never
// occurs inside a multi-byte character. Invalid bytes are copied as they are.

// Whether the character at `at` is white space, advancing `next` past it.
// ASCII, nearly all of the text, is decided without decoding.
bool latex_markup_space_at(std::string_view text, std::size_t at, std::size_t& next)
{
    auto const byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        next = at + 1;
        return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    }
    next = at;
    return is_unicode_white_space(next_code_point(text, next));
}

bool latex_markup_is_space_at(std::string_view text, std::size_t at)
{
    std::size_t next = at;
    return latex_markup_space_at(text, at, next);
}

// The offset of the first character at or after `at` that is not white space.
std::size_t latex_markup_skip_space(std::string_view text, std::size_t at)
{
    std::size_t next = at;
    while (at < text.size() && latex_markup_space_at(text, at, next)) {
        at = next;
    }
    return at;
}

// Every occurrence of `from`, left to right and without overlaps, replaced by
// `to`.
std::string latex_markup_replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        std::size_t const hit = text.find(from, at);
        if (hit == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

// `\penalty` takes an integer (plainnat writes "29\penalty0 (5):\penalty0
// 1189--1232"). Dropping only the command word would leave that number in the
// text, where it reads as a volume or a page, so the number goes with it:
// optional white space, an optional sign and the digits.
std::string latex_markup_drop_penalties(std::string_view text)
{
    static constexpr std::string_view kWord = "\\penalty";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        std::size_t const hit = text.find(kWord, at);
        if (hit == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, hit - at));
        out.push_back(' ');
        at = hit + kWord.size();
        std::size_t number = latex_markup_skip_space(text, at);
        if (number < text.size() && (text[number] == '-' || text[number] == '+')) {
            ++number;
        }
        std::size_t const digits = number;
        while (number < text.size() && text[number] >= '0' && text[number] <= '9') {
            ++number;
        }
        if (number > digits) {
            at = number;
        }
    }
    out.append(text.substr(at));
    return out;
}

// The brace groups of one text for a pass that looks up many of them. A
// pass that fails to use a group goes on inside it, so hostile nests such as
// thousands of "\\textit{" without their "}" would be scanned once per
// brace, each time to the end. The finder scans directly while groups are
// used whole, and after the first one that is not, answers from a table of
// every group's end built in one pass.
class LatexMarkupGroupFinder {
public:
    explicit LatexMarkupGroupFinder(std::string_view text)
        : m_text(text)
    {
    }

    /// The result of `balanced_group_end` for the brace at `open`.
    std::optional<std::size_t> end_of(std::size_t open)
    {
        // A brace right after a backslash is seen as escaped by a scan from
        // before it; every other brace begins a group in both scans.
        bool const aligned = open == 0 || m_text[open - 1] != '\\';
        if (m_indexed && aligned) {
            std::size_t const end = m_ends[open];
            return end == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(end);
        }
        return balanced_group_end(m_text, open, '{', '}');
    }

    /// The pass goes on inside a group it scanned: look up from now on.
    void overlap()
    {
        if (m_indexed) {
            return;
        }
        m_indexed = true;
        m_ends.assign(m_text.size(), std::string_view::npos);
        std::vector<std::size_t> open;
        for (std::size_t at = 0; at < m_text.size(); ++at) {
            char const c = m_text[at];
            if (c == '\\' && at + 1 < m_text.size()) {
                ++at;
            } else if (c == '{') {
                open.push_back(at);
            } else if (c == '}' && !open.empty()) {
                m_ends[open.back()] = at;
                open.pop_back();
            }
        }
    }

private:
    std::string_view m_text;
    bool m_indexed = false;
    std::vector<std::size_t> m_ends;
};

// The commands with two braced arguments of which the second is the text to
// keep (`\href{target}{text}`, `\bibinfo{field}{value}`). Anything that does
// not have that shape keeps its backslash, and the later steps see the rest.
std::string latex_markup_keep_second_argument(std::string_view text, std::string_view word)
{
    LatexMarkupGroupFinder groups(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        std::size_t const hit = text.find(word, at);
        if (hit == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, hit - at));
        std::size_t const first = latex_markup_skip_space(text, hit + word.size());
        if (first < text.size() && text[first] == '{') {
            if (auto const first_end = groups.end_of(first)) {
                std::size_t const second = latex_markup_skip_space(text, *first_end + 1);
                if (second < text.size() && text[second] == '{') {
                    if (auto const second_end = groups.end_of(second)) {
                        out.append(text.substr(second + 1, *second_end - second - 1));
                        at = *second_end + 1;
                        continue;
                    }
                }
            }
            groups.overlap();
        }
        out.push_back('\\');
        at = hit + 1;
    }
    out.append(text.substr(at));
    return out;
}

Regex const& latex_markup_command_with_arg()
{
    static Regex const regex("COMMAND_WITH_ARG", R"(\\[A-Za-z]+\s*\{([^{}]*)\})");
    return regex;
}

Regex const& latex_markup_command_bare()
{
    static Regex const regex("COMMAND_BARE", R"(\\[A-Za-z]+\*?)");
    return regex;
}

// Every match of `regex` replaced by its first group (`keep_group`) or by one
// space, in one left-to-right pass.
std::string latex_markup_replace_matches(std::string_view text, Regex const& regex, bool keep_group)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const match = regex.find(text, at);
        if (!match) {
            break;
        }
        out.append(text.substr(at, match->begin() - at));
        if (keep_group) {
            out.append(match->group(1));
        } else {
            out.push_back(' ');
        }
        // Both patterns start with a backslash, so a match is never empty.
        at = match->end();
    }
    out.append(text.substr(at));
    return out;
}

// The pieces between runs of white space, joined by single spaces.
std::string latex_markup_collapse_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t next = at;
        if (latex_markup_space_at(text, at, next)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                out.push_back(' ');
                pending_space = false;
            }
            out.append(text.substr(at, next - at));
        }
        at = next;
    }
    return out;
}

std::string latex_markup_remove_braces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (c != '{' && c != '}') {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::optional<std::size_t> balanced_group_end(std::string_view text, std::size_t open_index, char open, char close)
{
    std::ptrdiff_t depth = 0;
    std::size_t at = open_index;
    while (at < text.size()) {
        char const c = text[at];
        if (c == '\\' && at + 1 < text.size()) {
            at += 2;
            continue;
        }
        if (c == open) {
            ++depth;
        } else if (c == close) {
            if (depth == 1) {
                return at;
            }
            --depth;
        }
        ++at;
    }
    return std::nullopt;
}

std::string unwrap_command(std::string_view text, std::string_view name)
{
    std::string pattern = "\\";
    pattern.append(name);
    LatexMarkupGroupFinder groups(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        std::size_t const hit = text.find(pattern, at);
        if (hit == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, hit - at));
        std::size_t const after = hit + pattern.size();
        if (after < text.size()) {
            char const c = text[after];
            if (c == '\\' || latex_markup_is_space_at(text, after)) {
                // The command word goes; what follows it stays.
                at = after;
                continue;
            }
            if (c == '{') {
                if (auto const end = groups.end_of(after)) {
                    out.append(text.substr(after + 1, *end - after - 1));
                    at = *end + 1;
                    continue;
                }
                groups.overlap();
            }
        }
        // A longer command name (`\text` in `\textsc`), an unbalanced
        // argument or the end of the text: the backslash stays as written.
        out.push_back('\\');
        at = hit + 1;
    }
    out.append(text.substr(at));
    return out;
}

std::string strip_latex_markup(std::string_view text)
{
    // Every pass runs only when the text holds what it looks for: most
    // entries are short and hold few of the commands, and a pass that finds
    // nothing would only copy the text.
    std::string s(text);
    auto const holds = [&s](std::string_view needle) { return s.find(needle) != std::string::npos; };

    if (holds("\\url")) {
        s = unwrap_command(s, "url");
    }
    if (holds("\\href")) {
        s = latex_markup_keep_second_argument(s, "\\href");
    }
    for (std::string_view const name : { "textit", "textbf", "emph", "enquote", "mbox", "text" }) {
        if (holds(std::string("\\").append(name))) {
            s = unwrap_command(s, name);
        }
    }
    if (holds("\\bibinfo")) {
        s = latex_markup_keep_second_argument(s, "\\bibinfo");
    }

    bool const has_backslash = holds("\\");
    if (has_backslash) {
        for (std::string_view const word : { "\\protect", "\\newblock", "\\bgroup", "\\egroup", "\\nopagebreak" }) {
            if (holds(word)) {
                s = latex_markup_replace_all(s, word, " ");
            }
        }
        if (holds("\\penalty")) {
            s = latex_markup_drop_penalties(s);
        }
        for (std::string_view const word : { "\\noindent", "\\par" }) {
            if (holds(word)) {
                s = latex_markup_replace_all(s, word, " ");
            }
        }
        // Font switches with the character after them, then what is left of
        // them. The second pass is a plain substring removal and also cuts
        // the start of longer names ("\item" keeps "em").
        for (std::string_view const word :
            { "\\em ", "\\em\n", "\\em\t", "\\it ", "\\bf ", "\\sl ", "\\em", "\\it", "\\bf" }) {
            if (holds(word)) {
                s = latex_markup_replace_all(s, word, "");
            }
        }
    }

    if (holds("~")) {
        s = latex_markup_replace_all(s, "~", " ");
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kLatexMarkupReplacements { {
        { "\\&", "&" },
        { "\\%", "%" },
        { "\\$", "$" },
        { "\\#", "#" },
        { "\\_", "_" },
        { "\\{", "{" },
        { "\\}", "}" },
        { "\\textendash", "\u2013" },
        { "\\textemdash", "\u2014" },
        { "--", "\u2013" },
        { "\\\\", " " },
        { "``", "\"" },
        { "''", "\"" },
    } };
    for (auto const& [from, to] : kLatexMarkupReplacements) {
        if (holds(from)) {
            s = latex_markup_replace_all(s, from, to);
        }
    }

    if (holds("\\")) {
        s = latex_markup_replace_matches(s, latex_markup_command_with_arg(), true);
        s = latex_markup_replace_matches(s, latex_markup_command_bare(), false);
    }
    if (s.find_first_of("{}") != std::string::npos) {
        s = latex_markup_remove_braces(s);
    }
    return latex_markup_collapse_space(s);
}

} // namespace quorval::latex
