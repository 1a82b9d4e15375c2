#include "imports/proceedings_import.h"

namespace quorval::imports {

ManualImportResult import_neurips(records::NeuripsIdentifier const&, std::filesystem::path const&, ImportServices const&)
{
    return import_failure("the NeurIPS import is not built yet", "unknown");
}

ManualImportResult import_pmlr(records::PmlrIdentifier const&, std::filesystem::path const&, ImportServices const&)
{
    return import_failure("the PMLR import is not built yet", "unknown");
}

} // namespace quorval::imports
