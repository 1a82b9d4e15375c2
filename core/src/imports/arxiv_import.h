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

namespace quorval::imports {

/// The result of `arxiv_import`: keys `ok`, `folderPath`, `pdfPath`,
/// `metadataPath`, `error`, `code`.
struct ArxivImportResult {
    bool ok = false;
    std::optional<std::string> folder_path;
    std::optional<std::string> pdf_path;
    std::optional<std::string> metadata_path;
    std::optional<std::string> error;
    std::optional<std::string> code;

    friend bool operator==(ArxivImportResult const&, ArxivImportResult const&) = default;
};

[[nodiscard]] Json arxiv_import_result_to_json(ArxivImportResult const& result);

/// Imports the paper `url_or_id` names into a new folder directly inside
/// `parent_dir`. Never fails as a call. Blocking.
[[nodiscard]] ArxivImportResult arxiv_import_run(std::string_view url_or_id, std::filesystem::path const& parent_dir,
    ImportServices const& services);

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

[[nodiscard]] Json attach_arxiv_result_to_json(AttachArxivResult const& result);

/// Fills the paper `paper_id` of the universe at `root_path` from arXiv and
/// fetches its PDF when the folder has none. Never fails as a call. Blocking.
[[nodiscard]] AttachArxivResult attach_arxiv_to_paper(AttachArxivArgs const& args, ImportServices const& services);

} // namespace quorval::imports

namespace quorval::json {

template <>
struct Record<imports::AttachArxivArgs> {
    static constexpr auto description = describe<imports::AttachArxivArgs>("AttachArxivArgs", ArrayForm::Allowed,
        field("rootPath", &imports::AttachArxivArgs::root_path), field("paperId", &imports::AttachArxivArgs::paper_id),
        field("urlOrId", &imports::AttachArxivArgs::url_or_id));
};

} // namespace quorval::json
