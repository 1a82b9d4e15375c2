// The CSL rich-text reader and text rules on hostile field text: the markup
// and quotation marks of a title, every text case, the output writers, and
// the number, page-range and initials rules. Properties: valid UTF-8 in
// gives valid UTF-8 out; the HTML has no markup but the tags the writer
// makes (everything from the field is escaped); text without markup or
// quotation marks comes back as it went in.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "csl/output.h"
#include "csl/text_rules.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

constexpr std::array<std::string_view, 13> csl_fuzz_tags {
    "<i>", "</i>", "<b>", "</b>", "<sup>", "</sup>", "<sub>", "</sub>", "<span style=\"", "</span>",
    "<a href=\"", "</a>", "<div class=\"",
};

void check_only_writer_tags(std::string_view html)
{
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        auto const rest = html.substr(at);
        bool known = false;
        for (auto tag : csl_fuzz_tags)
            known = known || rest.starts_with(tag) || rest.starts_with("</div>");
        fuzz::check(known, "every '<' in the HTML starts a tag the writer makes");
    }
}

bool has_markup_or_quotes(std::string_view text)
{
    // Guillemets are no markup, but the spaces inside them change.
    for (std::string_view mark : { "<", "\"", "'", "\u201c", "\u201d", "\u2018", "\u2019", "\u00ab", "\u00bb" })
        if (text.find(mark) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    bool const valid = is_valid_utf8(input);
    csl::QuoteMarks inside;
    inside.punctuation_in_quote = true;

    csl::Node const parsed = csl::parse_rich_text(input);
    if (valid && !has_markup_or_quotes(input))
        fuzz::check(csl::to_plain_text(parsed, {}) == input, "plain text without markup comes back unchanged");

    for (auto text_case : { csl::TextCase::none, csl::TextCase::lowercase, csl::TextCase::uppercase,
                            csl::TextCase::capitalize_first, csl::TextCase::capitalize_all, csl::TextCase::sentence,
                            csl::TextCase::title }) {
        csl::Node node = parsed;
        csl::apply_text_case(node, text_case, true);
        node.quotes = true;
        node.suffix = ".";
        std::string const html = csl::to_html(node, inside);
        std::string const plain = csl::to_plain_text(node, {});
        auto const elements = csl::to_rendered_elements(node, inside);
        check_only_writer_tags(html);
        if (valid) {
            fuzz::check(is_valid_utf8(html), "the HTML is valid UTF-8");
            fuzz::check(is_valid_utf8(plain), "the plain text is valid UTF-8");
        }
    }

    // A cite's own prefix and suffix are rich text too.
    csl::Node cite = parsed;
    cite.mark = csl::NodeMark::cite;
    cite.prefix = input;
    cite.suffix = input;
    csl::Node citation;
    citation.delimiter = "; ";
    citation.children = { cite, cite };
    std::string const cite_html = csl::to_html(citation, inside);
    check_only_writer_tags(cite_html);
    if (valid)
        fuzz::check(is_valid_utf8(cite_html), "the citation's HTML is valid UTF-8");

    csl::Node stripped = parsed;
    csl::strip_periods(stripped);
    fuzz::check(csl::to_plain_text(stripped, {}).find('.') == std::string::npos, "no period survives strip-periods");

    (void)csl::is_numeric(input);
    std::string const pages = csl::format_page_range(input, "chicago", "\u2013");
    std::string const initials = csl::initialize_given(input, ". ", true, true);
    if (valid) {
        fuzz::check(is_valid_utf8(pages), "the page range is valid UTF-8");
        fuzz::check(is_valid_utf8(initials), "the initials are valid UTF-8");
    }
    return 0;
}
