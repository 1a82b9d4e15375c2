// A command line a page asks git to run, one argument a line, and a clone
// address: what the checks accept must stay within what they promise.
#include "fuzz_target.h"

#include "base/text.h"
#include "git/panel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const end = text.find('\n', start);
        args.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (!git::check_git_exec_args(args)) {
        for (auto const& arg : args) {
            auto const lower = text::ascii_lower(arg);
            check(lower.find("ext::") == std::string::npos && lower.find("fd::") == std::string::npos,
                "no helper transport passes");
            auto const trimmed = text::trim_ascii_space(arg);
            check(trimmed != "-c", "no configuration passes");
            for (std::string_view const forbidden : { "--exec", "--output", "--no-index", "--config-env",
                     "--upload-pack", "--receive-pack" })
                check(!trimmed.starts_with(forbidden), "no forbidden option passes");
        }
    }

    auto const url = text::trim_ascii_space(text);
    if (!git::check_clone_url(url)) {
        check(!url.starts_with('-'), "an accepted address is no option");
        // git hands an address to a remote helper when it begins with the
        // helper's name (letters, digits, "+", "-", ".") and "::"; a "::"
        // further on is no helper's, as in the IPv6 host of "ssh://[fd::1]/r".
        auto const name_end = url.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.");
        check(name_end == std::string_view::npos || !url.substr(name_end).starts_with("::"),
            "an accepted address names no helper");
    }
    if (auto const name = git::clone_folder_from_url(text)) {
        check(!name->empty(), "a folder name is never empty");
        check(name->find('/') == std::string::npos, "a folder name is one segment");
    }
    return 0;
}
