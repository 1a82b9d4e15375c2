#include "export/source_prep.h"

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "citations/styles.h"
#include "export/equations.h"

#include <fmt/format.h>

#include <set>

namespace quorval::exporting {

namespace fs = std::filesystem;

std::optional<std::string> export_file_extension(fs::path const& path)
{
    auto const name = path.filename().string();
    if (name.empty() || name == "..")
        return std::nullopt;
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

Result<std::string> pandoc_reader_for_file(fs::path const& path)
{
    auto extension = export_file_extension(path);
    if (!extension || extension->empty() || !is_valid_utf8(*extension))
        return std::unexpected(std::string("This file has no extension, so Quorval can't tell its format."));
    for (auto& c : *extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    struct Reader {
        std::string_view extension;
        std::string_view reader;
    };
    static constexpr Reader kReaders[] = {
        { "md", kMarkdownReader }, { "mkd", kMarkdownReader }, { "mdown", kMarkdownReader },
        { "markdown", kMarkdownReader }, { "txt", kMarkdownReader }, { "htm", "html" }, { "html", "html" },
        { "xhtml", "html" }, { "tex", "latex" }, { "ltx", "latex" }, { "latex", "latex" }, { "docx", "docx" },
        { "docm", "docx" }, { "odt", "odt" }, { "epub", "epub" }, { "rtf", "rtf" }, { "rst", "rst" },
        { "org", "org" }, { "typ", "typst" }, { "ipynb", "ipynb" }, { "textile", "textile" }, { "csv", "csv" },
        { "tsv", "tsv" },
    };
    for (auto const& known : kReaders) {
        if (known.extension == *extension)
            return std::string(known.reader);
    }
    return std::unexpected(fmt::format("Pandoc can't read .{} files.", *extension));
}

// The text without its comments: each line cut at its first "%" that no
// backslash escapes.
static std::string tikz_without_comments(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool first = true;
    while (true) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r') && end != std::string_view::npos)
            line.remove_suffix(1);
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) {
                line = line.substr(0, i);
                break;
            }
        }
        if (!first)
            out += '\n';
        out.append(line);
        first = false;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

static std::uint64_t tikz_count_file(fs::path const& path, unsigned depth, std::set<fs::path>& read)
{
    if (depth > 12 || !read.insert(path).second)
        return 0;
    // A document may name any file ("\input{/proc/kcore}" in a downloaded
    // source): what is far larger than a LaTeX source is not read at all,
    // and read_file refuses what is not a regular file, so no pipe blocks us.
    constexpr std::uintmax_t kMaxSourceBytes = 32u << 20;
    std::error_code size_error;
    if (auto const size = fs::file_size(path, size_error); !size_error && size > kMaxSourceBytes)
        return 0;
    auto const loaded = files::read_file(path);
    if (!loaded || !*loaded || !is_valid_utf8(**loaded))
        return 0;
    auto const text = tikz_without_comments(**loaded);
    std::uint64_t count = 0;
    constexpr std::string_view kPicture = "\\begin{tikzpicture}";
    for (auto at = text.find(kPicture); at != std::string::npos; at = text.find(kPicture, at + kPicture.size()))
        ++count;
    auto const folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (auto const* command : { "input", "include", "subfile" }) {
        for (auto const& argument : extract_command_args(text, command).args) {
            fs::path included = folder / fs::path(std::string(trim_unicode_white_space(argument)));
            auto const name = included.filename().string();
            if (!export_file_extension(included) && !name.ends_with('.'))
                included += ".tex";
            count += tikz_count_file(included, depth + 1, read);
        }
    }
    return count;
}

std::uint64_t count_tikz_pictures(fs::path const& main_file)
{
    std::set<fs::path> read;
    return tikz_count_file(main_file, 0, read);
}

Result<std::optional<fs::path>> resolve_csl_style(std::string_view style, fs::path const& staging)
{
    std::error_code error;
    fs::path const as_path { std::string(style) };
    if (fs::exists(as_path, error) && !fs::is_directory(as_path, error))
        return std::optional<fs::path>(as_path);
    // Only a built-in id (a plain name) reaches the file name below.
    auto const xml = citations::bundled_style_xml(style);
    if (!xml)
        return std::optional<fs::path> {};
    auto const file = staging / (std::string(style) + ".csl");
    if (auto written = files::atomic_write_blocking(file, *xml); !written)
        return std::unexpected(fmt::format("{}: {}", file.string(), written.error().text()));
    return std::optional<fs::path>(file);
}

std::string join_resource_paths(std::span<fs::path const> paths)
{
    // Pandoc splits --resource-path at the platform's search-path separator,
    // ":" here; a ";" would leave it one folder that does not exist.
    std::string out;
    for (auto const& path : paths) {
        if (!out.empty())
            out += ':';
        out += path.string();
    }
    return out;
}

} // namespace quorval::exporting
