/*
 * Answers the Windows-only questions with fixed values and takes the process id and process list
 * from the running system.
 */
#include "services/platform_facts.h"

#include "platform/process_list.h"

#include <unistd.h>

#include <mutex>
#include <string_view>

namespace quorval {

// The only virtual that is not pure; defining it out of line gives the class's vtable one home.
PlatformFacts::~PlatformFacts() = default;

namespace {

// Linux has no Mica, Snap Layouts, theme library or system scrollbar
// setting: it answers as a Windows system without them would.
class LinuxPlatformFacts final : public PlatformFacts {
public:
    std::uint32_t windows_build_number() const override { return 0; }
    bool scrollbars_always_visible() const override { return false; }
    bool load_theme_library() override { return false; }
    bool call_theme_export(int, std::optional<int>) override { return false; }
    bool has_hit_window(std::string const&) const override { return false; }
    // The one hit-window call that reports the lack; showing and hiding simply do nothing.
    Result<void> create_hit_window(std::string const&) override
    {
        return std::unexpected(std::string("this system has no Snap Layouts"));
    }
    void show_hit_window(std::string const&, CaptionRect) override { }
    void hide_hit_window(std::string const&) override { }

    std::uint32_t current_process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

    std::vector<ProcessEntry> process_snapshot() const override { return platform::list_processes(); }
};

} // namespace

std::shared_ptr<PlatformFacts> linux_platform_facts()
{
    // Made at the first call, which the language keeps thread-safe, and shared by all callers; the
    // object holds no state.
    static auto const facts = std::make_shared<LinuxPlatformFacts>();
    return facts;
}

} // namespace quorval
