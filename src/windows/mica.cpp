/*
 * Keeps the wish for Mica as a marker file on disk and the answer in force as a mutex-guarded
 * optional in memory. State queries look for the file afresh, while the first need for the active
 * answer freezes it. Changing the setting writes or removes the file, then reports both.
 */
#include "windows/mica.h"

#include "base/atomic_file.h"
#include "services/platform_facts.h"

#include <mutex>
#include <optional>
#include <system_error>

namespace quorval {

static constexpr std::string_view kMicaMarkerName = "windows-mica";

Result<std::filesystem::path> mica_marker_path(platform::AppDirs const& dirs)
{
    auto folder = dirs.shell_config_dir(platform::kShellIdentifier);
    if (!folder.has_value())
        return std::unexpected(std::string("no config directory"));
    return *folder / kMicaMarkerName;
}

static bool mica_marker_exists(platform::AppDirs const& dirs)
{
    auto marker = mica_marker_path(dirs);
    std::error_code ec;
    // An unresolved folder or a failed check counts as no marker; the error_code overload reports
    // file system errors without throwing.
    return marker.has_value() && std::filesystem::exists(*marker, ec);
}

namespace {
struct MicaDecision {
    std::mutex mutex;
    std::optional<bool> active;
};
} // namespace

static MicaDecision& mica_decision()
{
    static MicaDecision decision;
    return decision;
}

bool mica_active_flag(PlatformFacts const& facts, platform::AppDirs const& dirs)
{
    auto& decision = mica_decision();
    std::lock_guard lock(decision.mutex);
    // The lock is held across the disk check, so threads racing on the first call get one answer.
    // A build of 21999 stores false without looking for the marker.
    if (!decision.active)
        decision.active = facts.windows_build_number() >= kMicaFirstBuild && mica_marker_exists(dirs);
    return *decision.active;
}

bool mica_decided_active()
{
    auto& decision = mica_decision();
    std::lock_guard lock(decision.mutex);
    return decision.active.value_or(false);
}

void forget_mica_decision_for_testing()
{
    auto& decision = mica_decision();
    std::lock_guard lock(decision.mutex);
    decision.active.reset();
}

MicaState mica_state_bits(PlatformFacts const& facts, platform::AppDirs const& dirs)
{
    // Filling in active takes the decision if none exists yet.
    return MicaState {
        .supported = facts.windows_build_number() >= kMicaFirstBuild,
        .enabled = mica_marker_exists(dirs),
        .active = mica_active_flag(facts, dirs),
    };
}

Result<MicaState> apply_mica_setting(bool enabled, PlatformFacts const& facts, platform::AppDirs const& dirs)
{
    auto const marker = QV_TRY(mica_marker_path(dirs));
    std::error_code ec;
    if (enabled) {
        std::filesystem::create_directories(marker.parent_path(), ec);
        if (ec)
            return std::unexpected(ec.message());
        if (auto written = files::atomic_write_blocking(marker, std::string_view("1")); !written.has_value())
            return std::unexpected(written.error().message);
    } else {
        // Asked first, so that a marker that cannot exist (its folder is a
        // file) counts as absent rather than as a failed removal.
        bool const present = std::filesystem::exists(marker, ec);
        if (!ec && present)
            std::filesystem::remove(marker, ec);
        if (ec)
            return std::unexpected(ec.message());
    }
    // On build 22000 with false already decided, enabling gives enabled true but active false;
    // with nothing decided, the new marker makes active true.
    return mica_state_bits(facts, dirs);
}

} // namespace quorval
