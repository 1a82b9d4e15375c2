#include "services/platform_facts.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace quorval {

PlatformFacts::~PlatformFacts() = default;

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
    auto const close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    std::uint64_t parent = 0;
    if (!(fields >> state >> parent))
        return std::nullopt;
    // Fields 5 to 23 come before the resident set size (field 24, in pages).
    std::string skipped;
    for (int i = 5; i <= 23; ++i) {
        if (!(fields >> skipped))
            return std::nullopt;
    }
    std::int64_t resident_pages = 0;
    if (!(fields >> resident_pages))
        return std::nullopt;
    return ProcessEntry { pid, static_cast<std::uint32_t>(parent),
        static_cast<std::uint64_t>(resident_pages < 0 ? 0 : resident_pages) * page_size };
}

// Linux has no Mica, Snap Layouts, theme library or system scrollbar
// setting: it answers as a Windows system without them would.
class LinuxPlatformFacts final : public PlatformFacts {
public:
    std::uint32_t windows_build_number() const override { return 0; }
    bool scrollbars_always_visible() const override { return false; }
    bool load_theme_library() override { return false; }
    bool call_theme_export(int, std::optional<int>) override { return false; }
    bool has_hit_window(std::string const&) const override { return false; }
    Result<void> create_hit_window(std::string const&) override
    {
        return std::unexpected(std::string("this system has no Snap Layouts"));
    }
    void show_hit_window(std::string const&, CaptionRect) override { }
    void hide_hit_window(std::string const&) override { }

    std::uint32_t current_process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

    std::vector<ProcessEntry> process_snapshot() const override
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
            auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (parse_error != std::errc() || end != name.data() + name.size())
                continue;
            // A process that ended since the listing is simply not in the snapshot.
            if (auto process = read_proc_stat(entry.path() / "stat", pid, page_size))
                snapshot.push_back(*process);
        }
        return snapshot;
    }
};

} // namespace

std::shared_ptr<PlatformFacts> linux_platform_facts()
{
    static auto const facts = std::make_shared<LinuxPlatformFacts>();
    return facts;
}

} // namespace quorval
