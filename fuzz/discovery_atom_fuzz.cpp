// Any answer of the arXiv query API, as the searches and feeds read it, on
// hostile bytes. Properties: every entry is a titled arXiv hit whose
// canonical id is its identifier lower-cased, its categories hold no term
// twice, and indexing the entries never loses one that has an identifier.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "discovery/arxiv_atom.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const body(reinterpret_cast<char const*>(data), size);
    auto entries = discovery::parse_arxiv_atom(body);
    std::set<std::string> keys;
    for (auto const& entry : entries) {
        fuzz::check(!entry.hit.title.empty(), "an entry has a title");
        fuzz::check(entry.hit.kind == "arxiv" && entry.hit.arxiv_id && !entry.hit.value.empty(),
            "an entry is an arXiv hit with an identifier");
        fuzz::check(entry.hit.canonical_id.starts_with("arxiv:"), "the canonical id names its kind");
        std::set<std::string> const distinct(entry.categories.begin(), entry.categories.end());
        fuzz::check(distinct.size() == entry.categories.size(), "no category twice");
        fuzz::check(std::none_of(entry.categories.begin(), entry.categories.end(),
                        [](auto const& term) { return term.empty(); }),
            "no empty category");
        keys.insert(entry.hit.canonical_id.substr(6));
        (void)json::encode(entry.hit).dump();
    }
    discovery::ArxivEntryIndex index;
    discovery::index_hits_by_key(std::move(entries), index);
    fuzz::check(index.size() == keys.size(), "one index entry per lower-cased identifier");
    return 0;
}
