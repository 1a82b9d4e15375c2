#include "latex/synctex.h"

#include "base/process_runner.h"
#include "base/text.h"
#include "base/utf8.h"
#include "latex/latex_build.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace quorval::latex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSynctexHint = "Is the synctex CLI installed? It ships with TeX Live / MacTeX.";

// The lines of an answer, each trimmed; a carriage return before a line feed
// goes with the trimming.
template <class Visit>
void for_each_synctex_line(std::string_view out, Visit&& visit)
{
    while (!out.empty()) {
        auto const end = out.find('\n');
        if (!visit(trim_unicode_white_space(out.substr(0, end))))
            return;
        if (end == std::string_view::npos)
            return;
        out.remove_prefix(end + 1);
    }
}

std::optional<std::uint32_t> synctex_unsigned(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> synctex_signed(std::string_view text)
{
    auto const parsed = text::parse_signed_decimal(text, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max());
    if (!parsed)
        return std::nullopt;
    return static_cast<std::int32_t>(*parsed);
}

// A finite number in decimal or exponent notation. Infinities and NaN are
// refused: an answer cannot carry them as numbers.
std::optional<double> synctex_number(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.starts_with('+'))
        return std::nullopt;
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::vector<std::string> synctex_path_parts(fs::path const& path)
{
    std::vector<std::string> parts;
    for (auto const& part : path) {
        auto const& name = part.native();
        if (name.empty() || (name == "." && !parts.empty()))
            continue;
        parts.push_back(name);
    }
    return parts;
}

// The parts of `path` after `prefix`, when `prefix` leads it part by part.
std::optional<std::vector<std::string>> synctex_parts_below(std::string_view path, std::string_view prefix)
{
    auto parts = synctex_path_parts(fs::path(std::string(path)));
    auto const leading = synctex_path_parts(fs::path(std::string(prefix)));
    if (leading.empty() || leading.size() > parts.size())
        return std::nullopt;
    for (std::size_t i = 0; i < leading.size(); ++i) {
        if (parts[i] != leading[i])
            return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(leading.size()));
    return parts;
}

struct PdfPlace {
    fs::path folder;
    std::string name;
};

PdfPlace synctex_pdf_place(std::string const& pdf_path)
{
    fs::path const pdf(pdf_path);
    PdfPlace place { pdf.parent_path(), pdf.filename().native() };
    if (place.folder.empty())
        place.folder = ".";
    if (!is_valid_utf8(place.name))
        place.name = pdf_path;
    return place;
}

} // namespace

Result<SynctexRun> run_synctex(fs::path const& folder, std::vector<std::string> const& args,
    std::chrono::milliseconds limit)
{
    ProcessRequest request;
    request.argv.reserve(args.size() + 1);
    request.argv.emplace_back("synctex");
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.working_dir = folder;
    request.env.emplace_back("PATH", tex_search_path());
    request.limit = limit;
    auto ran = run_process(request);
    if (!ran) {
        switch (ran.error().kind) {
        case ProcessFailureKind::Start:
            return std::unexpected(ran.error().message + "\n\n" + std::string(kSynctexHint));
        case ProcessFailureKind::Wait:
            return std::unexpected(ran.error().message);
        case ProcessFailureKind::TimedOut:
        case ProcessFailureKind::Silent:
        case ProcessFailureKind::Cancelled:
            return std::unexpected(fmt::format("[synctex timed out after {}ms]", limit.count()));
        }
        std::unreachable();
    }
    SynctexRun run { utf8_lossy(ran->out), {} };
    run.log = run.out + utf8_lossy(ran->err);
    return run;
}

SynctexEditHit parse_synctex_edit(std::string_view out)
{
    SynctexEditHit hit;
    for_each_synctex_line(out, [&](std::string_view line) {
        if (line.starts_with("Input:")) {
            auto const rest = trim_unicode_white_space(line.substr(6));
            if (!hit.file && !rest.empty())
                hit.file = std::string(rest);
        } else if (line.starts_with("Line:")) {
            if (hit.file && !hit.line)
                hit.line = synctex_unsigned(trim_unicode_white_space(line.substr(5)));
        } else if (line.starts_with("Column:")) {
            if (hit.file && !hit.column)
                hit.column = synctex_signed(trim_unicode_white_space(line.substr(7)));
        }
        return !(hit.file && hit.line && hit.column);
    });
    return hit;
}

