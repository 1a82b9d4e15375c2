#include "git/gitignore_block.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"

#include <algorithm>

namespace quorval::git {

static constexpr std::string_view kGitignoreLogTarget = "orvantis_lib::universe::git_autocommit";

static std::vector<std::string_view> trimmed_gitignore_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(trim_unicode_white_space(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

std::vector<GitignoreEntry> missing_gitignore_entries(std::string_view text)
{
    auto const lines = trimmed_gitignore_lines(text);
    auto const has = [&](std::string_view form) { return !form.empty() && std::ranges::find(lines, form) != lines.end(); };
    std::vector<GitignoreEntry> missing;
    for (auto const& entry : kGitignoreEntries) {
        if (has(entry.line) || std::ranges::any_of(entry.also_present, has))
            continue;
        missing.push_back(entry);
    }
    return missing;
}

std::string append_gitignore_block(std::string_view text, std::vector<GitignoreEntry> const& missing)
{
    std::string out(text);
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    // The header goes above every appended group, even below an earlier one:
    // it marks what the program added this time among the user's lines.
    out += kGitignoreHeader;
    for (auto const& entry : missing) {
        out += entry.line;
        out += '\n';
    }
    return out;
}

std::optional<GitignoreUpdate> update_universe_gitignore(std::filesystem::path const& root)
{
    auto const file = root / kGitignoreFile;
    auto read = files::read_file(file);
    if (!read) {
        log::warn(kGitignoreLogTarget, "could not read the universe .gitignore",
            { { "path", file.string() }, { "error", read.error().text() } });
        return std::nullopt;
    }
    std::string const text = read->value_or(std::string());
    if (!is_valid_utf8(text)) {
        log::warn(kGitignoreLogTarget, "could not read the universe .gitignore",
            { { "path", file.string() }, { "error", "the file is not UTF-8 text" } });
        return std::nullopt;
    }
    auto const missing = missing_gitignore_entries(text);
    if (missing.empty())
        return std::nullopt;
    if (auto written = files::atomic_write_blocking(file, append_gitignore_block(text, missing)); !written) {
        log::warn(kGitignoreLogTarget, "failed to write the universe .gitignore", { { "error", written.error().text() } });
        return std::nullopt;
    }
    GitignoreUpdate update;
    update.added = missing.size();
    for (auto const& entry : missing)
        update.untrack.emplace_back(entry.untrack);
    return update;
}

void log_universe_gitignore_updated(GitignoreUpdate const& update)
{
    log::info(kGitignoreLogTarget, "updated the universe .gitignore", { { "added", update.added } });
}

} // namespace quorval::git
