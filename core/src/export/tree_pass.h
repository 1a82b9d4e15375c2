// The rewrite of Pandoc's JSON document tree between the export's two Pandoc
// runs: display equations numbered and references to their labels replaced
// by the numbers, links to papers turned into citations, links that lead
// nowhere outside the application unlinked, local images found (PDF figures
// turned into PNG images where needed, images a Typst PDF cannot hold left
// out), attributes Markdown output has no use for dropped, math code blocks
// turned into display equations, and the bibliography files taken out of the
// metadata. Every local file the document names reaches the final run only as
// a copy in the staging folder, and only when the program's path guard admits
// it; raw HTML that could name a file is left out of HTML output, which
// embeds what it names. The tree is changed in place; nothing here fails.
//
//     TreePassContext context { .cite_keys = {{"2401.00001", "smith2024"}}, .work_dir = note_folder,
//         .staging_dir = staging, .format = ExportFormat::Docx, .convert_pdf_figures = true };
//     auto result = pandoc_tree_pass(document, context);
//     // result.warnings for the user, result.bibliographies for Pandoc's --bibliography
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "export/equations.h"
#include "export/export_format.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::exporting {

/// What the export hands to the pass.
struct TreePassContext {
    std::map<std::string, std::string, std::less<>> cite_keys; ///< Paper id to citation key.
    std::filesystem::path work_dir;    ///< Relative image and bibliography paths start here.
    std::filesystem::path staging_dir; ///< PNG images made from PDF figures go here.
    ExportFormat format = ExportFormat::Html;
    bool convert_pdf_figures = true; ///< Turn local PDF images into PNG images.
    /// Names the home folders whose credential locations no file is read from.
    EnvLookup env = process_environment();
};

/// What the pass answers.
struct TreePassResult {
    std::vector<std::string> warnings;                   ///< Sentences for the user.
    std::vector<std::filesystem::path> bibliographies; ///< Existing files the metadata names, in its order.
    /// Citations met in the blocks plus those made from paper links: the
    /// export asks Pandoc for citation processing only when this is above 0.
    std::uint64_t citation_count = 0;
};

/// What a step answers for one array element: nullopt keeps the element (as
/// the step may have changed it), a list of values takes its place.
using StepAnswer = std::optional<std::vector<Json>>;
using TreeStep = std::function<StepAnswer(Json& element)>;

/// Applies `step` to every array element below `root`, each after everything
/// inside it and in document order; object members are visited in the order
/// the object keeps them. Values that replace an element are neither walked
/// nor stepped. Works without recursion, so any depth of nesting is fine.
void walk_pandoc_tree(Json& root, TreeStep const& step);

/// The identifiers of a document's elements, for telling anchor links that
/// lead somewhere from those that do not.
using ElementIds = std::set<std::string, std::less<>>;

/// Adds the non-empty identifier of a Div, Span, Code, Link, Table, Image,
/// Figure, CodeBlock or Header element to `ids`; ignores everything else.
void collect_element_ids(ElementIds& ids, Json const& element);

/// What one pass remembers from element to element; dropped with the pass.
struct TreePassState {
    explicit TreePassState(TreePassContext const& context) : context(context) { }
    TreePassContext const& context;
    EquationNumbering numbering;
    ElementIds ids;
    // Texts for the warnings, each URL once and in byte order.
    std::set<std::string> missing_images;
    std::set<std::string> eps_figures;
    std::set<std::string> images_pdf_cannot_hold;
    std::set<std::string> failed_pdf_figures;
    std::set<std::string> refused_files;  ///< "<url>: <reason>".
    bool dropped_raw_html = false;
    std::uint32_t pdf_figures = 0; ///< Names figure-1.png, figure-2.png, ...
    /// Admitted files (links resolved) to their copies in the staging folder.
    std::map<std::filesystem::path, std::filesystem::path> staged;
    std::uint64_t citation_count = 0;
};

/// The third step of the pass: citations counted, links, images, divisions,
/// spans, headers, tables, figures and code blocks rewritten as the output
/// format needs. Numbers and identifiers must already be in `state`.
[[nodiscard]] StepAnswer rewrite_element(TreePassState& state, Json& element);

/// The copy in `staging_dir` of a local file the document names, made only
/// when the file passes the program's guard: not in a credential location
/// (platform::guard_protected_path, links resolved), not a file of the
/// kernel's, and a regular file. Pandoc and Typst are then handed the copy
/// alone, so nothing swapped in after the check is read. A file already
/// staged in this pass is not copied again. Fails with the refusal's reason.
[[nodiscard]] Result<std::filesystem::path> admit_local_file(TreePassState& state, std::filesystem::path const& file);

/// Rewrites `document` in place. A document that is not an object with
/// `blocks` is left alone, apart from its metadata's bibliography.
[[nodiscard]] TreePassResult pandoc_tree_pass(Json& document, TreePassContext const& context);

/// The existing file (not a folder) an image URL names: the URL as written,
/// then percent-decoded, each relative to `work_dir` unless absolute, and
/// each without an extension also with .pdf, .png, .jpg, .jpeg, .svg and
/// .eps added. Nullopt when none exists.
[[nodiscard]] std::optional<std::filesystem::path> resolve_image_path(std::filesystem::path const& work_dir,
    std::string_view url);

/// Renders the first page of `pdf` at 200 dpi into `png`. Fails with "empty
/// PDF" for a document without pages, else with the PDF engine's own text.
[[nodiscard]] Result<void> pdf_figure_to_png(std::filesystem::path const& pdf, std::filesystem::path const& png);

/// Whether a link's URL names a Markdown file ("notes/b.MD#part"): not for
/// anchors, addresses with "://" or mail links.
[[nodiscard]] bool is_local_markdown_link(std::string_view url);

/// The text of a list of Pandoc inlines: Str text, a space for each space or
/// break, the TeX of math and the text of code, and the text inside
/// emphasis, spans, links and quotes (without quotation marks). Citations,
/// images, notes and raw inlines add nothing.
[[nodiscard]] std::string inline_plain_text(Json const& inlines);

/// Whether an attribute triple ([id, classes, pairs]) has the class.
[[nodiscard]] bool attr_has_class(Json const& attr, std::string_view name);

/// The value of the first "reference-type" pair with a text value.
[[nodiscard]] std::optional<std::string> attr_reference_type(Json const& attr);

} // namespace quorval::exporting
