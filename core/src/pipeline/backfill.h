// Filling the gaps of a paper's `metadata.yaml` from the records the earlier
// stages of the per-paper job left beside it: the Crossref work in
// `crossref.json` and the OpenAlex work in `openalex.json`. Only a missing
// title (or a placeholder one), an empty author list, and an absent abstract,
// publication date or journal reference are filled; a value the record holds
// is never replaced, and keys this program does not know are written back.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "fetch/csl_json.h"

#include <filesystem>
#include <string_view>

namespace quorval::records {
struct PaperMetadata;
}

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::pipeline {

/// Whether a title, trimmed of white space, is missing for the backfill:
/// empty, or a placeholder (is_placeholder_title: exactly "Untitled", or
/// starting with "Untitled (doi:"). Letter case counts: "untitled" is a title.
[[nodiscard]] bool backfill_title_missing(std::string_view title);

/// Whether any field the backfill fills is missing: the title
/// (backfill_title_missing), the authors (an empty list), or `abstract`,
/// `published` or `journal_ref` (absent; a present empty text counts).
[[nodiscard]] bool metadata_needs_backfill(records::PaperMetadata const& record);

/// What an OpenAlex work offers: its `display_name` (its `title` only when
/// the work has no `display_name` key at all), the author names of its
/// `authorships`, and its `publication_date`, each trimmed and only when not
/// blank. Never an abstract or a venue. Anything that is not an object gives
/// the empty candidate.
[[nodiscard]] fetch::MetadataCandidate openalex_work_to_metadata(Json const& work);

/// Fills the record's missing fields from one candidate, in the order title,
/// authors, abstract, published, journal reference (from the candidate's
/// venue). Texts are taken trimmed and only when not blank; `published` is
/// taken as it stands. Gives whether anything changed. Applied to several
/// candidates in turn, the first to offer a field wins it.
bool fill_missing_metadata(records::PaperMetadata& record, fetch::MetadataCandidate const& candidate);

/// The backfill of the paper folder `folder`: reads `metadata.yaml`, and
/// when a field is missing, the candidates of `crossref.json` (its `message`)
/// and then `openalex.json` (its `work`), fills the gaps and, only when
/// something changed, replaces `metadata.yaml` through the atomic write and
/// logs "metadata.yaml backfilled from sidecars" with the field `paper`
/// (`paper_id`). Gives whether the file was rewritten.
///
/// A `metadata.yaml` that is missing, cannot be read or is not UTF-8 gives
/// false, as does a sidecar that is missing, unreadable, not JSON or without
/// its member: such a sidecar only offers no candidate. Errors, after which
/// `metadata.yaml` is exactly as it was: the reader's error for a file that
/// does not parse (never replaced, so nothing in it is lost), and
/// "metadata.yaml backfill write: <cause>" for a failed write. The caller
/// logs and counts a failure. The file is read and written under the
/// folder's lock in `folder_locks`. Blocks on the file system.
[[nodiscard]] Result<bool> backfill_metadata(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::string_view paper_id);

} // namespace quorval::pipeline
