// The manual import: whatever the user pasted (an arXiv id or address, a
// DOI, an OpenReview, NeurIPS or PMLR address, a PDF address, any web page)
// is classified and handed to its importer; DOIs and PDF addresses are
// imported here.
#pragma once

#include "imports/import_steps.h"
#include "imports/local_import.h"

#include <string_view>

namespace quorval::imports {

/// Never fails as a call: every outcome is in the result. Blocking.
[[nodiscard]] ManualImportResult manual_import_run(ManualImportArgs const& args, ImportServices const& services);

/// A paper folder for a DOI, filled from what the user gave; no request.
[[nodiscard]] ManualImportResult import_doi(std::string_view doi, ManualImportArgs const& args,
    ImportServices const& services);

/// The PDF at `url`; a page that turns out not to be a PDF goes to import_web.
[[nodiscard]] ManualImportResult import_pdf(std::string_view url, ManualImportArgs const& args,
    net::HttpClient const& client, ImportServices const& services);

} // namespace quorval::imports
