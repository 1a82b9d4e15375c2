#include "export/export_run.h"

#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/json_write.h"
#include "base/process_runner.h"
#include "base/utf8.h"
#include "export/pandoc_runner.h"
#include "export/source_prep.h"
#include "export/staging.h"
#include "export/tree_pass.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quorval::json {

namespace ex = exporting;

template <>
struct Record<ex::FileSource> {
    using A = ex::FileSource;
    static constexpr auto description
        = describe<A>(struct_variant("ExportSource::File"), ArrayForm::Allowed, field("path", &A::path));
};

template <>
struct Record<ex::MarkdownSource> {
    using A = ex::MarkdownSource;
    static constexpr auto description = describe<A>(struct_variant("ExportSource::Markdown"), ArrayForm::Allowed,
        field("markdown", &A::markdown), field("baseDir", &A::base_dir), field("stageDir", &A::stage_dir),
        field("imageCaptions", &A::image_captions, WhenAbsent::KeepDefault));
};

template <>
struct Record<ex::LatexSource> {
    using A = ex::LatexSource;
    static constexpr auto description
        = describe<A>(struct_variant("ExportSource::Latex"), ArrayForm::Allowed, field("mainFile", &A::main_file));
};

} // namespace quorval::json

namespace quorval::exporting {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadLimit = std::chrono::seconds(180);
constexpr auto kWriteLimit = std::chrono::seconds(600);

Result<ExportSource> decode_export_source(Json const& value)
{
    using json::tagged;
    static constexpr std::array<json::TaggedVariant<ExportSource>, 3> kSourceKinds = {
        tagged<ExportSource, FileSource>("file"),
        tagged<ExportSource, MarkdownSource>("markdown"),
        tagged<ExportSource, LatexSource>("latex"),
    };
    return json::decode_internally_tagged(value, "ExportSource", "kind", kSourceKinds);
}

Result<ExportFormat> decode_export_format(Json const& value)
{
    static constexpr std::array<json::Variant<ExportFormat>, 6> kFormatVariants { {
        { "docx", ExportFormat::Docx },
        { "pdf", ExportFormat::Pdf },
        { "odt", ExportFormat::Odt },
        { "html", ExportFormat::Html },
        { "latex", ExportFormat::Latex },
        { "markdown", ExportFormat::Markdown },
    } };
    return json::decode_unit_variant(value, kFormatVariants);
}

Result<std::optional<PaperSize>> decode_paper_size(Json const& value)
{
    static constexpr std::array<json::Variant<PaperSize>, 2> kPaperSizes { {
        { "a4", PaperSize::A4 },
        { "letter", PaperSize::Letter },
    } };
    if (value.is_null())
        return std::optional<PaperSize>();
    return QV_TRY(json::decode_unit_variant(value, kPaperSizes));
}

// Paths become text for Pandoc's arguments and for the answer, which must be
// UTF-8: bytes that are not are replaced.
std::string export_path_text(fs::path const& path)
{
    return utf8_lossy(path.native());
}

// An absolute folder without "." or ".." and without a trailing separator.
fs::path export_absolute_folder(fs::path const& folder)
{
    auto path = fs::absolute(folder).lexically_normal();
    if (!path.has_filename() && path != path.root_path())
        path = path.parent_path();
    return path;
}

bool export_is_file(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error) && !fs::is_directory(path, error);
}

bool export_is_folder(fs::path const& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

// The staging folder is ours alone, so a file there is created fresh and never
// through a link.
Result<void> export_write_new_file(fs::path const& path, std::string_view contents)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_errno_text(errno));
    while (!contents.empty()) {
        auto const wrote = ::write(fd, contents.data(), contents.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            int const error = wrote < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(os_errno_text(error));
        }
        contents.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::close(fd) != 0)
        return std::unexpected(os_errno_text(errno));
    return {};
}

