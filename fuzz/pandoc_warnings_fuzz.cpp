// Pandoc's standard error, which the export reads for its failure sentence and
// its warnings: whatever Pandoc (or a document that makes it echo text)
// prints must give one sentence of at most twelve shown lines, error lines
// that are neither blank nor warnings, and warnings that are single lines,
// each said once.
#include "fuzz_target.h"

#include "export/pandoc_runner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::exporting;
    std::string_view const err(reinterpret_cast<char const*>(data), size);

    auto const message = pandoc_failure_message(err);
    quorval::fuzz::check(message.starts_with("Pandoc couldn't convert this document"), "the sentence's opening");
    quorval::fuzz::check(std::count(message.begin(), message.end(), '\n') <= 12, "at most twelve lines shown");

    for (auto const& line : pandoc_error_lines(err)) {
        quorval::fuzz::check(line.find('\n') == std::string::npos, "an error line is one line");
        quorval::fuzz::check(!line.starts_with("[WARNING]"), "a warning is no error line");
        quorval::fuzz::check(!line.empty(), "a blank line is no error line");
    }

    std::set<std::string> seen;
    for (auto const& warning : pandoc_warnings(err)) {
        quorval::fuzz::check(warning.find('\n') == std::string::npos, "a warning is one line");
        quorval::fuzz::check(seen.insert(warning).second, "each warning once");
    }
    return 0;
}
