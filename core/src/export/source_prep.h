// What an export makes ready before Pandoc runs: the reader for a document
// file, the TikZ pictures of a LaTeX project that Pandoc will leave out, the
// citation style as a CSL file, and the resource search path.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorval::exporting {

/// Pandoc's Markdown flavour for notes: highlighted text, wiki links with the
/// title after the pipe, and Pandoc's own citation syntax off (citations
/// come from links to papers).
inline constexpr std::string_view kMarkdownReader = "markdown+mark+wikilinks_title_after_pipe-citations";

/// The extension after the last "." of the file name, as written; nullopt
/// for no name, "..", a name without "." or one whose only "." comes first.
[[nodiscard]] std::optional<std::string> export_file_extension(std::filesystem::path const& path);

/// The reader ("-f") for a document file, from its extension; fails with
/// the sentence the export answers.
[[nodiscard]] Result<std::string> pandoc_reader_for_file(std::filesystem::path const& path);

/// The "\begin{tikzpicture}" of a LaTeX main file and of what it pulls in
/// with \input{…}, \include{…} and \subfile{…}, comments left out, each file
/// read once and at most twelve levels deep. What cannot be read, and a
/// file of more than 32 MiB, counts 0.
[[nodiscard]] std::uint64_t count_tikz_pictures(std::filesystem::path const& main_file);

/// The style file Pandoc is to use: an existing file named by `style`, or a
/// built-in style's XML written as "<id>.csl" into the staging folder;
/// nullopt when `style` is neither. Fails with the write's error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> resolve_csl_style(std::string_view style,
    std::filesystem::path const& staging);

/// The paths as text, joined with ":", the search-path separator Pandoc
/// splits --resource-path at.
[[nodiscard]] std::string join_resource_paths(std::span<std::filesystem::path const> paths);

} // namespace quorval::exporting
