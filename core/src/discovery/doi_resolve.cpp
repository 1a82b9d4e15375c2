/*
 * Works through a batch of DOIs on the calling thread and answers a row for each one begun. The
 * batch loop sees to cancels, progress and pacing, and a helper fills each row, from the DOI
 * itself where it can and through the lookup hook otherwise. A failed lookup is logged and stays
 * in its own row; the batch goes on.
 */
#include "discovery/doi_resolve.h"

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "records/references.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace quorval::discovery {

namespace {

// Must stay in lower case: the DOI's prefix is lowered before the two are compared.
constexpr std::string_view kArxivDoiPrefix = "10.48550/arxiv.";

DoiResolution doi_resolve_one(std::string const& doi, DoiResolveHooks const& hooks)
{
    auto const trimmed = trim_unicode_white_space(doi);
    if (trimmed.empty())
        return { doi, std::nullopt, std::nullopt };
    if (auto arxiv = arxiv_id_of_arxiv_doi(trimmed))
        return { doi, std::move(arxiv), std::nullopt };
    auto answer = hooks.lookup("doi:" + std::string(trimmed));
    if (!answer) {
        log::warn(kDoiResolveLogTarget, "[doi-resolve] OpenAlex lookup failed",
            { { "doi", doi }, { "error", answer.error() } });
        return { doi, std::nullopt, std::move(answer).error() };
    }
    // An unknown work is no error: the row holds neither identifier nor error, as for a blank DOI.
    if (!answer->has_value())
        return { doi, std::nullopt, std::nullopt };
    return { doi, records::extract_reference_ids(**answer), std::nullopt };
}

} // namespace

std::string doi_resolve_task_label(std::size_t count)
{
    return "Resolving " + std::to_string(count) + (count == 1 ? " DOI" : " DOIs");
}

std::optional<std::string> arxiv_id_of_arxiv_doi(std::string_view trimmed_doi)
{
    if (trimmed_doi.size() < kArxivDoiPrefix.size()
        || text::ascii_lower(trimmed_doi.substr(0, kArxivDoiPrefix.size())) != kArxivDoiPrefix)
        return std::nullopt;
    auto const rest = trim_unicode_white_space(trimmed_doi.substr(kArxivDoiPrefix.size()));
    if (rest.empty())
        return std::nullopt;
    return std::string(rest);
}

std::vector<DoiResolution> resolve_dois(
    rt::Clock& clock, std::uint64_t batch_id, std::vector<std::string> const& dois, DoiResolveHooks const& hooks)
{
    std::uint64_t const total = dois.size();
    std::vector<DoiResolution> rows;
    rows.reserve(dois.size());
    std::optional<rt::SteadyTime> last_start;
    for (std::uint64_t k = 0; k < total; ++k) {
        if (hooks.cancelled())
            break;
        auto const& doi = dois[k];
        hooks.set_progress(k, total);
        // k counts the DOIs already finished, so the first of three reports 0 of 3.
        hooks.send({ batch_id, k, total, doi, false });
        // The turn is measured from start to start, so a slow answer leaves
        // less (or nothing) to wait for the next DOI.
        if (last_start) {
            auto const turn = rt::deadline_after(*last_start, kDoiResolveSpacing);
            if (clock.now() < turn)
                rt::wait_until_or_cancel(clock, turn, hooks.on_cancel);
        }
        // Set before the DOI is looked at, so blank and arXiv-form DOIs take a turn too. With 110
        // ms spacing, an answer after 30 ms leaves 80 ms to wait, and one after 200 ms leaves
        // none.
        last_start = clock.now();
        rows.push_back(doi_resolve_one(doi, hooks));
    }
    // The last message reports the whole batch, also when a cancel ended it early.
    hooks.send({ batch_id, total, total, std::nullopt, true });
    return rows;
}

} // namespace quorval::discovery
