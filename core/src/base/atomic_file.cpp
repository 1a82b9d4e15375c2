#include "base/atomic_file.h"

#include "base/answer_once.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/runtime.h"
#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace quorval::files {

std::string IoError::text() const
{
    return kind == Kind::Os ? message + " (os error " + std::to_string(code.value()) + ")" : message;
}

namespace fs = std::filesystem;

// One counter for every routine, so two operations of this process never
// share a temporary name; the process id keeps two processes apart.
constinit static std::atomic<std::uint64_t> g_temp_sequence { 0 };

static IoError os_error(int error_number)
{
    std::error_code code(error_number, std::system_category());
    return IoError { IoError::Kind::Os, code, code.message() };
}

static IoError invalid_path(std::string_view message, fs::path const& target)
{
    return IoError { IoError::Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument),
        std::string(message) + target.string() };
}

namespace {

struct TargetParts {
    fs::path parent;
    fs::path file_name;
};

enum class PathProblem { NoParent, NoFileName };

enum class CopyStep { BeforeRename, Rename };

struct CopyFailure {
    CopyStep step;
    IoError error;
};

// The completion, answered with an error when the job is dropped unrun
// (runtime shut down) or ends by throwing.
template <class T>
AnswerOnce<IoResult<T>> io_reply(std::move_only_function<void(IoResult<T>)> done)
{
    return { std::move(done),
        [] { return IoResult<T>(std::unexpected(IoError { IoError::Kind::Other, {}, "background task failed" })); } };
}

} // namespace

// Splits like a lexical parent/file-name pair: "." components after the first
// and trailing separators do not count, a root alone has no parent, and a
// path that ends in "." or ".." has no file name. A bare relative name has the
// empty parent, which stands for the current folder.
static std::expected<TargetParts, PathProblem> split_target(fs::path const& target)
{
    std::vector<fs::path> parts;
    for (auto const& part : target) {
        if (part.empty() || (part == "." && !parts.empty()))
            continue;
        parts.push_back(part);
    }
    if (parts.empty() || (parts.size() == 1 && target.has_root_directory()))
        return std::unexpected(PathProblem::NoParent);
    TargetParts split;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        split.parent /= parts[i];
    if (parts.back() == "." || parts.back() == "..")
        return std::unexpected(PathProblem::NoFileName);
    split.file_name = parts.back();
    return split;
}

static std::expected<TargetParts, IoError> check_target(fs::path const& target, std::string_view routine)
{
    auto split = split_target(target);
    if (split)
        return std::move(*split);
    switch (split.error()) {
    case PathProblem::NoParent:
        return std::unexpected(invalid_path(std::string(routine) + ": path has no parent: ", target));
    case PathProblem::NoFileName:
        return std::unexpected(invalid_path(std::string(routine) + ": path has no file name: ", target));
    }
    std::unreachable();
}

static fs::path folder_or_current(fs::path const& folder)
{
    return folder.empty() ? fs::path(".") : folder;
}

