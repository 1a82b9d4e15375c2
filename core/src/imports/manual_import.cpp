/*
 * Answers the three manual import calls with a failed result that carries the code "unknown" and a
 * sentence to show, leaving the arguments, the network and the disk alone.
 */
#include "imports/manual_import.h"

namespace quorval::imports {

ManualImportResult manual_import_run(ManualImportArgs const&, ImportServices const&)
{
    return import_failure("the manual import is not built yet", "unknown");
}

ManualImportResult import_doi(std::string_view, ManualImportArgs const&, ImportServices const&)
{
    return import_failure("the DOI import is not built yet", "unknown");
}

ManualImportResult import_pdf(std::string_view, ManualImportArgs const&, fetch::HttpClient const&, ImportServices const&)
{
    return import_failure("the PDF import is not built yet", "unknown");
}

} // namespace quorval::imports
