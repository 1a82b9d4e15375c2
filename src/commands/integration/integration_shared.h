// Helpers that the import server, the deep links, the browser extension's
// folder and the Word add-in share: where the user's roaming data lives, the
// universe opened last, and bringing the main window forward.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorval {

namespace shell {
class Shell;
}

/// The folder that holds settings.json ("orvantis" in the roaming data
/// folder); nullopt when the roaming data folder cannot be resolved. Nothing
/// is created.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_folder();

/// The `lastRoot` string of settings.json, read straight from the file on
/// every call, and only while that path exists. A missing or unparsable file,
/// a top level that is not an object or a `lastRoot` that is not a string
/// give nullopt.
[[nodiscard]] std::optional<std::string> read_existing_last_root();

/// Asks the "main" window, on the event loop, to leave the minimised state
/// and take the focus. A hidden window stays hidden; a missing one is ignored.
/// Returns at once.
void focus_main_window(shell::Shell& app);

} // namespace quorval
