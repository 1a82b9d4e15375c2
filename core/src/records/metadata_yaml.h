// A paper folder's `metadata.yaml`: the record the importers write and every
// reader of a paper's display fields parses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorval::records {

/// The fields of `metadata.yaml` that readers use. Absent optional fields
/// stay unset; a blank file gives the default record.
struct PaperMetadata {
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> published;
    std::optional<std::string> updated;
    std::optional<std::string> venue;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;

    friend bool operator==(PaperMetadata const&, PaperMetadata const&) = default;
};

/// Reads the text of a `metadata.yaml`. Errors: "metadata.yaml is not valid
/// YAML: ..." and "metadata.yaml does not hold a mapping of fields".
[[nodiscard]] Result<PaperMetadata> parse_metadata_yaml(std::string_view text);

} // namespace quorval::records
