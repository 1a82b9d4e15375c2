// The speech model files on disk: the rule for a model file's name, the two
// model folders this module resolves ("whisper-models" and "voice-models" in
// the shell's data folder), and listing and deleting the files of a folder.
// Everything here works on plain paths, so the downloads, the model commands
// and the recognition cache share one notion of what a model file is.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::platform {
struct AppDirs;
}

namespace quorval::voice {

/// The suffix of a file being downloaded, after the destination's name.
inline constexpr std::string_view kModelPartialSuffix = ".part";

/// One model file of a folder.
struct InstalledModel {
    std::string file;
    std::uint64_t size_bytes = 0;

    friend bool operator==(InstalledModel const&, InstalledModel const&) = default;
};

/// {"file", "sizeBytes"}, in that order.
[[nodiscard]] Json installed_model_json(InstalledModel const& model);

/// A name used as one path component inside a model folder: fails with
/// "Invalid model filename." when it is empty, holds "/" or "\", or holds
/// ".." anywhere.
[[nodiscard]] Result<void> validate_model_filename(std::string_view file);

/// The text after the last "." of a file name; empty for a name without one,
/// for a name whose only "." is its first character and for "..".
[[nodiscard]] std::string_view model_file_extension(std::string_view name);

/// The regular files (links followed) of `folder` whose name is UTF-8 and
/// whose extension is exactly `extension`, sorted by their Unicode
/// lower-cased names (stable). A folder that cannot be read lists as empty.
[[nodiscard]] std::vector<InstalledModel> list_model_files(std::filesystem::path const& folder,
    std::string_view extension);

/// Deletes the file `file` of `folder` when it is a regular file, then any
/// partial download of it. A missing file is no error. Fails with "Invalid
/// model filename." or "Delete failed: " and the system's reason, and then
/// leaves the partial file alone.
[[nodiscard]] Result<void> delete_model_file(std::filesystem::path const& folder, std::string_view file);

/// "whisper-models" in the shell's data folder of `identifier`, made with its
/// parents on every call.
[[nodiscard]] Result<std::filesystem::path> whisper_models_dir(platform::AppDirs const& dirs,
    std::string_view identifier);

/// "voice-models" in the shell's data folder of `identifier`, made with its
/// parents on every call.
[[nodiscard]] Result<std::filesystem::path> voice_models_dir(platform::AppDirs const& dirs,
    std::string_view identifier);

} // namespace quorval::voice