std::string_view export_writer(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Docx:
        return "docx";
    case ExportFormat::Pdf:
        return "typst";
    case ExportFormat::Odt:
        return "odt";
    case ExportFormat::Html:
        return "html5";
    case ExportFormat::Latex:
        return "latex";
    case ExportFormat::Markdown:
        return kMarkdownWriter;
    }
    std::unreachable();
}

void collect_image_paths(Json const& node, std::vector<fs::path>& out, int depth)
{
    // The strict reader stops far shallower than this.
    if (depth > 512)
        return;
    if (node.is_object()) {
        auto const type = node.find("t");
        auto const content = node.find("c");
        if (type != node.end() && content != node.end() && *type == "Image" && content->is_array()
            && content->size() == 3) {
            auto const& target = (*content)[2];
            if (target.is_array() && !target.empty() && target[0].is_string()) {
                fs::path const url(target[0].get<std::string>());
                if (url.is_absolute())
                    out.push_back(url.lexically_normal());
            }
        }
        for (auto const& [key, member] : node.items())
            collect_image_paths(member, out, depth + 1);
    } else if (node.is_array()) {
        for (auto const& item : node)
            collect_image_paths(item, out, depth + 1);
    }
}

// Where the source is read from and how.
struct PreparedSource {
    fs::path work_dir;       ///< The first run's working folder, as the source gives it.
    std::string reader;      ///< "-f".
    std::string input;       ///< The document's argument for the first run.
};

// A document on disk: Pandoc runs in its folder and gets the path; a relative
// path is handed over relative to that folder, so it names the same file
// there, and one beginning with "-" gets "./" so it is not read as an option.
PreparedSource export_file_source(fs::path const& file, std::string reader)
{
    auto work_dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    auto input = file.is_absolute() ? export_path_text(file) : non_option_path_argument(export_path_text(file.filename()));
    return { std::move(work_dir), std::move(reader), std::move(input) };
}

Result<PandocOutput> export_first_run(ExportToolPaths const& tools, PreparedSource const& source,
    std::string const& reader, std::optional<fs::path> const& media)
{
    PandocRun run;
    run.program = tools.pandoc;
    run.working_dir = source.work_dir;
    run.limit = kReadLimit;
    run.arguments = { "-f", reader, "-t", "json" };
    // The readers of reStructuredText, Org and LaTeX pull in the files their
    // include directives name, from anywhere; sandboxed, a reader reads
    // nothing but the document. A LaTeX project's chapters are already in
    // its flattened text, brought in only from the project's own files.
    run.arguments.emplace_back("--sandbox");
    if (media)
        run.arguments.push_back("--extract-media=" + export_path_text(*media));
    run.arguments.push_back(source.input);
    return run_pandoc(run);
}

bool export_convert_pdf_figures(ExportFormat format, ExportToolPaths const& tools)
{
    switch (format) {
    case ExportFormat::Latex:
        return false;
    case ExportFormat::Pdf:
        // Typst reads PDF images itself from 0.14 on.
        return !tools.typst || (tools.typst->version.major == 0 && tools.typst->version.minor < 14);
    case ExportFormat::Docx:
    case ExportFormat::Odt:
    case ExportFormat::Html:
    case ExportFormat::Markdown:
        return true;
    }
    std::unreachable();
}

} // namespace

