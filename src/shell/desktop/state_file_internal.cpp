/*
 * Loads, sets aside and saves JSON state files, reporting failures as text that names the file.
 * Reading keeps two kinds of trouble apart: a file that cannot be read is an error, while one with
 * bad content is a successful result flagged corrupt. The caller can then rename the bad file
 * before writing a new one in its place.
 */
#include "shell/desktop/state_file_internal.h"
#include "base/read_file.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/json_write.h"

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

Result<LoadedObject> read_json_object(fs::path const& file)
{
    LoadedObject loaded { Json::object(), false, {} };
    files::remove_temp_leftovers_of(file);
    auto read = files::read_file(file);
    if (!read.has_value())
        return std::unexpected(fmt::format("Could not read \"{}\": {}.", file.string(), read.error().message));
    if (!read->has_value())
        return loaded;
    std::string const& text = **read;
    // A repeated key does not make the file corrupt here, because the parser is told to let the
    // last one win.
    auto parsed = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!parsed) {
        loaded.corrupt = true;
        // `object` keeps its initial empty value on both corrupt paths, so callers can use it
        // without checking the flag first.
        loaded.problem = parsed.error();
    } else if (!parsed->is_object()) {
        loaded.corrupt = true;
        loaded.problem = "not a JSON object";
    } else {
        loaded.object = std::move(*parsed);
    }
    return loaded;
}

Result<fs::path> set_aside_corrupt(fs::path const& file, std::chrono::system_clock::time_point now)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // For state.json at 1.5 s past the epoch the names tried are state.json.corrupt-1500, then
    // state.json.corrupt-1500-1, then -2. The check for a taken name matters because rename
    // replaces an existing file.
    auto const base = fmt::format("{}.corrupt-{}", file.filename().string(), ms);
    for (int attempt = 0;; ++attempt) {
        auto aside = file.parent_path() / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
        std::error_code error;
        if (fs::exists(aside, error))
            continue;
        fs::rename(file, aside, error);
        if (error)
            return std::unexpected(fmt::format("Could not keep a copy of \"{}\": {}.", file.string(), error.message()));
        return aside;
    }
}

Result<void> write_pretty_json(fs::path const& file, Json const& value)
{
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("Could not create the folder \"{}\": {}.", file.parent_path().string(), error.message()));
    auto written = files::atomic_write_blocking(file, json::to_pretty(value));
    if (!written)
        return std::unexpected(fmt::format("Could not write \"{}\": {}.", file.string(), written.error().message));
    return {};
}

} // namespace quorval::shell::desktop
