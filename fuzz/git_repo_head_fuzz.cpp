// What one rev-parse prints about a repository (its top folder, git folders,
// HEAD and upstream), read as the sync steps read it. The first byte picks
// the exit code, the rest is standard output. Properties: an answer comes
// only with all three folders, the git folders come out absolute, a branch
// always has a name and an upstream only comes with a branch.
#include "fuzz_target.h"

#include "git/repo_facts.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    int exit_code = 0;
    if (!text.empty()) {
        exit_code = static_cast<unsigned char>(text.front()) % 2 == 0 ? 0 : 128;
        text.remove_prefix(1);
    }
    auto const head = parse_repo_head(text, exit_code, "/universe");
    if (!head)
        return 0;
    check(!head->top.empty() && !head->git_dir.empty() && !head->common_dir.empty(), "all three folders");
    check(std::filesystem::path(head->git_dir).is_absolute(), "the git folder is absolute");
    check(std::filesystem::path(head->common_dir).is_absolute(), "the common folder is absolute");
    check((head->head == HeadState::Branch) == !head->branch.empty(), "a branch, and only a branch, has a name");
    check(head->upstream.empty() || head->head == HeadState::Branch, "an upstream only on a branch");
    check(exit_code == 0 || head->upstream.empty(), "a run that stopped early answered no upstream");
    return 0;
}
