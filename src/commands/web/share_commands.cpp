#include "commands/web/share_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "areas/area_setup.h"
#include "base/log.h"
#include "commands/menu/opener_commands.h"
#include "dispatch/dispatcher.h"
#include "shell/facilities.h"
#include "shell/shell.h"

namespace quorval {

namespace fs = std::filesystem;

static constexpr std::string_view kShareLogTarget = "quorval::commands::share";

static bool share_is_regular_file(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> keep_existing_files(std::vector<std::string> const& paths)
{
    std::vector<std::string> kept;
    for (auto const& path : paths) {
        if (share_is_regular_file(path))
            kept.push_back(path);
    }
    return kept;
}

static std::string share_errno_text(int error) { return std::strerror(error); }

static bool share_same_file_on_disk(std::string const& source, std::string const& destination)
{
    struct stat from {};
    struct stat to {};
    if (::stat(source.c_str(), &from) != 0 || ::stat(destination.c_str(), &to) != 0)
        return false;
    return from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

// Writes all of `in` to `out`; the errno of the first failure, else 0. The
// kernel copies file to file itself where it can (and may share the blocks
// on file systems that allow it); otherwise the bytes go through a buffer.
static int share_copy_descriptor(int in, int out)
{
    for (;;) {
        auto const copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t { 1 } << 30, 0);
        if (copied == 0)
            return 0;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        // Not offered between these files: the loop below goes on from where
        // the kernel stopped, since both offsets have moved with the copy.
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
            break;
        return errno;
    }
    char buffer[64 * 1024];
    for (;;) {
        auto const got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            auto const n = ::write(out, buffer + written, static_cast<std::size_t>(got) - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            written += static_cast<std::size_t>(n);
        }
    }
}

Result<void> save_copy(std::string const& source, std::string const& destination)
{
    if (!share_is_regular_file(source))
        return std::unexpected(source + " is not a file");
    if (same_path_text(source, destination) || share_same_file_on_disk(source, destination))
        return std::unexpected(std::string("source and destination are the same file"));
    auto const fail = [&destination](int error) -> Result<void> {
        return std::unexpected(fmt::format("copy to {}: {}", destination, share_errno_text(error)));
    };

    // Without blocking, in case the name was swapped for a pipe since the check.
    int const in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0)
        return fail(errno);
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        auto const error = errno;
        ::close(in);
        return fail(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(in);
        return std::unexpected(source + " is not a file");
    }
    // The copy is written beside the destination, so the rename stays on one
    // file system and replaces the destination in one step.
    fs::path const target(destination);
    auto const folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A name at the system's length limit must not make the temporary's too
    // long: the temporary keeps only the start of it.
    auto const name = target.filename().string().substr(0, 64);
    std::string temp = (folder / ("." + name + ".quorval-copy-XXXXXX")).string();
    int const out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        auto const error = errno;
        ::close(in);
        return fail(error);
    }
    int error = share_copy_descriptor(in, out);
    ::close(in);
    if (error == 0 && ::fchmod(out, info.st_mode & 0777) != 0)
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), destination.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return fail(error);
    }
    return {};
}

static Reply share_email(CommandCall& call)
{
    auto const request = QV_TRY(call.arg_read_by("request", read_email_request));
    auto const recipients = request.to.value_or(std::vector<std::string> {});
    // A mailto link cannot carry files: the existing attachments are only
    // counted, as the front end reports how many it could not attach.
    auto const attached = keep_existing_files(request.attachments.value_or(std::vector<std::string> {}));
    auto const url = build_mailto_url(recipients, request.subject.value_or(""), request.body.value_or(""));
    if (auto opened = call.app().opener().open_url(url); !opened)
        return std::unexpected(Json(opened.error()));
    return share_result_json({ .ok = true, .backend = "mailto", .fileCount = attached.size() });
}

static Reply share_print(CommandCall& call)
{
    auto const request = QV_TRY(call.arg_read_by("request", read_print_request));
    if (!share_is_regular_file(request.path))
        return std::unexpected(Json(request.path + " is not a file"));
    // Opening hands the file to the application registered for its type;
    // a file that would run instead (a program, a script, a launcher) is
    // never handed on, by the same rules as opening a path.
    std::error_code error;
    auto const target = fs::canonical(request.path, error);
    if (error)
        return std::unexpected(Json(request.path + " is not a file"));
    if (path_opening(target) != PathOpening::Open)
        return std::unexpected(Json(fmt::format(
            "{} is a program, a script or a desktop launcher, so it is not opened for printing.", request.path)));
    if (auto opened = call.app().opener().open_path(target.string()); !opened)
        return std::unexpected(Json(opened.error()));
    return Json(nullptr);
}

static Reply share_reveal(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("path"));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(Json(path + " no longer exists"));
    std::error_code error;
    auto const absolute = fs::absolute(path, error);
    auto const shown = error ? path : absolute.lexically_normal().string();
    if (auto revealed = call.app().opener().reveal_path(shown); !revealed)
        return std::unexpected(Json(revealed.error()));
    return Json(nullptr);
}

static Reply share_save_copy(CommandCall& call)
{
    auto const source = QV_TRY(call.arg<std::string>("source"));
    auto const destination = QV_TRY(call.arg<std::string>("destination"));
    if (auto copied = save_copy(source, destination); !copied)
        return std::unexpected(Json(copied.error()));
    return Json(nullptr);
}

// The files the sheet can be given: each must open for reading now; one
// that does not is logged and left out.
static std::vector<std::string> shareable_files(std::vector<std::string> const& kept)
{
    std::vector<std::string> usable;
    for (auto const& path : kept) {
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            log::warn(kShareLogTarget, fmt::format("share: skipping {}: {}", path, share_errno_text(errno)));
            continue;
        }
        ::close(fd);
        usable.push_back(path);
    }
    return usable;
}

static Reply share_native(CommandCall& call)
{
    auto request = QV_TRY(call.arg_read_by("request", read_share_request));
    auto const kept = keep_existing_files(request.files);
    auto const has = [](std::optional<std::string> const& text) { return text && !text->empty(); };
    if (kept.empty() && !has(request.text) && !has(request.url))
        return std::unexpected(Json(std::string("nothing to share")));
    auto usable = shareable_files(kept);
    if (!kept.empty() && usable.empty())
        return std::unexpected(Json(std::string("no shareable files")));
    shell::ShareSheetRequest sheet;
    sheet.title = has(request.title) ? *request.title : std::string("Share");
    if (has(request.text))
        sheet.text = std::move(request.text);
    if (has(request.url))
        sheet.url = std::move(request.url);
    sheet.files = std::move(usable);
    if (auto shown = call.app().share_sheet().share(sheet); !shown)
        return std::unexpected(Json(shown.error()));
    return share_result_json({ .ok = true, .backend = "sheet", .fileCount = kept.size() });
}

void register_share_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::share_email, share_email);
    dispatcher.set_handler(CommandId::share_native, share_native);
    dispatcher.set_handler(CommandId::share_print, share_print);
    dispatcher.set_handler(CommandId::share_reveal, share_reveal);
    dispatcher.set_handler(CommandId::share_save_copy, share_save_copy);
}

} // namespace quorval
