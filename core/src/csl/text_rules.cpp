#include "csl/text_rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace quorval::csl {

namespace rich_text {
namespace {

// Rich text nests no deeper than this; further markup stays as text, so a
// hostile field cannot make the tree (and every walk over it) deep.
constexpr std::size_t max_depth = 48;

enum class Kind {
    text,
    open_tag,
    close_tag,  // "</i>", "</span>" ...
    double_q,   // straight "
    open_dq,    // “
    close_dq,   // ”
    single_q,   // straight '
    open_sq,    // ‘
    close_sq,   // ’ (or an apostrophe)
};

enum class Tag { none, italic, bold, small_caps, sup, sub, nocase, nodecor, span_any };

struct Piece {
    Kind kind = Kind::text;
    std::string_view text;
    Tag tag = Tag::none;
    std::size_t partner = SIZE_MAX; // the matching piece when paired
    bool can_open = false;
    bool can_close = false;
};

struct TagForm {
    std::string_view text;
    Kind kind;
    Tag tag;
};

constexpr std::array<TagForm, 15> tag_forms { {
    { "<i>", Kind::open_tag, Tag::italic },
    { "</i>", Kind::close_tag, Tag::italic },
    { "<b>", Kind::open_tag, Tag::bold },
    { "</b>", Kind::close_tag, Tag::bold },
    { "<sc>", Kind::open_tag, Tag::small_caps },
    { "</sc>", Kind::close_tag, Tag::small_caps },
    { "<sup>", Kind::open_tag, Tag::sup },
    { "</sup>", Kind::close_tag, Tag::sup },
    { "<sub>", Kind::open_tag, Tag::sub },
    { "</sub>", Kind::close_tag, Tag::sub },
    { "<span style=\"font-variant:small-caps;\">", Kind::open_tag, Tag::small_caps },
    { "<span style=\"font-variant: small-caps;\">", Kind::open_tag, Tag::small_caps },
    { "<span class=\"nocase\">", Kind::open_tag, Tag::nocase },
    { "<span class=\"nodecor\">", Kind::open_tag, Tag::nodecor },
    { "</span>", Kind::close_tag, Tag::span_any },
} };

UChar32 code_point_before(std::string_view text, std::size_t pos)
{
    if (pos == 0)
        return -1;
    std::int32_t i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_PREV(text.data(), 0, i, c);
    return c;
}

UChar32 code_point_at(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return -1;
    std::int32_t i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

// Where a word may start after a quotation mark: the start of the text,
// a space, an opening bracket, a dash or slash, or another opening quote.
bool opens_after(UChar32 c)
{
    return c < 0 || u_isUWhiteSpace(c) || c == '(' || c == '[' || c == '{' || c == '-' || c == '/' || c == 0x201c
        || c == 0x2018 || c == 0x2013 || c == 0x2014 || c == '"' || c == '\'';
}

bool is_word(UChar32 c) { return c >= 0 && u_isalnum(c); }

// ' or " opens where a word starts after it and closes where a word ends
// before it; between two letters ("don't") it is an apostrophe.
bool is_quote_char(UChar32 c) { return c == '"' || c == '\'' || c == 0x201c || c == 0x201d || c == 0x2018 || c == 0x2019; }

// `before` and `after` are the characters around the mark with markup tags
// skipped: a tag is no word and no space.
void classify_quote(UChar32 before, UChar32 after, Piece& piece)
{
    bool const space_before = opens_after(before);
    bool const space_after = after < 0 || u_isUWhiteSpace(after);
    if (is_word(before) && is_word(after)) {
        piece.can_open = piece.can_close = false;
        return;
    }
    piece.can_open = space_before && !space_after;
    // A mark right after another one closes where no word follows
    // ("2015\"'" closes both).
    piece.can_close = (!space_before || (is_quote_char(before) && space_after)) && !is_word(after);
}

std::size_t tag_length_at(std::string_view text, std::size_t pos)
{
    if (pos >= text.size() || text[pos] != '<')
        return 0;
    auto const rest = text.substr(pos);
    auto const form = std::find_if(tag_forms.begin(), tag_forms.end(), [&](TagForm const& f) { return rest.starts_with(f.text); });
    return form == tag_forms.end() ? 0 : form->text.size();
}

std::vector<Piece> split_pieces(std::string_view text)
{
    std::vector<Piece> pieces;
    // Where each tag starts, by where it ends, to look past tags before a mark.
    std::vector<std::pair<std::size_t, std::size_t>> tags;
    std::size_t text_start = 0;
    auto flush = [&](std::size_t end) {
        if (end > text_start)
            pieces.push_back({ Kind::text, text.substr(text_start, end - text_start) });
    };
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (c == '<') {
            auto const rest = text.substr(i);
            auto const form = std::find_if(tag_forms.begin(), tag_forms.end(), [&](TagForm const& f) { return rest.starts_with(f.text); });
            if (form != tag_forms.end()) {
                flush(i);
                pieces.push_back({ form->kind, text.substr(i, form->text.size()), form->tag });
                tags.emplace_back(i + form->text.size(), i);
                i += form->text.size();
                text_start = i;
                continue;
            }
        }
        std::optional<Kind> quote;
        std::size_t len = 1;
        if (c == '"')
            quote = Kind::double_q;
        else if (c == '\'')
            quote = Kind::single_q;
        else if (text.substr(i).starts_with("\u201c"))
            quote = Kind::open_dq, len = 3;
        else if (text.substr(i).starts_with("\u201d"))
            quote = Kind::close_dq, len = 3;
        else if (text.substr(i).starts_with("\u2018"))
            quote = Kind::open_sq, len = 3;
        else if (text.substr(i).starts_with("\u2019"))
            quote = Kind::close_sq, len = 3;
        if (quote) {
            flush(i);
            Piece piece { *quote, text.substr(i, len) };
            std::size_t before_at = i;
            for (auto t = tags.rbegin(); t != tags.rend() && t->first == before_at; ++t)
                before_at = t->second;
            std::size_t after_at = i + len;
            for (std::size_t n = 0; (n = tag_length_at(text, after_at)) > 0;)
                after_at += n;
            classify_quote(code_point_before(text, before_at), code_point_at(text, after_at), piece);
            if (*quote == Kind::open_dq || *quote == Kind::open_sq)
                piece.can_open = true, piece.can_close = false;
            if (*quote == Kind::close_dq)
                piece.can_open = false, piece.can_close = true;
            if (*quote == Kind::close_sq)
                piece.can_open = false; // can_close as classified: an apostrophe in a word is none
            pieces.push_back(piece);
            i += len;
            text_start = i;
            continue;
        }
        ++i;
    }
    flush(text.size());
    return pieces;
}

bool is_double(Kind k) { return k == Kind::double_q || k == Kind::open_dq || k == Kind::close_dq; }
bool is_single(Kind k) { return k == Kind::single_q || k == Kind::open_sq || k == Kind::close_sq; }

bool closes(Piece const& opener, Piece const& closer)
{
    if (opener.kind == Kind::open_tag && closer.kind == Kind::close_tag) {
        if (closer.tag == Tag::span_any)
            return opener.text.starts_with("<span");
        return opener.tag == closer.tag && !opener.text.starts_with("<span");
    }
    if (!closer.can_close)
        return false;
    return (is_double(opener.kind) && is_double(closer.kind)) || (is_single(opener.kind) && is_single(closer.kind));
}

void pair_pieces(std::vector<Piece>& pieces)
{
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto& p = pieces[i];
        if (p.kind == Kind::text)
            continue;
        bool const is_tag = p.kind == Kind::open_tag || p.kind == Kind::close_tag;
        bool const can_close = p.kind == Kind::close_tag || (!is_tag && p.can_close);
        if (can_close) {
            // Quotation marks around nothing are no quotation (l''' ends
            // in three apostrophes).
            auto const found = std::find_if(open.rbegin(), open.rend(),
                                            [&](std::size_t o) { return closes(pieces[o], p) && (is_tag || o + 1 < i); });
            if (found != open.rend()) {
                std::size_t const o = *found;
                open.erase(std::next(found).base(), open.end());
                pieces[o].partner = i;
                p.partner = o;
                continue;
            }
        }
        // A typographic single mark opens a quotation only inside another
        // one (“a ‘b’ c”); elsewhere it is kept as typed, as the CSL test
        // suite's peers print it.
        bool const nested_quote = std::any_of(open.begin(), open.end(), [&](std::size_t o) {
            return pieces[o].kind != Kind::open_tag;
        });
        bool const can_open = p.kind == Kind::open_tag || (!is_tag && p.can_open && (p.kind != Kind::open_sq || nested_quote));
        if (can_open && open.size() < max_depth)
            open.push_back(i);
    }
    // Openers left on the stack stay text: their partner is unset.
}

// French guillemets hold their phrase with narrow no-break spaces, so a
// line never breaks between a mark and its word ("« Anonyme »").
std::string guillemet_spacing(std::string_view text)
{
    std::string out(text);
    if (out.find("\u00ab") == std::string::npos && out.find("\u00bb") == std::string::npos)
        return out;
    constexpr std::string_view narrow = "\u202f";
    for (std::string_view space : { std::string_view(" "), std::string_view("\u00a0") }) {
        std::string const open = "\u00ab" + std::string(space);
        std::string const close = std::string(space) + "\u00bb";
        for (auto at = out.find(open); at != std::string::npos; at = out.find(open, at + 2))
            out.replace(at + 2, space.size(), narrow);
        for (auto at = out.find(close); at != std::string::npos; at = out.find(close, at + narrow.size()))
            out.replace(at, space.size(), narrow);
    }
    return out;
}

void append_text(Node& parent, std::string_view raw)
{
    if (raw.empty())
        return;
    std::string const text = guillemet_spacing(raw);
    if (!parent.children.empty() && parent.children.back().children.empty() && parent.children.back().formatting.empty()
        && !parent.children.back().quotes && !parent.children.back().nocase)
        parent.children.back().text += text;
    else
        parent.children.push_back(Node::leaf(std::string(text)));
}

// A straight apostrophe that is not a quotation mark is printed as a
// typographic one ("Plato's" reads "Plato’s").
std::string_view literal_of(Piece const& p)
{
    if (p.kind == Kind::single_q)
        return "\u2019";
    return p.text;
}

Node node_for_opener(Piece const& p)
{
    Node node;
    switch (p.kind) {
    case Kind::open_tag:
        switch (p.tag) {
        case Tag::italic: node.formatting.font_style = FontStyle::italic; break;
        case Tag::bold: node.formatting.font_weight = FontWeight::bold; break;
        // Small caps, superscript and subscript text keep their letters as
        // written: a text case would change what they mean.
        case Tag::small_caps:
            node.formatting.font_variant = FontVariant::small_caps;
            node.nocase = true;
            break;
        case Tag::sup:
            node.formatting.vertical_align = VerticalAlign::sup;
            node.nocase = true;
            break;
        case Tag::sub:
            node.formatting.vertical_align = VerticalAlign::sub;
            node.nocase = true;
            break;
        case Tag::nocase: node.nocase = true; break;
        // Text set apart from its surroundings' decoration is kept apart
        // from their text case too ("Lessard v. Schmidt").
        case Tag::nodecor:
            node.nocase = true;
            node.formatting.font_style = FontStyle::normal;
            node.formatting.font_variant = FontVariant::normal;
            node.formatting.font_weight = FontWeight::normal;
            break;
        case Tag::none:
        case Tag::span_any: break;
        }
        break;
    default: node.quotes = true; break;
    }
    return node;
}

} // namespace
} // namespace rich_text

