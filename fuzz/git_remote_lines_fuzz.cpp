// What git prints for the sync's queries, read as outside bytes: the remote
// listing, the left/right commit counts, the porcelain status, the commit
// time, and peer heads and remote names as a page would send them.
#include "fuzz_target.h"

#include "git/detection.h"
#include "git/porcelain.h"
#include "git/sync_status.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const lines = parse_git_remote_lines(text);
    for (auto const& line : lines) {
        check(!line.name.empty() && !line.url.empty() && !line.kind.empty(), "every line has all three parts");
        check(line.name.find_first_of(" \t\n") == std::string::npos, "a name holds no blank");
        check(line.kind.find_first_of(" \t\n") == std::string::npos, "a kind holds no blank");
        check(line.url.find('\n') == std::string::npos, "a URL stays on its line");
    }
    auto const remotes = collect_git_remotes(lines);
    check(remotes.size() <= lines.size(), "no remote without a line");
    for (std::size_t i = 0; i < remotes.size(); ++i)
        for (std::size_t j = i + 1; j < remotes.size(); ++j)
            check(remotes[i].name != remotes[j].name, "each name is listed once");

    if (auto const counts = parse_left_right_counts(text)) {
        auto const again = parse_left_right_counts(std::to_string(counts->first) + "\t" + std::to_string(counts->second));
        check(again == counts, "counts read back the same");
    }
    auto const dirty = count_porcelain_entries(text);
    check(dirty <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
        "no more entries than lines");
    if (auto const ms = parse_commit_seconds_as_ms(text))
        check(*ms % 1000 == 0, "whole seconds");

    std::vector<std::string> heads;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const end = text.find(',', start);
        heads.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auto const accepted = normalize_peer_heads(heads);
    check(accepted.size() <= 16, "at most sixteen heads");
    for (auto const& head : accepted) {
        check(head.size() >= 7 && head.size() <= 64, "a head has 7 to 64 digits");
        check(head.find_first_not_of("0123456789abcdef") == std::string::npos, "a head is lower-case hexadecimal");
    }

    auto const tab = text.find('\t');
    auto const checked = validate_remote(text.substr(0, tab), tab == std::string_view::npos ? "" : text.substr(tab + 1));
    if (checked) {
        check(!checked->first.empty() && !checked->first.starts_with('-'), "an accepted name is usable");
        check(validate_remote(checked->first, checked->second) == checked, "an accepted pair stays accepted");
    }
    return 0;
}
