// One run of Pandoc for a document export: its arguments, optional bytes on
// standard input, both outputs collected whole, a time limit that kills the
// run's whole process group (a PDF engine Pandoc started goes with it), and
// every failure as one sentence. Also the two readers of Pandoc's standard
// error: the sentence for a failed run and the warnings worth showing.
#pragma once

#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::exporting {

struct PandocRun {
    /// Written to standard input while Pandoc runs; nullopt gives it the null
    /// device.
    std::optional<std::string> input;
    std::chrono::milliseconds limit { std::chrono::seconds(180) };
    std::filesystem::path program;
    std::filesystem::path working_dir;
    /// Passed in order, each as one argument.
    std::vector<std::string> arguments;
};

struct PandocOutput {
    std::string out; ///< Standard output, bytes as written.
    std::string err; ///< Standard error as UTF-8, invalid sequences replaced by U+FFFD.
};

/// Runs Pandoc to its end on the calling thread. Fails with "Couldn't start
/// Pandoc: …", "Pandoc took too long and was stopped.", "Pandoc failed: …" or,
/// for any exit but 0, `pandoc_failure_message` of its standard error.
[[nodiscard]] Result<PandocOutput> run_pandoc(PandocRun const& run);

/// The lines of standard error a failure may show: not blank, not a
/// "[WARNING]" line, unchanged, in order.
[[nodiscard]] std::vector<std::string> pandoc_error_lines(std::string_view err);

/// "Pandoc couldn't convert this document:\n" and the last 12 error lines, or
/// "Pandoc couldn't convert this document." when there are none.
[[nodiscard]] std::string pandoc_failure_message(std::string_view err);

/// Pandoc's "[WARNING] …" messages (with their indented continuation lines)
/// as short sentences for the user: missing images, citations without an
/// entry and unconverted equations reworded, noise dropped, each sentence once.
[[nodiscard]] std::vector<std::string> pandoc_warnings(std::string_view err);

} // namespace quorval::exporting
