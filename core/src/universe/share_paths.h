// The two kinds of path an organisation share names: a file inside the
// shared folder, given by the share service as text, and the private folder
// of a universe that one incoming share is received into. Both are judged
// by their text alone, so a hostile share or page cannot lead a reader or a
// writer out of the folder it was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorval::universe {

/// The folders a universe keeps incoming shares in, below its root.
inline constexpr std::string_view kPrivateFolderName = ".orvantis";
inline constexpr std::string_view kIncomingFolderName = "incoming";

/// Whether `path` names a file inside a shared folder: not empty, pieces
/// separated by "/", each a plain name; never a "\", a NUL, an empty piece
/// (a leading, trailing or doubled "/"), "." or "..", nor a piece beginning
/// with an ASCII letter and ":" (a drive).
[[nodiscard]] bool is_share_path(std::string_view path);

/// The pieces of a path text: "/" separates ("\" is part of a name here),
/// empty and "." pieces are left out; ".." is kept as it stands.
[[nodiscard]] std::vector<std::string_view> path_pieces(std::string_view path);

/// Whether `path` names a folder directly inside `root`'s incoming folder
/// (`root`/.orvantis/incoming): its last piece a plain name, the pieces
/// before it equal to the incoming folder's, compared exactly, and both
/// absolute or both relative. Nothing on disk is looked at.
[[nodiscard]] bool is_staging_child(std::string_view path, std::string_view root);

/// The root whose incoming folder `path` would lie directly in, as text
/// ("/u/.orvantis/incoming/ab" gives "/u"); empty when the path is not
/// absolute or is not shaped so.
[[nodiscard]] std::string staging_root_of(std::string_view path);

} // namespace quorval::universe
