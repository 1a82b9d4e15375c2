/*
 * Judges whether a text can pass for a paper title and, separately, reads a title off page 0 by
 * type size. Judging cleans the candidate first and then rejects it on length, letters,
 * placeholders and repeated names, so those tests see the cleaned text. Reading walks the page's
 * characters twice, once to find the largest size and once to gather the text near it. The text it
 * gives has not been judged, so a caller that wants both has to chain the two. Both paths work on
 * code points rather than bytes.
 */
#include "pdf/title.h"

#include "base/text.h"
#include "base/utf8.h"
#include "pdf/pdfium.h"
#include "pdf/pdfium_api.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorval::pdf {

// Compared with the whole candidate after ASCII lower-casing.
constexpr std::string_view kPlaceholderTitles[] = { "title", "paper", "unknown", "untitled", "document", "preprint",
    "no title", "manuscript", "new document" };
// Only the first that matches is dropped, in this order.
constexpr std::string_view kTitleFileExtensions[] = { ".pdf", ".docx", ".doc", ".tex", ".dvi", ".ps", ".rtf" };
constexpr std::string_view kWordExportPrefix = "Microsoft Word - ";

static bool is_title_letter(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // U+00AA is the first alphabetic character beyond ASCII, so the bound only saves the ICU
    // lookup.
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

static bool is_title_letter_or_number(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c < 0xAA)
        return false;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC))
        return true;
    // Digits of other scripts and signs such as "²" are not alphabetic, so their general category
    // has to admit them.
    auto const category = u_charType(static_cast<UChar32>(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The words of `text` (split on Unicode white space) joined by single spaces.
static std::string collapse_title_white_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool space_pending = false;
    for (std::size_t i = 0; i < text.size();) {
        auto const start = i;
        if (is_unicode_white_space(next_code_point(text, i))) {
            // White space is only noted here and written before the next word, so none leads or
            // trails: " a \t b " gives "a b".
            space_pending = !out.empty();
            continue;
        }
        if (space_pending) {
            out.push_back(' ');
            space_pending = false;
        }
        out.append(text.substr(start, i - start));
    }
    return out;
}

// The full lower-case mapping of one character, taken without the context of
// its neighbours (so a capital sigma is always "σ").
static void append_lower_mapping(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(text::ascii_lower(static_cast<char>(c)));
        return;
    }
    // Two UTF-16 units hold any code point, as a surrogate pair at most.
    std::array<UChar, 2> source {};
    std::int32_t source_length = 0;
    UBool failed = false;
    U16_APPEND(source.data(), source_length, 2, static_cast<UChar32>(c), failed);
    std::array<UChar, 8> lower {};
    UErrorCode status = U_ZERO_ERROR;
    auto const length = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), source.data(),
        source_length, "", &status);
    // A character that cannot be mapped goes into the key unchanged instead of vanishing from it.
    if (failed || U_FAILURE(status)) {
        append_utf8(out, c);
        return;
    }
    // One character can lower to several: "İ" becomes "i" and a combining dot, hence the loop.
    for (std::int32_t i = 0; i < length;) {
        UChar32 unit = 0;
        U16_NEXT(lower.data(), i, length, unit);
        append_utf8(out, static_cast<char32_t>(unit));
    }
}

// "Deep-Learning 2" and "deep learning_2" both give "deeplearning2". A text of punctuation alone
// gives an empty key.
std::string alnum_lower_key(std::string_view text)
{
    std::string key;
    key.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const c = next_code_point(text, i);
        if (is_title_letter_or_number(c))
            append_lower_mapping(key, c);
    }
    return key;
}

