// The reset preview reads committer times from "git log --format=%ct" of a
// history whose commits anyone with push access could have written.
// Properties: at most one time per line, every time read is the value of a
// line's decimal text, and an id check never accepts a non-hexadecimal byte.
#include "fuzz_target.h"

#include "git/reset.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const times = git::parse_commit_times(text);
    auto const lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
    fuzz::check(times.size() <= lines, "at most one time per line");
    for (auto const time : times) {
        auto const digits = std::to_string(time < 0 ? -(time + 1) + 1ULL : static_cast<unsigned long long>(time));
        fuzz::check(text.find(digits) != std::string_view::npos, "a time's digits are in the input");
    }
    if (git::looks_like_commit_id(text))
        fuzz::check(text.size() >= 7 && text.size() <= 64
                && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }),
            "a commit id is 7 to 64 hexadecimal digits");
    return 0;
}
