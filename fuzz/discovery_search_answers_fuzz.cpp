// The Crossref, OpenAlex and Semantic Scholar search answers on hostile bytes.
// Properties: every hit has a title and its service's source, its canonical
// identifier is its kind and value as the rules make it, a Crossref hit is
// always a DOI hit, a Semantic Scholar hit always has an identity, and the
// hits always serialize.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/text.h"
#include "discovery/search_mappings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorval::discovery::SearchHit;

void check_search_hits(std::vector<SearchHit> const& hits, std::string_view source)
{
    using quorval::fuzz::check;
    for (auto const& hit : hits) {
        check(!hit.title.empty(), "a hit has a title");
        check(hit.source == source, "a hit names its service");
        check(!hit.patent.has_value(), "a search hit is no patent");
        if (hit.kind.empty()) {
            check(hit.canonical_id.empty() && hit.value.empty(), "no kind, no identifier");
        } else if (hit.kind == "ss") {
            check(hit.canonical_id == "ss:" + hit.value, "a paper id is kept as it is");
        } else {
            check(hit.kind == "arxiv" || hit.kind == "doi", "a known kind");
            check(hit.canonical_id == hit.kind + ":" + quorval::text::unicode_lower(hit.value), "the key is lower-cased");
            check(!hit.value.empty(), "an identifier is not empty");
            check(hit.kind == "arxiv" ? hit.arxiv_id == hit.value : hit.doi == hit.value, "the identity is kept");
        }
    }
    (void)quorval::json::encode(hits).dump(-1, ' ', false,
        nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const body(reinterpret_cast<char const*>(data), size);

    if (auto const hits = discovery::parse_crossref_answer(body)) {
        check_search_hits(*hits, "crossref");
        for (auto const& hit : *hits)
            fuzz::check(hit.kind == "doi" && hit.url.has_value(), "a Crossref hit is a DOI hit with a link");
    } else {
        fuzz::check(!hits.error().empty(), "a failure has a message");
    }
    if (auto const hits = discovery::parse_openalex_answer(body)) {
        check_search_hits(*hits, "openalex");
        for (auto const& hit : *hits)
            fuzz::check(!hit.arxiv_id || !hit.arxiv_id->empty(), "an arXiv id is never empty");
    }
    if (auto const hits = discovery::parse_semantic_scholar_answer(body)) {
        check_search_hits(*hits, "ss");
        for (auto const& hit : *hits)
            fuzz::check(!hit.kind.empty(), "a Semantic Scholar hit has an identity");
    }
    return 0;
}
