// What the alphaXiv lists make of hostile answers beyond the readers: the
// notes text of get_paper_notes, and the sectioned list of the followed
// researchers through the Following list's date sort and de-duplication.
// Properties: notes are a trimmed, non-empty piece of the answer; the sort
// keeps every entry, dated ones first and newest first, equal dates in list
// order; de-duplication keeps the first of each id by lower case, in order.
#include "fuzz_target.h"

#include "alphaxiv/answers.h"
#include "alphaxiv/feeds.h"
#include "alphaxiv/folders.h"
#include "base/text.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    if (auto const notes = alphaxiv::paper_notes_text(input)) {
        fuzz::check(!notes->empty(), "notes are not empty");
        fuzz::check(input.find(*notes) != std::string_view::npos, "notes are a piece of the answer");
        fuzz::check(trim_unicode_white_space(*notes) == *notes, "notes are trimmed");
        fuzz::check(!notes->starts_with("The user has no notes"), "no notes is none");
    }

    // Each entry tagged with its place in the list, to see the sort's stability.
    auto entries = alphaxiv::parse_sectioned_entries(input);
    for (std::size_t k = 0; k < entries.size(); ++k)
        entries[k].votes = static_cast<std::uint32_t>(k);
    auto sorted = entries;
    alphaxiv::sort_entries_by_published(sorted);
    fuzz::check(sorted.size() == entries.size(), "the sort keeps every entry");
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        auto const& a = sorted[i - 1];
        auto const& b = sorted[i];
        fuzz::check(a.published.has_value() || !b.published.has_value(), "dated entries first");
        if (a.published && b.published)
            fuzz::check(*a.published >= *b.published, "newest first");
        if (a.published == b.published)
            fuzz::check(*a.votes < *b.votes, "equal dates keep their order");
    }

    auto const kept = alphaxiv::dedupe_alphaxiv_entries(sorted);
    std::set<std::string> seen;
    std::size_t at = 0;
    for (auto const& entry : kept) {
        fuzz::check(seen.insert(text::unicode_lower(entry.id)).second, "each id once");
        while (at < sorted.size() && !(sorted[at] == entry))
            ++at;
        fuzz::check(at < sorted.size(), "kept entries in order");
        ++at;
    }
    return 0;
}
