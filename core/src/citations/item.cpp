#include "citations/item.h"

#include <nlohmann/json.hpp>

namespace quorval::citations {

Result<CslItem> citation_item_from_paper_folder(std::filesystem::path const&, std::string const& paper_id)
{
    return std::unexpected("read metadata.yaml of " + paper_id + ": not built yet");
}
CslItem build_csl_item(std::string const& paper_id, records::PaperMetadata const&, nlohmann::json const*,
                       nlohmann::json const*)
{
    return CslItem{{"id", paper_id}};
}
std::optional<CslItem> normalize_csl_item(nlohmann::json const&) { return std::nullopt; }
std::optional<nlohmann::json> normalize_csl_name(nlohmann::json const&) { return std::nullopt; }
nlohmann::json parse_display_name(std::string_view) { return nlohmann::json::object(); }
std::optional<nlohmann::json> crossref_author_to_csl_name(nlohmann::json const&) { return std::nullopt; }
std::vector<nlohmann::json> openalex_author_names(nlohmann::json const&) { return {}; }
std::optional<nlohmann::json> date_parts_from_text(std::string_view) { return std::nullopt; }
std::optional<std::string> json_text_at(nlohmann::json const&, std::vector<std::string_view> const&) { return std::nullopt; }
std::optional<std::string> json_first_text(nlohmann::json const&, std::string_view) { return std::nullopt; }
std::optional<nlohmann::json> read_json_sidecar(std::filesystem::path const&) { return std::nullopt; }

} // namespace quorval::citations
