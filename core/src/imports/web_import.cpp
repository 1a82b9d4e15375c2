#include "imports/web_import.h"

namespace quorval::imports {

ManualImportResult import_web(std::string_view, ManualImportArgs const&, fetch::HttpClient const&, ImportServices const&)
{
    return import_failure("the web page import is not built yet", "unknown");
}

} // namespace quorval::imports
