/*
 * Resolves the model folders under the shell's data directory, and lists and deletes the model
 * files in them. File system calls use the error-code overloads, so a failure becomes a Result, a
 * skipped entry or an empty list. The name check guards deletion here and downloads elsewhere, and
 * the partial suffix ties a deletion to the leftovers of a download.
 */
#include "voice/model_files.h"

#include "base/text.h"
#include "base/utf8.h"
#include "platform/app_dirs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorval::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelFilesInvalidName = "Invalid model filename.";

Result<fs::path> model_files_folder_in_data_dir(platform::AppDirs const& dirs, std::string_view identifier,
    std::string_view folder_name, std::string_view create_failure)
{
    auto data_dir = dirs.shell_data_dir(identifier);
    if (!data_dir)
        return std::unexpected("No app data dir: " + data_dir.error());
    auto folder = *data_dir / folder_name;
    std::error_code error;
    // A folder that already exists is not an error, so repeated calls succeed.
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(std::string(create_failure) + os_error_text(error));
    return folder;
}

} // namespace

Json installed_model_json(InstalledModel const& model)
{
    Json out = Json::object();
    out["file"] = model.file;
    out["sizeBytes"] = model.size_bytes;
    return out;
}

Result<void> validate_model_filename(std::string_view file)
{
    if (file.empty() || file.find_first_of("/\\") != std::string_view::npos
        || file.find("..") != std::string_view::npos)
        return std::unexpected(std::string(kModelFilesInvalidName));
    return {};
}

std::string_view model_file_extension(std::string_view name)
{
    if (name == "..")
        return {};
    auto const dot = name.rfind('.');
    // "base.en.bin" gives "bin", while ".bin" gives nothing. "base.bin.part" gives "part", which
    // keeps unfinished downloads out of a "bin" listing.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::vector<InstalledModel> list_model_files(fs::path const& folder, std::string_view extension)
{
    // The lower-cased name is stored beside each entry so that it is computed once per file, not
    // at every comparison.
    struct Listed {
        std::string sort_key;
        InstalledModel model;
    };
    std::vector<Listed> listed;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return {};
    // A read error partway ends the scan, and the files found so far are still returned.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        auto const& entry = *it;
        auto name = entry.path().filename().string();
        if (!is_valid_utf8(name) || model_file_extension(name) != extension)
            continue;
        // A folder or a device named like a model is not one; a link to a
        // model file is.
        std::error_code entry_error;
        // Errors of a single entry have their own code, so a dangling link or a file that has just
        // vanished is skipped without ending the scan.
        if (!entry.is_regular_file(entry_error) || entry_error)
            continue;
        auto const size = entry.file_size(entry_error);
        if (entry_error)
            continue;
        // The key must be made first, since the next line moves the name away.
        auto key = text::unicode_lower(name);
        listed.push_back({ std::move(key), { std::move(name), size } });
    }
    // "B.bin" sorts after "a.bin" although its bytes come first. Names differing only in case keep
    // the order the directory gave them.
    std::ranges::stable_sort(listed, {}, &Listed::sort_key);
    std::vector<InstalledModel> models;
    models.reserve(listed.size());
    for (auto& l : listed)
        models.push_back(std::move(l.model));
    return models;
}

Result<void> delete_model_file(fs::path const& folder, std::string_view file)
{
    QV_TRY(validate_model_filename(file));
    auto const target = folder / file;
    std::error_code error;
    // Anything other than a regular file, such as a folder of that name, is left in place, and the
    // call goes on to the partial file.
    if (fs::is_regular_file(target, error)) {
        fs::remove(target, error);
        if (error)
            return std::unexpected("Delete failed: " + os_error_text(error));
    }
    auto partial = target;
    partial += kModelPartialSuffix;
    std::error_code ignored;
    // Usually there is no partial file, and failing to remove one does not turn the deletion into
    // a failure.
    fs::remove(partial, ignored);
    return {};
}

Result<fs::path> whisper_models_dir(platform::AppDirs const& dirs, std::string_view identifier)
{
    return model_files_folder_in_data_dir(dirs, identifier, "whisper-models", "Couldn't create whisper models dir: ");
}

Result<fs::path> voice_models_dir(platform::AppDirs const& dirs, std::string_view identifier)
{
    return model_files_folder_in_data_dir(dirs, identifier, "voice-models", "Couldn't create the voice models dir: ");
}

} // namespace quorval::voice
