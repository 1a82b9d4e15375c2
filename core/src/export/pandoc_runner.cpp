#include "export/pandoc_runner.h"

#include "base/process_runner.h"
#include "base/utf8.h"

#include <cstddef>
#include <unordered_set>
#include <utility>

namespace quorval::exporting {

namespace {

constexpr std::string_view kPandocWarningTag = "[WARNING]";
constexpr std::string_view kPandocWarningOpener = "[WARNING] ";
constexpr std::size_t kPandocShownErrorLines = 12;

// Cut at every "\n", a "\r" before it dropped; the text after the last "\n"
// is a line only when it is not empty.
std::vector<std::string_view> pandoc_stderr_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool pandoc_line_indented(std::string_view line)
{
    if (line.empty())
        return false;
    std::size_t at = 0;
    return is_unicode_white_space(next_code_point(line, at));
}

// The first run of non-white-space characters; empty when there is none.
std::string_view pandoc_first_word(std::string_view text)
{
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    while (at < text.size()) {
        auto const here = at;
        bool const space = is_unicode_white_space(next_code_point(text, at));
        if (!space && start == std::string_view::npos)
            start = here;
        if (space && start != std::string_view::npos)
            return text.substr(start, here - start);
    }
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// One collected warning in the words the user sees; nullopt drops it.
std::optional<std::string> pandoc_translate_warning(std::string_view entry)
{
    constexpr std::string_view kFetch = "Could not fetch resource ";
    constexpr std::string_view kCiteproc = "Citeproc: citation ";
    if (entry.starts_with(kFetch)) {
        auto name = entry.substr(kFetch.size());
        name = name.substr(0, name.find(':'));
        return "Couldn't find the image " + std::string(trim_unicode_white_space(name)) + ".";
    }
    // Entries are trimmed, so a citation warning without a key has lost the
    // space after "citation" too.
    if (entry == kCiteproc.substr(0, kCiteproc.size() - 1))
        return std::string("No bibliography entry for the citation \"\".");
    if (entry.starts_with(kCiteproc))
        return "No bibliography entry for the citation \"" + std::string(pandoc_first_word(entry.substr(kCiteproc.size())))
            + "\".";
    if (entry.starts_with("Could not convert TeX math"))
        return "An equation couldn't be converted, so it's kept as LaTeX source.";
    if (entry.find("requires a nonempty <title>") != std::string_view::npos
        || entry.starts_with("Could not deduce format") || entry.starts_with("Deprecated"))
        return std::nullopt;
    return std::string(entry);
}

} // namespace

Result<PandocOutput> run_pandoc(PandocRun const& run)
{
    ProcessRequest request;
    request.argv.reserve(run.arguments.size() + 1);
    request.argv.push_back(run.program.string());
    request.argv.insert(request.argv.end(), run.arguments.begin(), run.arguments.end());
    request.working_dir = run.working_dir;
    request.input = run.input;
    request.limit = run.limit;
    auto ran = run_process(request);
    if (!ran) {
        auto const& failure = ran.error();
        switch (failure.kind) {
        case ProcessFailureKind::Start:
            return std::unexpected("Couldn't start Pandoc: " + os_errno_text(failure.error));
        case ProcessFailureKind::Wait:
            return std::unexpected("Pandoc failed: " + os_errno_text(failure.error));
        case ProcessFailureKind::TimedOut:
        case ProcessFailureKind::Silent:
        case ProcessFailureKind::Cancelled:
            return std::unexpected(std::string("Pandoc took too long and was stopped."));
        }
        std::unreachable();
    }
    auto err = utf8_lossy(ran->err);
    // A child ended by a signal has no exit code of 0 either.
    if (ran->exit_code != 0)
        return std::unexpected(pandoc_failure_message(err));
    return PandocOutput { std::move(ran->out), std::move(err) };
}

std::vector<std::string> pandoc_error_lines(std::string_view err)
{
    std::vector<std::string> lines;
    for (auto const line : pandoc_stderr_lines(err)) {
        if (trim_unicode_white_space(line).empty() || line.starts_with(kPandocWarningTag))
            continue;
        lines.emplace_back(line);
    }
    return lines;
}

std::string pandoc_failure_message(std::string_view err)
{
    auto const lines = pandoc_error_lines(err);
    if (lines.empty())
        return "Pandoc couldn't convert this document.";
    std::string message = "Pandoc couldn't convert this document:\n";
    auto const first = lines.size() > kPandocShownErrorLines ? lines.size() - kPandocShownErrorLines : 0;
    for (auto i = first; i < lines.size(); ++i) {
        if (i != first)
            message += '\n';
        message += lines[i];
    }
    return message;
}

std::vector<std::string> pandoc_warnings(std::string_view err)
{
    std::vector<std::string> entries;
    for (auto const line : pandoc_stderr_lines(err)) {
        if (line.size() > kPandocWarningTag.size() && line.starts_with(kPandocWarningOpener)) {
            entries.emplace_back(trim_unicode_white_space(line.substr(kPandocWarningOpener.size())));
            continue;
        }
        // Pandoc indents the rest of a long warning on the lines below it.
        auto const trimmed = trim_unicode_white_space(line);
        if (pandoc_line_indented(line) && !trimmed.empty() && !entries.empty()) {
            entries.back() += ' ';
            entries.back() += trimmed;
        }
    }
    std::vector<std::string> warnings;
    std::unordered_set<std::string> seen;
    for (auto const& entry : entries) {
        auto sentence = pandoc_translate_warning(entry);
        if (sentence && seen.insert(*sentence).second)
            warnings.push_back(std::move(*sentence));
    }
    return warnings;
}

} // namespace quorval::exporting
