// Shared by the stream reader targets: the input's first byte says how many
// cut points follow (up to 7), each one byte placing a cut in the rest; the
// rest is the body, fed in the pieces the cuts make.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorval::fuzz {

struct SplitBody {
    std::string_view body;
    std::vector<std::string_view> pieces;
};

inline SplitBody split_body(std::uint8_t const* data, std::size_t size)
{
    SplitBody out;
    if (size == 0)
        return out;
    std::size_t const cuts = std::min<std::size_t>(data[0] % 8, size - 1);
    out.body = std::string_view(reinterpret_cast<char const*>(data) + 1 + cuts, size - 1 - cuts);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < cuts; ++i)
        at.push_back(out.body.empty() ? 0 : data[1 + i] * out.body.size() / 255);
    std::ranges::sort(at);
    std::size_t from = 0;
    for (auto const cut : at) {
        out.pieces.push_back(out.body.substr(from, cut - from));
        from = cut;
    }
    out.pieces.push_back(out.body.substr(from));
    return out;
}

} // namespace quorval::fuzz
