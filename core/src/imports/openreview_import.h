// Importing a paper from an OpenReview address: the note's record into
// `metadata.yaml`, its PDF checked and stored.
#pragma once

#include "imports/import_steps.h"
#include "imports/local_import.h"

#include <filesystem>
#include <string_view>

namespace quorval::imports {

/// Never fails as a call. Blocking.
[[nodiscard]] ManualImportResult import_openreview(std::string_view note_id, std::filesystem::path const& parent_dir,
    ImportServices const& services);

} // namespace quorval::imports
