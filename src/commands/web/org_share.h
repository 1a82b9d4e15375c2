// Organisation shares, the local half: hashing the files of a paper folder
// that is sent, uploading one content-addressed blob, receiving a share into
// a private staging folder of the universe one blob at a time (each checked
// against its SHA-256 on the way in, before it takes its name), installing a
// received paper under a fresh id and throwing a staging folder away. Every
// call to the share service's JSON interface belongs to the front end; these
// commands see only the blob addresses and the bearer token it hands over.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/web/org_share_readers.h"
#include "commands/web/share_transfer.h"

namespace quorval {

class AreaSetup;

void register_org_share_commands(AreaSetup& setup);

/// One row per path, in order: the SHA-256 and size of the file the share
/// path names under `root`, read through one 256 KiB buffer.
[[nodiscard]] Result<std::vector<SharedFileHash>> hash_share_files(std::filesystem::path const& root,
    std::vector<std::string> const& paths);

/// An empty staging folder `root`/.orvantis/incoming/`share_id` (an earlier
/// one is removed first).
[[nodiscard]] Result<std::filesystem::path> prepare_share_staging(std::filesystem::path const& root,
    std::string_view share_id);

/// Fetches one blob into `args.destRoot`/`args.path`: streamed to a
/// temporary file of its own beside the destination and hashed on the way;
/// only bytes whose digest matches take the destination's name.
[[nodiscard]] Result<void> download_share_blob(WebClients& clients, OrgShareDownloadArgs const& args);

/// Sends one file: up to 1 MiB in one multipart POST, more in chunks of
/// 1 MiB read one at a time, then the closing POST. Transfer failures are in
/// the reply; only a file that cannot be looked at or read whole fails.
/// Chunks wait between tries as `clients.chunk_wait` says.
[[nodiscard]] Result<HttpStatusResult> upload_share_file(WebClients& clients, OrgShareUploadArgs const& args);

/// Gives the paper in `staging_dir` the id `paper_id` in its metadata.yaml
/// and moves the folder to `root`/`paper_id`, never onto a name taken.
[[nodiscard]] Result<InstalledSharedPaper> install_shared_paper(std::filesystem::path const& root,
    std::filesystem::path const& staging_dir, std::string const& paper_id);

/// Removes a staging folder of `root`; anything that is not directly inside
/// its incoming folder is refused untouched. A missing folder counts as gone.
[[nodiscard]] Result<void> discard_share_staging(std::string const& root, std::string const& staging_dir);

} // namespace quorval
