#include "imports/openreview_import.h"

namespace quorval::imports {

ManualImportResult import_openreview(std::string_view, std::filesystem::path const&, ImportServices const&)
{
    return import_failure("the OpenReview import is not built yet", "unknown");
}

} // namespace quorval::imports
