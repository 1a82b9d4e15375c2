#include "graph/notes_scan.h"

namespace quorval::graph {

char text_path_separator(std::string_view path)
{
    bool const backslash = path.find('\\') != std::string_view::npos;
    bool const slash = path.find('/') != std::string_view::npos;
    return backslash && !slash ? '\\' : '/';
}

std::vector<std::string> walk_universe_notes(std::string const&) { return {}; }

bool universe_has_nested_repo_marker(std::string const&) { return false; }

std::string paper_notes_path(std::string_view folder_path)
{
    std::string path(folder_path);
    path += text_path_separator(folder_path);
    path += "notes.md";
    return path;
}

std::string note_title_from_path(std::string_view path) { return std::string(path); }

PaperFolderIndex make_paper_folder_index(std::vector<PaperBrief> const&) { return {}; }

std::vector<NoteLink> extract_note_links(std::string const&, std::string_view, PaperFolderIndex const&) { return {}; }

NotesScanResult scan_notes_for_graph(std::string const&, std::vector<PaperBrief> const&) { return {}; }

} // namespace quorval::graph
