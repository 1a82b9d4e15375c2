// The fingerprint of a research graph request: a 64-bit SipHash-1-3 over the
// request and over the size and modification time of every file a build
// reads (the index database and its journal files, the universe's notes, each
// paper's notes.md), printed as 16 lowercase hex digits. It reads metadata
// only, never contents, so asking whether a graph is still current stays
// cheap next to building one.
#pragma once

#include "graph/graph_request.h"
#include "graph/siphash.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorval::graph {

/// Whether the files of a paper folder may be looked at; a folder it refuses
/// counts as one without notes.md. An empty function allows every folder.
using PaperFolderFilter = std::function<bool(std::string_view folder_path)>;

/// Blocking: stats files and walks `<rootPath>/notes`. Never fails; missing
/// or unreadable files count as absent. May throw only what allocation throws.
[[nodiscard]] std::string research_graph_fingerprint(BuildResearchGraphArgs const& args,
    PaperFolderFilter const& may_read_folder = {});

/// `root_path`, U+0001 and the 16-digit hash of the root alone: one universe
/// and one root, whatever the papers and manual links.
[[nodiscard]] std::string graph_cache_key(std::string_view root_path, GraphRoot const& root);

/// The feeds of the fingerprint, shared with the cache key.
void hash_graph_root(SipHasher& hasher, GraphRoot const& root);
/// Byte 0 when the file cannot be stat'ed (links followed); else byte 1, the
/// size and, for a time at or after 1970, seconds and nanoseconds.
void hash_file_meta(SipHasher& hasher, std::filesystem::path const& file);

/// 16 lowercase hexadecimal digits.
[[nodiscard]] std::string hash_text(std::uint64_t hash);

} // namespace quorval::graph