std::optional<SynctexViewRecord> parse_synctex_view(std::string_view out)
{
    std::optional<SynctexViewRecord> record;
    for_each_synctex_line(out, [&](std::string_view line) {
        if (line.starts_with("Page:")) {
            if (record)
                return false;
            if (auto const page = synctex_unsigned(trim_unicode_white_space(line.substr(5))))
                record = SynctexViewRecord { .page = *page };
            return true;
        }
        if (!record || line.size() < 2)
            return true;
        std::optional<double> SynctexViewRecord::*slot = nullptr;
        auto const key = line.substr(0, 2);
        if (key == "x:")
            slot = &SynctexViewRecord::x;
        else if (key == "y:")
            slot = &SynctexViewRecord::y;
        else if (key == "h:")
            slot = &SynctexViewRecord::h;
        else if (key == "v:")
            slot = &SynctexViewRecord::v;
        else if (key == "W:")
            slot = &SynctexViewRecord::width;
        else if (key == "H:")
            slot = &SynctexViewRecord::height;
        if (slot)
            (*record).*slot = synctex_number(trim_unicode_white_space(line.substr(2)));
        return true;
    });
    return record;
}

std::string display_path(fs::path const& path)
{
    std::error_code error;
    auto const canonical = fs::canonical(path, error);
    return utf8_lossy(error ? path.native() : canonical.native());
}

std::string map_into_project(std::string_view file, std::string_view project_as_passed,
    std::string_view project_canonical)
{
    auto const rest = synctex_parts_below(file, project_canonical);
    if (!rest || rest->empty())
        return std::string(file);
    fs::path mapped { std::string(project_as_passed) };
    for (auto const& part : *rest)
        mapped /= part;
    return utf8_lossy(mapped.native());
}

SynctexEditResult synctex_edit(SynctexEditOpts const& opts, std::chrono::milliseconds limit)
{
    SynctexEditResult result;
    if (!metadata_readable(opts.pdf_path)) {
        result.log = "compiled PDF does not exist: " + opts.pdf_path;
        return result;
    }
    auto const place = synctex_pdf_place(opts.pdf_path);
    auto const where = fmt::format("{}:{:.2f}:{:.2f}:{}", opts.page, opts.x, opts.y, place.name);
    auto ran = run_synctex(place.folder, { "edit", "-o", where }, limit);
    if (!ran) {
        result.log = std::move(ran).error();
        return result;
    }
    auto const hit = parse_synctex_edit(ran->out);
    if (hit.file) {
        fs::path source(*hit.file);
        if (!source.is_absolute())
            source = place.folder / source;
        result.file = display_path(source);
        if (opts.project_dir && !opts.project_dir->empty()) {
            result.file = map_into_project(*result.file, *opts.project_dir,
                display_path(fs::path(*opts.project_dir)));
        }
    }
    result.line = hit.line;
    result.column = hit.column;
    result.ok = hit.file && hit.line;
    result.log = std::move(ran->log);
    return result;
}

SynctexViewResult synctex_view(SynctexViewOpts const& opts, std::chrono::milliseconds limit)
{
    SynctexViewResult result;
    if (!metadata_readable(opts.pdf_path)) {
        result.log = "compiled PDF does not exist: " + opts.pdf_path;
        return result;
    }
    auto const place = synctex_pdf_place(opts.pdf_path);

    // The build records sources as the engine saw them, which may be the
    // path as given, its canonical form or a path relative to the PDF.
    std::vector<std::string> candidates = { opts.tex_file };
    auto const canonical = display_path(fs::path(opts.tex_file));
    if (canonical != opts.tex_file)
        candidates.push_back(canonical);
    if (auto const rest = synctex_parts_below(canonical, display_path(place.folder)); rest && !rest->empty()) {
        fs::path relative;
        for (auto const& part : *rest)
            relative /= part;
        candidates.push_back(utf8_lossy(relative.native()));
    }

    auto const column = opts.column.value_or(0);
    for (auto const& candidate : candidates) {
        auto const input = fmt::format("{}:{}:{}", opts.line, column, candidate);
        auto ran = run_synctex(place.folder, { "view", "-i", input, "-o", place.name }, limit);
        if (!ran) {
            result.log = std::move(ran).error();
            return result;
        }
        result.log = std::move(ran->log);
        if (auto record = parse_synctex_view(ran->out)) {
            result.ok = true;
            result.record = std::move(record);
            return result;
        }
    }
    return result;
}

} // namespace quorval::latex