Node parse_rich_text(std::string_view text)
{
    using namespace rich_text;
    auto pieces = split_pieces(text);
    if (pieces.size() == 1 && pieces.front().kind == Kind::text)
        return Node::leaf(guillemet_spacing(text));
    pair_pieces(pieces);

    Node root;
    std::vector<Node*> stack { &root };
    // The stack holds pointers into children vectors: a child is only
    // pushed after its parent stopped growing at that level.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto const& p = pieces[i];
        if (p.kind == Kind::text || p.partner == SIZE_MAX) {
            append_text(*stack.back(), p.kind == Kind::text ? p.text : literal_of(p));
            continue;
        }
        if (p.partner > i) {
            stack.back()->children.push_back(node_for_opener(p));
            stack.push_back(&stack.back()->children.back());
        } else {
            stack.pop_back();
        }
    }
    if (root.children.size() == 1 && root.children.front().children.empty() && root.children.front().formatting.empty()
        && !root.children.front().quotes && !root.children.front().nocase)
        return std::move(root.children.front());
    return root;
}

// ---------------------------------------------------------------------------
// Text case

namespace text_case {
namespace {

struct Letter {
    UChar32 c = 0;
    std::size_t leaf = 0;
};

struct Leaf {
    std::string* text = nullptr;
    bool nocase = false;
};

void collect_leaves(Node& node, bool nocase, std::vector<Leaf>& out)
{
    bool const here = nocase || node.nocase;
    if (node.children.empty()) {
        out.push_back({ &node.text, here });
        return;
    }
    for (auto& child : node.children)
        collect_leaves(child, here, out);
}

// Upper and lower case depend on the text's language: Turkish "i" is "İ".
std::string convert_whole(std::string const& text, bool upper, icu::Locale const& language)
{
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (upper)
        u.toUpper(language);
    else
        u.toLower(language);
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<Letter> decode(std::vector<Leaf> const& leaves)
{
    std::vector<Letter> letters;
    for (std::size_t l = 0; l < leaves.size(); ++l) {
        auto const& s = *leaves[l].text;
        std::int32_t i = 0;
        auto const n = static_cast<std::int32_t>(s.size());
        while (i < n) {
            UChar32 c = 0;
            U8_NEXT(s.data(), i, n, c);
            if (c < 0)
                c = 0xFFFD;
            letters.push_back({ c, l });
        }
    }
    return letters;
}

void encode(std::vector<Letter> const& letters, std::vector<Leaf> const& leaves)
{
    for (std::size_t l = 0; l < leaves.size(); ++l)
        if (!leaves[l].nocase)
            leaves[l].text->clear();
    for (auto const& letter : letters) {
        if (leaves[letter.leaf].nocase)
            continue;
        std::array<char, U8_MAX_LENGTH> buf {};
        std::int32_t len = 0;
        UBool error = false;
        U8_APPEND(buf.data(), len, U8_MAX_LENGTH, letter.c, error);
        if (!error)
            leaves[letter.leaf].text->append(buf.data(), static_cast<std::size_t>(len));
    }
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

bool is_part_break(UChar32 c) { return c == '-' || c == 0x2013 || c == 0x2014 || c == '/'; }

// English words a title leaves in lower case, except at its start, its end
// and after a colon or the end of a sentence; name particles too.
constexpr std::array<std::string_view, 76> stop_words { {
    "a", "about", "above", "across", "after", "against", "along", "among", "an", "and", "around", "as", "at",
    "before", "behind", "below", "beneath", "beside", "between", "beyond", "but", "by", "d'", "d\u2019", "de",
    "del", "della", "der", "down", "during", "except", "for", "from", "in", "inside", "into", "near", "nor",
    "of", "off", "on", "onto", "or", "out", "over", "per", "since", "so", "than", "the", "through", "till",
    "to", "toward", "towards", "under", "until", "up", "upon", "v", "v.", "van", "versus", "via", "von", "vs",
    "vs.", "with", "within", "without", "yet", "den", "das", "zu",
} };

bool is_stop_word(std::vector<Letter> const& letters, std::size_t begin, std::size_t end)
{
    // Compare without leading punctuation (an opening quote or bracket).
    while (begin < end && !u_isalpha(letters[begin].c))
        ++begin;
    std::string word;
    for (std::size_t i = begin; i < end; ++i) {
        UChar32 const c = letters[i].c;
        if (c == 0x2019)
            word += "\u2019";
        else if (c < 0x80)
            word += static_cast<char>(c);
        else
            return false;
    }
    auto matches = [&](std::string_view w) { return std::find(stop_words.begin(), stop_words.end(), w) != stop_words.end(); };
    if (matches(word))
        return true;
    // "the," "of)" "of:" and the like: trailing punctuation is not part of
    // the word, so a stop word ending the part before a colon stays small.
    while (!word.empty() && std::string_view(",);\":.?!").find(word.back()) != std::string_view::npos) {
        word.pop_back();
        if (matches(word))
            return true;
    }
    return false;
}

// Quotation marks, brackets and dashes before a word's first letter
// ("\u201cnew", "(robust"); any other sign there ("&amp;", "#tag") means the
// word has no first letter to capitalize.
bool opens_word(UChar32 c)
{
    auto const type = u_charType(c);
    return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION || type == U_FINAL_PUNCTUATION
        || type == U_DASH_PUNCTUATION || c == '"' || c == '\'';
}

enum class LatinOnly : bool { no, yes };

void capitalize_at(std::vector<Letter>& letters, std::vector<Leaf> const& leaves, std::size_t begin, std::size_t end,
                   LatinOnly latin_only = LatinOnly::no)
{
    // Leading quotation marks and brackets ("“new") are skipped; a word that
    // starts with a digit ("07-x") or another sign has nothing to capitalize.
    for (std::size_t i = begin; i < end; ++i) {
        if (!u_isalnum(letters[i].c)) {
            if (opens_word(letters[i].c))
                continue;
            return;
        }
        if (latin_only == LatinOnly::yes) {
            UErrorCode status = U_ZERO_ERROR;
            if (uscript_getScript(letters[i].c, &status) != USCRIPT_LATIN)
                return;
        }
        if (!leaves[letters[i].leaf].nocase && u_islower(letters[i].c))
            letters[i].c = u_totitle(letters[i].c);
        return;
    }
}

bool has_upper(std::vector<Letter> const& letters, std::size_t begin, std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i)
        if (u_isupper(letters[i].c) || u_istitle(letters[i].c))
            return true;
    return false;
}

bool has_letter(std::vector<Letter> const& letters, std::size_t begin, std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i)
        if (u_isalpha(letters[i].c))
            return true;
    return false;
}

bool all_nocase(std::vector<Letter> const& letters, std::vector<Leaf> const& leaves, std::size_t begin, std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i)
        if (!leaves[letters[i].leaf].nocase)
            return false;
    return true;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

std::vector<Span> words_of(std::vector<Letter> const& letters)
{
    std::vector<Span> words;
    std::size_t i = 0;
    while (i < letters.size()) {
        while (i < letters.size() && is_space(letters[i].c))
            ++i;
        std::size_t const begin = i;
        while (i < letters.size() && !is_space(letters[i].c))
            ++i;
        if (i > begin)
            words.push_back({ begin, i });
    }
    return words;
}

void title_case(std::vector<Letter>& letters, std::vector<Leaf> const& leaves)
{
    auto const words = words_of(letters);
    // Hyphenated and slashed words are title-cased part by part
    // ("Out-of-Fashion", "Cat/Mouse"); a part only breaks where the text
    // before it has letters, so "07-x" stays one word.
    std::vector<Span> parts;
    std::vector<bool> starts_sentence;
    // The first part of a hyphenated compound is capitalized even when it is
    // a stop word ("On-the-Fly", "Up-to-Date"); the later parts are not.
    std::vector<bool> opens_compound;
    bool next_starts = true;
    for (auto const& w : words) {
        std::size_t begin = w.begin;
        bool first_part = true;
        for (std::size_t i = w.begin; i < w.end; ++i) {
            if (is_part_break(letters[i].c) && has_letter(letters, begin, i) && i + 1 < w.end) {
                parts.push_back({ begin, i });
                starts_sentence.push_back(first_part && next_starts);
                opens_compound.push_back(first_part && letters[i].c == '-');
                first_part = false;
                begin = i + 1;
            }
        }
        parts.push_back({ begin, w.end });
        starts_sentence.push_back(first_part && next_starts);
        opens_compound.push_back(false);
        UChar32 const last = letters[w.end - 1].c;
        next_starts = last == ':' || last == '?' || last == '!' || last == '.';
        if (last == '.' && w.end - w.begin <= 3)
            next_starts = false; // "v." "vs." "A." are abbreviations, not sentence ends
    }
    for (std::size_t p = 0; p < parts.size(); ++p) {
        auto const [begin, end] = parts[p];
        if (all_nocase(letters, leaves, begin, end) || has_upper(letters, begin, end))
            continue;
        bool const edge = p == 0 || p + 1 == parts.size() || starts_sentence[p] || opens_compound[p];
        if (!edge && is_stop_word(letters, begin, end))
            continue;
        // Title case is English: a Greek letter starting a word ("β-Carotine")
        // is a symbol, not a word's first letter.
        capitalize_at(letters, leaves, begin, end, LatinOnly::yes);
    }
}

} // namespace
} // namespace text_case

