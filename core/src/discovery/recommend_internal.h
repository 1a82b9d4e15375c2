// What the recommendation rows read of an OpenAlex work, shared by the rows
// of works found through OpenAlex and the co-citation rows.
#pragma once

#include "base/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorval::discovery {

/// `title` when the work has that key (a non-string gives none), else
/// `display_name` read the same way.
[[nodiscard]] std::optional<std::string> openalex_work_title(Json const& work);

/// The string `author.display_name` of each authorship, in order; empty when
/// `authorships` is not an array.
[[nodiscard]] std::vector<std::string> openalex_work_authors(Json const& work);

} // namespace quorval::discovery
