// Importing a paper from arXiv: a new paper folder with the arXiv record's
// `metadata.yaml`, the compressed PDF and `attachments.json`; and attaching
// an arXiv record to a paper already in the library.
#pragma once

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_fields.h"
#include "imports/import_steps.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::fetch {
struct ArxivPacing;
}

namespace quorval::imports {

/// Where the arXiv import logs.
inline constexpr std::string_view kArxivImportLogTarget = "orvantis_core::fetch::arxiv";
/// Where attaching an arXiv record logs.
inline constexpr std::string_view kArxivAttachLogTarget = "orvantis_core::fetch::manual";

using ArxivImportResult = PaperImportResult;

/// Imports the paper `url_or_id` names into a new folder directly inside
/// `parent_dir`: duplicate checks by arXiv id and by title against the
/// universe's index, the record's `metadata.yaml`, the PDF (compressed where
/// that gains) and `attachments.json`. Every failure after the folder was
/// made removes it again. Never fails as a call. Blocking; the arXiv requests
/// wait their turn on the services' arXiv limiter.
[[nodiscard]] ArxivImportResult arxiv_import_run(std::string_view url_or_id, std::filesystem::path const& parent_dir,
    ImportServices const& services);
/// As above, with the arXiv requests paced by `pacing`.
[[nodiscard]] ArxivImportResult arxiv_import_run(std::string_view url_or_id, std::filesystem::path const& parent_dir,
    ImportServices const& services, fetch::ArxivPacing const& pacing);

/// The argument `args` of `paper_attach_arxiv`.
struct AttachArxivArgs {
    std::string root_path;
    std::string paper_id;
    std::string url_or_id;
};

/// The result of `paper_attach_arxiv`: keys `ok`, `arxivId`, `downloadedPdf`,
/// `metadataPath`, `error`, `code`.
struct AttachArxivResult {
    bool ok = false;
    std::optional<std::string> arxiv_id;
    bool downloaded_pdf = false;
    std::optional<std::string> metadata_path;
    std::optional<std::string> error;
    std::optional<std::string> code;

    friend bool operator==(AttachArxivResult const&, AttachArxivResult const&) = default;
};

/// Fills the paper `paper_id` of the universe at `root_path` from arXiv and
/// fetches its PDF when the folder has none. The rewritten `metadata.yaml`
/// takes the record's fields and keeps the paper's own where the record has
/// nothing (abstract, DOI and the like), its venue, OpenReview id and
/// keywords, and the keys this program does not know. `paper_id` must be a
/// plain folder name directly inside `root_path`. A failed PDF download or
/// `attachments.json` update is only logged. Never fails as a call.
/// Blocking; the arXiv requests wait on the services' arXiv limiter.
[[nodiscard]] AttachArxivResult attach_arxiv_to_paper(AttachArxivArgs const& args, ImportServices const& services);
/// As above, with the arXiv requests paced by `pacing`.
[[nodiscard]] AttachArxivResult attach_arxiv_to_paper(AttachArxivArgs const& args, ImportServices const& services,
    fetch::ArxivPacing const& pacing);

} // namespace quorval::imports

namespace quorval::json {

template <>
struct Record<imports::AttachArxivArgs> {
    static constexpr auto description = describe<imports::AttachArxivArgs>("AttachArxivArgs", ArrayForm::Allowed,
        field("rootPath", &imports::AttachArxivArgs::root_path), field("paperId", &imports::AttachArxivArgs::paper_id),
        field("urlOrId", &imports::AttachArxivArgs::url_or_id));
};

/// The answer of paper_attach_arxiv: every key, null for an absent value.
template <>
struct Record<imports::AttachArxivResult> {
    static constexpr auto description = describe<imports::AttachArxivResult>("AttachArxivResult", ArrayForm::Refused,
        field("ok", &imports::AttachArxivResult::ok),
        field("arxivId", &imports::AttachArxivResult::arxiv_id),
        field("downloadedPdf", &imports::AttachArxivResult::downloaded_pdf),
        field("metadataPath", &imports::AttachArxivResult::metadata_path),
        field("error", &imports::AttachArxivResult::error),
        field("code", &imports::AttachArxivResult::code));
};

} // namespace quorval::json