Result<FinalArgumentsInput> plan_final_run(ExportArgs const& args, TreePassResult const& pass, Json const& document,
    fs::path const& work_dir, fs::path const& staging, ExportToolPaths const& tools, std::vector<std::string>& warnings)
{
    FinalArgumentsInput final;
    final.format = args.format;
    final.output = args.output;
    final.citation_count = pass.citation_count;
    final.bibliographies = pass.bibliographies;
    // Written even when nothing is cited: the tree pass may not have seen a
    // citation that the front end's text still holds.
    if (args.bibtex && !trim_unicode_white_space(*args.bibtex).empty()) {
        auto const bib = staging / "linked-papers.bib";
        QV_TRY(export_write_new_file(bib, *args.bibtex));
        final.bibliographies.push_back(bib);
    }
    if (pass.citation_count > 0 && args.style && !args.style->empty()) {
        final.csl = QV_TRY(resolve_csl_style(*args.style, staging));
        if (!final.csl)
            warnings.push_back("The citation style \"" + *args.style
                + "\" wasn't found, so citations use Chicago author-date.");
    }
    if (args.format == ExportFormat::Docx && args.reference_doc && export_is_file(*args.reference_doc))
        final.reference_doc = fs::path(*args.reference_doc);
    final.paper_size = args.paper_size;
    final.title = args.title;
    final.toc = args.toc;
    final.number_sections = args.number_sections;
    final.work_dir = work_dir;
    final.staging_dir = staging;
    final.typst = tools.typst;
    if (args.format == ExportFormat::Pdf) {
        // Typst reads nothing outside its root: the smallest folder that holds
        // the staging folder and every image, which the tree pass has copied
        // there. Never "/", which would let raw Typst read any file.
        std::vector<fs::path> reached { staging };
        for (auto const& image : absolute_image_paths(document))
            reached.push_back(image.parent_path());
        final.typst_root = common_ancestor(reached);
        if (final.typst_root == final.typst_root.root_path())
            final.typst_root = staging;
    }
    return final;
}

void add_final_warnings(std::vector<std::string>& warnings, std::string_view err)
{
    for (auto& warning : pandoc_warnings(err)) {
        if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end())
            warnings.push_back(std::move(warning));
    }
}

