#include "export/tool_archive.h"

#include "base/archive_library.h"
#include "base/unique_fd.h"

#include <fmt/core.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kToolArchiveBlock = 64 * 1024;
constexpr int kToolArchiveRetries = 16;

struct ToolArchiveReaderDeleter {
    void operator()(archive* reader) const { archive_api().archive_read_free(reader); }
};

std::string tool_archive_error(archive* reader)
{
    char const* text = archive_api().archive_error_string(reader);
    return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

std::string_view tool_archive_last_component(std::string_view name)
{
    while (name.ends_with('/'))
        name.remove_suffix(1);
    auto const slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

} // namespace

bool is_safe_member_name(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos || name.starts_with('/'))
        return false;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto const end = std::min(name.find('/', start), name.size());
        auto const part = name.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

Result<void> unpack_tool_archive(fs::path const& archive_path, fs::path const& unpack_dir,
    std::string_view executable_name, std::uint64_t size_cap)
{
    QV_TRY(load_archive_library());
    std::error_code error;
    fs::remove_all(unpack_dir, error);
    error.clear();
    fs::create_directories(unpack_dir, error);
    if (error)
        return std::unexpected(os_error_text(error));

    auto const target = unpack_dir / executable_name;
    // Close-on-exec: a process started by another thread while this file is
    // open would otherwise hold it open for writing, and running the file
    // afterwards would fail with "Text file busy".
    files::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!out.valid())
        return std::unexpected(os_errno_text(errno));
    if (::fchmod(out.get(), 0755) != 0)
        return std::unexpected(os_errno_text(errno));

    std::unique_ptr<archive, ToolArchiveReaderDeleter> const reader(archive_api().archive_read_new());
    if (!reader)
        return std::unexpected(os_errno_text(ENOMEM));
    archive_api().archive_read_support_filter_gzip(reader.get());
    archive_api().archive_read_support_filter_xz(reader.get());
    archive_api().archive_read_support_format_zip(reader.get());
    archive_api().archive_read_support_format_tar(reader.get());
    archive_api().archive_read_support_format_gnutar(reader.get());

    files::UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return std::unexpected(os_errno_text(errno));
    if (archive_api().archive_read_open_fd(reader.get(), in.get(), kToolArchiveBlock) != ARCHIVE_OK)
        return std::unexpected("Bad archive: " + tool_archive_error(reader.get()));

    int retries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int const next = archive_api().archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        // A header the reader asks to retry is passed over, but a stream of
        // them is a broken archive, not one to spin on.
        if (next == ARCHIVE_RETRY && ++retries <= kToolArchiveRetries)
            continue;
        if (next == ARCHIVE_FATAL || next == ARCHIVE_RETRY)
            return std::unexpected("Bad archive: " + tool_archive_error(reader.get()));
        if (archive_api().archive_entry_filetype(entry) != AE_IFREG || archive_api().archive_entry_hardlink(entry) != nullptr)
            continue;
        char const* stored = archive_api().archive_entry_pathname(entry);
        if (stored == nullptr)
            continue;
        std::string_view const name(stored);
        if (!is_safe_member_name(name) || tool_archive_last_component(name) != executable_name)
            continue;

        std::uint64_t copied = 0;
        char block[kToolArchiveBlock];
        for (;;) {
            auto const got = archive_api().archive_read_data(reader.get(), block, sizeof block);
            if (got == 0)
                break;
            if (got < 0)
                return std::unexpected(tool_archive_error(reader.get()));
            copied += static_cast<std::uint64_t>(got);
            if (copied > size_cap)
                return std::unexpected(fmt::format("{} in the download is larger than {} bytes.", executable_name, size_cap));
            if (int const error = files::write_fully(out.get(), std::string_view(static_cast<char const*>(block), static_cast<std::size_t>(got))); error != 0)
                return std::unexpected(os_errno_text(error));
        }
        if (int const failure = out.close(); failure != 0)
            return std::unexpected(os_errno_text(failure));
        return {};
    }
    return std::unexpected(fmt::format("The download doesn't contain {}.", executable_name));
}

} // namespace quorval::exporting
