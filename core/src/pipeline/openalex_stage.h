// The OpenAlex stage of the per-paper job: has the paper matched against
// OpenAlex (which writes `openalex.json` with the matched work and the works
// it cites), then appends those cited works to the paper's `references.json`
// when the list does not know them yet. The merge only ever appends: the
// references already listed keep their place and content, and a work is new
// when its canonical id (arXiv id, else DOI, else a distinctive title) is not
// yet among the list's ids.
//
// The stage writes its own log records; the job counts the outcome and
// records the failed step the result hands back. It blocks on the network and
// the file system: run it on the blocking pool.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "pipeline/stage_failure.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::net {
class HttpClient;
class ServiceUrls;
} // namespace quorval::net

namespace quorval::records {
struct RichReference;
}

namespace quorval::universe {
struct OpenAlexCreds;
}

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::pipeline {

class OpenAlexWorksCache;

/// Whether a fetched work's cited works are merged into `references.json`
/// (the job's `references` switch).
enum class MergeOpenAlexReferences : bool { No, Yes };

struct OpenAlexStageInput {
    std::string_view paper_id; ///< For the log records.
    std::filesystem::path paper_folder;
    MergeOpenAlexReferences merge_references = MergeOpenAlexReferences::No;
};

struct OpenAlexStageResult {
    /// A work was matched and `openalex.json` written: one more `openalexFetched`.
    bool work_fetched = false;
    /// References appended to `references.json`, for `openalexRefsMerged`.
    std::uint64_t refs_merged = 0;
    /// At most one: "openalex fetch failed" (then nothing was fetched) or
    /// "openalex refs merge failed" (the work was fetched, nothing merged).
    std::optional<StageFailure> failure;

    friend bool operator==(OpenAlexStageResult const&, OpenAlexStageResult const&) = default;
};

/// Runs the stage: openalex_match_and_enrich on the paper folder with the
/// batch's works cache, then, when a work was fetched and merging is asked
/// for, merge_openalex_references_blocking. A failed match is logged at error
/// level "openalex fetch failed", a failed merge "openalex refs merge failed",
/// each with `paper` and `error`.
[[nodiscard]] OpenAlexStageResult run_openalex_stage_blocking(rt::KeyedLocks& folder_locks,
    OpenAlexStageInput const& input,
    OpenAlexWorksCache& cache, universe::OpenAlexCreds const& creds, net::HttpClient const& client, net::ServiceUrls const& urls);

/// Appends the works of `openalex.json`'s `referenced_works_resolved` that
/// have a canonical id not yet in `references.json` (nor earlier in the same
/// array), in their order, and rewrites `references.json` (version 2) only
/// when something was added; then logs "openalex: merged hydrated refs into
/// references.json" with `paper` and `added`. Gives the number added.
///
/// Nothing happens (0) when `openalex.json` is missing or cannot be read, or
/// holds no non-empty `referenced_works_resolved` array. A missing
/// `references.json` is an empty list. Errors, after which nothing was
/// written: "openalex.json parse: <reason>"; "read references.json: ..." or
/// "parse references.json: ..." for a list that is there but cannot be read,
/// which is never replaced, so none of its references is lost;
/// "references.json write: <cause>". The list is read and written under the
/// folder's lock in `folder_locks`.
[[nodiscard]] Result<std::uint64_t> merge_openalex_references_blocking(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& paper_folder, std::string_view paper_id);

/// The id references are compared by: "arxiv:<id>" for a non-blank arXiv id,
/// else "doi:<doi>" for a non-blank DOI (see canonical_arxiv_key and
/// canonical_doi_key), else "title:" and the title's normalised words when
/// they are at least 20 bytes and two words; nothing otherwise.
[[nodiscard]] std::optional<std::string> reference_canonical_id(records::RichReference const& reference);

/// A reference made from an OpenAlex work: `title` ("title", else
/// "display_name"), `year` (an integer "publication_year" in the signed 32-bit
/// range), `doi` ("doi" without leading "https://doi.org/" then
/// "http://doi.org/" prefixes, absent when nothing is left), `arxivId`
/// (extract_reference_ids), `authors` (each authorship's
/// "author"."display_name", as written), `journal` (a non-empty
/// "primary_location"."source"."display_name"), `url` ("id"), a `raw` text
/// "<authors>. (<year>). <title>" of the parts that exist (more than three
/// authors: the first and ", et al."), and `source` "openalex". A value that
/// is not an object gives only the source.
[[nodiscard]] records::RichReference openalex_work_to_reference(Json const& work);

} // namespace quorval::pipeline
