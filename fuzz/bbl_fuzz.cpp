// The `.bbl` reader and the LaTeX markup stripping on hostile bytes, which
// need not be UTF-8. Properties: stripping gives one trimmed line without
// braces or doubled white space; the reader accounts for every `\bibitem`
// once, in order, with unique non-empty keys, short one-line snippets and
// years in range; and valid UTF-8 in gives valid UTF-8 out, so no step cut a
// character in two.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "latex/bbl.h"
#include "latex/latex_markup.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

// Trimmed, and no two white space characters in a row. Bytes that are not
// UTF-8 count as text.
void bbl_fuzz_check_one_line(std::string_view text, std::string_view property)
{
    // Starting as if a blank came before makes a leading blank fail the same test as a doubled
    // one: " a" fails on its first character, "a  b" on its second blank.
    bool previous_space = true;
    std::size_t at = 0;
    while (at < text.size()) {
        // next_code_point moves `at` past what it read; nothing else advances this loop.
        bool const space = is_unicode_white_space(next_code_point(text, at));
        fuzz::check(!(space && previous_space), property);
        previous_space = space;
    }
    // A trailing blank shows only here, as in "a ". Empty text never enters the loop and leaves
    // the flag true, so it has to be let through by name.
    fuzz::check(!previous_space || text.empty(), property);
}

// Counts characters rather than bytes, because the snippet limit is in characters: 120 two-byte
// letters fill 240 bytes and still pass.
std::size_t bbl_fuzz_code_points(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        (void)next_code_point(text, at);
    }
    return count;
}

// Asks nothing when the input was already broken, since bad bytes may then be passed through.
// `input_valid` must describe the whole fuzz input, not the piece being checked.
void bbl_fuzz_check_text(std::string_view text, bool input_valid)
{
    fuzz::check(!input_valid || is_valid_utf8(text), "valid UTF-8 in gives valid UTF-8 out");
}

void bbl_fuzz_check_entry(records::BibEntry const& entry, bool valid)
{
    fuzz::check(!entry.cite_key.empty(), "a record has a key");
    fuzz::check(entry.entry_type == "inproceedings" || entry.entry_type == "article" || entry.entry_type == "misc",
        "the entry type is one of three");
    fuzz::check(!entry.publisher.has_value(), "the publisher is never set");
    fuzz::check(!entry.year || (*entry.year >= 1700 && *entry.year <= 2099), "years lie in 1700 to 2099");
    // Only a plain ASCII hyphen counts: "12-15" passes, while "12" alone fails.
    fuzz::check(!entry.pages || entry.pages->find('-') != std::string::npos, "pages are a range");
    fuzz::check(!entry.url || entry.url->starts_with("http"), "addresses are web addresses");
    fuzz::check(!entry.url || entry.url->find_first_of("{}") == std::string::npos, "addresses hold no braces");
    bbl_fuzz_check_text(entry.cite_key, valid);
    for (auto const& author : entry.authors) {
        fuzz::check(!author.empty(), "no empty author names");
        bbl_fuzz_check_text(author, valid);
    }
    // The optional text fields are listed by hand, so a field added to the record goes unchecked
    // until it is named here too.
    for (auto const* field : { &entry.title, &entry.journal, &entry.booktitle, &entry.pages, &entry.volume,
             &entry.number, &entry.url, &entry.doi, &entry.arxiv_id }) {
        if (*field) {
            bbl_fuzz_check_text(**field, valid);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    bool const valid = is_valid_utf8(input);

    std::string const plain = latex::strip_latex_markup(input);
    fuzz::check(plain.find_first_of("{}") == std::string::npos, "stripped text holds no braces");
    bbl_fuzz_check_one_line(plain, "stripped text is trimmed with single spaces");
    bbl_fuzz_check_text(plain, valid);

    for (std::string_view const name : { "textbf", "url", "em" }) {
        bbl_fuzz_check_text(latex::unwrap_command(input, name), valid);
    }
    // Stopping at offset 64 bounds the calls to balanced_group_end at 64, however many brackets a
    // long input opens.
    for (std::size_t at = input.find_first_of("{["); at != std::string_view::npos && at < 64;
         at = input.find_first_of("{[", at + 1)) {
        char const close = input[at] == '{' ? '}' : ']';
        // A group that never closes gives no value, and nothing is asked of it.
        if (auto const end = latex::balanced_group_end(input, at, input[at], close)) {
            // The result is the index of the closing bracket itself, not one past it. The size
            // test must stay ahead of the indexing.
            fuzz::check(
                *end > at && *end < input.size() && input[*end] == close, "a group ends at its closing bracket");
        }
    }

    auto const parse = latex::parse_bbl(input);
    // With 5 entries seen and 3 records there must be exactly 2 skips; an entry lost or reported
    // twice breaks the sum.
    fuzz::check(parse.references.size() + parse.skipped.size() == parse.seen, "every entry is a record or a skip");
    std::set<std::string> keys;
    for (auto const& entry : parse.references) {
        bbl_fuzz_check_entry(entry, valid);
        fuzz::check(keys.insert(entry.cite_key).second, "keys are unique");
    }
    // The lowest index the next skip may have. Skips at 0 and 2 raise it to 1 and then 3, so a
    // second skip at 2 would fail; the gap at 1 is an entry that became a record.
    std::size_t next_index = 0;
    for (auto const& skip : parse.skipped) {
        fuzz::check(skip.index >= next_index && skip.index < parse.seen, "skips come in order, inside the count");
        next_index = skip.index + 1;
        fuzz::check(!skip.reason.empty(), "a skip has a reason");
        fuzz::check(bbl_fuzz_code_points(skip.snippet) <= 120, "a snippet is at most 120 characters");
        bbl_fuzz_check_one_line(skip.snippet, "a snippet is one trimmed line");
        bbl_fuzz_check_text(skip.snippet, valid);
    }

    if (auto const url = latex::find_url(input)) {
        bbl_fuzz_check_text(*url, valid);
    }
    // Run on the raw input, so the range also holds for text that has no `\bibitem`.
    if (auto const year = latex::find_year(input)) {
        fuzz::check(*year >= 1700 && *year <= 2099, "a year lies in 1700 to 2099");
    }
    return 0;
}