namespace text_case {
namespace {

void apply_case(Node& node, TextCase which, bool english, icu::Locale const& language)
{
    if (which == TextCase::none || (which == TextCase::title && !english))
        return;
    std::vector<Leaf> leaves;
    collect_leaves(node, false, leaves);
    if (which == TextCase::lowercase || which == TextCase::uppercase) {
        for (auto const& leaf : leaves)
            if (!leaf.nocase && !leaf.text->empty())
                *leaf.text = convert_whole(*leaf.text, which == TextCase::uppercase, language);
        return;
    }
    auto letters = decode(leaves);
    switch (which) {
    // Only a word in lower case is capitalized: "bioRxiv" and "eLife" keep
    // the capitals they were written with.
    case TextCase::capitalize_first:
        if (auto const words = words_of(letters); !words.empty() && !has_upper(letters, words.front().begin, words.front().end))
            capitalize_at(letters, leaves, words.front().begin, words.front().end);
        break;
    case TextCase::capitalize_all:
        for (auto const& w : words_of(letters))
            if (!has_upper(letters, w.begin, w.end))
                capitalize_at(letters, leaves, w.begin, w.end);
        break;
    case TextCase::sentence: {
        for (auto& l : letters)
            if (!leaves[l.leaf].nocase)
                l.c = u_tolower(l.c);
        if (auto const words = words_of(letters); !words.empty())
            capitalize_at(letters, leaves, words.front().begin, words.front().end);
        break;
    }
    case TextCase::title: title_case(letters, leaves); break;
    case TextCase::none:
    case TextCase::lowercase:
    case TextCase::uppercase: break;
    }
    encode(letters, leaves);
}

} // namespace
} // namespace text_case

