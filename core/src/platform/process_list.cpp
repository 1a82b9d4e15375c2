/*
 * Builds a snapshot of the running processes by walking /proc and parsing the stat file of each
 * numerically named entry. Entries are read one after another, so the figures of two processes may
 * come from slightly different moments. An entry that cannot be read or parsed is skipped without
 * an error.
 */
#include "platform/process_list.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorval::platform {

namespace {

// Reads /proc/<pid>/stat. The command name in field 2 sits in parentheses and
// may itself hold spaces and parentheses, so the fields after it are counted
// from the last ")".
std::optional<ProcessEntry> read_proc_stat(std::filesystem::path const& stat_file, std::uint32_t pid,
    std::uint64_t page_size)
{
    std::ifstream in(stat_file);
    std::string text;
    if (!in || !std::getline(in, text))
        return std::nullopt;
    // For "42 (a) b) S 1 42 42" the last ")" leaves " S 1 42 42", so the first field read below is
    // the state, field 3.
    auto const close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    std::uint64_t parent = 0;
    // Not part of the result; it is read to step over field 5 and reach the session.
    std::int64_t group = 0;
    std::int64_t session = 0;
    if (!(fields >> state >> parent >> group >> session))
        return std::nullopt;
    // Fields 7 to 23 come before the resident set size (field 24, in pages).
    std::string skipped;
    for (int i = 7; i <= 23; ++i) {
        if (!(fields >> skipped))
            return std::nullopt;
    }
    std::int64_t resident_pages = 0;
    if (!(fields >> resident_pages))
        return std::nullopt;
    // 300 resident pages of 4096 bytes give 1228800. Negative values become 0 first, since the
    // unsigned cast would turn them into huge numbers.
    return ProcessEntry { pid, static_cast<std::uint32_t>(parent),
        static_cast<std::uint64_t>(resident_pages < 0 ? 0 : resident_pages) * page_size,
        static_cast<std::uint32_t>(session < 0 ? 0 : session) };
}

} // namespace

std::vector<ProcessEntry> list_processes()
{
    std::vector<ProcessEntry> snapshot;
    auto const page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc", ec);
    if (ec)
        return snapshot;
    for (auto const& entry : entries) {
        auto const name = entry.path().filename().string();
        std::uint32_t pid = 0;
        // The whole name must be a number that fits: "self" fails at once, and "12ab" stops before
        // the end of the name.
        auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse_error != std::errc() || end != name.data() + name.size())
            continue;
        if (auto process = read_proc_stat(entry.path() / "stat", pid, page_size))
            snapshot.push_back(*process);
    }
    return snapshot;
}

} // namespace quorval::platform
