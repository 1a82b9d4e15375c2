#include "pipeline/backfill.h"

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "events/pipeline_log.h"
#include "pipeline/crossref_match.h"
#include "pipeline/duplicates.h"
#include "pipeline/metadata_views.h"
#include "pipeline/openalex_record.h"
#include "records/metadata_yaml.h"
#include "records/paper_folder_lock.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval::pipeline {

namespace {

constexpr std::string_view kBackfillMetadataFile = "metadata.yaml";

/// The trimmed text of `value` when it is a string and not blank.
std::optional<std::string> backfill_text(Json const& value)
{
    if (!value.is_string())
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(value.get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

/// The trimmed text of an optional candidate value when not blank.
std::optional<std::string> backfill_nonblank(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

/// The member `key` of the JSON object stored in `file`. A sidecar that is
/// missing, unreadable, not JSON or without the member gives nothing: the
/// stages that write these files may have found nothing, or failed, and the
/// backfill then simply has one source fewer.
std::optional<Json> backfill_sidecar_member(std::filesystem::path const& file, std::string_view key)
{
    auto const bytes = files::read_file(file);
    if (!bytes || !*bytes)
        return std::nullopt;
    auto parsed = json::parse_strict(**bytes, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const member = parsed->find(key);
    if (member == parsed->end())
        return std::nullopt;
    return std::move(*member);
}

} // namespace

bool backfill_title_missing(std::string_view title)
{
    return trim_unicode_white_space(title).empty() || is_placeholder_title(title);
}

bool metadata_needs_backfill(records::PaperMetadata const& record)
{
    return backfill_title_missing(record.title) || record.authors.empty() || !record.abstract || !record.published
        || !record.journal_ref;
}

fetch::MetadataCandidate openalex_work_to_metadata(Json const& work)
{
    fetch::MetadataCandidate candidate;
    if (!work.is_object())
        return candidate;
    // A `display_name` of the wrong type gives no title: `title` stands in
    // only for a work that has no display name at all.
    if (auto const display_name = work.find("display_name"); display_name != work.end())
        candidate.title = backfill_text(*display_name);
    else if (auto const title = work.find("title"); title != work.end())
        candidate.title = backfill_text(*title);
    if (auto const authorships = work.find("authorships"); authorships != work.end())
        candidate.authors = openalex_work_author_names(*authorships);
    if (auto const date = work.find("publication_date"); date != work.end())
        candidate.published = backfill_text(*date);
    return candidate;
}

bool fill_missing_metadata(records::PaperMetadata& record, fetch::MetadataCandidate const& candidate)
{
    bool changed = false;
    if (backfill_title_missing(record.title)) {
        if (auto title = backfill_nonblank(candidate.title)) {
            record.title = std::move(*title);
            changed = true;
        }
    }
    if (record.authors.empty() && !candidate.authors.empty()) {
        record.authors = candidate.authors;
        changed = true;
    }
    if (!record.abstract) {
        if (auto abstract = backfill_nonblank(candidate.abstract)) {
            record.abstract = std::move(abstract);
            changed = true;
        }
    }
    if (!record.published && candidate.published && !candidate.published->empty()) {
        record.published = candidate.published;
        changed = true;
    }
    if (!record.journal_ref) {
        if (auto journal = backfill_nonblank(candidate.venue)) {
            record.journal_ref = std::move(journal);
            changed = true;
        }
    }
    return changed;
}

Result<bool> backfill_metadata(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::string_view paper_id)
{
    auto const metadata_path = folder / kBackfillMetadataFile;
    // The record is read, filled and written back whole: an edit of it made
    // in between (a title, the authors) would be lost without the lock.
    records::PaperFolderLock const lock(folder_locks, folder);
    auto const text = files::read_file(metadata_path);
    // A paper without a readable record has nothing to fill; making one up
    // from the sidecars alone would hide that the record is gone.
    if (!text || !*text || !is_valid_utf8(**text))
        return false;
    // A record that does not parse is left exactly as it is: rewriting it
    // from a partial reading would lose whatever the reader could not see.
    auto record = QV_TRY(records::parse_metadata_yaml(**text));
    if (!metadata_needs_backfill(record))
        return false;

    std::vector<fetch::MetadataCandidate> candidates;
    if (auto const message = backfill_sidecar_member(folder / kCrossrefMatchFileName, "message"))
        candidates.push_back(fetch::csl_json_to_metadata(*message));
    if (auto const work = backfill_sidecar_member(folder / kOpenAlexRecordFile, "work"))
        candidates.push_back(openalex_work_to_metadata(*work));

    // Crossref comes first, so it wins every field it offers; OpenAlex fills
    // only what Crossref left missing.
    bool changed = false;
    for (auto const& candidate : candidates)
        changed = fill_missing_metadata(record, candidate) || changed;
    if (!changed)
        return false;

    auto const written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(record));
    if (!written)
        return std::unexpected(events::metadata_backfill_write_error(written.error().text()));
    events::log_pipeline_event(events::pipeline_log::kMetadataBackfilled, { { "paper", paper_id } });
    return true;
}

} // namespace quorval::pipeline
