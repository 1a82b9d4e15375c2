// Whether a changed path can alter the README index block, judged from the
// snapshot of the last build and at most two file-system queries; no file is
// opened.
#include "universe/readme_index.h"

#include "base/text.h"
#include "base/utf8.h"
#include "universe/readme_scan.h"
#include "universe/readme_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quorval::universe {

namespace {

// Missing stands for a failed query of whatever cause, a dangling link or a denied folder
// included, not just for an absent path.
enum class PathState { Missing, Folder, Other };

PathState path_state(std::filesystem::path const& path)
{
    // stat follows links, so a link to a folder counts as a Folder.
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0) {
        return PathState::Missing;
    }
    return S_ISDIR(info.st_mode) ? PathState::Folder : PathState::Other;
}

// The components of a path as a prefix test needs them: a trailing slash,
// doubled slashes and inner "." add nothing, a leading "." stays.
std::vector<std::string> components_of(std::filesystem::path const& path)
{
    // "/u//notes/a/" becomes "/", "u", "notes", "a". A ".." is kept as it stands, and no link is
    // resolved.
    std::vector<std::string> out;
    for (auto const& element : path) {
        auto const& text = element.native();
        if (text.empty() || (text == "." && !out.empty())) {
            continue;
        }
        out.push_back(text);
    }
    return out;
}

// Builds the "/"-separated key the snapshot uses from the first `count` parts: notes, a, b with
// count 2 gives "notes/a". The count must not exceed parts.size().
std::string join_components(std::vector<std::string> const& parts, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

bool is_note_tree_change_relevant(ReadmeIndexSnapshot const& snapshot, std::filesystem::path const& path,
    std::vector<std::string> const& parts)
{
    std::size_t const n = parts.size();
    std::string const& last = parts.back();

    // Only folders above the path are looked up, never the path itself, and the topmost special
    // one decides. With "notes/tex" a LatexProject, a change of "notes/tex/main.tex" hits at depth
    // 2 and is dropped.
    for (std::size_t depth = 1; depth < n; ++depth) {
        auto const special = snapshot.special_folders.find(join_components(parts, depth));
        if (special == snapshot.special_folders.end()) {
            continue;
        }
        bool const is_parent = depth == n - 1;
        // Inside a special folder only its markers matter, and only where they
        // change what the folder is.
        if (is_parent && last == ".universe-repo.json") {
            bool const exists = path_state(path) != PathState::Missing;
            // A known repository changes only when its marker goes; a LaTeX project changes only
            // when this marker appears.
            return special->second == NoteKind::GitRepository ? !exists : exists;
        }
        if (is_parent && special->second == NoteKind::LatexProject && last == ".workspace.space") {
            return path_state(path) == PathState::Missing;
        }
        return false;
    }

    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (parts[i].starts_with('.') || parts[i] == "_assets") {
            return false;
        }
    }

    if (last == "_assets") {
        return false;
    }
    if (last == ".universe-order.json") {
        return true;
    }
    // Outside a special folder, a marker matters only while it exists. If it is gone, the snapshot
    // had no special folder here that could change back.
    if (last == ".workspace.space" || last == ".universe-repo.json") {
        return path_state(path) != PathState::Missing;
    }
    // Has to follow the marker and order file tests, since those names begin with a dot too.
    if (last.starts_with('.')) {
        return false;
    }

    bool const listed = snapshot.note_paths.contains(join_components(parts, n));
    switch (path_state(path)) {
    case PathState::Missing:
        return listed;
    case PathState::Folder:
        // A listed folder reports changes whenever its entries change, and those entries are
        // judged by their own paths.
        return !listed;
    case PathState::Other: {
        auto const kind = note_kind_from_name(last);
        // Saving a listed note leaves its line as it was, but a paper link's content is part of
        // the index. An unlisted file counts only if its name has a note kind.
        return listed ? kind == NoteKind::PaperLink : kind.has_value();
    }
    }
    // Each PathState returns above; a new enumerator needs its own case, or reaching this is
    // undefined behaviour.
    std::unreachable();
}

bool is_paper_change_relevant(ReadmeIndexSnapshot const& snapshot, std::filesystem::path const& path,
    std::vector<std::string> const& parts)
{
    auto const& folder = parts[0];
    auto const known = snapshot.paper_folders.find(folder);
    bool const is_known = known != snapshot.paper_folders.end();

    if (parts.size() == 1) {
        if (folder.starts_with('.')) {
            return false;
        }
        bool const holds_metadata = path_state(path / "metadata.yaml") == PathState::Other;
        // Relevant when the folder gained or lost its paper status. A plain file in the root has
        // no metadata.yaml below it and is not known, so it gives false.
        return holds_metadata != is_known;
    }
    if (parts.size() > 2) {
        return false;
    }
    auto const& name = parts[1];
    if (!is_known) {
        return name == "metadata.yaml";
    }
    if (name.empty()) {
        return false;
    }
    if (name == "notes.md") {
        // Only the presence of notes.md is recorded, so creating or deleting it counts and editing
        // it does not.
        return known->second != (path_state(path) == PathState::Other);
    }
    if (name == "metadata.yaml" || name == "attachments.json") {
        return true;
    }
    return text::ascii_lower(name).ends_with(".pdf");
}

} // namespace

bool readme_index_path_is_relevant(ReadmeIndexSnapshot const& snapshot, std::filesystem::path const& root,
    std::filesystem::path const& path)
{
    auto const root_parts = components_of(root);
    auto parts = components_of(path);
    // Compared by whole components, so "/u/ab" is not inside "/u/a". A path that cannot be placed
    // under the root counts as relevant, which costs at most a needless build.
    if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
        return true;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));

    for (auto const& part : parts) {
        if (!is_valid_utf8(part)) {
            return true;
        }
    }
    if (parts.empty()) {
        return false;
    }
    // Whatever lies outside "notes" is judged as a paper folder or its content. The full path goes
    // along for the file-system queries, the parts for the lookups.
    if (parts[0] == "notes") {
        return is_note_tree_change_relevant(snapshot, path, parts);
    }
    return is_paper_change_relevant(snapshot, path, parts);
}

// Letter case is ignored, and whatever follows the temporary prefix is accepted: "README.md.tmp.7"
// matches, "README.md.corrupt-7" does not.
bool is_readme_file_name(std::string_view name)
{
    auto const lowered = text::ascii_lower(name);
    return lowered == "readme.md" || lowered.starts_with("readme.md.tmp.");
}

} // namespace quorval::universe