static bool title_ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix)
{
    // The size test has to come first: with a longer suffix the unsigned subtraction would wrap
    // and substr would throw.
    return text.size() >= suffix.size() && text::equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::string> clean_pdf_title_candidate(std::string_view candidate, std::optional<std::string_view> hint,
    std::span<std::optional<std::string> const> names)
{
    auto trimmed = trim_unicode_white_space(candidate);
    // The prefix must match in exact letter case, unlike the extensions below. Trimming comes
    // first, so leading white space cannot hide it.
    if (trimmed.starts_with(kWordExportPrefix))
        trimmed.remove_prefix(kWordExportPrefix.size());
    auto title = collapse_title_white_space(trimmed);
    for (auto const extension : kTitleFileExtensions) {
        if (title_ends_with_ignoring_ascii_case(title, extension)) {
            title.resize(title.size() - extension.size());
            // "Name .pdf" leaves a space at the end, so the title is trimmed again. The view
            // points into `title` itself, and the new string is built before it is assigned.
            title = std::string(trim_unicode_white_space(title));
            break;
        }
    }

    std::size_t characters = 0;
    std::size_t letters = 0;
    std::size_t run = 0;
    bool has_word = false;
    for (std::size_t i = 0; i < title.size();) {
        auto const c = next_code_point(title, i);
        ++characters;
        if (is_title_letter(c)) {
            ++letters;
            // `run` counts adjacent letters and stops mattering once a word is found. "A1 b2"
            // never gets past 1 and so has no word.
            has_word = has_word || ++run >= 2;
        } else {
            run = 0;
        }
    }
    if (characters < 4 || characters > 300)
        return std::nullopt;
    // Spaces and digits count as characters. Exactly half letters is enough: "ab12" has 2 of 4 and
    // passes.
    if (static_cast<float>(letters) < 0.5f * static_cast<float>(characters))
        return std::nullopt;
    if (!has_word)
        return std::nullopt;
    auto const lower = text::ascii_lower(title);
    for (auto const placeholder : kPlaceholderTitles) {
        if (lower == placeholder)
            return std::nullopt;
    }

    // The title holds at least two letters by now, so its key is not empty and a hint without
    // letters or numbers cannot match it.
    auto const key = alnum_lower_key(title);
    if (hint && alnum_lower_key(*hint) == key)
        return std::nullopt;
    for (auto const& name : names) {
        if (name && !name->empty() && alnum_lower_key(*name) == key)
            return std::nullopt;
    }
    return title;
}

namespace {

// One character of the first page as the title reader sees it.
struct TitleGlyph {
    bool in_upper_part = false;
    // Stays 0 when the matrix cannot be read, so such a character neither sets the largest size
    // nor reaches the threshold.
    float size = 0;
};

// Closes the text page on every way out.
class TitleTextPage {
public:
    TitleTextPage(PdfiumApi const& api, FPDF_TEXTPAGE page)
        : m_api(api)
        , m_page(page)
    {
    }
    ~TitleTextPage()
    {
        if (m_page != nullptr)
            m_api.FPDFText_ClosePage(m_page);
    }
    // A copy would close the same handle a second time.
    TitleTextPage(TitleTextPage const&) = delete;
    TitleTextPage& operator=(TitleTextPage const&) = delete;

    FPDF_TEXTPAGE get() const { return m_page; }

private:
    PdfiumApi const& m_api;
    FPDF_TEXTPAGE m_page;
};

} // namespace

static bool is_title_scalar_value(unsigned int code)
{
    // Surrogates and values above U+10FFFF are not characters that UTF-8 can encode.
    return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// Where the character sits and how large it is drawn. Every comparison is in
// single precision, as PDFium gives the box and the matrix.
static std::optional<TitleGlyph> read_title_glyph(PdfiumApi const& api, FPDF_TEXTPAGE text_page, int index, float height)
{
    FS_RECTF box {};
    if (!api.FPDFText_GetLooseCharBox(text_page, index, &box))
        return std::nullopt;
    TitleGlyph glyph;
    float const centre = (box.top + box.bottom) / 2.0f;
    // Page coordinates grow upwards. On a page 800 points high the line is at about 440: a centre
    // at 500 is in the upper part, one at 400 is not.
    glyph.in_upper_part = !(0.55f * height > centre);
    FS_MATRIX matrix {};
    // The font size alone can mislead: size 1 under a vertical scale of 24 is drawn at 24. Text
    // turned by a quarter has a scale of 0 here and cannot win.
    if (api.FPDFText_GetMatrix(text_page, index, &matrix))
        glyph.size = static_cast<float>(api.FPDFText_GetFontSize(text_page, index)) * matrix.d;
    return glyph;
}

std::optional<std::string> pdf_largest_font_title(Document const& document)
{
    auto const page = document.page(0);
    if (!page)
        return std::nullopt;
    auto const& api = document.api();
    auto* const page_handle = static_cast<FPDF_PAGE>(page->handle());
    float const height = api.FPDF_GetPageHeightF(page_handle);
    // Written as a negation so that a NaN height is turned away too.
    if (!(height > 0))
        return std::nullopt;
    // Declared after `page`, so the text page is closed before `page` is destroyed.
    TitleTextPage const text_page(api, api.FPDFText_LoadPage(page_handle));
    if (text_page.get() == nullptr)
        return std::nullopt;
    // PDFium reports a failed count as -1; taken as 0, it skips the loops and gives no title.
    int const count = std::max(api.FPDFText_CountChars(text_page.get()), 0);

    float largest = 0;
    for (int i = 0; i < count; ++i) {
        auto const code = api.FPDFText_GetUnicode(text_page.get(), i);
        // White space is left out of this pass only, so an oversized blank cannot raise the
        // threshold above the real text.
        if (!is_title_scalar_value(code) || is_unicode_white_space(static_cast<char32_t>(code)))
            continue;
        auto const glyph = read_title_glyph(api, text_page.get(), i, height);
        if (!glyph || !glyph->in_upper_part)
            continue;
        largest = std::max(largest, glyph->size);
    }
    if (!(largest > 0))
        return std::nullopt;

    std::string out;
    std::optional<int> last_kept;
    // With a largest size of 20 the threshold is 18.4, so 19 is kept and 18 dropped.
    float const threshold = 0.92f * largest;
    for (int i = 0; i < count; ++i) {
        auto const glyph = read_title_glyph(api, text_page.get(), i, height);
        if (!glyph || !glyph->in_upper_part || glyph->size < threshold)
            continue;
        auto const code = api.FPDFText_GetUnicode(text_page.get(), i);
        if (!is_title_scalar_value(code))
            continue;
        // A gap in the indices means characters were skipped: after 4, index 9 gets a space before
        // it and index 5 does not. A space set too small to be kept still parts its words this
        // way.
        if (last_kept && *last_kept + 1 != i && !out.empty() && out.back() != ' ')
            out.push_back(' ');
        append_utf8(out, static_cast<char32_t>(code));
        last_kept = i;
    }
    auto title = collapse_title_white_space(out);
    if (title.empty())
        return std::nullopt;
    return title;
}

} // namespace quorval::pdf