// The rename is durable only once the folder entry is on disk too. Some file
// systems refuse to flush a folder; the file is in place either way, so a
// failure here is not reported.
static void flush_folder(fs::path const& folder)
{
    UniqueFd dir(::open(folder_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)::fsync(dir.get());
}

static std::optional<IoError> write_all(int fd, std::span<std::byte const> bytes)
{
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (written == 0)
            return IoError { IoError::Kind::Other, {}, "failed to write whole buffer" };
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

static int fsync_retrying(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

std::uint64_t next_temp_sequence()
{
    return g_temp_sequence.fetch_add(1);
}

// The longest suffix temp_file_name adds: ".tmp.", the largest pid_t, ".",
// the largest sequence.
static constexpr std::size_t kLongestTempSuffix = 5 + 10 + 1 + 20;
// The longest name a folder entry may have on Linux file systems.
static constexpr std::size_t kMaxNameBytes = 255;

std::string temp_name_stem(fs::path const& file_name)
{
    std::string stem = file_name.string();
    constexpr std::size_t kRoom = kMaxNameBytes - kLongestTempSuffix;
    if (stem.size() <= kRoom)
        return stem;
    // The cut steps back to the start of a UTF-8 sequence, so the temporary
    // name of a valid name is valid text too (logs, listings).
    std::size_t cut = kRoom;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
        --cut;
    stem.resize(cut);
    return stem;
}

std::string temp_file_name(fs::path const& file_name, std::uint64_t sequence)
{
    return temp_name_stem(file_name) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence);
}

IoResult<void> atomic_write_blocking(fs::path const& target, std::span<std::byte const> contents)
{
    auto const parts = check_target(target, "atomic write");
    if (!parts)
        return std::unexpected(parts.error());
    auto const temp = parts->parent / temp_file_name(parts->file_name, next_temp_sequence());

    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid())
        return std::unexpected(os_error(errno));
    // A half-written temporary file is of no use to anyone; it goes with every failure.
    auto fail = [&](IoError error) -> IoResult<void> {
        if (file.valid())
            file.close();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto error = write_all(file.get(), contents))
        return fail(std::move(*error));
    if (int const error = fsync_retrying(file.get()))
        return fail(os_error(error));
    if (int const error = file.close())
        return fail(os_error(error));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(os_error(errno));
    flush_folder(parts->parent);
    return {};
}

IoResult<void> atomic_write_blocking(fs::path const& target, std::string_view contents)
{
    return atomic_write_blocking(target, std::as_bytes(std::span(contents.data(), contents.size())));
}


static std::optional<IoError> copy_contents(int from, int to, std::uint64_t& copied)
{
    // The kernel copies without a trip through user space, and shares blocks
    // where the file system can; some file systems (and older kernels) refuse,
    // and then a plain read/write loop does the job.
    bool kernel_copy = true;
    while (kernel_copy) {
        ssize_t const n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        bool const unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP
            || errno == EPERM;
        if (copied != 0 || !unsupported)
            return os_error(errno);
        kernel_copy = false;
    }
    std::array<std::byte, 64 * 1024> buffer;
    for (;;) {
        ssize_t const n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (n == 0)
            return std::nullopt;
        if (auto error = write_all(to, std::span(buffer.data(), static_cast<std::size_t>(n))))
            return error;
        copied += static_cast<std::uint64_t>(n);
    }
}

int rename_without_replacing(int from_fd, fs::path const& from, int to_fd, fs::path const& to)
{
    if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int const error = errno;
    if (error != EINVAL && error != ENOSYS)
        return error;
    if (::linkat(from_fd, from.c_str(), to_fd, to.c_str(), 0) != 0)
        return errno;
    (void)::unlinkat(from_fd, from.c_str(), 0);
    return 0;
}

StagedWrites::StagedWrites(std::size_t max_files, std::size_t max_bytes)
    : m_max_files(std::max<std::size_t>(1, max_files))
    , m_max_bytes(max_bytes)
{
}

StagedWrites::~StagedWrites()
{
    finish();
}

// The disk starts on the bytes now, so that the flush of the batch finds
// them written and each file's flush costs little more than a look; the
// first flush's journal commit then covers the rest.
static std::optional<IoError> start_writeback_and_close(UniqueFd& file)
{
    (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (int const closed = file.close())
        return os_error(closed);
    return std::nullopt;
}

// The temporary file beside `target`, made fresh: O_EXCL so that an entry
// already there (a link planted under the name) is never written through.
static std::expected<std::pair<fs::path, UniqueFd>, IoError> staged_temp_file(int folder_fd, fs::path const& target,
    unsigned mode)
{
    auto const parts = check_target(target, "atomic write");
    if (!parts)
        return std::unexpected(parts.error());
    auto temporary = parts->parent / temp_file_name(parts->file_name, next_temp_sequence());
    UniqueFd file(
        ::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file.valid())
        return std::unexpected(os_error(errno));
    return std::pair { std::move(temporary), std::move(file) };
}

IoResult<UnnamedFile> UnnamedFile::write(int folder_fd, fs::path const& target, std::string_view contents,
    unsigned mode)
{
    auto made = staged_temp_file(folder_fd, target, mode);
    if (!made)
        return std::unexpected(std::move(made).error());
    auto& [temporary, file] = *made;
    auto error = write_all(file.get(), std::as_bytes(std::span(contents.data(), contents.size())));
    if (!error)
        error = start_writeback_and_close(file);
    if (error) {
        file.reset();
        (void)::unlinkat(folder_fd, temporary.c_str(), 0);
        return std::unexpected(std::move(*error));
    }
    return UnnamedFile(folder_fd, std::move(temporary), contents.size());
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept
    : m_folder_fd(other.m_folder_fd)
    , m_temporary(std::exchange(other.m_temporary, {}))
    , m_bytes(other.m_bytes)
{
}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept
{
    if (this != &other) {
        remove();
        m_folder_fd = other.m_folder_fd;
        m_temporary = std::exchange(other.m_temporary, {});
        m_bytes = other.m_bytes;
    }
    return *this;
}

UnnamedFile::~UnnamedFile() { remove(); }

void UnnamedFile::remove()
{
    if (!m_temporary.empty())
        (void)::unlinkat(m_folder_fd, std::exchange(m_temporary, {}).c_str(), 0);
}

IoResult<void> StagedWrites::stage(int folder_fd, fs::path const& target, std::string_view contents, Place place,
    Unflushed unflushed, unsigned mode)
{
    auto written = UnnamedFile::write(folder_fd, target, contents, mode);
    if (!written)
        return std::unexpected(std::move(written).error());
    return stage(std::move(*written), std::move(place), std::move(unflushed));
}

IoResult<void> StagedWrites::stage(UnnamedFile file, Place place, Unflushed unflushed)
{
    // From here the queue owns the temporary file: it names or removes it.
    auto temporary = std::exchange(file.m_temporary, {});
    return queue(file.m_folder_fd, std::move(temporary), file.m_bytes, std::move(place), std::move(unflushed));
}

IoResult<void> StagedWrites::stage_copy(int folder_fd, fs::path const& target, int source_fd, Place place,
    Unflushed unflushed, unsigned mode)
{
    auto made = staged_temp_file(folder_fd, target, mode);
    if (!made)
        return std::unexpected(std::move(made).error());
    auto& [temporary, file] = *made;
    std::uint64_t copied = 0;
    std::optional<IoError> error;
    // The umask may have taken bits off at creation.
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0)
        error = os_error(errno);
    if (!error && ::lseek(source_fd, 0, SEEK_SET) < 0)
        error = os_error(errno);
    if (!error)
        error = copy_contents(source_fd, file.get(), copied);
    if (!error)
        error = start_writeback_and_close(file);
    if (error) {
        file.reset();
        (void)::unlinkat(folder_fd, temporary.c_str(), 0);
        return std::unexpected(std::move(*error));
    }
    return queue(folder_fd, std::move(temporary), static_cast<std::size_t>(copied), std::move(place),
        std::move(unflushed));
}

IoResult<void> StagedWrites::queue(int folder_fd, fs::path temporary, std::size_t bytes, Place place,
    Unflushed unflushed)
{
    m_staged.push_back({ folder_fd, std::move(temporary), std::move(place), std::move(unflushed) });
    m_bytes += bytes;
    if (m_staged.size() >= m_max_files || m_bytes >= m_max_bytes)
        flush();
    return {};
}

static std::optional<IoError> flush_staged_file(int folder_fd, fs::path const& temporary)
{
    UniqueFd file(::openat(folder_fd, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return os_error(errno);
    if (int const error = fsync_retrying(file.get()))
        return os_error(error);
    return std::nullopt;
}

void StagedWrites::flush()
{
    if (m_staged.empty())
        return;
    auto staged = std::exchange(m_staged, {});
    m_bytes = 0;
    // Every file's bytes reach the disk before any file of the batch is
    // named; a file whose bytes may not be there never gets a name.
    std::vector<bool> durable(staged.size(), false);
    for (std::size_t i = 0; i < staged.size(); ++i) {
        auto& file = staged[i];
        if (auto error = flush_staged_file(file.folder_fd, file.temporary)) {
            (void)::unlinkat(file.folder_fd, file.temporary.c_str(), 0);
            file.unflushed(*error);
            continue;
        }
        durable[i] = true;
    }
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (!durable[i])
            continue;
        auto& file = staged[i];
        if (before_place != nullptr)
            before_place(file.temporary);
        file.place(file.temporary);
        m_placed_folders.emplace(file.folder_fd, file.temporary.parent_path());
    }
}

void StagedWrites::finish()
{
    flush();
    // A rename is on disk once its folder is. Some file systems refuse to
    // flush a folder, and a failure here leaves every file in place and
    // whole, so nothing is reported.
    for (auto const& [folder_fd, folder] : std::exchange(m_placed_folders, {})) {
        UniqueFd dir(::openat(folder_fd, folder_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid())
            (void)fsync_retrying(dir.get());
    }
}

// Copies `source` to `temp`, makes it writable, flushes it and renames it
// over `target`. Every failure removes `temp`; a failed rename is told apart
// so the caller can retry beside the target.
static std::expected<std::uint64_t, CopyFailure> copy_flush_rename(fs::path const& source, fs::path const& temp,
                                                                    fs::path const& target)
{
    auto before_rename = [](IoError error) { return std::unexpected(CopyFailure { CopyStep::BeforeRename, std::move(error) }); };

    // The source is the user's file from anywhere: a named pipe or a device
    // in its place is refused without waiting on it.
    auto source_file = open_regular_file(source);
    if (!source_file)
        return before_rename(std::move(source_file).error());
    UniqueFd input = std::move(source_file->fd);
    struct stat const& info = source_file->info;
    // The copy carries the source's permission bits, except that it is never
    // read-only: the user must be able to edit or replace what was copied in.
    mode_t mode = info.st_mode & 07777;
    if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        mode |= S_IWUSR;

    UniqueFd output(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!output.valid())
        return before_rename(os_error(errno));
    auto fail = [&](CopyStep step, IoError error) -> std::expected<std::uint64_t, CopyFailure> {
        if (output.valid())
            output.close();
        ::unlink(temp.c_str());
        return std::unexpected(CopyFailure { step, std::move(error) });
    };
    // The umask may have taken bits off at creation.
    if (::fchmod(output.get(), mode) != 0)
        return fail(CopyStep::BeforeRename, os_error(errno));
    std::uint64_t copied = 0;
    if (auto error = copy_contents(input.get(), output.get(), copied))
        return fail(CopyStep::BeforeRename, std::move(*error));
    if (int const error = fsync_retrying(output.get()))
        return fail(CopyStep::BeforeRename, os_error(error));
    if (int const error = output.close())
        return fail(CopyStep::BeforeRename, os_error(error));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(CopyStep::Rename, os_error(errno));
    return copied;
}

// The nearest folder, from `folder` upwards, that holds a folder (or a link to
// one) named ".orvantis". A relative path is searched up to its first component
// and then the current folder.
static std::optional<fs::path> enclosing_universe(fs::path const& folder)
{
    fs::path dir = folder;
    for (;;) {
        std::error_code error;
        if (fs::is_directory(dir / ".orvantis", error))
            return dir;
        auto up = dir.parent_path();
        if (up == dir)
            return std::nullopt;
        dir = std::move(up);
    }
}

IoResult<std::uint64_t> atomic_copy_file(fs::path const& source, fs::path const& target)
{
    auto const parts = check_target(target, "atomic copy");
    if (!parts)
        return std::unexpected(parts.error());
    auto const name = temp_file_name(parts->file_name, next_temp_sequence());

    // Staging inside the universe keeps half-copied files out of the paper
    // folders that the watcher and git see.
    if (auto const universe = enclosing_universe(parts->parent)) {
        auto const staging = *universe / ".orvantis" / "partial";
        std::error_code error;
        fs::create_directories(staging, error);
        if (!error) {
            auto staged = copy_flush_rename(source, staging / name, target);
            if (staged) {
                flush_folder(parts->parent);
                return *staged;
            }
            if (staged.error().step == CopyStep::BeforeRename)
                return std::unexpected(std::move(staged.error().error));
            // The staging folder is on another file system: copy again, beside the target.
        }
    }
    auto beside = copy_flush_rename(source, parts->parent / name, target);
    if (!beside)
        return std::unexpected(std::move(beside.error().error));
    flush_folder(parts->parent);
    return *beside;
}

// ---------------------------------------------------------------------------
// Leftovers of writers killed between creating and renaming their temporary file.

static constexpr std::string_view kSweepLogTarget = "quorval::files";

// Each level of the walk keeps its folder open, so the depth is bounded well
// below the descriptor limit; no paper folder comes near it.
static constexpr int kMaxSweepDepth = 128;

// Decimal digits as temp_file_name writes them: no sign, no leading zero.
static std::optional<std::uint64_t> canonical_decimal(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

namespace {

struct TempName {
    std::string_view target;
    pid_t pid = 0;
};

} // namespace

// Splits "<name>.tmp.<pid>.<sequence>" into the target's name and the pid.
static std::optional<TempName> parse_temp_name(std::string_view name)
{
    auto const sequence_dot = name.rfind('.');
    if (sequence_dot == std::string_view::npos || !canonical_decimal(name.substr(sequence_dot + 1)))
        return std::nullopt;
    auto const head = name.substr(0, sequence_dot);
    auto const pid_dot = head.rfind('.');
    if (pid_dot == std::string_view::npos)
        return std::nullopt;
    auto const pid = canonical_decimal(head.substr(pid_dot + 1));
    // kill() takes 0 and negative ids for process groups, which would make
    // the liveness check meaningless; no writer has such a pid.
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    constexpr std::string_view kMarker = ".tmp";
    auto const stem = head.substr(0, pid_dot);
    if (stem.size() <= kMarker.size() || !stem.ends_with(kMarker))
        return std::nullopt;
    return TempName { stem.substr(0, stem.size() - kMarker.size()), static_cast<pid_t>(*pid) };
}

// Only "no such process" counts as gone: EPERM means the pid lives under
// another user, and a zombie cannot be writing either but costs nothing to keep.
static bool process_is_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

namespace {

// One sweep: its bounds, what it did so far, and, for the leftovers of a
// single file, that file's name.
class Sweep {
public:
    enum class Depth : bool { ThisFolder, Tree };

    Sweep(SweepLimits const& limits, std::optional<std::string> only, Depth depth = Depth::Tree)
        : m_limits(limits)
        , m_only(std::move(only))
        , m_depth(depth)
        , m_deadline(rt::deadline_after(now(), limits.time_budget))
    {
    }

    // Takes over `fd`, an open folder shown in logs as `path`.
    void folder(int fd, fs::path const& path, int depth_left)
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            int const error = errno;
            ::close(fd);
            log::debug(kSweepLogTarget, "could not list a folder while sweeping temporary files",
                { { "path", path.string() }, { "error", os_error(error).text() } });
            return;
        }
        int const dir_fd = ::dirfd(dir.get());
        for (;;) {
            errno = 0;
            dirent const* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (int const error = errno; error != 0)
                    log::debug(kSweepLogTarget, "could not list a folder while sweeping temporary files",
                        { { "path", path.string() }, { "error", os_error(error).text() } });
                return;
            }
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (out_of_bounds())
                return;
            ++m_report.entries;
            look_at(dir_fd, path, entry, depth_left);
            if (m_stopped)
                return;
        }
    }

    LeftoverSweep const& report() const { return m_report; }

private:
    enum class Kind { File, Folder, Other, Gone };

    rt::SteadyTime now() const
    {
        return m_limits.clock ? m_limits.clock->now() : std::chrono::steady_clock::now();
    }

    bool out_of_bounds()
    {
        if (m_report.entries < m_limits.max_entries && now() < m_deadline)
            return false;
        m_report.complete = false;
        m_stopped = true;
        return true;
    }

    void look_at(int dir_fd, fs::path const& folder_path, dirent const* entry, int depth_left)
    {
        std::string_view const name = entry->d_name;
        auto const temp = parse_temp_name(name);
        bool const leftover_name = temp && (!m_only || temp->target == *m_only);
        if (m_only && !leftover_name)
            return;
        // The entry's type from the listing spares a stat for almost every
        // entry; a name that may be deleted is checked on the file itself,
        // without following a link, and some file systems give no type at all.
        Kind kind = entry->d_type == DT_REG ? Kind::File : entry->d_type == DT_DIR ? Kind::Folder : Kind::Other;
        if (leftover_name || entry->d_type == DT_UNKNOWN)
            kind = kind_of(dir_fd, entry->d_name);
        if (kind == Kind::File && leftover_name) {
            remove(dir_fd, folder_path, entry->d_name, temp->pid);
            return;
        }
        if (kind == Kind::Folder && !m_only && m_depth == Depth::Tree && name != ".git")
            descend(dir_fd, folder_path / name, entry->d_name, depth_left);
    }

    static Kind kind_of(int dir_fd, char const* name)
    {
        struct stat info {};
        if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return Kind::Gone;
        if (S_ISREG(info.st_mode))
            return Kind::File;
        return S_ISDIR(info.st_mode) ? Kind::Folder : Kind::Other;
    }

    void remove(int dir_fd, fs::path const& folder_path, char const* name, pid_t pid)
    {
        if (!process_is_gone(pid))
            return;
        auto const path = folder_path / name;
        // unlinkat never follows a link: had the file been swapped for one
        // since the check, the link would go and its target would stay.
        if (::unlinkat(dir_fd, name, 0) == 0) {
            ++m_report.removed;
            log::debug(kSweepLogTarget, "removed a temporary file left by a killed writer",
                { { "path", path.string() }, { "pid", pid } });
            return;
        }
        int const error = errno;
        if (error == ENOENT)
            return; // Another sweep took it first.
        ++m_report.failed;
        log::warn(kSweepLogTarget, "could not remove a temporary file left by a killed writer",
            { { "path", path.string() }, { "error", os_error(error).text() } });
    }

    void descend(int dir_fd, fs::path const& path, char const* name, int depth_left)
    {
        if (depth_left == 0) {
            m_report.complete = false;
            return;
        }
        // O_NOFOLLOW on the one component opened keeps the walk inside the
        // tree even when a folder is swapped for a link after it was listed.
        int const child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            // A folder gone or swapped for a link since it was listed is simply not there.
            if (int const error = errno; error != ENOENT && error != ENOTDIR && error != ELOOP)
                log::debug(kSweepLogTarget, "could not open a folder while sweeping temporary files",
                    { { "path", path.string() }, { "error", os_error(error).text() } });
            return;
        }
        folder(child, path, depth_left - 1);
    }

    SweepLimits m_limits;
    std::optional<std::string> m_only;
    Depth m_depth;
    rt::SteadyTime m_deadline;
    LeftoverSweep m_report;
    bool m_stopped = false;
};

} // namespace

LeftoverSweep remove_temp_leftovers_of(fs::path const& target, SweepLimits const& limits)
{
    auto const parts = split_target(target);
    if (!parts)
        return {};
    auto const folder = folder_or_current(parts->parent);
    // A folder that is missing or closed to us holds no leftovers we could remove.
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    Sweep sweep(limits, temp_name_stem(parts->file_name));
    sweep.folder(fd, folder, 0);
    return sweep.report();
}

LeftoverSweep remove_temp_leftovers_in_folder(fs::path const& folder, SweepLimits const& limits)
{
    int const fd = ::open(folder_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    Sweep sweep(limits, std::nullopt, Sweep::Depth::ThisFolder);
    sweep.folder(fd, folder, 0);
    return sweep.report();
}

LeftoverSweep remove_temp_leftovers_in_tree(fs::path const& root, SweepLimits const& limits)
{
    int const fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int const error = errno;
        log::warn(kSweepLogTarget, "could not open a folder to sweep its temporary files",
            { { "path", root.string() }, { "error", os_error(error).text() } });
        return {};
    }
    Sweep sweep(limits, std::nullopt);
    sweep.folder(fd, root, kMaxSweepDepth);
    auto const& report = sweep.report();
    log::debug(kSweepLogTarget, "swept temporary files left by killed writers",
        { { "root", root.string() }, { "removed", report.removed }, { "failed", report.failed },
            { "entries", report.entries }, { "complete", report.complete } });
    return report;
}

void atomic_write(rt::Runtime& runtime, fs::path target, std::string contents, WriteDone done)
{
    runtime.spawn_blocking(
        [reply = io_reply<void>(std::move(done)), target = std::move(target), contents = std::move(contents)]() mutable {
            reply.answer(atomic_write_blocking(target, std::string_view(contents)));
        });
}

void atomic_write(rt::Runtime& runtime, fs::path target, std::vector<std::byte> contents, WriteDone done)
{
    runtime.spawn_blocking(
        [reply = io_reply<void>(std::move(done)), target = std::move(target), contents = std::move(contents)]() mutable {
            reply.answer(atomic_write_blocking(target, std::span<std::byte const>(contents)));
        });
}

void atomic_copy(rt::Runtime& runtime, fs::path source, fs::path target, CopyDone done)
{
    runtime.spawn_blocking(
        [reply = io_reply<std::uint64_t>(std::move(done)), source = std::move(source), target = std::move(target)]() mutable {
            reply.answer(atomic_copy_file(source, target));
        });
}

} // namespace quorval::files
