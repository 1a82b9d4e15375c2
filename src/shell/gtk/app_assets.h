// Serving the packed front-end files: which asset an address names, its MIME
// type, and unpacking it. Free of GTK so it can be checked on its own.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell_config.h"
#include "base/error.h"

namespace quorval::shell {

/// The asset key for the path of an app-origin address: the query and
/// fragment dropped, percent escapes decoded, "/" read as "/index.html".
std::string asset_key_for_path(std::string_view path);

/// The MIME type for a file name by its extension; "application/octet-stream"
/// when unknown. Text types carry "charset=utf-8".
std::string_view mime_type_for(std::string_view path);

/// The asset's bytes as the page should get them.
[[nodiscard]] Result<std::string> unpack_asset(AssetProvider::Asset const& asset);

} // namespace quorval::shell
