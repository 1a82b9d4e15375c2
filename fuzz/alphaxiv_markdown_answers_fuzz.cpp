// alphaXiv's Markdown answers (the numbered list of discover_papers, the
// sectioned list of get_researcher_papers) and the split of a search text,
// on hostile bytes; then the entries made into feed items without any
// lookup. Properties: an entry has an id without blanks or "]", a collapsed
// title and dates of ten bytes; there are never more entries than lines; a
// search splits into one to four distinct texts; every entry gives one item
// whose links keep the id inside one path segment.
#include "fuzz_target.h"

#include "alphaxiv/answers.h"
#include "alphaxiv/enrichment.h"
#include "base/text.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

constexpr std::string_view kMarkdownFuzzSite = "https://site.invalid";

bool markdown_fuzz_collapsed(std::string_view text)
{
    return collapse_unicode_white_space(text) == text;
}

void markdown_fuzz_check_entries(std::vector<alphaxiv::AlphaxivEntry> const& entries, std::size_t lines,
    bool sectioned)
{
    fuzz::check(entries.size() <= lines, "at most one entry per line");
    for (auto const& entry : entries) {
        fuzz::check(!entry.id.empty() && entry.id.find(']') == std::string::npos
                && split_unicode_white_space(entry.id).size() == 1,
            "an id has no blank and no ]");
        fuzz::check(entry.title && markdown_fuzz_collapsed(*entry.title), "a title is collapsed");
        if (entry.published)
            fuzz::check(entry.published->size() >= 10, "a date has its ten characters");
        if (sectioned) {
            fuzz::check(!entry.summary && !entry.byline && !entry.votes && !entry.views,
                "a sectioned entry has no head fields");
        } else {
            fuzz::check(!entry.section, "a numbered entry has no section");
            if (entry.summary)
                fuzz::check(!entry.summary->empty(), "a summary is not empty");
            if (entry.byline)
                fuzz::check(!entry.byline->empty() && trim_unicode_white_space(*entry.byline) == *entry.byline,
                    "a byline is trimmed");
        }
    }
    auto const items = alphaxiv::alphaxiv_feed_items(entries, {}, {}, kMarkdownFuzzSite);
    fuzz::check(items.size() == entries.size(), "one item per entry");
    std::string const prefix = std::string(kMarkdownFuzzSite) + "/abs/";
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto const& link = items[i].discussion_url;
        fuzz::check(link && link->starts_with(prefix), "an item links its page");
        auto const segment = std::string_view(*link).substr(prefix.size());
        fuzz::check(segment.find_first_of("/?# ") == std::string_view::npos && segment != ".."
                && segment != ".",
            "the id stays one path segment");
        fuzz::check(items[i].via == entries[i].section && items[i].venue == entries[i].byline,
            "via and venue come from the entry");
        fuzz::check(!items[i].hit.title.empty() || entries[i].title == std::string(),
            "only an empty answered title gives an empty one");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const lines = alphaxiv::alphaxiv_answer_lines(input);
    markdown_fuzz_check_entries(alphaxiv::parse_numbered_entries(input), lines.size(), false);
    markdown_fuzz_check_entries(alphaxiv::parse_sectioned_entries(input), lines.size(), true);

    auto const queries = alphaxiv::split_discover_query(input);
    fuzz::check(!queries.empty() && queries.size() <= 4, "one to four sub-queries");
    std::set<std::string> lowered;
    for (auto const& query : queries) {
        fuzz::check(markdown_fuzz_collapsed(query), "a sub-query is collapsed");
        fuzz::check(lowered.insert(text::unicode_lower(query)).second, "no sub-query twice");
    }
    return 0;
}
