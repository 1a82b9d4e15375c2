// Handing paths and web addresses to the desktop: opening a paper's file or
// folder, an outside link, or a print view written to a private temporary
// file. The desktop's opener facility does the opening; these commands
// decide what may be handed to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace quorval {

class AreaSetup;

void register_opener_commands(AreaSetup& setup);

/// The address as it will be handed on, when it is an http, https or mailto
/// address (web addresses need a host; mail addresses must not ask for an
/// attachment, in any field's case); otherwise a sentence saying why not.
/// Any other scheme could start a program or reach a local file.
[[nodiscard]] Result<std::string> openable_address(std::string_view text);

/// What opening an existing path does, judged on the file that links lead to:
/// files that would run when opened (executables, scripts, desktop
/// launchers) are only shown in their folder.
enum class PathOpening : std::uint8_t { Open, Reveal };
[[nodiscard]] PathOpening path_opening(std::filesystem::path const& path);

/// The title as the print file's name: letters, digits, spaces, "-" and "_"
/// of any script stay, every other character becomes "-"; trimmed, "export"
/// when nothing is left, cut to at most 80 bytes on a character boundary.
[[nodiscard]] std::string print_file_title(std::string_view title);

/// A folder only this user can enter for print files: "quorval-print" in the
/// runtime folder ($XDG_RUNTIME_DIR) when it can be made safe there, else a
/// fresh folder made by mkdtemp in the temporary folder ($TMPDIR or /tmp).
[[nodiscard]] Result<std::filesystem::path> private_print_folder(EnvLookup const& env);

/// Writes `html` to a new file named from the title and `millis` in `folder`,
/// mode 0600, refusing to reuse or follow anything already there.
[[nodiscard]] Result<std::filesystem::path> write_print_file(std::filesystem::path const& folder,
    std::string_view title, std::int64_t millis, std::string_view html);

} // namespace quorval
