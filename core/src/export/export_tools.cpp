#include "export/export_tools.h"

#include "base/process_runner.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

namespace quorval::exporting {

namespace fs = std::filesystem;

namespace {

constexpr ExportToolRow kExportToolRows[] = {
    { ExportTool::Pandoc, "3.13", 42983200, { 3, 2, 0 } },
    { ExportTool::Typst, "0.15.1", 22463684, { 0, 12, 0 } },
};

constexpr auto kToolProbeLimit = std::chrono::seconds(15);

bool export_tools_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view export_tools_trim(std::string_view text)
{
    while (!text.empty() && export_tools_is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && export_tools_is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool export_tools_equal_ascii_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The leading ASCII digits of a version piece; nothing when there are none
// or they overflow 32 bits.
std::optional<std::uint32_t> export_tools_leading_number(std::string_view piece)
{
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9')
        ++digits;
    if (digits == 0)
        return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
    if (error != std::errc() || end != piece.data() + digits)
        return std::nullopt;
    return value;
}

std::string_view export_tool_source_word(ExportToolSource source)
{
    switch (source) {
    case ExportToolSource::Downloaded:
        return "downloaded";
    case ExportToolSource::Installed:
        return "installed";
    case ExportToolSource::Missing:
        return "missing";
    }
    std::unreachable();
}

bool export_tools_is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

std::string_view export_tool_word(ExportTool tool)
{
    switch (tool) {
    case ExportTool::Pandoc:
        return "pandoc";
    case ExportTool::Typst:
        return "typst";
    }
    std::unreachable();
}

std::optional<ExportTool> export_tool_from_word(std::string_view word)
{
    for (auto const& row : kExportToolRows) {
        if (export_tool_word(row.tool) == word)
            return row.tool;
    }
    return std::nullopt;
}

std::string_view export_tool_executable_name(ExportTool tool)
{
    return export_tool_word(tool);
}

ExportToolRow const& export_tool_row(ExportTool tool)
{
    return kExportToolRows[static_cast<std::size_t>(tool)];
}

std::string tool_version_text(ToolVersion version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

bool tool_version_usable(ExportTool tool, ToolVersion version)
{
    auto const& minimum = export_tool_row(tool).minimum;
    return std::pair(version.major, version.minor) >= std::pair(minimum.major, minimum.minor);
}

std::optional<ToolVersion> parse_tool_version(std::string_view output, ExportTool tool)
{
    if (output.empty())
        return std::nullopt;
    auto line = output.substr(0, output.find('\n'));
    line = export_tools_trim(line);

    auto next_word = [&line]() -> std::string_view {
        while (!line.empty() && export_tools_is_space(line.front()))
            line.remove_prefix(1);
        std::size_t end = 0;
        while (end < line.size() && !export_tools_is_space(line[end]))
            ++end;
        auto const word = line.substr(0, end);
        line.remove_prefix(end);
        return word;
    };
    if (!export_tools_equal_ascii_nocase(next_word(), export_tool_word(tool)))
        return std::nullopt;
    auto number = next_word();
    if (number.empty())
        return std::nullopt;
    while (number.starts_with('v'))
        number.remove_prefix(1);

    std::string_view pieces[3];
    for (auto& piece : pieces) {
        auto const dot = number.find('.');
        piece = number.substr(0, dot);
        number = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
        if (dot == std::string_view::npos)
            break;
    }
    auto const major = export_tools_leading_number(pieces[0]);
    if (!major)
        return std::nullopt;
    return ToolVersion { *major, export_tools_leading_number(pieces[1]).value_or(0),
        export_tools_leading_number(pieces[2]).value_or(0) };
}

std::optional<ToolVersion> probe_tool_version(fs::path const& executable, ExportTool tool)
{
    if (!export_tools_is_file(executable))
        return std::nullopt;
    ProcessRequest request;
    request.argv = { executable.string(), "--version" };
    request.search_path = false;
    request.limit = kToolProbeLimit;
    auto const ran = run_process(request);
    if (!ran || ran->exit_code != 0)
        return std::nullopt;
    return parse_tool_version(utf8_lossy(ran->out), tool);
}

std::vector<fs::path> export_tool_search_dirs(EnvLookup const& env)
{
    std::vector<fs::path> dirs;
    auto add = [&dirs](std::string_view entry) {
        fs::path dir(entry);
        // An empty or relative entry names a folder below wherever the
        // process happens to run (an empty one is the current folder
        // itself), so a document's folder could plant a "pandoc" there.
        if (!dir.is_absolute())
            return;
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(std::move(dir));
    };
    if (auto const path = env("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            auto const colon = rest.find(':');
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto const home = env("HOME"); home && !home->empty()) {
        add((fs::path(*home) / ".local" / "bin").native());
        add((fs::path(*home) / ".cargo" / "bin").native());
    }
    return dirs;
}

ExportToolLayout export_tool_layout(fs::path const& tools_dir, ExportTool tool)
{
    auto const stem = std::string(export_tool_word(tool)) + "-" + std::string(export_tool_row(tool).pinned_version);
    auto const install = tools_dir / stem;
    return ExportToolLayout {
        .install_dir = install,
        .executable = install / export_tool_executable_name(tool),
        .download = tools_dir / ("." + stem + ".download"),
        .unpack_dir = tools_dir / ("." + stem + ".unpack"),
        .aside_dir = tools_dir / ("." + stem + ".old"),
    };
}

void sweep_tool_entries(fs::path const& tools_dir, ExportTool tool, std::optional<fs::path> const& keep)
{
    std::error_code error;
    fs::directory_iterator listing(tools_dir, error);
    if (error)
        return;
    auto const prefix = std::string(export_tool_word(tool)) + "-";
    auto const hidden_prefix = "." + prefix;
    std::vector<fs::path> doomed;
    for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
        auto const name = utf8_lossy(listing->path().filename().native());
        if (!name.starts_with(prefix) && !name.starts_with(hidden_prefix))
            continue;
        if (keep && listing->path() == *keep)
            continue;
        doomed.push_back(listing->path());
    }
    for (auto const& path : doomed) {
        std::error_code ignored;
        auto const status = fs::symlink_status(path, ignored);
        if (!ignored && fs::is_directory(status))
            fs::remove_all(path, ignored);
        else
            fs::remove(path, ignored);
    }
}

std::optional<ExportToolResolution> ExportToolState::cached(ExportTool tool) const
{
    std::lock_guard lock(m_mutex);
    auto const it = m_cache.find(tool);
    if (it == m_cache.end())
        return std::nullopt;
    return it->second;
}

void ExportToolState::store(ExportTool tool, ExportToolResolution resolution)
{
    std::lock_guard lock(m_mutex);
    m_cache.insert_or_assign(tool, std::move(resolution));
}

void ExportToolState::forget(ExportTool tool)
{
    std::lock_guard lock(m_mutex);
    m_cache.erase(tool);
}

std::optional<ExportToolState::CancelFlag> ExportToolState::begin_download(ExportTool tool, std::string const& id)
{
    std::lock_guard lock(m_mutex);
    if (!m_downloading.insert(tool).second)
        return std::nullopt;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    m_downloads.insert_or_assign(id, flag);
    return flag;
}

void ExportToolState::end_download(ExportTool tool, std::string const& id, CancelFlag const& flag)
{
    std::lock_guard lock(m_mutex);
    m_downloading.erase(tool);
    if (auto const it = m_downloads.find(id); it != m_downloads.end() && it->second == flag)
        m_downloads.erase(it);
}

void ExportToolState::cancel_download(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    if (auto const it = m_downloads.find(id); it != m_downloads.end())
        it->second->store(true);
}

Result<fs::path> export_tools_dir(ExportToolsContext const& context)
{
    auto const data = context.app_data_dir ? context.app_data_dir()
                                           : Result<fs::path>(std::unexpected(std::string("no application data folder")));
    if (!data)
        return std::unexpected("No app data dir: " + data.error());
    auto tools = *data / "tools";
    std::error_code error;
    fs::create_directories(tools, error);
    if (error)
        return std::unexpected("Couldn't create the tools folder: " + os_error_text(error));
    return tools;
}

ExportToolResolution resolve_export_tool(ExportToolsContext const& context, ExportTool tool, bool refresh)
{
    if (!refresh && context.state) {
        if (auto cached = context.state->cached(tool))
            return *cached;
    }

    // The lock is never held while a probe runs: a probe may take seconds.
    auto resolution = [&]() -> ExportToolResolution {
        if (auto const tools = export_tools_dir(context)) {
            auto const own = export_tool_layout(*tools, tool).executable;
            if (auto const version = probe_tool_version(own, tool))
                return { own, *version, ExportToolSource::Downloaded, std::nullopt };
        }
        std::optional<std::string> outdated;
        auto const env = context.env ? context.env : fixed_environment({});
        for (auto const& dir : export_tool_search_dirs(env)) {
            auto const candidate = dir / export_tool_executable_name(tool);
            auto const version = probe_tool_version(candidate, tool);
            if (!version)
                continue;
            if (tool_version_usable(tool, *version))
                return { candidate, *version, ExportToolSource::Installed, std::nullopt };
            if (!outdated)
                outdated = tool_version_text(*version);
        }
        return { std::nullopt, {}, ExportToolSource::Missing, std::move(outdated) };
    }();

    if (context.state)
        context.state->store(tool, resolution);
    return resolution;
}

ExportToolStatus build_export_tool_status(ExportToolsContext const& context, ExportTool tool, bool refresh)
{
    ExportToolStatus status;
    status.tool = tool;
    status.resolution = resolve_export_tool(context, tool, refresh);
    if (auto const tools = export_tools_dir(context))
        status.downloaded = export_tools_is_file(export_tool_layout(*tools, tool).executable);
    return status;
}

Json export_tool_status_json(ExportToolStatus const& status)
{
    auto const& resolution = status.resolution;
    auto const& row = export_tool_row(status.tool);
    bool const found = resolution.path.has_value();
    Json out = Json::object();
    out["tool"] = export_tool_word(status.tool);
    out["source"] = export_tool_source_word(found ? resolution.source : ExportToolSource::Missing);
    out["path"] = found ? Json(utf8_lossy(resolution.path->native())) : Json(nullptr);
    out["version"] = found ? Json(tool_version_text(resolution.version)) : Json(nullptr);
    out["outdated"] = resolution.outdated ? Json(*resolution.outdated) : Json(nullptr);
    Json download = Json::object();
    download["version"] = row.pinned_version;
    download["sizeBytes"] = static_cast<double>(row.expected_size);
    out["download"] = std::move(download);
    out["downloaded"] = status.downloaded;
    return out;
}

Result<ExportToolStatus> remove_export_tool(ExportToolsContext const& context, ExportTool tool)
{
    auto const tools = QV_TRY(export_tools_dir(context));
    sweep_tool_entries(tools, tool, std::nullopt);
    if (context.state)
        context.state->forget(tool);
    return build_export_tool_status(context, tool, true);
}

} // namespace quorval::exporting
