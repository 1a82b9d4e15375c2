// What an export makes ready before Pandoc runs: the reader for a document
// file, a LaTeX project flattened into one text from the files it may read,
// the TikZ pictures Pandoc will leave out, the citation style as a CSL file,
// and the resource search path.
#pragma once

#include "base/env.h"
#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

/// A LaTeX project as one text, so Pandoc can read it without reading any
/// file itself.
struct FlatLatex {
    std::string text;
    /// The names of the files left out, as the project wrote them, each once.
    std::vector<std::string> left_out;
};

/// The main file with each \input{…}, \include{…} and \subfile{…} outside
/// comments replaced by the file it names, itself flattened: a name is taken
/// from the project folder (the main file's), with ".tex" added when it has
/// no extension, and the file is brought in only when it lies inside that
/// folder once its links are resolved and the path guard admits it for
/// reading (no credential location, kernel file, pipe or device). A refused,
/// missing or unreadable file, one more than twelve levels below the main
/// file, and one that would take the text past 32 MiB become an empty call
/// and a name in `left_out`; a file already brought in (a cycle) is silently
/// not brought in again. Fails when the main file cannot be read or is larger
/// than 32 MiB.
[[nodiscard]] Result<FlatLatex> flatten_latex_project(std::filesystem::path const& main_file, EnvLookup const& env);

/// The "\begin{tikzpicture}" of LaTeX text, comments left out.
[[nodiscard]] std::uint64_t count_tikz_pictures_in(std::string_view tex);

/// The "\begin{tikzpicture}" of a project's flattened text
/// (flatten_latex_project); 0 when the main file cannot be read.
[[nodiscard]] std::uint64_t count_tikz_pictures(std::filesystem::path const& main_file,
    EnvLookup const& env = process_environment());

/// The style file Pandoc is to use: an existing file named by `style`, or a
/// built-in style's XML written as "<id>.csl" into the staging folder;
/// nullopt when `style` is neither. Fails with the write's error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> resolve_csl_style(std::string_view style,
    std::filesystem::path const& staging);

/// The paths as text, joined with ":", the search-path separator Pandoc
/// splits --resource-path at.
[[nodiscard]] std::string join_resource_paths(std::span<std::filesystem::path const> paths);

} // namespace quorval::exporting