void apply_text_case(Node& node, TextCase which, bool english)
{
    text_case::apply_case(node, which, english, icu::Locale::getRoot());
}

void apply_text_case(Node& node, TextCase which, std::string_view lang)
{
    bool const english = lang.size() >= 2 && (lang[0] == 'e' || lang[0] == 'E') && (lang[1] == 'n' || lang[1] == 'N')
        && (lang.size() == 2 || lang[2] == '-' || lang[2] == '_');
    // A Turkish text upper-cases "i" to the dotted capital.
    text_case::apply_case(node, which, english || lang.empty(), icu::Locale(std::string(lang).c_str()));
}

void strip_periods(Node& node)
{
    if (node.children.empty()) {
        std::erase(node.text, '.');
        return;
    }
    for (auto& child : node.children)
        strip_periods(child);
}

// ---------------------------------------------------------------------------
// Numbers

namespace numbers {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One number with optional letters around it: "12", "L2", "2nd", "D2F".
bool is_numeric_token(std::string_view token)
{
    std::size_t i = 0;
    while (i < token.size() && is_ascii_alpha(token[i]))
        ++i;
    std::size_t const digits = i;
    while (i < token.size() && is_digit(token[i]))
        ++i;
    if (i == digits)
        return false;
    while (i < token.size() && is_ascii_alpha(token[i]))
        ++i;
    return i == token.size();
}

} // namespace
} // namespace numbers

