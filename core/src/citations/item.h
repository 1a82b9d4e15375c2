// Citation items in the CSL-JSON vocabulary: built from a paper folder's
// sidecars (metadata.yaml first, then crossref.json and openalex.json), and
// cleaned before any item reaches the CSL processor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quorval::records {
struct PaperMetadata;
}

namespace quorval::citations {

/// A CSL-JSON item: an object keyed by CSL variable names (keys sorted).
using CslItem = nlohmann::json;

[[nodiscard]] Result<CslItem> citation_item_from_paper_folder(std::filesystem::path const& folder,
                                                              std::string const& paper_id);
CslItem build_csl_item(std::string const& paper_id, records::PaperMetadata const& metadata,
                       nlohmann::json const* crossref_work, nlohmann::json const* openalex_work);
/// Nothing when the value has no usable id.
std::optional<CslItem> normalize_csl_item(nlohmann::json const& value);
std::optional<nlohmann::json> normalize_csl_name(nlohmann::json const& value);
nlohmann::json parse_display_name(std::string_view text);
std::optional<nlohmann::json> crossref_author_to_csl_name(nlohmann::json const& value);
std::vector<nlohmann::json> openalex_author_names(nlohmann::json const& authorships);
std::optional<nlohmann::json> date_parts_from_text(std::string_view text);
std::optional<std::string> json_text_at(nlohmann::json const& value, std::vector<std::string_view> const& path);
std::optional<std::string> json_first_text(nlohmann::json const& value, std::string_view member);
std::optional<nlohmann::json> read_json_sidecar(std::filesystem::path const& file);

} // namespace quorval::citations
