#include "export/staging.h"

#include "platform/private_folder.h"

namespace quorval::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExportFolderName = "quorval-export";

} // namespace

Result<fs::path> export_stage_root(EnvLookup const& env)
{
    return platform::private_folder_root(kExportFolderName, env);
}

Result<fs::path> export_temp_dir(EnvLookup const& env)
{
    auto const root = QV_TRY(export_stage_root(env));
    return platform::make_private_subfolder(root);
}

void remove_export_stage(fs::path const& dir, EnvLookup const& env)
{
    platform::remove_private_subfolder(platform::private_folder_location(kExportFolderName, env), dir);
}

} // namespace quorval::exporting
