// Importing a paper from the NeurIPS or PMLR proceedings sites: the page's
// record into `metadata.yaml`, the PDF checked and stored.
#pragma once

#include "imports/import_steps.h"
#include "imports/local_import.h"
#include "records/identifiers.h"

#include <filesystem>

namespace quorval::imports {

/// Never fails as a call. Blocking.
[[nodiscard]] ManualImportResult import_neurips(records::NeuripsIdentifier const& identifier,
    std::filesystem::path const& parent_dir, ImportServices const& services);

/// Never fails as a call. Blocking.
[[nodiscard]] ManualImportResult import_pmlr(records::PmlrIdentifier const& identifier,
    std::filesystem::path const& parent_dir, ImportServices const& services);

} // namespace quorval::imports
