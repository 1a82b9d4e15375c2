// Declarations the export command builds against; the pass itself is being
// written alongside (tree_pass.cpp).
#pragma once

#include "base/json.h"
#include "export/export_format.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorval::exporting {

struct TreePassContext {
    std::map<std::string, std::string> cite_keys; ///< Paper id to citation key.
    std::filesystem::path work_dir;
    std::filesystem::path staging_dir;
    ExportFormat format = ExportFormat::Docx;
    bool convert_pdf_figures = true;
};

struct TreePassResult {
    std::vector<std::string> warnings;
    std::vector<std::filesystem::path> bibliographies;
    std::uint64_t citation_count = 0;
};

/// Rewrites Pandoc's JSON document tree in place for the output format.
[[nodiscard]] TreePassResult pandoc_tree_pass(Json& document, TreePassContext const& context);

} // namespace quorval::exporting