namespace {

Result<ExportResult> export_convert(ExportArgs const& args, ExportToolPaths const& tools, fs::path const& staging)
{
    fs::path const output(args.output);
    auto const output_dir = output.parent_path();
    if (output_dir.empty())
        return std::unexpected(std::string("Choose a folder to save into."));
    if (!export_is_folder(output_dir))
        return std::unexpected(std::string("The folder to save into doesn't exist."));

    std::vector<std::string> warnings;
    PreparedSource source;
    if (auto const* file = std::get_if<FileSource>(&args.source)) {
        fs::path const path(file->path);
        if (!export_is_file(path))
            return std::unexpected(std::string("The document's file is missing."));
        source = export_file_source(path, QV_TRY(pandoc_reader_for_file(path)));
    } else if (auto const* markdown = std::get_if<MarkdownSource>(&args.source)) {
        auto const input = staging / "input.md";
        QV_TRY(export_write_new_file(input, markdown->markdown));
        source.work_dir = staging;
        if (markdown->base_dir && !markdown->base_dir->empty() && export_is_folder(*markdown->base_dir))
            source.work_dir = *markdown->base_dir;
        source.reader = std::string(kMarkdownReader);
        if (!markdown->image_captions)
            source.reader += "-implicit_figures";
        source.input = export_path_text(input);
    } else {
        auto const& latex = std::get<LatexSource>(args.source);
        fs::path const main_file(latex.main_file);
        if (!export_is_file(main_file))
            return std::unexpected(std::string("The project's main .tex file is missing."));
        auto const flat = QV_TRY(flatten_latex_project(main_file, process_environment()));
        for (auto const& name : flat.left_out)
            warnings.push_back("A LaTeX file the project names was left out: " + name + ".");
        if (args.format != ExportFormat::Latex) {
            auto const pictures = count_tikz_pictures_in(flat.text);
            if (pictures == 1)
                warnings.emplace_back("A TikZ drawing was left out: Pandoc can't convert TikZ.");
            else if (pictures > 1)
                warnings.push_back(std::to_string(pictures) + " TikZ drawings were left out: Pandoc can't convert TikZ.");
        }
        // Pandoc still works in the project folder, so the tree pass finds
        // the images the chapters name from there.
        auto const flat_file = staging / "latex-project.tex";
        QV_TRY(export_write_new_file(flat_file, flat.text));
        source = export_file_source(main_file, "latex");
        source.input = export_path_text(flat_file);
    }
    auto const work_dir = export_absolute_folder(source.work_dir);

    std::optional<fs::path> first_media;
    if (source.reader == "docx" || source.reader == "odt" || source.reader == "epub")
        first_media = staging / "media";
    auto first = export_first_run(tools, source, source.reader, first_media);
    // Pandoc refuses a note whose front matter is not valid YAML; read as text,
    // the note still converts.
    if (!first && source.reader.starts_with(kMarkdownReader) && first.error().find("YAML") != std::string::npos)
        first = export_first_run(tools, source, source.reader + "-yaml_metadata_block", first_media);
    if (!first)
        return std::unexpected(std::move(first).error());
    if (first->err.find("Could not load include file") != std::string::npos)
        warnings.emplace_back("Files the document includes were left out: export reads only the document itself.");

    auto parsed = json::parse_strict(first->out, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected("Pandoc's output didn't parse: " + parsed.error());
    auto document = std::move(*parsed);

    TreePassContext context;
    context.cite_keys.insert(args.cite_keys.begin(), args.cite_keys.end());
    context.work_dir = work_dir;
    context.staging_dir = staging;
    context.format = args.format;
    context.convert_pdf_figures = export_convert_pdf_figures(args.format, tools);
    TreePassResult pass;
    try {
        pass = pandoc_tree_pass(document, context);
    } catch (std::exception const& failure) {
        return std::unexpected(std::string("The document couldn't be prepared for export: ") + failure.what());
    }
    warnings.insert(warnings.end(), pass.warnings.begin(), pass.warnings.end());

    auto const final = QV_TRY(plan_final_run(args, pass, document, work_dir, staging, tools, warnings));
    auto absolute = final;
    absolute.output = export_path_text(fs::absolute(output));
    auto arguments = QV_TRY(final_pandoc_arguments(args.format == ExportFormat::Pdf ? absolute : final));

    PandocRun run;
    run.program = tools.pandoc;
    run.working_dir = output_dir;
    // Typst compiles what Pandoc writes for it beside the run, and reads
    // nothing outside its root, the staging folder; "-o" is absolute, so it
    // still names the user's file.
    if (args.format == ExportFormat::Pdf)
        run.working_dir = staging;
    run.limit = kWriteLimit;
    run.input = json::to_compact(document);
    run.arguments = std::move(arguments);
    auto const written = QV_TRY(run_pandoc(run));
    add_final_warnings(warnings, written.err);

    if (!export_is_file(output))
        return std::unexpected(std::string("Pandoc finished without writing the file."));
    ExportResult result { args.output, std::move(warnings), std::nullopt };
    if (args.format == ExportFormat::Latex || args.format == ExportFormat::Markdown) {
        auto const media = output_media_dir(output);
        if (export_is_folder(media))
            result.media_dir = export_path_text(media);
    }
    return result;
}

} // namespace

Result<ExportArgs> decode_export_args(Json const& value)
{
    using json::field;
    using json::WhenAbsent;
    using A = ExportArgs;
    return json::decode_struct<A>(value, "ExportArgs", json::ArrayForm::Allowed,
        field("source", &A::source, WhenAbsent::Fail, decode_export_source),
        field("format", &A::format, WhenAbsent::Fail, decode_export_format), field("output", &A::output),
        field("style", &A::style, WhenAbsent::KeepDefault), field("bibtex", &A::bibtex, WhenAbsent::KeepDefault),
        field("citeKeys", &A::cite_keys, WhenAbsent::KeepDefault),
        field("referenceDoc", &A::reference_doc, WhenAbsent::KeepDefault),
        field("paperSize", &A::paper_size, WhenAbsent::KeepDefault, decode_paper_size),
        field("toc", &A::toc, WhenAbsent::KeepDefault),
        field("numberSections", &A::number_sections, WhenAbsent::KeepDefault),
        field("title", &A::title, WhenAbsent::KeepDefault));
}

Json export_result_json(ExportResult const& result)
{
    Json out = Json::object();
    out["output"] = result.output;
    out["warnings"] = result.warnings;
    out["mediaDir"] = result.media_dir ? Json(*result.media_dir) : Json(nullptr);
    return out;
}

fs::path output_media_dir(fs::path const& output)
{
    auto stem = export_path_text(output.stem());
    if (stem.empty())
        stem = "export";
    return output.parent_path() / (stem + "_media");
}

Result<std::vector<std::string>> final_pandoc_arguments(FinalArgumentsInput const& input)
{
    std::vector<std::string> args { "-f", "json" };
    if (input.citation_count > 0) {
        args.emplace_back("--citeproc");
        for (auto const& bibliography : input.bibliographies)
            args.push_back("--bibliography=" + export_path_text(bibliography));
        if (input.csl)
            args.push_back("--csl=" + export_path_text(*input.csl));
        args.emplace_back("--metadata=reference-section-title:References");
        if (input.format != ExportFormat::Markdown)
            args.emplace_back("--metadata=link-citations:true");
    }
    args.emplace_back("-t");
    args.emplace_back(export_writer(input.format));
    fs::path const output(input.output);
    switch (input.format) {
    case ExportFormat::Docx:
        if (input.reference_doc)
            args.push_back("--reference-doc=" + export_path_text(*input.reference_doc));
        break;
    case ExportFormat::Pdf:
        if (!input.typst)
            return std::unexpected(std::string("PDF export needs Typst, which isn't available."));
        args.push_back("--pdf-engine=" + export_path_text(input.typst->program));
        args.push_back("--pdf-engine-opt=--root=" + export_path_text(input.typst_root));
        args.push_back(std::string("--variable=papersize:")
            + (input.paper_size == PaperSize::Letter ? "us-letter" : "a4"));
        args.emplace_back("--variable=mainfont:Libertinus Serif");
        break;
    case ExportFormat::Odt:
        break;
    case ExportFormat::Html: {
        args.emplace_back("--embed-resources");
        args.emplace_back("--mathml");
        auto page_title = input.title;
        if (!page_title && !output.stem().empty())
            page_title = export_path_text(output.stem());
        if (page_title)
            args.push_back("--metadata=pagetitle:" + *page_title);
        break;
    }
    case ExportFormat::Latex:
    case ExportFormat::Markdown:
        args.emplace_back("--wrap=none");
        // Only the name: the final run works in the output folder, and Pandoc
        // writes the paths into the document as it was given them.
        args.push_back("--extract-media=" + export_path_text(output_media_dir(output).filename()));
        break;
    }
    if (input.format != ExportFormat::Markdown)
        args.emplace_back("--standalone");
    if (input.toc)
        args.emplace_back("--toc");
    if (input.number_sections)
        args.emplace_back("--number-sections");
    // Only the staging folder: every file the document may show has been
    // admitted and copied there, and no relative name resolves anywhere else.
    std::array<fs::path, 1> const resource_folders { input.staging_dir };
    args.push_back("--resource-path=" + join_resource_paths(resource_folders));
    args.emplace_back("-o");
    args.push_back(input.output);
    return args;
}

fs::path common_ancestor(std::vector<fs::path> const& paths)
{
    if (paths.empty())
        return fs::path("/");
    auto common = paths.front().lexically_normal();
    for (auto const& path : paths) {
        auto const normal = path.lexically_normal();
        fs::path shared;
        auto a = common.begin();
        auto b = normal.begin();
        for (; a != common.end() && b != normal.end() && *a == *b; ++a, ++b) {
            if (!a->empty())
                shared /= *a;
        }
        common = shared;
    }
    if (common.empty())
        return fs::path("/");
    return common;
}

std::vector<fs::path> absolute_image_paths(Json const& document)
{
    std::vector<fs::path> out;
    collect_image_paths(document, out, 0);
    return out;
}

Result<ExportResult> export_document_run(ExportArgs const& args, ExportToolPaths const& tools)
{
    auto const staging = QV_TRY(export_temp_dir());
    auto result = export_convert(args, tools, staging);
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return result;
}

} // namespace quorval::exporting
