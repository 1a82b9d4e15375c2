// OpenAlex author and work answers, as the author-works command reads them,
// on hostile bytes. Properties: an author record's id holds no "/" and its
// ORCID is never empty nor behind the registry's address; every listed work
// has a title and comes from OpenAlex; a key found in the authorships is the
// text after the last "/" of one id; a name match is one of the answer's own
// authors; the DOIs kept are at most fifty non-empty single filter values;
// and every record serializes.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "discovery/author_works.h"
#include "fetch/openalex.h"
#include "pipeline/openalex_authors.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check_author_record(quorval::Json const& object, quorval::discovery::AuthorMatch matched_by)
{
    using quorval::fuzz::check;
    auto const record = quorval::discovery::openalex_author_from_json(object, matched_by);
    if (!record)
        return;
    check(record->id.find('/') == std::string::npos, "an author id is the text after the last slash");
    check(record->matched_by == matched_by, "the record says how it was found");
    if (record->orcid) {
        check(!record->orcid->empty(), "an ORCID is never empty");
        check(!record->orcid->starts_with(quorval::discovery::kOrcidPrefix), "an ORCID loses the registry address");
    }
    (void)quorval::json::encode(*record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const body(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse_strict(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return 0;
    Json const answer = *parsed;

    // The answer as one author (the author-by-key request) and as a list.
    check_author_record(answer, discovery::AuthorMatch::Work);
    auto const results = fetch::openalex_results(answer);
    for (auto const& element : results)
        check_author_record(element, discovery::AuthorMatch::Name);

    discovery::AuthorWorksResult listed;
    listed.works = discovery::author_work_items(results);
    for (auto const& item : listed.works) {
        fuzz::check(!item.hit.title.empty(), "a listed work has a title");
        fuzz::check(item.hit.source == "openalex", "a listed work comes from OpenAlex");
    }
    (void)json::encode(listed).dump(-1, ' ', false,
        nlohmann::ordered_json::error_handler_t::replace);

    // The person looked for: the answer's "name" when it gives one.
    std::string name = "Ragni, L.";
    if (answer.is_object()) {
        if (auto const it = answer.find("name"); it != answer.end() && it->is_string())
            name = it->get<std::string>();
    }
    if (auto const key = pipeline::openalex_find_author_in_work(results, name)) {
        fuzz::check(key->find('/') == std::string::npos, "a key is the text after the last slash");
        if (discovery::is_openalex_author_key(*key))
            fuzz::check(key->size() >= 2 && key->front() == 'A', "a path key is an A and digits");
    }
    if (auto const* match = pipeline::openalex_author_matching_name(results, name))
        fuzz::check(match >= results.data() && match < results.data() + results.size(),
            "a match is one of the answer's authors");

    if (answer.is_object()) {
        if (auto const it = answer.find("dois"); it != answer.end() && it->is_array()) {
            std::vector<std::string> dois;
            for (auto const& entry : *it) {
                if (entry.is_string())
                    dois.push_back(entry.get<std::string>());
            }
            auto const kept = discovery::author_lookup_dois(dois);
            fuzz::check(kept.size() <= discovery::kAuthorMaxDois, "at most fifty DOIs are looked up");
            for (auto const& doi : kept) {
                fuzz::check(!doi.empty(), "a kept DOI is not empty");
                fuzz::check(doi.find_first_of("|,") == std::string::npos, "a kept DOI is one filter value");
                fuzz::check(!doi.starts_with(discovery::kDoiResolverPrefix), "a kept DOI is bare");
            }
            (void)discovery::author_dois_query(kept);
        }
    }
    return 0;
}
