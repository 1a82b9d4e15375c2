// OpenAlex answers on hostile bytes: the input is read as JSON the way the
// client reads an answer, then goes through the helpers that take answers
// apart (results, abstract, short ids, the author lookups and overlap), the
// works cache and the record writer. The input is also a URL for the log
// masking and, split at its first line break, a 429 answer's header value and
// body. Properties: abstracts are valid UTF-8 within their cap and do not
// depend on key order, short ids are work ids, the cache and the record
// writer give the work back with its keys sorted, and no masked URL keeps a
// key or address value.
#include "fuzz_target.h"

#include "base/clock.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "fetch/openalex.h"
#include "pipeline/openalex_authors.h"
#include "pipeline/openalex_match.h"
#include "pipeline/openalex_record.h"
#include "pipeline/openalex_stage.h"
#include "records/references.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;

void check_openalex_abstract(Json const& work)
{
    auto const abstract = fetch::openalex_abstract_text(work);
    if (!abstract)
        return;
    fuzz::check(!abstract->empty(), "an abstract is never empty");
    fuzz::check(is_valid_utf8(*abstract), "an abstract is valid UTF-8");
    fuzz::check(abstract->size() <= fetch::kOpenAlexAbstractMaxBytes + 3, "an abstract keeps its cap");
    Json const sorted = json::with_sorted_keys(work);
    fuzz::check(fetch::openalex_abstract_text(sorted) == abstract,
        "the abstract does not depend on the order of the index's keys");
}

void check_openalex_short_ids(Json const& work)
{
    if (!work.is_object())
        return;
    auto const referenced = work.find("referenced_works");
    if (referenced == work.end())
        return;
    for (auto const& id : pipeline::openalex_referenced_short_ids(*referenced)) {
        fuzz::check(id.size() > 1 && id.front() == 'W', "a short id is W and more");
        fuzz::check(id.find('/') == std::string::npos, "a short id holds no slash");
    }
}

void check_openalex_redaction(std::string_view url)
{
    auto const masked = fetch::openalex_redact_url(url);
    auto const question = url.find('?');
    if (question == std::string_view::npos) {
        fuzz::check(masked == url, "a URL without a query is unchanged");
        return;
    }
    fuzz::check(std::string_view(masked).substr(0, question + 1) == url.substr(0, question + 1),
        "the part before the query is unchanged");
    std::string_view rest = std::string_view(masked).substr(question + 1);
    while (true) {
        auto const amp = rest.find('&');
        auto const piece = rest.substr(0, amp);
        if (piece.starts_with("api_key="))
            fuzz::check(piece == "api_key=***", "the key's value is masked");
        if (piece.starts_with("mailto="))
            fuzz::check(piece == "mailto=***", "the address is masked");
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    check_openalex_redaction(input);

    auto const newline = input.find('\n');
    std::vector<net::HttpHeader> const headers { { "x-ratelimit-remaining-usd", std::string(input.substr(0, newline)) },
        { "x-ratelimit-reset", std::string(input.substr(0, newline)) } };
    auto const body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    auto const message = fetch::openalex_rate_limit_message(
        headers, body, size % 2 == 0 ? fetch::OpenAlexApiKey::Set : fetch::OpenAlexApiKey::Unset);
    fuzz::check(message.starts_with("OpenAlex "), "a rate-limit text names OpenAlex");

    auto parsed = json::parse_strict(input, json::DuplicateKeys::LastWins);
    if (!parsed)
        return 0;
    Json const& value = *parsed;
    check_openalex_abstract(value);
    check_openalex_short_ids(value);

    auto const results = fetch::openalex_results(value);
    for (auto const& work : results) {
        check_openalex_abstract(work);
        check_openalex_short_ids(work);
        // A cited work as the references merge keeps it.
        auto const reference = pipeline::openalex_work_to_reference(work);
        fuzz::check(reference.source == "openalex", "a merged reference names its source");
        if (auto const id = pipeline::reference_canonical_id(reference))
            fuzz::check(!id->empty(), "a canonical id is never empty");
    }
    std::vector<std::string> const names { "Smith, J.", "Ann Lee" };
    for (auto const& name : names) {
        if (auto const id = pipeline::openalex_find_author_in_work(results, name))
            fuzz::check(id->find('/') == std::string::npos, "an author id holds no slash");
        if (auto const* author = pipeline::openalex_author_matching_name(results, name))
            fuzz::check(author >= results.data() && author < results.data() + results.size(),
                "the matching author is one of the list");
    }
    (void)pipeline::openalex_authors_overlap(names, value);

    Json const sorted = json::with_sorted_keys(value);
    pipeline::OpenAlexWorksCache cache;
    if (cache.insert("W1", value)) {
        auto const kept = cache.find("W1");
        fuzz::check(kept.has_value() && *kept == sorted, "the cache gives the work back with its keys sorted");
    }

    static rt::ManualClock const clock;
    auto const text = pipeline::openalex_record_text(pipeline::openalex_record_new(value, "doi", 0.5, clock));
    auto const reread = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!reread) {
        // The record puts the work one level deeper, past the reader's limit
        // for the most deeply nested inputs; nothing else may fail.
        fuzz::check(reread.error().starts_with("recursion limit exceeded"), "the record reads back");
        return 0;
    }
    fuzz::check(reread->is_object() && (*reread)["work"] == sorted, "the record holds the work with its keys sorted");
    return 0;
}
