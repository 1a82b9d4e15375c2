#include "imports/arxiv_import.h"

namespace quorval::imports {

Json arxiv_import_result_to_json(ArxivImportResult const& result)
{
    Json out = Json::object();
    auto const optional_text = [](std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); };
    out["ok"] = result.ok;
    out["folderPath"] = optional_text(result.folder_path);
    out["pdfPath"] = optional_text(result.pdf_path);
    out["metadataPath"] = optional_text(result.metadata_path);
    out["error"] = optional_text(result.error);
    out["code"] = optional_text(result.code);
    return out;
}

Json attach_arxiv_result_to_json(AttachArxivResult const& result)
{
    Json out = Json::object();
    auto const optional_text = [](std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); };
    out["ok"] = result.ok;
    out["arxivId"] = optional_text(result.arxiv_id);
    out["downloadedPdf"] = result.downloaded_pdf;
    out["metadataPath"] = optional_text(result.metadata_path);
    out["error"] = optional_text(result.error);
    out["code"] = optional_text(result.code);
    return out;
}

ArxivImportResult arxiv_import_run(std::string_view, std::filesystem::path const&, ImportServices const&)
{
    return { false, {}, {}, {}, "the arXiv import is not built yet", "unknown" };
}

AttachArxivResult attach_arxiv_to_paper(AttachArxivArgs const&, ImportServices const&)
{
    return { false, {}, false, {}, "attaching an arXiv record is not built yet", "unknown" };
}

} // namespace quorval::imports
