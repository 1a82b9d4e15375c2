// What the front end asks a research graph for: the universe, the root the
// graph is about, the library papers the window knows of and the links the
// user drew by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorval::graph {

/// One library paper the window knows of; only these can become paper nodes.
struct PaperBrief {
    std::string id;
    std::string folder_path;
    std::optional<std::string> title;
    std::optional<std::string> published;
    friend bool operator==(PaperBrief const&, PaperBrief const&) = default;
};

/// A link the user drew; each end is "ov://paper/<id>" or a note's full path.
struct ManualLinkSeed {
    std::string a;
    std::string b;
    friend bool operator==(ManualLinkSeed const&, ManualLinkSeed const&) = default;
};

/// One reference of a LaTeX document: a library paper it resolved to, or the
/// canonical key of one that did not.
struct LatexRefSeed {
    std::optional<std::string> paper_id;
    std::optional<std::string> canon;
    std::optional<std::string> label;
    std::optional<std::int32_t> year;
    friend bool operator==(LatexRefSeed const&, LatexRefSeed const&) = default;
};

struct GlobalRoot {
    friend bool operator==(GlobalRoot const&, GlobalRoot const&) = default;
};
struct PaperRoot {
    std::string paper_id;
    friend bool operator==(PaperRoot const&, PaperRoot const&) = default;
};
struct NoteRoot {
    std::string abs_path;
    friend bool operator==(NoteRoot const&, NoteRoot const&) = default;
};
struct LatexRoot {
    std::string label;
    std::vector<LatexRefSeed> refs;
    friend bool operator==(LatexRoot const&, LatexRoot const&) = default;
};

/// What the graph is about.
using GraphRoot = std::variant<GlobalRoot, PaperRoot, NoteRoot, LatexRoot>;

struct BuildResearchGraphArgs {
    GraphRoot root;
    std::vector<PaperBrief> papers;
    std::vector<ManualLinkSeed> manual_links;
    std::string root_path;
    friend bool operator==(BuildResearchGraphArgs const&, BuildResearchGraphArgs const&) = default;
};

} // namespace quorval::graph
