// A document export from start to end: the argument record the front end
// sends, the conversion (Pandoc reads the document into its JSON tree, the
// tree pass rewrites it, Pandoc writes the chosen format from it) and the
// answer. The final run's argument list is its own pure function, so every
// format's list can be checked without running anything.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "export/export_format.h"
#include "export/export_tools.h"
#include "export/tree_pass.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::exporting {

/// The export's own Markdown writer: plain Markdown other programs read,
/// without Pandoc's attribute and div syntax, keeping highlighted text.
inline constexpr std::string_view kMarkdownWriter
    = "markdown-raw_attribute-fenced_divs-bracketed_spans-native_divs-native_spans-header_attributes-"
      "link_attributes-inline_code_attributes-fenced_code_attributes-simple_tables-multiline_tables-grid_tables-"
      "smart+mark";

enum class PaperSize { A4, Letter };

struct FileSource {
    std::string path;
};

struct MarkdownSource {
    std::string markdown;
    std::optional<std::string> base_dir;
    /// A folder from export_stage_dir, deleted once the export ends.
    std::optional<std::string> stage_dir;
    bool image_captions = true;
};

struct LatexSource {
    std::string main_file;
};

using ExportSource = std::variant<FileSource, MarkdownSource, LatexSource>;

struct ExportArgs {
    ExportSource source;
    ExportFormat format = ExportFormat::Docx;
    std::string output;
    std::optional<std::string> style;
    std::optional<std::string> bibtex;
    std::map<std::string, std::string> cite_keys; ///< Paper id to citation key.
    std::optional<std::string> reference_doc;
    std::optional<PaperSize> paper_size;
    bool toc = false;
    bool number_sections = false;
    std::optional<std::string> title;
};

/// Reads `args` of export_document from its object or array form, with the
/// record reader's messages.
[[nodiscard]] Result<ExportArgs> decode_export_args(Json const& value);

struct ExportResult {
    std::string output;
    std::vector<std::string> warnings;
    std::optional<std::string> media_dir;
};

/// {"output", "warnings", "mediaDir"} in that order; mediaDir null when absent.
[[nodiscard]] Json export_result_json(ExportResult const& result);

struct TypstPath {
    std::filesystem::path program;
    ToolVersion version;
};

/// The tools one export runs; Typst only for "pdf".
struct ExportToolPaths {
    std::filesystem::path pandoc;
    std::optional<TypstPath> typst;
};

/// Everything the final Pandoc run's arguments depend on, found beforehand.
struct FinalArgumentsInput {
    ExportFormat format = ExportFormat::Docx;
    std::string output; ///< As the user gave it.
    std::uint64_t citation_count = 0;
    std::vector<std::filesystem::path> bibliographies;
    std::optional<std::filesystem::path> csl; ///< The resolved style file.
    std::optional<std::filesystem::path> reference_doc; ///< An existing file; "docx" only.
    std::optional<PaperSize> paper_size;
    std::optional<std::string> title;
    bool toc = false;
    bool number_sections = false;
    std::filesystem::path work_dir;
    std::filesystem::path staging_dir;
    std::optional<TypstPath> typst;
    std::filesystem::path typst_root;
};

/// The folder beside the output that "latex" and "markdown" output put their
/// media in: "<output stem>_media", or "export_media" without a stem.
[[nodiscard]] std::filesystem::path output_media_dir(std::filesystem::path const& output);

/// The second run's arguments; fails only for "pdf" without Typst.
[[nodiscard]] Result<std::vector<std::string>> final_pandoc_arguments(FinalArgumentsInput const& input);

/// The deepest folder that holds all of `paths` (compared component by
/// component, lexically); "/" when they share nothing more.
[[nodiscard]] std::filesystem::path common_ancestor(std::vector<std::filesystem::path> const& paths);

/// The absolute file paths the document's Image elements name.
[[nodiscard]] std::vector<std::filesystem::path> absolute_image_paths(Json const& document);

/// What the final run needs after the tree pass: the bibliographies (with
/// "linked-papers.bib" written into `staging` when `bibtex` is not blank),
/// the style file when something is cited (a style not found adds its
/// warning to `warnings`), the reference document and Typst's root.
[[nodiscard]] Result<FinalArgumentsInput> plan_final_run(ExportArgs const& args, TreePassResult const& pass,
    Json const& document, std::filesystem::path const& work_dir, std::filesystem::path const& staging,
    ExportToolPaths const& tools, std::vector<std::string>& warnings);

/// Appends the final run's warnings that `warnings` does not hold yet.
void add_final_warnings(std::vector<std::string>& warnings, std::string_view err);

/// The conversion: a staging folder, the first Pandoc run (read again without
/// YAML front matter when that is what failed), the tree pass, the final run;
/// the staging folder is deleted on every way out. Blocks until done.
[[nodiscard]] Result<ExportResult> export_document_run(ExportArgs const& args, ExportToolPaths const& tools);

} // namespace quorval::exporting
