/*
 * Runs the match for one paper and then, if asked, merges the cited works into its reference list.
 * The two steps are linked through the file system: the match leaves openalex.json in the paper
 * folder, and the merge reads it back, turns each resolved work into a reference and appends those
 * whose canonical id is new. That id is computed by the same function for listed and incoming
 * references, which is what makes them comparable. Errors from either step are logged and folded
 * into the stage result instead of being passed on as errors.
 */
#include "pipeline/openalex_stage.h"

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "events/pipeline_log.h"
#include "pipeline/openalex_match.h"
#include "pipeline/openalex_record.h"
#include "records/reference_keys.h"
#include "records/paper_folder_lock.h"
#include "records/references.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorval::pipeline {

namespace {

namespace openalex_stage_log = events::pipeline_log;

// OpenAlex gives a work's DOI as the resolver's address; references keep the
// bare DOI.
constexpr std::string_view kOpenAlexStageDoiSecurePrefix = "https://doi.org/";
constexpr std::string_view kOpenAlexStageDoiPlainPrefix = "http://doi.org/";

// A null, a number or any other value that is not a text counts as absent, which lets callers fall
// back to another key or leave the field unset.
std::optional<std::string> openalex_stage_text(Json const& object, std::string_view key)
{
    auto const* value = json::find_member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Repeated prefixes are all removed. `prefix` must not be empty: every text starts with an empty
// one, so the loop would not end.
void openalex_stage_strip_prefixes(std::string_view& text, std::string_view prefix)
{
    while (text.starts_with(prefix))
        text.remove_prefix(prefix.size());
}

std::string openalex_stage_raw(records::RichReference const& reference)
{
    std::vector<std::string> parts;
    auto const& authors = reference.authors;
    // Up to three authors are listed in full; from four on only the first is named.
    if (authors.size() > 3) {
        parts.push_back(authors.front() + ", et al.");
    } else if (!authors.empty()) {
        std::string joined;
        for (auto const& name : authors) {
            if (!joined.empty())
                joined += ", ";
            joined += name;
        }
        parts.push_back(std::move(joined));
    }
    if (reference.year)
        parts.push_back("(" + std::to_string(*reference.year) + ")");
    if (reference.title)
        parts.push_back(*reference.title);
    // The separator goes in only once there is text before it, so a missing part leaves no stray
    // ". ". Authors A and B, year 2021 and title T give "A, B. (2021). T"; without authors it is
    // "(2021). T".
    std::string raw;
    for (auto const& part : parts) {
        if (!raw.empty())
            raw += ". ";
        raw += part;
    }
    return raw;
}

StageFailure openalex_stage_failure(
    events::PipelineLogEvent const& event, std::string_view paper_id, std::string error)
{
    // Logging has to come first, because the next line moves `error` into the result.
    events::log_pipeline_event(event, { { "paper", paper_id }, { "error", error } });
    return StageFailure { event.failed_step, std::move(error) };
}

} // namespace

std::optional<std::string> reference_canonical_id(records::RichReference const& reference)
{
    // The first kind of id that yields a key wins, and a value without a key falls through to the
    // next kind. Two references therefore match only when both end up with the same kind of id and
    // the same key.
    if (reference.arxiv_id) {
        if (auto key = records::canonical_arxiv_key(*reference.arxiv_id))
            return key;
    }
    if (reference.doi) {
        if (auto key = records::canonical_doi_key(*reference.doi))
            return key;
    }
    if (reference.title) {
        auto words = records::normalize_title_words(*reference.title);
        // A title that is too short to be distinctive, such as the single word "Introduction",
        // gives no id, since it could equate unrelated works.
        if (records::is_usable_title_key(words))
            return "title:" + words;
    }
    return std::nullopt;
}

records::RichReference openalex_work_to_reference(Json const& work)
{
    records::RichReference reference;
    reference.source = "openalex";
    if (!work.is_object())
        return reference;

    // The fallback applies only when "title" is not a text; an empty text is kept as the title.
    reference.title = openalex_stage_text(work, "title");
    if (!reference.title)
        reference.title = openalex_stage_text(work, "display_name");

    // A year that does not fit the field is left out rather than wrapped.
    if (auto const* year = json::find_member(work, "publication_year"); year != nullptr) {
        // The unsigned case is tested first because is_number_integer() is true for unsigned
        // values as well, and reading a huge one as signed could wrap it into the accepted range.
        // A floating-point year such as 2020.0 matches neither branch and is left out.
        if (year->is_number_unsigned()) {
            if (auto const value = year->get<std::uint64_t>(); value <= std::numeric_limits<std::int32_t>::max())
                reference.year = static_cast<std::int32_t>(value);
        } else if (year->is_number_integer()) {
            auto const value = year->get<std::int64_t>();
            if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
                reference.year = static_cast<std::int32_t>(value);
        }
    }

    if (auto const doi = openalex_stage_text(work, "doi")) {
        // `bare` is a view into `doi`, so the result is copied into its own string before `doi`
        // goes out of scope.
        std::string_view bare = *doi;
        openalex_stage_strip_prefixes(bare, kOpenAlexStageDoiSecurePrefix);
        openalex_stage_strip_prefixes(bare, kOpenAlexStageDoiPlainPrefix);
        if (!bare.empty())
            reference.doi = std::string(bare);
    }

    reference.arxiv_id = records::extract_reference_ids(work);

    if (auto const* authorships = json::find_member(work, "authorships");
        authorships != nullptr && authorships->is_array()) {
        // An authorship without a readable author name is skipped, and the remaining names keep
        // their order.
        for (auto const& authorship : *authorships) {
            auto const* author = json::find_member(authorship, "author");
            if (author == nullptr)
                continue;
            if (auto name = openalex_stage_text(*author, "display_name"))
                reference.authors.push_back(std::move(*name));
        }
    }

    if (auto const* location = json::find_member(work, "primary_location"); location != nullptr) {
        if (auto const* source = json::find_member(*location, "source"); source != nullptr) {
            if (auto journal = openalex_stage_text(*source, "display_name"); journal && !journal->empty())
                reference.journal = std::move(*journal);
        }
    }

    reference.url = openalex_stage_text(work, "id");
    // Has to follow the assignments above, because the text is put together from the authors, year
    // and title already set.
    reference.raw = openalex_stage_raw(reference);
    return reference;
}

Result<std::uint64_t> merge_openalex_references_blocking(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& paper_folder, std::string_view paper_id)
{
    // openalex.json is read and checked before the folder lock is taken, so a paper with nothing
    // to merge never waits for it.
    auto const record_text = files::read_file(paper_folder / kOpenAlexRecordFile);
    if (!record_text || !*record_text)
        return 0;
    auto record = json::parse_strict(**record_text, json::DuplicateKeys::LastWins);
    if (!record)
        return std::unexpected("openalex.json parse: " + record.error());
    auto const* resolved = json::find_member(*record, "referenced_works_resolved");
    if (resolved == nullptr || !resolved->is_array() || resolved->empty())
        return 0;

    // A list that is there but does not read is kept as it is: rewriting it
    // from an empty list would drop every reference it holds. The merge adds
    // to the list as read; the lock keeps a write in between from being lost.
    records::PaperFolderLock const lock(folder_locks, paper_folder);
    auto existing = QV_TRY(records::read_refs_file_blocking(paper_folder));
    records::RefsFile file;
    if (existing)
        file.references = std::move(existing->references);

    // Listed references without a canonical id add nothing to this set, but they stay in the list.
    std::unordered_set<std::string> known;
    for (auto const& reference : file.references) {
        if (auto id = reference_canonical_id(reference))
            known.insert(std::move(*id));
    }
    std::uint64_t added = 0;
    for (auto const& work : *resolved) {
        auto reference = openalex_work_to_reference(work);
        auto id = reference_canonical_id(reference);
        // The insert both tests and records the id, so a work repeated within the array is refused
        // the second time. If the list knows A and the array holds A, B, B, one reference is
        // added. A work without an id is skipped because it could not be recognised on the next
        // run and would be appended again.
        if (!id || !known.insert(std::move(*id)).second)
            continue;
        file.references.push_back(std::move(reference));
        ++added;
    }
    // Returning here leaves the file untouched, even if its version is an older one.
    if (added == 0)
        return 0;

    file.version = records::kRefsFileVersion;
    // The folder lock is still held here and until the function returns, so the list written is
    // the one read above plus the additions.
    auto const written
        = files::atomic_write_blocking(paper_folder / records::kReferencesFileName, records::render_refs_file(file));
    if (!written)
        return std::unexpected("references.json write: " + written.error().text());
    events::log_pipeline_event(openalex_stage_log::kOpenalexRefsMerged, { { "paper", paper_id }, { "added", added } });
    return added;
}

OpenAlexStageResult run_openalex_stage_blocking(rt::KeyedLocks& folder_locks, OpenAlexStageInput const& input,
    OpenAlexWorksCache& cache,
    universe::OpenAlexCreds const& creds, net::HttpClient const& client, net::ServiceUrls const& urls)
{
    OpenAlexStageResult result;
    // The folder lock is not held during this call, as it is taken only inside the merge.
    auto fetched = openalex_match_and_enrich(input.paper_folder, cache, creds, client, urls);
    if (!fetched) {
        result.failure = openalex_stage_failure(
            openalex_stage_log::kOpenalexFetchFailed, input.paper_id, std::move(fetched).error());
        return result;
    }
    // No match is a normal outcome: the result stays at its defaults, without a failure.
    if (!*fetched)
        return result;
    // Set before the merge, so a failed merge still reports that the work was fetched.
    result.work_fetched = true;
    if (input.merge_references == MergeOpenAlexReferences::No)
        return result;

    auto merged = merge_openalex_references_blocking(folder_locks, input.paper_folder, input.paper_id);
    if (!merged) {
        result.failure = openalex_stage_failure(
            openalex_stage_log::kOpenalexRefsMergeFailed, input.paper_id, std::move(merged).error());
        return result;
    }
    result.refs_merged = *merged;
    return result;
}

} // namespace quorval::pipeline
