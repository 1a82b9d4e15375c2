// git's standard error and its version line, which the git runner reads: the
// progress filter must give clean lines it would keep again unchanged, the
// ownership reader a folder quoted in the text, and the version reader a
// version that reads back the same.
#include "fuzz_target.h"

#include "git/git_config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const stripped = strip_git_progress(text);
    check(stripped.find('\r') == std::string::npos, "no carriage return is left");
    check(!stripped.starts_with('\n') && !stripped.ends_with('\n'), "no empty line at either end");
    check(stripped.find("\n\n") == std::string::npos, "no empty line inside");
    check(strip_git_progress(stripped) == stripped, "a stripped text strips to itself");
    check(stripped.size() <= text.size(), "nothing is added");

    if (auto const folder = dubious_ownership_dir(text)) {
        check(!folder->empty(), "a folder is never empty");
        check(folder->find('\'') == std::string::npos, "the folder stops at the closing quote");
        check(text.find(*folder) != std::string_view::npos, "the folder is quoted from the text");
    }

    if (auto const version = parse_git_version(text)) {
        auto const again = parse_git_version(
            "git version " + std::to_string(version->major) + "." + std::to_string(version->minor) + ".0");
        check(again == version, "a version reads back the same");
    }
    return 0;
}
