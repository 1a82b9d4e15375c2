// The front-end files packed into the program at build time (generated from
// the dist folder by tools/pack_assets).
#pragma once

namespace quorval {
class AssetProvider;
}

namespace quorval::shell {

/// Adds every packed front-end file, brotli-compressed, under its path from
/// the dist folder ("/index.html").
void add_embedded_assets(AssetProvider& assets);

} // namespace quorval::shell
