// The push relay's reading of a request line from its loopback socket: which
// paths it forwards to the account's site, the repository it cuts from a
// push path, and the token comparison. A path it forwards must never carry a
// way out of its one repository, and the comparison must agree with plain
// equality.
#include "fuzz_target.h"

#include "git/relay_request.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    // Everything after the first "?" is the query, as the server splits it.
    auto const question = input.find('?');
    auto const path = input.substr(0, question);
    auto const query = question == std::string_view::npos ? std::string_view() : input.substr(question + 1);

    if (is_relayable_git_path(path)) {
        check(path.starts_with('/'), "a forwarded path is absolute");
        check(path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos,
            "no dot segment is forwarded");
        check(path.find("//") == std::string_view::npos, "no empty segment is forwarded");
        check(path.find('\\') == std::string_view::npos, "no backslash is forwarded");
        std::string lower;
        for (char const c : path)
            lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        for (auto const* escape : { "%2e", "%2f", "%5c" })
            check(lower.find(escape) == std::string::npos, "no encoded dot, slash or backslash is forwarded");
        auto const target = relay_ordinary_target("https://q.example", path, query);
        check(std::string_view(target).starts_with(std::string("https://q.example") + std::string(path)),
            "the target keeps the site and the path");
        if (path.ends_with("/git-receive-pack")) {
            auto const repository = push_repository_segment(path);
            check(repository.has_value(), "a forwarded push path names its repository");
            check(repository->ends_with(".git") && repository->find('/') == std::string_view::npos,
                "the repository is one segment ending in .git");
        }
    }

    // The input's two halves as presented value and token.
    auto const half = input.substr(0, input.size() / 2);
    auto const other = input.substr(input.size() / 2);
    check(relay_token_matches(half, other) == (!other.empty() && half == other), "the comparison is equality");
    check(!relay_token_matches(std::nullopt, other), "a missing value never matches");
    return 0;
}
