#include "git/porcelain.h"

#include "base/text.h"
#include "base/utf8.h"

#include <limits>

namespace quorval::git {

namespace {

// The text up to the next `separator` (or the end), which `text` then starts after.
std::string_view take_piece(std::string_view& text, char separator)
{
    auto const end = text.find(separator);
    auto const piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return piece;
}

} // namespace

std::uint32_t count_porcelain_entries(std::string_view text)
{
    std::uint32_t count = 0;
    while (!text.empty()) {
        auto line = take_piece(text, '\n');
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (text::trim_ascii_space(line).empty() || line.starts_with("## "))
            continue;
        if (count == std::numeric_limits<std::uint32_t>::max())
            break;
        ++count;
    }
    return count;
}

std::vector<std::string> porcelain_z_paths(std::string_view text)
{
    std::vector<std::string> paths;
    // Entries are "XY path"; a rename or copy is followed by the path it came from.
    bool next_is_origin = false;
    while (!text.empty()) {
        auto const piece = take_piece(text, '\0');
        if (next_is_origin) {
            next_is_origin = false;
            paths.push_back(utf8_lossy(piece));
            continue;
        }
        if (piece.size() < 3)
            continue;
        paths.push_back(utf8_lossy(piece.substr(3)));
        next_is_origin = piece[0] == 'R' || piece[0] == 'C';
    }
    return paths;
}

PorcelainSummary summarize_porcelain_z(std::string_view text)
{
    PorcelainSummary summary;
    bool next_is_origin = false;
    while (!text.empty()) {
        auto const piece = take_piece(text, '\0');
        if (next_is_origin) {
            next_is_origin = false;
            continue;
        }
        if (piece.size() < 4 || piece[2] != ' ')
            continue;
        if (summary.entries < std::numeric_limits<std::uint32_t>::max())
            ++summary.entries;
        auto const x = piece[0];
        auto const y = piece[1];
        auto const path = piece.substr(3);
        // Both sides added or deleted, or either side unmerged.
        if ((x == 'D' && y == 'D') || (x == 'A' && y == 'A') || x == 'U' || y == 'U')
            summary.unmerged = true;
        if (x == '?' && y == '?' && path.size() > 1 && path.ends_with('/'))
            summary.untracked_folders.emplace_back(path.substr(0, path.size() - 1));
        next_is_origin = x == 'R' || x == 'C' || y == 'R' || y == 'C';
    }
    return summary;
}

} // namespace quorval::git
