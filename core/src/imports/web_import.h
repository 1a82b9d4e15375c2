// Importing a web page as a paper: its title and address into
// `metadata.yaml`, and, when asked, the page printed to PDF by a headless
// browser as the paper's file.
#pragma once

#include "fetch/web_snapshot.h"
#include "imports/import_steps.h"
#include "imports/local_import.h"

#include <cstddef>
#include <string_view>

namespace quorval::imports {

/// The most of a page that is read to find its title.
inline constexpr std::size_t kWebImportPageBytes = std::size_t { 1 } << 20;

/// A new paper folder for the page at `url`. The title is the user's (then no
/// request is made), else the page's own `<title>` (one GET, only text, HTML
/// and XML answers read, at most kWebImportPageBytes; any failure is
/// silent), else one made from the address. With `args.snapshot_pdf` the page
/// is printed to `<id>.pdf` (mode "web-pdf", `snapshotStatus` "captured");
/// a snapshot that cannot be made leaves a web-link paper (mode "web") with
/// `snapshotStatus` "no-engine" or "render" and the reason in
/// `snapshotDetail`. Fails only with "create folder: ..." or "write
/// metadata.yaml: ..." (code "unknown"; no folder is left). Never fails as a
/// call. Blocking.
[[nodiscard]] ManualImportResult import_web(std::string_view url, ManualImportArgs const& args,
    net::HttpClient const& client, ImportServices const& services);

/// The same with the snapshot's browser search, time limit and temporary
/// folder given, for tests.
[[nodiscard]] ManualImportResult import_web(std::string_view url, ManualImportArgs const& args,
    net::HttpClient const& client, ImportServices const& services, fetch::WebSnapshotOptions const& snapshot);

} // namespace quorval::imports
