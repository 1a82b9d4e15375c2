// A universe's .gitignore is the user's file and travels with the universe,
// so it may hold anything. Properties: the appended block keeps the old text
// byte for byte, adds exactly the header, at most one line feed and the
// missing lines, and leaves nothing missing.
#include "fuzz_target.h"

#include "git/gitignore_block.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const missing = git::missing_gitignore_entries(text);
    if (missing.empty())
        return 0;
    auto const appended = git::append_gitignore_block(text, missing);
    fuzz::check(std::string_view(appended).starts_with(text), "the old text stays");
    std::size_t want = text.size() + git::kGitignoreHeader.size();
    if (!text.empty() && text.back() != '\n')
        ++want;
    for (auto const& entry : missing)
        want += entry.line.size() + 1;
    fuzz::check(appended.size() == want, "only the header, the missing lines and one line end are added");
    fuzz::check(git::missing_gitignore_entries(appended).empty(), "nothing is missing afterwards");
    return 0;
}
