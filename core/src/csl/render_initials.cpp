// Initials of a given name as cs:name shows them: the plain initials come
// from initialize_given; this adds what a name brings with it. Markup in
// the field ("<b>John</b> Quiggly") stays around the initial of the word it
// covered; a lower-case part joined by a hyphen ("Guo-ping") gives no
// initial; a word that opens with several capitals ("TSerendorjiin",
// "SHCHerbakov") is initialled by all of them, as transliterated digraphs
// are ("Ts.", "Shch.").
#include "csl/render_internal.h"

#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "csl/text_rules.h"

namespace quorval::csl::detail {

namespace render_initials {
namespace {

enum class TokenKind { word, separator, tag };

struct Token {
    TokenKind kind;
    std::string text;
};

/// A markup tag as field text writes it: "<b>", "</span>", "<span class=...>".
std::size_t tag_length(std::string_view text)
{
    if (text.size() < 3 || text[0] != '<')
        return 0;
    std::size_t i = text[1] == '/' ? 2 : 1;
    if (i >= text.size() || !((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z')))
        return 0;
    auto const close = text.find('>', i);
    return close == std::string_view::npos ? 0 : close + 1;
}

bool is_separator(char c) { return c == ' ' || c == '-' || c == '.'; }

std::vector<Token> tokenize(std::string_view given)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < given.size()) {
        if (auto const length = tag_length(given.substr(i))) {
            tokens.push_back({ TokenKind::tag, std::string(given.substr(i, length)) });
            i += length;
            continue;
        }
        if (is_separator(given[i])) {
            tokens.push_back({ TokenKind::separator, std::string(1, given[i]) });
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < given.size() && !is_separator(given[end]) && tag_length(given.substr(end)) == 0)
            ++end;
        tokens.push_back({ TokenKind::word, std::string(given.substr(i, end - i)) });
        i = end;
    }
    return tokens;
}

UChar32 first_code_point(std::string_view text)
{
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

/// "Ts" of "TSerendorjiin": the opening capitals, when there are at least
/// two and lower-case letters follow; empty otherwise.
std::string capital_run_initial(std::string_view word)
{
    std::string out;
    std::int32_t i = 0;
    auto const size = static_cast<std::int32_t>(word.size());
    int capitals = 0;
    while (i < size) {
        UChar32 c = 0;
        U8_NEXT(word.data(), i, size, c);
        if (c < 0)
            return {};
        if (u_isupper(c)) {
            UChar32 const shown = capitals == 0 ? c : u_tolower(c);
            char buffer[4];
            std::int32_t length = 0;
            U8_APPEND_UNSAFE(buffer, length, shown);
            out.append(buffer, static_cast<std::size_t>(length));
            ++capitals;
            continue;
        }
        return capitals >= 2 && u_islower(c) ? out : std::string();
    }
    return {};
}

/// Drops hyphenated lower-case parts and writes capital runs as
/// abbreviations, which initialize_given keeps as written.
void prepare_words(std::vector<Token>& tokens)
{
    std::vector<Token> out;
    out.reserve(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        auto& token = tokens[k];
        if (token.kind != TokenKind::word) {
            out.push_back(std::move(token));
            continue;
        }
        // The separator before this word, skipping tags.
        std::size_t before = out.size();
        while (before > 0 && out[before - 1].kind == TokenKind::tag)
            --before;
        bool const after_hyphen = before > 0 && out[before - 1].kind == TokenKind::separator
            && out[before - 1].text == "-";
        bool const has_word_before = before > 1;
        if (after_hyphen && has_word_before && u_islower(first_code_point(token.text))) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(before - 1));
            continue;
        }
        bool const abbreviated = k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::separator
            && tokens[k + 1].text == ".";
        if (!abbreviated) {
            if (auto initial = capital_run_initial(token.text); !initial.empty()) {
                out.push_back({ TokenKind::word, std::move(initial) });
                out.push_back({ TokenKind::separator, "." });
                continue;
            }
        }
        out.push_back(std::move(token));
    }
    tokens = std::move(out);
}

/// Most given names hold no markup, no hyphen and no word opening with two
/// capitals; they skip the word-by-word pass.
bool needs_word_pass(std::string_view given)
{
    if (given.find_first_of("<-") != std::string_view::npos)
        return true;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (i > 0 && given[i - 1] != ' ' && given[i - 1] != '.')
            continue;
        if (static_cast<unsigned char>(given[i]) >= 0x80)
            return true;
        if (i + 1 < given.size() && given[i + 1] >= 'A' && given[i + 1] <= 'Z')
            return true;
    }
    return false;
}

} // namespace
} // namespace render_initials

std::string initialized_given(std::string_view given, std::string_view with, bool hyphen, bool initialize)
{
    using namespace render_initials;
    if (!needs_word_pass(given))
        return initialize_given(given, with, hyphen, initialize);
    auto tokens = tokenize(given);
    if (initialize)
        prepare_words(tokens);

    std::string plain;
    bool tagged = false;
    for (auto const& token : tokens) {
        if (token.kind == TokenKind::tag)
            tagged = true;
        else
            plain += token.text;
    }
    std::string const initials = initialize_given(plain, with, hyphen, initialize);
    if (!tagged)
        return initials;

    // Each word's tags: those before it (after the separator that precedes
    // it) open around its initial, those after it (before the next
    // separator) close there.
    struct WordTags {
        std::string first_text;
        std::string before;
        std::string after;
    };
    std::vector<WordTags> words;
    std::string pending; // tags seen since the last separator
    bool after_word = false;
    for (auto const& token : tokens) {
        switch (token.kind) {
        case TokenKind::tag:
            if (after_word)
                words.back().after += token.text;
            else
                pending += token.text;
            break;
        case TokenKind::separator:
            after_word = false;
            break;
        case TokenKind::word:
            words.push_back({ token.text.substr(0, U8_LENGTH(first_code_point(token.text))), std::move(pending), {} });
            pending.clear();
            after_word = true;
            break;
        }
    }
    if (!pending.empty()) {
        if (words.empty())
            return initials + pending;
        words.back().after += pending;
    }

    // Find each word's piece in the initials, in order, by its first letter.
    std::vector<std::size_t> starts;
    std::size_t cursor = 0;
    for (auto const& word : words) {
        auto const found = word.first_text.empty() ? std::string::npos : initials.find(word.first_text, cursor);
        if (found == std::string::npos)
            return initials; // the tags cannot be placed: leave them out
        starts.push_back(found);
        cursor = found + word.first_text.size();
    }
    std::string out = initials.substr(0, starts.empty() ? initials.size() : starts.front());
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::size_t const next = k + 1 < words.size() ? starts[k + 1] : initials.size();
        std::string_view piece = std::string_view(initials).substr(starts[k], next - starts[k]);
        std::size_t end = piece.size();
        while (end > 0 && (piece[end - 1] == ' ' || piece[end - 1] == '-'))
            --end;
        out += words[k].before;
        out += piece.substr(0, end);
        out += words[k].after;
        out += piece.substr(end);
    }
    return out;
}

} // namespace quorval::csl::detail
