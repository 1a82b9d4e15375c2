// What the organisation-share commands read from outside and the names they
// make from it: the three argument records, the share's relative file paths,
// the share id that names a staging folder and the temporary name a download
// is written under. Nothing here touches the disk, so each reader can be fed
// any bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quorval {

struct OrgShareDownloadArgs {
    std::string url;
    std::string token;
    std::string destRoot;
    std::string path;
    std::string sha256;
};

struct OrgShareUploadArgs {
    std::string url;
    std::string token;
    std::string filePath;
};

struct OrgShareInstallPaperArgs {
    std::string root;
    std::string stagingDir;
};

struct SharedFileHash {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
};

struct InstalledSharedPaper {
    std::string paperId;
    std::string folderPath;
};

/// The records' readers: an object by keys (unknown keys ignored) or an
/// array of the values in order, with the record reader's messages.
[[nodiscard]] Result<OrgShareDownloadArgs> read_org_share_download_args(Json const& value);
[[nodiscard]] Result<OrgShareUploadArgs> read_org_share_upload_args(Json const& value);
[[nodiscard]] Result<OrgShareInstallPaperArgs> read_org_share_install_args(Json const& value);
[[nodiscard]] Json shared_file_hash_json(SharedFileHash const& row);
[[nodiscard]] Json installed_shared_paper_json(InstalledSharedPaper const& paper);

/// `base` with the pieces of the share's `relative` path appended; "unsafe
/// path in share: <relative>" for a path that could name anything outside
/// `base` (see universe::is_share_path). `base` itself is taken as given.
[[nodiscard]] Result<std::filesystem::path> resolve_share_path(std::filesystem::path const& base,
    std::string_view relative);

/// Whether a share id may name a staging folder: not empty, only hexadecimal
/// digits (either case) and "-".
[[nodiscard]] bool is_share_id(std::string_view id);

/// The template of a download's temporary file beside `destination`, for
/// mkostemps: the name with its extension replaced (an extension is what
/// follows the last "." that is not the name's first character) by six
/// "X" to be made random and kPartialDownloadSuffix, which mkostemps keeps.
/// A long name keeps only its start, so the temporary's stays within the
/// system's limit.
inline constexpr std::string_view kPartialDownloadSuffix = ".partial-download";
[[nodiscard]] std::string partial_download_template(std::filesystem::path const& destination);

/// Whether a digest text equals `expected`, ignoring ASCII case; a text of
/// another length never does.
[[nodiscard]] bool digest_matches(std::string_view digest, std::string_view expected);

} // namespace quorval
