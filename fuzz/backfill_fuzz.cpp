// The metadata backfill's readers of the sidecars' works on hostile JSON: the
// OpenAlex and Crossref candidates, and the filling of a record from them.
// Properties: a candidate holds no blank text; filling is idempotent (a
// second fill with the same candidate changes nothing) and never replaces
// what a complete record holds.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "base/utf8.h"
#include "fetch/csl_json.h"
#include "pipeline/backfill.h"
#include "records/metadata_yaml.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using namespace quorval;

namespace {

void check_backfill_candidate(fetch::MetadataCandidate const& candidate)
{
    auto const not_blank = [](std::optional<std::string> const& text) {
        return !text || !trim_unicode_white_space(*text).empty();
    };
    fuzz::check(not_blank(candidate.title) && not_blank(candidate.abstract) && not_blank(candidate.published)
            && not_blank(candidate.venue),
        "a candidate holds no blank text");

    records::PaperMetadata empty;
    pipeline::fill_missing_metadata(empty, candidate);
    auto const once = empty;
    fuzz::check(!pipeline::fill_missing_metadata(empty, candidate), "a second fill changes nothing");
    fuzz::check(empty == once, "a second fill leaves the record as it was");

    records::PaperMetadata full;
    full.title = "Kept title";
    full.authors = { "Kept Author" };
    full.abstract = "Kept abstract";
    full.published = "2001";
    full.journal_ref = "Kept venue";
    auto const before = full;
    fuzz::check(!pipeline::fill_missing_metadata(full, candidate) && full == before,
        "a complete record is never changed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const value = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!value) {
        return 0;
    }
    check_backfill_candidate(pipeline::openalex_work_to_metadata(*value));
    check_backfill_candidate(fetch::csl_json_to_metadata(*value));
    if (value->is_object() && value->contains("work")) {
        check_backfill_candidate(pipeline::openalex_work_to_metadata((*value)["work"]));
    }
    return 0;
}
