#include "export/source_prep.h"

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "citations/styles.h"
#include "platform/path_guard.h"

#include <fmt/format.h>

#include <algorithm>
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

// Whether text[at] is a "%" that starts a comment: one no backslash escapes.
static bool latex_comment_starts(std::string_view text, std::size_t at)
{
    return text[at] == '%' && (at == 0 || text[at - 1] != '\\');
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
            if (latex_comment_starts(line, i)) {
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

namespace {

// One \input{…}, \include{…} or \subfile{…}: where it stands in the text and
// the name in its braces, untrimmed.
struct LatexInclude {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view name;
};

// A document may name any file ("\input{/proc/kcore}" in a downloaded
// source): a project is read up to this many bytes in all.
constexpr std::uintmax_t kMaxLatexBytes = 32u << 20;
constexpr unsigned kMaxLatexDepth = 12;

struct LatexFlattening {
    fs::path folder;
    EnvLookup const& env;
    std::set<fs::path> read;
    std::uintmax_t bytes_read = 0;
    FlatLatex flat;
};

} // namespace

// The first call at or after `from` that no comment holds. A backslash and the
// character after it are one control symbol, so "\\input{x}" (a line break,
// then text) calls nothing. A call whose braces do not close on its line, or
// hold a comment, is no call: its name is not one we could tell as TeX does.
static std::optional<LatexInclude> next_latex_include(std::string_view text, std::size_t from)
{
    static constexpr std::string_view kCommands[] = { "input", "include", "subfile" };
    for (std::size_t i = from; i < text.size(); ++i) {
        if (latex_comment_starts(text, i)) {
            i = text.find('\n', i);
            if (i == std::string_view::npos)
                return std::nullopt;
            continue;
        }
        if (text[i] != '\\')
            continue;
        for (auto const command : kCommands) {
            auto const open = i + 1 + command.size();
            if (text.substr(i + 1, command.size()) != command || open >= text.size() || text[open] != '{')
                continue;
            int depth = 1;
            auto close = open + 1;
            for (; close < text.size() && text[close] != '\n' && !latex_comment_starts(text, close); ++close) {
                if (text[close] == '{')
                    ++depth;
                else if (text[close] == '}' && --depth == 0)
                    return LatexInclude { i, close + 1, text.substr(open + 1, close - open - 1) };
            }
            break;
        }
        ++i;
    }
    return std::nullopt;
}

static void latex_leave_out(LatexFlattening& state, std::string_view name)
{
    auto text = utf8_lossy(name);
    auto& left_out = state.flat.left_out;
    if (std::find(left_out.begin(), left_out.end(), text) == left_out.end())
        left_out.push_back(std::move(text));
}

// Ends the file brought in at `begin` as TeX reads a file's end: its last
// line end is a space, or nothing when a comment ends the line, and the text
// after the call goes on on the same line. So the call's line neither falls
// into a comment nor gains a blank line, which would start a paragraph.
static void latex_end_included(std::string& text, std::size_t begin)
{
    if (text.size() == begin)
        return;
    if (text.ends_with('\n')) {
        text.pop_back();
        if (text.size() > begin && text.ends_with('\r'))
            text.pop_back();
    }
    auto const newline = text.rfind('\n');
    auto const line = newline == std::string::npos || newline < begin ? begin : newline + 1;
    for (auto i = line; i < text.size(); ++i) {
        if (latex_comment_starts(text, i)) {
            text.erase(i);
            return;
        }
    }
    text += ' ';
}

// Appends `text`, found `depth` levels below the main file, with each call
// replaced by what it admits.
static void latex_append_flat(LatexFlattening& state, std::string_view text, unsigned depth)
{
    std::size_t at = 0;
    while (auto const call = next_latex_include(text, at)) {
        state.flat.text.append(text.substr(at, call->begin - at));
        at = call->end;
        auto const name = trim_unicode_white_space(call->name);
        if (name.empty())
            continue;
        // TeX looks a name up from the folder it runs in, the main file's,
        // whichever file the call stands in.
        fs::path named { std::string(name) };
        if (!export_file_extension(named) && !named.filename().string().ends_with('.'))
            named += ".tex";
        if (depth >= kMaxLatexDepth) {
            latex_leave_out(state, name);
            continue;
        }
        auto const admitted = platform::guard_path_from_data(named.is_absolute() ? named : state.folder / named,
            state.folder, platform::DataUse::Read, state.env);
        if (!admitted) {
            latex_leave_out(state, name);
            continue;
        }
        if (!state.read.insert(*admitted).second)
            continue;
        auto const room = kMaxLatexBytes - state.bytes_read;
        std::error_code size_error;
        auto const size = fs::file_size(*admitted, size_error);
        if (size_error || size > room) {
            latex_leave_out(state, name);
            continue;
        }
        // read_file refuses what is not a regular file, should a pipe take
        // the file's place after the guard looked.
        auto const loaded = files::read_file(*admitted);
        if (!loaded || !*loaded || (*loaded)->size() > room) {
            latex_leave_out(state, name);
            continue;
        }
        state.bytes_read += (*loaded)->size();
        auto const begin = state.flat.text.size();
        latex_append_flat(state, **loaded, depth + 1);
        latex_end_included(state.flat.text, begin);
    }
    state.flat.text.append(text.substr(at));
}

Result<FlatLatex> flatten_latex_project(fs::path const& main_file, EnvLookup const& env)
{
    std::error_code error;
    auto const main = fs::absolute(main_file, error).lexically_normal();
    if (error)
        return std::unexpected(fmt::format("The project's main .tex file couldn't be read: {}.", error.message()));
    std::error_code size_error;
    if (auto const size = fs::file_size(main, size_error); !size_error && size > kMaxLatexBytes)
        return std::unexpected(std::string("The project's main .tex file is too large to export (over 32 MiB)."));
    auto const loaded = files::read_file(main);
    if (!loaded)
        return std::unexpected(fmt::format("The project's main .tex file couldn't be read: {}.", loaded.error().text()));
    if (!*loaded)
        return std::unexpected(std::string("The project's main .tex file is missing."));
    if ((*loaded)->size() > kMaxLatexBytes)
        return std::unexpected(std::string("The project's main .tex file is too large to export (over 32 MiB)."));
    LatexFlattening state { main.parent_path(), env, {}, (*loaded)->size(), {} };
    state.read.insert(platform::resolve_path(main, platform::FollowFinalLink::Yes));
    latex_append_flat(state, **loaded, 0);
    return std::move(state.flat);
}

std::uint64_t count_tikz_pictures_in(std::string_view tex)
{
    auto const text = tikz_without_comments(tex);
    std::uint64_t count = 0;
    constexpr std::string_view kPicture = "\\begin{tikzpicture}";
    for (auto at = text.find(kPicture); at != std::string::npos; at = text.find(kPicture, at + kPicture.size()))
        ++count;
    return count;
}

std::uint64_t count_tikz_pictures(fs::path const& main_file, EnvLookup const& env)
{
    auto const flat = flatten_latex_project(main_file, env);
    return flat ? count_tikz_pictures_in(flat->text) : 0;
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
