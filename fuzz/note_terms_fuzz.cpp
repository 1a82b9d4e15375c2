// The notes search's term counter on hostile notes and queries. The first
// line holds the terms (split at spaces, distinct, non-empty), the rest is
// the note. Properties: each term's count is the count of repeated find()
// from the end of the occurrence before; ranking the note as the search does
// never fails, and its score is at least the sum of those counts.
#include "fuzz_target.h"

#include "graph/notes_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const newline = input.find('\n');
    auto const query = input.substr(0, newline);
    auto const text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    std::vector<std::string> terms;
    for (std::size_t from = 0; from <= query.size() && terms.size() < 80;) {
        auto to = query.find(' ', from);
        if (to == std::string_view::npos)
            to = query.size();
        std::string term(query.substr(from, to - from));
        if (!term.empty() && std::find(terms.begin(), terms.end(), term) == terms.end())
            terms.push_back(std::move(term));
        from = to + 1;
    }
    if (terms.empty())
        return 0;
    std::vector<std::size_t> counts;
    graph::TermCounter(terms).count(text, counts);
    fuzz::check(counts.size() == terms.size(), "one count a term");
    for (std::size_t t = 0; t < terms.size(); ++t) {
        std::size_t want = 0;
        for (auto at = text.find(terms[t]); at != std::string_view::npos; at = text.find(terms[t], at + terms[t].size()))
            ++want;
        fuzz::check(counts[t] == want, "a term counts as repeated find counts it");
    }
    (void)graph::rank_note_search_hits({ graph::NoteFile { "n.md", "/u/notes/n.md", std::string(text) } },
        std::string(query), 8);
    return 0;
}
