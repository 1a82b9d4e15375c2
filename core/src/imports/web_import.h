// Importing a web page as a paper: its title and address into
// `metadata.yaml`, and, when asked, the page printed to PDF by a headless
// browser as the paper's file.
#pragma once

#include "imports/import_steps.h"
#include "imports/local_import.h"

#include <string_view>

namespace quorval::imports {

/// Never fails as a call. Blocking.
[[nodiscard]] ManualImportResult import_web(std::string_view url, ManualImportArgs const& args,
    fetch::HttpClient const& client, ImportServices const& services);

} // namespace quorval::imports
