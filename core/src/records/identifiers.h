// Paper identifiers found in free text: arXiv ids and DOIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::records {

/// The arXiv id in `text` without its version suffix ("2101.00010",
/// "hep-th/9901001"), looking first inside an arXiv page address.
[[nodiscard]] std::optional<std::string> extract_arxiv_id(std::string_view text);
/// The first DOI in `text`, exactly as written.
[[nodiscard]] std::optional<std::string> extract_doi(std::string_view text);

} // namespace quorval::records
