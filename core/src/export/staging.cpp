#include "export/staging.h"

#include "base/uuid.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace quorval::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStageFailure = "Couldn't create a temporary folder: ";

// The folder the private folder goes into and its name there.
fs::path stage_root_location(EnvLookup const& env)
{
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        fs::path const dir(*runtime);
        struct stat info {};
        if (dir.is_absolute() && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
            && info.st_uid == ::getuid())
            return dir / "quorval-export";
    }
    fs::path temp("/tmp");
    if (auto tmpdir = env("TMPDIR"); tmpdir && fs::path(*tmpdir).is_absolute())
        temp = *tmpdir;
    return temp / ("quorval-export-" + std::to_string(::getuid()));
}

// Empty when `root` is a folder itself (not a link to one), owned by this
// user and closed to group and others; else the reason.
std::string stage_root_fault(fs::path const& root)
{
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0)
        return os_errno_text(errno);
    if (!S_ISDIR(info.st_mode))
        return root.string() + " is not a folder";
    if (info.st_uid != ::getuid())
        return root.string() + " belongs to another user";
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return root.string() + " is open to other users";
    return {};
}

} // namespace

Result<fs::path> export_stage_root(EnvLookup const& env)
{
    auto const root = stage_root_location(env);
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::string(kStageFailure) + os_errno_text(errno));
    if (auto fault = stage_root_fault(root); !fault.empty())
        return std::unexpected(std::string(kStageFailure) + fault);
    return root;
}

Result<fs::path> export_temp_dir(EnvLookup const& env)
{
    auto const root = QV_TRY(export_stage_root(env));
    auto const name = random_uuid_v4();
    if (!name)
        return std::unexpected(std::string(kStageFailure) + "the system's random source could not be read");
    // mkdir fails on an existing name, so a folder someone prepared is never reused.
    auto dir = root / *name;
    if (::mkdir(dir.c_str(), 0700) != 0)
        return std::unexpected(std::string(kStageFailure) + os_errno_text(errno));
    return dir;
}

void remove_export_stage(fs::path const& dir, EnvLookup const& env)
{
    for (auto const& part : dir) {
        if (part == "..")
            return;
    }
    auto const root = stage_root_location(env);
    if (!stage_root_fault(root).empty())
        return;
    std::error_code error;
    auto const real_root = fs::canonical(root, error);
    if (error)
        return;
    auto const real_dir = fs::canonical(dir, error);
    if (error)
        return;
    // Strictly inside: every component of the root, then at least one more.
    auto inside = real_dir.begin();
    for (auto const& part : real_root) {
        if (inside == real_dir.end() || *inside != part)
            return;
        ++inside;
    }
    if (inside == real_dir.end())
        return;
    // remove_all deletes links it meets inside, never what they point to.
    fs::remove_all(real_dir, error);
}

} // namespace quorval::exporting