bool is_numeric(std::string_view value)
{
    using namespace numbers;
    value = trim(value);
    if (value.empty())
        return false;
    // Numbers joined by hyphens, dashes, commas, ampersands or "and".
    std::size_t start = 0;
    std::size_t i = 0;
    auto token_ok = [&](std::size_t end) { return is_numeric_token(trim(value.substr(start, end - start))); };
    while (i < value.size()) {
        std::size_t sep = 0;
        if (value[i] == '-' || value[i] == ',' || value[i] == '&')
            sep = 1;
        else if (value.substr(i).starts_with("\u2013"))
            sep = 3;
        else if (value.substr(i).starts_with(" and "))
            sep = 5;
        if (sep == 0) {
            ++i;
            continue;
        }
        if (!token_ok(i))
            return false;
        i += sep;
        start = i;
    }
    return token_ok(value.size());
}

std::string to_roman(long long number)
{
    if (number <= 0 || number > 3999)
        return std::to_string(number);
    static constexpr std::array<std::pair<int, std::string_view>, 13> table { {
        { 1000, "m" }, { 900, "cm" }, { 500, "d" }, { 400, "cd" }, { 100, "c" }, { 90, "xc" }, { 50, "l" },
        { 40, "xl" }, { 10, "x" }, { 9, "ix" }, { 5, "v" }, { 4, "iv" }, { 1, "i" },
    } };
    std::string out;
    for (auto const& [value, letters] : table) {
        while (number >= value) {
            out += letters;
            number -= value;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Page ranges

namespace page_range {
namespace {

struct Side {
    std::string_view prefix; // everything before the trailing digits
    std::string_view digits;
};

Side split_side(std::string_view s)
{
    std::size_t i = s.size();
    while (i > 0 && numbers::is_digit(s[i - 1]))
        --i;
    return { s.substr(0, i), s.substr(i) };
}

bool has_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), numbers::is_digit); }

std::size_t common_prefix(std::string_view a, std::string_view b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// The digits of the second number to print, both numbers written out in full.
std::string_view shorten(std::string_view first, std::string_view last, std::string_view format)
{
    if (last.size() != first.size() || format == "expanded")
        return last;
    auto keep_at_least = [&](std::size_t min) {
        std::size_t const changed = last.size() - common_prefix(first, last);
        return last.substr(last.size() - std::min(last.size(), std::max(changed, min)));
    };
    if (format == "minimal")
        return keep_at_least(1);
    if (format == "minimal-two")
        return keep_at_least(2);
    // Chicago: full below 100 and at whole hundreds, the changed part in
    // the first ten of a hundred, two digits or more otherwise.
    std::size_t n = 0;
    for (char c : first.substr(first.size() > 6 ? first.size() - 6 : 0))
        n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n < 100 || n % 100 == 0)
        return last;
    if (n % 100 < 10)
        return keep_at_least(1);
    if (format != "chicago-16" && first.size() == 4 && last.size() - common_prefix(first, last) >= 3)
        return last; // the 15th edition writes "1496–1504" in full
    return keep_at_least(2);
}

std::string format_one(std::string_view range, std::string_view format, std::string_view delimiter)
{
    // The separator: a run of hyphens or an en dash, with spaces around it.
    std::size_t sep = std::string_view::npos;
    std::size_t sep_len = 0;
    for (std::size_t i = 0; i < range.size(); ++i) {
        if (range[i] == '-') {
            sep = i;
            sep_len = 1;
            while (sep + sep_len < range.size() && range[sep + sep_len] == '-')
                ++sep_len;
            break;
        }
        if (range.substr(i).starts_with("\u2013")) {
            sep = i;
            sep_len = 3;
            break;
        }
    }
    if (sep == std::string_view::npos)
        return std::string(range);
    auto const left = numbers::trim(range.substr(0, sep));
    auto const right = numbers::trim(range.substr(sep + sep_len));
    if (left.empty() || right.empty())
        return std::string(range);
    if (!has_digit(left) && !has_digit(right))
        return std::string(left) + std::string(delimiter) + std::string(right); // "xxv–xxviii"
    Side const a = split_side(left);
    Side b = split_side(right);
    if (a.digits.empty() || b.digits.empty() || a.prefix != b.prefix)
        return std::string(left) + "-" + std::string(right);
    std::string last(b.digits);
    if (last.size() < a.digits.size())
        last = std::string(a.digits.substr(0, a.digits.size() - last.size())) + last;
    if (format.empty())
        return std::string(left) + std::string(delimiter) + std::string(right);
    // The second number's prefix is repeated only where it is written in
    // full ("N110–N115"); a shortened one reads without it ("n11564–68").
    auto const printed = shorten(a.digits, last, format);
    std::string out = std::string(left) + std::string(delimiter);
    if (printed.size() == last.size())
        out += b.prefix;
    return out + std::string(printed);
}

} // namespace
} // namespace page_range

