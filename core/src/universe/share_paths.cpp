#include "universe/share_paths.h"

namespace quorval::universe {

static bool starts_with_drive(std::string_view piece)
{
    if (piece.size() < 2 || piece[1] != ':')
        return false;
    auto const c = piece[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only "/" separates: on this system "\" is a character of a name, and a
// folder "incoming\ab" beside the incoming folder is not inside it.
static bool is_separator(char c) { return c == '/'; }

bool is_share_path(std::string_view path)
{
    if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos
        || starts_with_drive(path))
        return false;
    std::size_t start = 0;
    for (;;) {
        auto const slash = path.find('/', start);
        auto const piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == ".." || starts_with_drive(piece))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

std::vector<std::string_view> path_pieces(std::string_view path)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        auto const piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

static bool is_plain_name(std::string_view piece) { return !piece.empty() && piece != "." && piece != ".."; }

bool is_staging_child(std::string_view path, std::string_view root)
{
    if (path.empty() || root.empty())
        return false;
    if (is_separator(path.front()) != is_separator(root.front()))
        return false;
    auto const pieces = path_pieces(path);
    auto expected = path_pieces(root);
    expected.push_back(kPrivateFolderName);
    expected.push_back(kIncomingFolderName);
    if (pieces.size() != expected.size() + 1 || !is_plain_name(pieces.back()))
        return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (pieces[i] != expected[i])
            return false;
    }
    return true;
}

std::string staging_root_of(std::string_view path)
{
    if (path.empty() || !is_separator(path.front()))
        return {};
    auto const pieces = path_pieces(path);
    auto const n = pieces.size();
    if (n < 3 || !is_plain_name(pieces[n - 1]) || pieces[n - 2] != kIncomingFolderName
        || pieces[n - 3] != kPrivateFolderName)
        return {};
    std::string root;
    for (std::size_t i = 0; i + 3 < n; ++i) {
        root += '/';
        root += pieces[i];
    }
    return root.empty() ? std::string("/") : root;
}

} // namespace quorval::universe
