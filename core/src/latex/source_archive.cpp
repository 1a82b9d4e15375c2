/*
 * Turns source bytes held in memory into files below a target folder, from a gzip-compressed tar,
 * a ZIP, or a single gzip-compressed file that becomes main.tex. The job functions hand the bytes
 * to the runtime's blocking pool, where the target is emptied first and the format is then worked
 * out by trying. Tar and ZIP entries pass the same name check, length check and capped copy, and
 * reach the disk through SourceArchiveFolder, which walks folders by descriptor. The unpackers
 * neither empty the target nor undo a failed run, so the emptying step has to come before them.
 * Where no usable source is found, the arXiv route reports an error and the OpenReview route
 * answers false.
 */
#include "latex/source_archive.h"

#include "base/answer_once.h"
#include "base/archive_library.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/runtime.h"
#include "base/utf8.h"

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::latex {

namespace {

constexpr std::string_view kSourceArchiveArxivTarget = "orvantis_core::pipeline::arxiv_source";
constexpr std::string_view kSourceArchiveOpenReviewTarget = "orvantis_core::pipeline::openreview_source";
// Both the size of one read from an archive entry and the most that the output of a gunzip grows
// per round.
constexpr std::size_t kSourceArchiveChunk = 64 * 1024;
constexpr std::string_view kSourceArchiveOnlyUnsafe
    = "the source archive holds only entries that cannot be unpacked safely (links, devices, or paths that "
      "leave its folder); nothing was unpacked";

// Picks the largest unit that divides the cap exactly, so the message never rounds: 1 GiB gives "1
// GiB", 1.5 GiB gives "1536 MiB", and 1000000 gives "1000000 bytes".
std::string source_archive_cap_text(std::uint64_t bytes)
{
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
        return fmt::format("{} GiB", bytes >> 30);
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

std::string source_archive_too_many(SourceArchiveLimits const& limits)
{
    return fmt::format("the archive holds more than {} entries", limits.entries);
}

std::string source_archive_too_large(SourceArchiveLimits const& limits)
{
    return "the archive unpacks to more than " + source_archive_cap_text(limits.total_bytes);
}

// Names from archives are bytes in no known encoding; messages and log
// records carry them as UTF-8, with U+FFFD for what is not.
std::string source_archive_display(std::string_view raw)
{
    if (is_valid_utf8(raw))
        return std::string(raw);
    std::string out;
    // The loop has no step of its own: next_code_point moves `at` past what it decoded.
    for (std::size_t at = 0; at < raw.size();)
        append_utf8(out, next_code_point(raw, at));
    return out;
}

// Meant for messages: a path that is not valid UTF-8 comes back altered, so the result must not be
// used to open anything.
std::string source_archive_path_display(std::filesystem::path const& path)
{
    return source_archive_display(std::string_view(path.native()));
}

std::string source_archive_errno(int error_number)
{
    return os_errno_text(error_number);
}

// The components of an entry name that stays inside the folder, without "."
// and empty ones; nullopt for a name that is absolute, climbs with "..",
// holds a backslash (a Windows separator, or a UNC prefix) or starts with a
// drive prefix such as "C:". A backslash is an ordinary byte on Linux, but a
// name with one is never what a LaTeX project means.
std::optional<std::vector<std::string>> source_archive_components(std::string_view name)
{
    // A refused name is skipped by the callers, not repaired: cutting the leading slash or the
    // ".." could make it land on another entry's file.
    if (name.starts_with('/') || name.find('\\') != std::string_view::npos)
        return std::nullopt;
    // The drive test looks at the first two bytes only, so "C:x.tex" is refused while "ab:c.tex"
    // passes.
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With `<=` an empty name still makes one round and gives an empty list, which is not the same
    // as nullopt. "a//./b/" gives "a" and "b": the empty pieces and the "." are dropped. At the
    // last piece `end` is the name's size, so `start` moves past it and the loop ends.
    while (start <= name.size()) {
        auto const end = std::min(name.find('/', start), name.size());
        auto const part = name.substr(start, end - start);
        // Refused wherever it stands, even where the path would stay inside, as in "a/../b".
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string source_archive_join(std::span<std::string const> parts)
{
    std::string joined;
    for (auto const& part : parts) {
        // The components are never empty, so an empty `joined` can only mean the first one.
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return joined;
}

// Closes by hand so that a write error the system reports only at close fails the unpack instead
// of being lost.
Result<void> source_archive_close(files::UniqueFd& file)
{
    if (int const failure = file.close(); failure != 0)
        return std::unexpected(source_archive_errno(failure));
    return {};
}

// The target folder and the folders below it, always reached one component
// at a time through descriptors opened with O_NOFOLLOW: a symbolic link that
// stands where a folder is expected (planted beforehand, or by a race) is
// refused instead of followed out of the folder.
class SourceArchiveFolder {
public:
    // Touches nothing on disk; the target is opened, and created if missing, by the first call of
    // `open`.
    explicit SourceArchiveFolder(std::filesystem::path target)
        : m_path(std::move(target))
    {
    }

    std::filesystem::path const& path() const { return m_path; }

    /// The folder made of `parts` below the target, created where missing.
    Result<files::UniqueFd> open(std::span<std::string const> parts)
    {
        // Has to come first, since everything below is relative to `m_root`.
        QV_TRY(open_root());
        // Opens the root again through "." so that `current` can be replaced and handed to the
        // caller while `m_root` stays open for the next entry. With empty `parts` this descriptor
        // is the result.
        files::UniqueFd current(::openat(m_root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid())
            return std::unexpected(source_archive_errno(errno));
        for (std::size_t index = 0; index < parts.size(); ++index) {
            auto const& part = parts[index];
            // EEXIST is the normal case for the second file of a folder, but it does not say what
            // exists there. The openat below settles that, as it accepts only a real folder.
            if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(source_archive_errno(errno));
            files::UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                // Saved before fstatat, which may overwrite errno. The status only serves to
                // choose a clearer message; when it explains nothing, the saved error is reported.
                int const failure = errno;
                struct stat status {};
                // Shows the path down to the component that failed, so for "a/b/c" stopping at "b"
                // the message names "a/b".
                auto const shown = source_archive_display(source_archive_join(parts.first(index + 1)));
                if (::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISLNK(status.st_mode))
                        return std::unexpected(fmt::format("the folder \"{}\" is a symbolic link", shown));
                    if (!S_ISDIR(status.st_mode))
                        return std::unexpected(fmt::format("\"{}\" exists and is not a folder", shown));
                }
                return std::unexpected(source_archive_errno(failure));
            }
            current = std::move(next);
        }
        return current;
    }

private:
    // Opens the target once and keeps the descriptor. The folder is created only after ENOENT, and
    // the second open has O_NOFOLLOW again, so a link that appears in between is still refused.
    // The flag covers the last component alone: links among the target's own parent folders are
    // followed.
    Result<void> open_root()
    {
        if (m_root.valid())
            return {};
        int const flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        m_root = files::UniqueFd(::open(m_path.c_str(), flags));
        if (!m_root.valid() && errno == ENOENT) {
            std::error_code failure;
            std::filesystem::create_directories(m_path, failure);
            if (failure)
                return std::unexpected(os_error_text(failure));
            m_root = files::UniqueFd(::open(m_path.c_str(), flags));
        }
        if (!m_root.valid()) {
            int const failure = errno;
            struct stat status {};
            if (::lstat(m_path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
                return std::unexpected(
                    fmt::format("the folder \"{}\" is a symbolic link", source_archive_path_display(m_path)));
            return std::unexpected(source_archive_errno(failure));
        }
        return {};
    }

    std::filesystem::path m_path;
    // Held for the life of the object, so all entries land in the same folder even if the target's
    // path is renamed or replaced during the unpack.
    files::UniqueFd m_root;
};

// Copies the current entry's data into `fd`; `written` counts the bytes of
// the whole unpack against the cap.
Result<void> source_archive_copy(archive* handle, int fd, std::uint64_t& written, SourceArchiveLimits const& limits)
{
    std::vector<char> buffer(kSourceArchiveChunk);
    for (;;) {
        la_ssize_t const got = archive_api().archive_read_data(handle, buffer.data(), buffer.size());
        // Must be tested before the cast to unsigned below, which would turn an error code into a
        // huge count.
        if (got < 0) {
            char const* text = archive_api().archive_error_string(handle);
            return std::unexpected(text != nullptr && *text != '\0' ? std::string(text) : std::string("the entry cannot be read"));
        }
        if (got == 0)
            return {};
        auto const count = static_cast<std::uint64_t>(got);
        // Compares with what is left instead of adding, so the sum cannot overflow, and the `min`
        // keeps the subtraction from wrapping below zero. With a cap of 100 and 90 written, a read
        // of 10 passes and one of 11 fails. The test comes before the write, so bytes over the cap
        // never reach the disk.
        if (count > limits.total_bytes - std::min(written, limits.total_bytes))
            return std::unexpected(source_archive_too_large(limits));
        written += count;
        if (int const error = files::write_fully(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))); error != 0)
            return std::unexpected(source_archive_errno(error));
    }
}

// Writes one regular file below the folder: its parents, then the file.
Result<void> source_archive_write_file(SourceArchiveFolder& folder, std::span<std::string const> parts,
    archive* handle, std::uint64_t& written, SourceArchiveLimits const& limits)
{
    // `parts` must hold at least the file's name, or the subtraction wraps; the tar loop skips
    // files whose component list is empty before it gets here.
    auto parent = QV_TRY(folder.open(parts.first(parts.size() - 1)));
    auto file = QV_TRY(create_file_for_write(parent.get(), parts.back()));
    QV_TRY(source_archive_copy(handle, file.get(), written, limits));
    return source_archive_close(file);
}

// The whole path must stay within what system calls and recursive removal
// accept, or the next unpack could not empty the folder again.
Result<void> source_archive_check_length(SourceArchiveFolder const& folder, std::span<std::string const> parts)
{
    // Measures the target and the entry together, since a short entry name can still be too long
    // below a deep target.
    return check_path_text((folder.path() / source_archive_join(parts)).native());
}

// Owns one libarchive read handle and frees it on every way out. It is not copyable because a
// second owner would free the same handle again. Construction already calls the library, so
// load_archive_library has to succeed first, and the handle can be null, which users test through
// `get`.
class SourceArchiveReader {
public:
    SourceArchiveReader()
        : m_handle(archive_api().archive_read_new())
    {
    }
    ~SourceArchiveReader()
    {
        if (m_handle != nullptr)
            archive_api().archive_read_free(m_handle);
    }
    SourceArchiveReader(SourceArchiveReader const&) = delete;
    SourceArchiveReader& operator=(SourceArchiveReader const&) = delete;

    archive* get() const { return m_handle; }

    // Copies the text out, as the library's string belongs to the handle and goes away with it.
    std::string error_text() const
    {
        char const* text = m_handle != nullptr ? archive_api().archive_error_string(m_handle) : nullptr;
        return text != nullptr && *text != '\0' ? std::string(text) : std::string("the archive cannot be read");
    }

private:
    archive* m_handle;
};

char const* source_archive_entry_name(archive_entry* entry)
{
    // The bytes as the archive states them; the UTF-8 form only when the
    // archive keeps the name in another form alone.
    if (char const* name = archive_api().archive_entry_pathname(entry))
        return name;
    return archive_api().archive_entry_pathname_utf8(entry);
}

bool source_archive_is_plain(archive_entry* entry)
{
    auto const type = archive_api().archive_entry_filetype(entry);
    // The type alone is not enough: a hard link can carry the type of a regular file, and its data
    // would be that of another path.
    if (archive_api().archive_entry_hardlink(entry) != nullptr || archive_api().archive_entry_symlink(entry) != nullptr)
        return false;
    return type == AE_IFREG || type == AE_IFDIR;
}

// Keeps "no tar at all" apart from "a tar with nothing to use", because only the first may be
// tried again as a single compressed file.
enum class SourceArchiveTarEnd {
    NoTar,       ///< The stream did not start with a tar header, or held no entry.
    NothingSafe, ///< Entries there were, but every one was skipped.
    Unpacked,
};

// The wording and logging in which the two routes differ; the unpacking itself is the same for
// both.
struct SourceArchiveTarStyle {
    // Used when an entry's path cannot be read, so no path follows it.
    std::string_view path_context;
    std::string_view write_context; // Followed by a space and the entry's path.
    bool log_unsafe;
};

Result<SourceArchiveTarEnd> source_archive_unpack_tar(std::string_view bytes, SourceArchiveFolder& folder,
    SourceArchiveTarStyle const& style, SourceArchiveLimits const& limits)
{
    // Comes before the reader, whose constructor already calls into the library.
    QV_TRY(load_archive_library());
    SourceArchiveReader reader;
    auto* const handle = reader.get();
    if (handle == nullptr)
        return std::unexpected(std::string("tar entry: out of memory"));
    archive_api().archive_read_support_format_tar(handle);
    // Always gzip: the stream is not sniffed for other compressions.
    if (archive_api().archive_read_append_filter(handle, ARCHIVE_FILTER_GZIP) != ARCHIVE_OK)
        return std::unexpected("tar entry: " + reader.error_text());
    // A stream that is no tar archive is the single-file case; whether the
    // gzip data itself is sound is for that path to find out.
    if (archive_api().archive_read_open_memory(handle, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return SourceArchiveTarEnd::NoTar;
    // `seen` counts every header, skipped entries included, so the entry limit also bounds an
    // archive full of links. `unpacked` counts entries that were carried out, folders among them.
    std::size_t seen = 0;
    std::size_t unpacked = 0;
    std::uint64_t written = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int const status = archive_api().archive_read_next_header(handle, &entry);
        if (status == ARCHIVE_EOF)
            break;
        // ARCHIVE_RETRY is a damaged header that the reader would step over.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            if (seen == 0)
                return SourceArchiveTarEnd::NoTar;
            return std::unexpected("tar entry: " + reader.error_text());
        }
        if (++seen > limits.entries)
            return std::unexpected("tar entry: " + source_archive_too_many(limits));
        // The stated size also bounds what skipping an entry decompresses,
        // and a sparse entry's stated size is what reading it would produce.
        auto const consumed = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_api().archive_filter_bytes(handle, 0), 0));
        // Negative values are raised to zero before the cast, which would otherwise make them
        // enormous. A size that is not set counts as zero here, and the copy still counts the real
        // bytes.
        auto const stated = archive_api().archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_api().archive_entry_size(entry), 0)) : 0;
        // The first test guards the subtraction in the second. With a cap of 100 and 60 consumed,
        // a stated size of 40 passes and 41 is refused before any of its data is read.
        if (consumed > limits.total_bytes || stated > limits.total_bytes - consumed)
            return std::unexpected("tar entry: " + source_archive_too_large(limits));
        char const* raw = source_archive_entry_name(entry);
        if (raw == nullptr)
            return std::unexpected(std::string(style.path_context) + ": the entry's path cannot be read");
        std::string_view const name(raw);
        auto const parts = source_archive_components(name);
        bool const is_dir = archive_api().archive_entry_filetype(entry) == AE_IFDIR;
        // Empty components are fine for a folder, as in "./", which is the target itself, but a
        // file needs a name. Skipping reads no data here; the next header call steps over it.
        if (!parts.has_value() || !source_archive_is_plain(entry) || (!is_dir && parts->empty())) {
            if (style.log_unsafe)
                log::warn(kSourceArchiveArxivTarget, "skipping unsafe tar entry", { log::Field("path", source_archive_display(name)) });
            continue;
        }
        // The lambda gathers the failures of all steps in one place, so that each gets the same
        // context and entry path in front.
        auto const done = [&]() -> Result<void> {
            QV_TRY(source_archive_check_length(folder, *parts));
            if (is_dir) {
                QV_TRY(folder.open(*parts));
                return {};
            }
            return source_archive_write_file(folder, *parts, handle, written, limits);
        }();
        if (!done.has_value())
            return std::unexpected(fmt::format("{} {}: {}", style.write_context, source_archive_display(name), done.error()));
        ++unpacked;
    }
    if (seen == 0)
        return SourceArchiveTarEnd::NoTar;
    // Folders count too, so a tar of nothing but folders ends as Unpacked.
    return unpacked > 0 ? SourceArchiveTarEnd::Unpacked : SourceArchiveTarEnd::NothingSafe;
}

bool source_archive_is_gzip(std::string_view bytes)
{
    return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

// The first gzip member of `bytes`, decompressed whole into memory.
Result<std::string> source_archive_gunzip(std::string_view bytes, std::uint64_t cap)
{
    if (!source_archive_is_gzip(bytes))
        return std::unexpected(std::string("the data is not gzip-compressed"));
    z_stream stream {};
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip wrapper only, not a zlib
    // or raw stream.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return std::unexpected(std::string("out of memory"));
    // Declared only after the setup succeeded; it frees zlib's state on every return below.
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } const end { &stream };
    std::size_t fed = 0;
    std::string out;
    for (;;) {
        if (out.size() > cap)
            return std::unexpected("the file unpacks to more than " + source_archive_cap_text(cap));
        // `avail_in` is a 32-bit count on common platforms, so input larger than UINT_MAX goes in
        // by pieces, each one only after the one before is used up.
        if (stream.avail_in == 0 && fed < bytes.size()) {
            auto const piece = std::min<std::size_t>(bytes.size() - fed, UINT_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        // One byte past the cap is enough to know it was passed.
        auto const room = static_cast<std::size_t>(std::min<std::uint64_t>(kSourceArchiveChunk, cap + 1 - out.size()));
        auto const old_size = out.size();
        out.resize(old_size + room);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + old_size);
        stream.avail_out = static_cast<uInt>(room);
        int const status = inflate(&stream, Z_NO_FLUSH);
        // Cuts off what inflate left unused: from 65536 bytes with room for 65536 more and 60000
        // unused, 71072 remain.
        out.resize(old_size + room - stream.avail_out);
        if (status == Z_STREAM_END) {
            if (out.size() > cap)
                return std::unexpected("the file unpacks to more than " + source_archive_cap_text(cap));
            return out;
        }
        // Z_BUF_ERROR only says that this round made no progress. It is final when no input is
        // left, since the end mark can then no longer come; otherwise the loop goes on with new
        // input or room.
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed == bytes.size())
            return std::unexpected(std::string("the gzip stream ends early"));
        if (status != Z_OK && status != Z_BUF_ERROR)
            return std::unexpected(stream.msg != nullptr ? std::string(stream.msg) : std::string("the gzip data is damaged"));
    }
}

Result<void> source_archive_write_main(SourceArchiveFolder& folder, std::string const& content)
{
    auto const written = [&]() -> Result<void> {
        // Opening with no components gives the target itself and creates it if missing, which
        // matters because a stream that was no tar has not touched the folder.
        auto root = QV_TRY(folder.open({}));
        auto file = QV_TRY(create_file_for_write(root.get(), "main.tex"));
        if (int const error = files::write_fully(file.get(), content); error != 0)
            return std::unexpected(source_archive_errno(error));
        return source_archive_close(file);
    }();
    if (!written.has_value())
        return std::unexpected("write main.tex: " + written.error());
    return {};
}

// Files written from the ZIP; folders are not counted.
Result<std::size_t> source_archive_unpack_zip(std::string_view bytes, SourceArchiveFolder& folder,
    SourceArchiveLimits const& limits)
{
    QV_TRY(load_archive_library());
    SourceArchiveReader reader;
    auto* const handle = reader.get();
    if (handle == nullptr)
        return std::unexpected(std::string("zip open: out of memory"));
    archive_api().archive_read_support_format_zip(handle);
    if (archive_api().archive_read_open_memory(handle, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected("zip open: " + reader.error_text());
    std::size_t seen = 0;
    std::size_t files = 0;
    std::uint64_t written = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int const status = archive_api().archive_read_next_header(handle, &entry);
        if (status == ARCHIVE_EOF)
            break;
        // The reader takes in the central directory with the first header.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return std::unexpected((seen == 0 ? "zip open: " : "zip entry: ") + reader.error_text());
        if (++seen > limits.entries)
            return std::unexpected("zip entry: " + source_archive_too_many(limits));
        char const* raw = source_archive_entry_name(entry);
        // An unreadable name becomes an empty one, so such a file is skipped below, where the tar
        // route would stop with an error.
        std::string_view const name = raw != nullptr ? std::string_view(raw) : std::string_view();
        // A trailing slash marks a folder in ZIP names, so either sign is enough, even if the
        // entry's type says otherwise.
        bool const is_dir = archive_api().archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/');
        auto const parts = source_archive_components(name);
        if (!parts.has_value() || (!is_dir && parts->empty())) {
            log::warn(kSourceArchiveOpenReviewTarget, "zip: entry name escapes archive root, skipping");
            continue;
        }
        if (!source_archive_is_plain(entry))
            continue;
        // This joined path serves messages only; the writing goes through descriptors.
        auto const output = folder.path() / source_archive_join(*parts);
        auto const shown = source_archive_path_display(output);
        if (is_dir) {
            auto const made = [&]() -> Result<void> {
                QV_TRY(source_archive_check_length(folder, *parts));
                QV_TRY(folder.open(*parts));
                return {};
            }();
            if (!made.has_value())
                return std::unexpected(fmt::format("zip mkdir {}: {}", shown, made.error()));
            continue;
        }
        if (auto const length = source_archive_check_length(folder, *parts); !length.has_value())
            return std::unexpected(fmt::format("zip create {}: {}", shown, length.error()));
        auto parent = folder.open(std::span(*parts).first(parts->size() - 1));
        if (!parent.has_value()) {
            // The error is always set here, so this always returns, and `parent` can be used below
            // without another test.
            QV_TRY(mkparent_error(parent.error(), output.parent_path()));
        }
        auto file = create_file_for_write(parent->get(), parts->back());
        if (!file.has_value())
            return std::unexpected(fmt::format("zip create {}: {}", shown, file.error()));
        auto copied = source_archive_copy(handle, file->get(), written, limits);
        // Close is tried only after a full copy, so a copy error is not replaced by a later one.
        if (copied.has_value())
            copied = source_archive_close(*file);
        if (!copied.has_value())
            return std::unexpected(fmt::format("zip extract {}: {}", shown, copied.error()));
        ++files;
    }
    return files;
}

// Empties the target folder before an unpack: a link standing there is
// removed itself, never followed.
Result<void> source_archive_prepare(std::filesystem::path const& target)
{
    std::error_code failure;
    auto const status = std::filesystem::symlink_status(target, failure);
    // A missing folder, or a parent that is no folder, leaves nothing to
    // clean; creating the folder then reports the latter.
    if (failure && failure != std::errc::no_such_file_or_directory && failure != std::errc::not_a_directory)
        return std::unexpected("clean source dir: " + os_error_text(failure));
    // A missing target may or may not also set the error code; the two conditions together accept
    // both.
    if (!failure && status.type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove_all(target, failure);
        if (failure)
            return std::unexpected("clean source dir: " + os_error_text(failure));
    }
    std::filesystem::create_directories(target, failure);
    if (failure)
        return std::unexpected("create source dir: " + os_error_text(failure));
    return {};
}

} // namespace

Result<void> mkparent_error(std::optional<std::string> const& failure, std::filesystem::path const& folder)
{
    if (!failure.has_value())
        return {};
    return std::unexpected(fmt::format("zip mkparent {}: {}", source_archive_path_display(folder), *failure));
}

// Opens `name` for writing below the folder and empties a file already there, so of two entries
// with the same name the later one wins. The link and FIFO protection covers the last component,
// so `name` should be a single one when the folders above it must not be links.
Result<files::UniqueFd> create_file_for_write(int folder_fd, std::string const& name)
{
    // O_NONBLOCK: a FIFO standing at the name fails at once instead of
    // waiting for a reader; O_NOFOLLOW: a link there is refused.
    files::UniqueFd file(::openat(folder_fd, name.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!file.valid()) {
        int const failure = errno;
        struct stat status {};
        if (failure == ELOOP && ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(status.st_mode))
            return std::unexpected(std::string("the file is a symbolic link"));
        return std::unexpected(source_archive_errno(failure));
    }
    // The open alone does not prove a regular file: a FIFO that already has a reader opens without
    // error. The check is made on the open descriptor, so the thing tested is the thing written
    // to.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(source_archive_errno(errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("the name is taken by something that is not a regular file"));
    return file;
}

// Folders above the file are resolved in the usual way, links included; only a link at the file
// itself is refused.
Result<files::UniqueFd> create_file_for_write(std::filesystem::path const& path)
{
    return create_file_for_write(AT_FDCWD, path.native());
}

Result<void> unpack_arxiv_source(std::string_view bytes, std::filesystem::path const& target,
    SourceArchiveLimits const& limits)
{
    SourceArchiveFolder folder(target);
    auto const end = QV_TRY(source_archive_unpack_tar(bytes, folder,
        SourceArchiveTarStyle { .path_context = "tar entry path", .write_context = "unpack", .log_unsafe = true }, limits));
    switch (end) {
    case SourceArchiveTarEnd::Unpacked:
        return {};
    case SourceArchiveTarEnd::NothingSafe:
        // Writing the tar stream itself as "main.tex" would hand the later
        // stages a file of tar headers; the source is unusable instead.
        return std::unexpected(std::string(kSourceArchiveOnlyUnsafe));
    case SourceArchiveTarEnd::NoTar:
        break;
    }
    // Only a stream without a single readable tar header gets here. The cap is the one for single
    // files, not the total used for the tar. Empty content is accepted and gives an empty
    // main.tex.
    auto content = source_archive_gunzip(bytes, limits.single_file_bytes);
    if (!content.has_value())
        return std::unexpected("read single-gz: " + content.error());
    return source_archive_write_main(folder, *content);
}

Result<bool> unpack_openreview_source(std::string_view bytes, std::filesystem::path const& target,
    SourceArchiveLimits const& limits)
{
    SourceArchiveFolder folder(target);
    // The explicit length makes the view cover exactly the four signature bytes. An error inside
    // the ZIP is returned at once. A ZIP without usable files falls through, fails the gzip test
    // and gives false.
    if (bytes.size() > 3 && bytes.starts_with(std::string_view("PK\x03\x04", 4))) {
        if (QV_TRY(source_archive_unpack_zip(bytes, folder, limits)) > 0)
            return true;
    }
    if (!source_archive_is_gzip(bytes))
        return false;
    auto const end = QV_TRY(source_archive_unpack_tar(bytes, folder,
        SourceArchiveTarStyle { .path_context = "tar path", .write_context = "tar unpack", .log_unsafe = false }, limits));
    switch (end) {
    case SourceArchiveTarEnd::Unpacked:
        return true;
    case SourceArchiveTarEnd::NothingSafe:
        return false;
    case SourceArchiveTarEnd::NoTar:
        break;
    }
    auto content = source_archive_gunzip(bytes, limits.single_file_bytes);
    if (!content.has_value())
        return std::unexpected("single-gz read: " + content.error());
    // An empty file counts as no source, so no main.tex is written for it.
    if (content->empty())
        return false;
    QV_TRY(source_archive_write_main(folder, *content));
    return true;
}

Result<void> unpack_arxiv_source_blocking(std::string_view bytes, std::filesystem::path const& target)
{
    // Returns an error if the folder cannot be emptied or created, before anything is unpacked
    // into leftovers of an earlier run.
    QV_TRY(source_archive_prepare(target));
    return unpack_arxiv_source(bytes, target);
}

Result<bool> unpack_openreview_source_blocking(std::string_view bytes, std::filesystem::path const& target)
{
    QV_TRY(source_archive_prepare(target));
    auto unpacked = unpack_openreview_source(bytes, target);
    // A failed unpack is logged and becomes false, so callers see an error only when preparing the
    // folder failed. Files written before the failure stay until the folder is next prepared.
    if (!unpacked.has_value()) {
        log::debug(kSourceArchiveOpenReviewTarget, "openreview-src unpack: not a known archive",
            { log::Field("error", unpacked.error()) });
        return false;
    }
    return *unpacked;
}

namespace {

// `dropped` is captured as a view and may be read long after this call, so it must refer to text
// that lives on, such as the literals passed below. `work` must not return anything that points
// into the bytes, because they are released before the answer is given.
template <class T, class Work>
void source_archive_spawn_job(rt::Runtime& runtime, SourceArchiveBytes bytes, std::string_view dropped,
    std::move_only_function<void(Result<T>)> done, Work work)
{
    // Answers with what the job gave, or, when the pool drops the job without
    // running it, with `dropped`.
    auto answer = std::make_shared<AnswerOnce<Result<T>>>(
        std::move(done), [dropped] { return Result<T>(std::unexpected(std::string(dropped))); });
    runtime.spawn_blocking([answer = std::move(answer), bytes = std::move(bytes), work = std::move(work)]() mutable {
        // A null pointer is treated as an empty archive.
        Result<T> outcome = work(bytes ? std::string_view(*bytes) : std::string_view());
        // The archive can be large: it is let go of before the caller goes on.
        bytes.reset();
        answer->answer(std::move(outcome));
    });
}

} // namespace

void unpack_arxiv_source_job(rt::Runtime& runtime, std::filesystem::path target, SourceArchiveBytes bytes,
    ArxivSourceJobDone done)
{
    source_archive_spawn_job<std::string>(runtime, std::move(bytes), "unpack arxiv source: the job did not run",
        std::move(done), [target = std::move(target)](std::string_view archive) -> Result<std::string> {
            QV_TRY(unpack_arxiv_source_blocking(archive, target));
            // The answer is the folder in display form, which differs from the real path when that
            // is not valid UTF-8.
            return source_archive_path_display(target);
        });
}

void unpack_openreview_source_job(rt::Runtime& runtime, std::filesystem::path target, SourceArchiveBytes bytes,
    OpenReviewSourceJobDone done)
{
    source_archive_spawn_job<bool>(runtime, std::move(bytes), "unpack openreview source: the job did not run",
        std::move(done), [target = std::move(target)](std::string_view archive) -> Result<bool> {
            return unpack_openreview_source_blocking(archive, target);
        });
}

} // namespace quorval::latex