std::string format_page_range(std::string_view pages, std::string_view format, std::string_view delimiter)
{
    // Several ranges ("1-5, 8-10") are formatted one by one and keep the
    // separators between them as written.
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= pages.size(); ++i) {
        if (i < pages.size() && pages[i] != ',' && pages[i] != '&')
            continue;
        out += page_range::format_one(pages.substr(start, i - start), format, delimiter);
        if (i == pages.size())
            break;
        std::size_t j = i + 1;
        while (j < pages.size() && pages[j] == ' ')
            ++j;
        // Keep a space before "&" as written.
        if (!out.empty() && out.back() != ' ' && pages[i] == '&' && i > 0 && pages[i - 1] == ' ')
            out += ' ';
        out += pages.substr(i, j - i);
        start = j;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Initials

namespace initials {
namespace {

struct Part {
    std::string_view text;
    bool period = false;  // written with a period after it ("M.", "Ph.")
    bool hyphen = false;  // joined to the part before by a hyphen
};

std::vector<Part> split_given(std::string_view given)
{
    std::vector<Part> parts;
    bool hyphen_next = false;
    std::size_t i = 0;
    while (i < given.size()) {
        char const c = given[i];
        if (c == ' ' || c == '.') {
            ++i;
            continue;
        }
        if (c == '-') {
            hyphen_next = !parts.empty();
            ++i;
            continue;
        }
        std::size_t const begin = i;
        while (i < given.size() && given[i] != ' ' && given[i] != '.' && given[i] != '-')
            ++i;
        Part part { given.substr(begin, i - begin), i < given.size() && given[i] == '.', hyphen_next };
        hyphen_next = false;
        parts.push_back(part);
    }
    return parts;
}

std::size_t first_char_length(std::string_view s)
{
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
    return static_cast<std::size_t>(std::max<std::int32_t>(i, 1));
}

bool starts_lower(std::string_view s)
{
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
    return c > 0 && u_islower(c);
}

void trim_trailing_space(std::string& s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

} // namespace
} // namespace initials

std::string initialize_given(std::string_view given, std::string_view with, bool hyphen, bool initialize)
{
    using namespace initials;
    auto const parts = split_given(given);
    std::string out;
    bool previous_initial = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto const& part = parts[i];
        bool const single = first_char_length(part.text) == part.text.size();
        // A particle ("de" in "John Bertrand de Cusance") stays whole.
        bool const particle = starts_lower(part.text);
        bool const initial = !particle && (single || part.period || initialize);
        if (i > 0) {
            if (part.hyphen) {
                if (initial && previous_initial) {
                    trim_trailing_space(out);
                    if (hyphen)
                        out += '-';
                } else {
                    trim_trailing_space(out);
                    out += '-';
                }
            } else if (!(initial && previous_initial)) {
                if (!out.empty() && out.back() != ' ')
                    out += ' ';
            }
        }
        if (!initial) {
            out += part.text;
        } else {
            // Abbreviations written with a period ("Ph.", "ME.") stay as
            // written; the rest gives its first letter.
            out += part.period || !initialize ? part.text : part.text.substr(0, first_char_length(part.text));
            out += with;
        }
        previous_initial = initial;
    }
    trim_trailing_space(out);
    return out;
}

// ---------------------------------------------------------------------------
// Collation

struct Collator::Impl {
    std::unique_ptr<icu::Collator> collator;
};

Collator::Collator(std::string_view lang) : m_impl(std::make_unique<Impl>())
{
    UErrorCode status = U_ZERO_ERROR;
    std::string const tag(lang);
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || tag.empty())
        locale = icu::Locale::getRoot();
    status = U_ZERO_ERROR;
    m_impl->collator.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !m_impl->collator) {
        status = U_ZERO_ERROR;
        m_impl->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (m_impl->collator) {
        // Letters first by their base form, then accents, then case:
        // "apple" < "Banana" < "banana" < "cherry".
        m_impl->collator->setStrength(icu::Collator::TERTIARY);
    }
}

Collator::~Collator() = default;

int Collator::compare(std::string_view a, std::string_view b) const
{
    if (!m_impl->collator)
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    auto const r = m_impl->collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                                 icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status))
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

} // namespace quorval::csl
