/*
 * Reads ZIP entries through libarchive, fed by callbacks that serve either bytes in memory or a
 * file descriptor. Opening an archive runs one full pass over the headers, which records each
 * regular file's name and its header number. A later read looks up that number, moves a kept pass
 * forward to the header (or starts a new pass when the header is already behind) and decompresses
 * in chunks under two caps. The kept pass and the running byte total are shared by all reads of
 * one archive, so even const reads change state.
 */
#include "doctext/zip_archive.h"

#include "base/archive_library.h"
#include "base/regular_file.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::doctext {

namespace {

// The archive's bytes: kept in memory, or an open file read with pread. An
// entry is never decompressed before it is asked for, so the memory an
// archive holds is its listing, not its content: a document with hundreds of
// MiB of images costs nothing until (unless) an image is read.
struct ZipSource {
    // Used only while file holds no valid descriptor; the read callback chooses between the two by
    // that test.
    std::string bytes;
    files::UniqueFd file;
    // The length of whichever source is in use, set before the first pass. All three callbacks
    // measure against it, so bytes appended to the file after opening are not seen.
    std::uint64_t size = 0;
};

constexpr std::size_t kZipFileBlock = 64 * 1024;
constexpr std::size_t kZipMemoryBlock = 1024 * 1024;
constexpr std::size_t kZipDataChunk = 64 * 1024;

// One sequential pass of libarchive over the source, with its own position,
// so that a new pass never disturbs the bytes or the descriptor.
class ZipPass {
public:
    explicit ZipPass(ZipSource const& source)
        : m_source(source)
    {
    }
    // libarchive holds the address of this object as callback data, so a pass must stay where it
    // was built. Deleting the copies also suppresses the implicit moves.
    ZipPass(ZipPass const&) = delete;
    ZipPass& operator=(ZipPass const&) = delete;
    ~ZipPass()
    {
        // A handle exists only after open() has loaded the library, so a pass that failed before
        // that never touches the function table.
        if (m_handle != nullptr)
            archive_api().archive_read_free(m_handle);
    }

    [[nodiscard]] Result<void> open()
    {
        // Must come first: the calls below go through the table that this loads.
        QV_TRY(load_archive_library());
        m_handle = archive_api().archive_read_new();
        if (m_handle == nullptr)
            return std::unexpected("out of memory");
        // Only ZIP, and no filters: a gzip or tar file is not an office document.
        archive_api().archive_read_support_format_zip(m_handle);
        archive_api().archive_read_set_callback_data(m_handle, this);
        archive_api().archive_read_set_read_callback(m_handle, &ZipPass::read_callback);
        archive_api().archive_read_set_seek_callback(m_handle, &ZipPass::seek_callback);
        archive_api().archive_read_set_skip_callback(m_handle, &ZipPass::skip_callback);
        // The callbacks have to be registered by now, because opening already reads from the
        // source through them. On failure the handle stays set, so error_text() can still ask it
        // for the cause.
        if (archive_api().archive_read_open1(m_handle) != ARCHIVE_OK)
            return std::unexpected(error_text());
        return {};
    }

    /// The next header, or nullptr at the end; an error when the archive is damaged.
    [[nodiscard]] Result<archive_entry*> next()
    {
        archive_entry* entry = nullptr;
        int const status = archive_api().archive_read_next_header(m_handle, &entry);
        if (status == ARCHIVE_EOF)
            return nullptr;
        // A warning (a name that does not convert, say) still gives a usable entry.
        if (status < ARCHIVE_WARN)
            return std::unexpected(error_text());
        // Counts every header, directories included, so that the numbers stored by list() mean the
        // same place in any later pass.
        ++m_next_header;
        return entry;
    }

    std::size_t next_header() const { return m_next_header; }
    archive* handle() const { return m_handle; }

    // Copies libarchive's text out of the handle, so the result outlives the pass. A fixed
    // sentence stands in when there is no handle or no text.
    std::string error_text() const
    {
        char const* text = m_handle != nullptr ? archive_api().archive_error_string(m_handle) : nullptr;
        return text != nullptr && *text != '\0' ? std::string(text) : std::string("the archive cannot be read");
    }

private:
    // Hands libarchive the next block and moves the position past it; returning 0 means end of
    // input. Memory is lent directly without a copy, while file data goes through m_block, a
    // member because libarchive uses the buffer after this function returns.
    static la_ssize_t read_callback(archive* handle, void* data, void const** buffer)
    {
        auto& pass = *static_cast<ZipPass*>(data);
        auto const& source = pass.m_source;
        if (pass.m_position >= source.size)
            return 0;
        std::uint64_t const left = source.size - pass.m_position;
        if (!source.file.valid()) {
            auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZipMemoryBlock));
            *buffer = source.bytes.data() + pass.m_position;
            pass.m_position += count;
            return static_cast<la_ssize_t>(count);
        }
        pass.m_block.resize(kZipFileBlock);
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZipFileBlock));
        for (;;) {
            ssize_t const got = ::pread(source.file.get(), pass.m_block.data(), want, static_cast<off_t>(pass.m_position));
            // A signal interrupted the call before any data arrived, so the same range is asked
            // for again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                // Stores the system's cause in the handle, where error_text() finds it once
                // libarchive reports the failure.
                archive_api().archive_set_error(handle, errno, "%s", errno_message(errno).c_str());
                return -1;
            }
            *buffer = pass.m_block.data();
            // A short read is fine: the position moves only by what arrived, and the next callback
            // continues from there.
            pass.m_position += static_cast<std::uint64_t>(got);
            return got;
        }
    }

    static la_int64_t seek_callback(archive*, void* data, la_int64_t offset, int whence)
    {
        auto& pass = *static_cast<ZipPass*>(data);
        la_int64_t base = 0;
        switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<la_int64_t>(pass.m_position); break;
        case SEEK_END: base = static_cast<la_int64_t>(pass.m_source.size); break;
        default: return ARCHIVE_FATAL;
        }
        // Offsets come from the archive's own (hostile) fields: keep the sum in range.
        if ((offset < 0 && base < -offset) || (offset > 0 && offset > INT64_MAX - base))
            return ARCHIVE_FATAL;
        // A position beyond the end is accepted here; the read callback then reports end of input.
        pass.m_position = static_cast<std::uint64_t>(base + offset);
        return base + offset;
    }

    // Skips at most what is left: at position 90 of 100, a request for 50 moves to 100 and returns
    // 10.
    static la_int64_t skip_callback(archive*, void* data, la_int64_t request)
    {
        auto& pass = *static_cast<ZipPass*>(data);
        if (request <= 0 || pass.m_position >= pass.m_source.size)
            return 0;
        auto const skipped = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), pass.m_source.size - pass.m_position);
        pass.m_position += skipped;
        return static_cast<la_int64_t>(skipped);
    }

    // A reference, so the source must outlive the pass and keep its address.
    ZipSource const& m_source;
    archive* m_handle = nullptr;
    std::uint64_t m_position = 0;
    std::vector<char> m_block;
    // The number of headers read so far, which is also the index of the next one. The entry last
    // returned is therefore at this value minus one.
    std::size_t m_next_header = 0;
};

// Prefers the UTF-8 form, falls back to the name as libarchive otherwise gives it, and returns an
// empty string when there is neither.
std::string zip_entry_name(archive_entry* entry)
{
    if (char const* name = archive_api().archive_entry_pathname_utf8(entry))
        return name;
    if (char const* name = archive_api().archive_entry_pathname(entry))
        return name;
    return {};
}

// Uses the largest unit that divides the cap exactly: 1 << 30 gives "1 GiB", 1536 MiB stays "1536
// MiB", and 1000 gives "1000 bytes".
std::string zip_cap_text(std::uint64_t bytes)
{
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
        return fmt::format("{} GiB", bytes >> 30);
    if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

// Whole treats an entry beyond the cap as an error; Prefix simply stops at its limit.
enum class ZipReadMode : bool { Whole, Prefix };

} // namespace

struct ZipArchive::Impl {
    // Passes refer to this member. Impl lives on the heap, so moving a ZipArchive does not move
    // it, and being declared before cursor it is destroyed after it.
    ZipSource source;
    std::vector<std::string> names;
    /// Each name's first regular-file entry, by its place among all headers.
    std::map<std::string, std::size_t, std::less<>> header_of;
    /// The pass the last read left off in, reused by a read further on.
    std::unique_ptr<ZipPass> cursor;
    // Content bytes returned by successful reads so far, prefixes included; a repeated read of one
    // entry counts again.
    std::uint64_t bytes_read = 0;
    std::uint64_t max_entry_bytes = kMaxEntryBytes;
    std::uint64_t max_document_bytes = kMaxDocumentBytes;

    // Walks all headers once without reading any content. One damaged header fails the whole
    // listing, and with it the opening of the archive.
    [[nodiscard]] Result<void> list()
    {
        ZipPass pass(source);
        QV_TRY(pass.open());
        for (;;) {
            auto* const entry = QV_TRY(pass.next());
            if (entry == nullptr)
                return {};
            if (archive_api().archive_entry_filetype(entry) != AE_IFREG)
                continue;
            auto name = zip_entry_name(entry);
            // The first entry of a repeated name wins in the map, while names keeps every
            // occurrence. With a directory at header 0 and a file at header 1, next_header() is 2
            // after the file, so 1 is stored.
            header_of.try_emplace(name, pass.next_header() - 1);
            names.push_back(std::move(name));
        }
    }

    /// Leaves the cursor on header `header` and returns its entry.
    [[nodiscard]] Result<archive_entry*> seek_to(std::size_t header)
    {
        // A sequential pass cannot go back. After header 3 was read next_header() is 4: header 5
        // is reached by going on, but header 3 itself needs a new pass, since its data may already
        // be consumed.
        if (cursor == nullptr || cursor->next_header() > header) {
            cursor.reset();
            auto pass = std::make_unique<ZipPass>(source);
            QV_TRY(pass->open());
            // Only an opened pass becomes the cursor, so a failed open leaves it null and the next
            // read tries again.
            cursor = std::move(pass);
        }
        while (cursor->next_header() <= header) {
            auto next = cursor->next();
            if (!next.has_value() || *next == nullptr) {
                // The listing pass saw this header; a pass that cannot reach it
                // again is broken, and the next read starts afresh.
                auto error = next.has_value() ? std::string("the archive ends early") : std::move(next).error();
                cursor.reset();
                return std::unexpected(std::move(error));
            }
            if (cursor->next_header() - 1 == header)
                return *next;
        }
        return std::unexpected("the archive cannot be read");
    }

    // Decompresses the entry the cursor stands on, so seek_to() must have just returned it.
    // Leaving early, at a cap or after a prefix, keeps the cursor usable: the next header call
    // skips the rest of the entry.
    [[nodiscard]] std::expected<std::string, EntryError> read_data(archive_entry* entry, ZipReadMode mode, std::size_t max_bytes)
    {
        auto const too_large = [&] {
            return std::unexpected(EntryError { EntryError::Kind::read, "entry is larger than " + zip_cap_text(max_entry_bytes) });
        };
        // The declared size can lie, so it only lets an honest large entry
        // fail before any decompression; the count below is what holds.
        if (mode == ZipReadMode::Whole && archive_api().archive_entry_size_is_set(entry)
            && static_cast<std::uint64_t>(archive_api().archive_entry_size(entry)) > max_entry_bytes)
            return too_large();
        std::uint64_t const limit = mode == ZipReadMode::Whole ? max_entry_bytes : std::min<std::uint64_t>(max_bytes, max_entry_bytes);
        // Stops at zero rather than wrapping, since lowered limits can fall below what was already
        // read.
        std::uint64_t const document_left = max_document_bytes > bytes_read ? max_document_bytes - bytes_read : 0;
        std::string content;
        for (;;) {
            // One byte past the limit is enough to know it was passed.
            std::uint64_t const room = mode == ZipReadMode::Whole ? limit + 1 - content.size() : limit - content.size();
            if (room == 0)
                break;
            auto const chunk = static_cast<std::size_t>(std::min<std::uint64_t>(room, kZipDataChunk));
            auto const old_size = content.size();
            content.resize(old_size + chunk);
            la_ssize_t const got = archive_api().archive_read_data(cursor->handle(), content.data() + old_size, chunk);
            if (got < 0) {
                // The text must be taken before the reset, which frees the handle that holds it.
                auto text = cursor->error_text();
                cursor.reset();
                return std::unexpected(EntryError { EntryError::Kind::read, std::move(text) });
            }
            // Trims the buffer to what was delivered; at the end of the entry this removes the
            // whole unused chunk.
            content.resize(old_size + static_cast<std::size_t>(got));
            if (got == 0)
                break;
            if (mode == ZipReadMode::Whole && content.size() > limit)
                return too_large();
            // Checked after each chunk, so content overshoots the document cap by at most one
            // chunk before the read fails.
            if (content.size() > document_left)
                return std::unexpected(EntryError {
                    EntryError::Kind::read, "entries read from the archive are larger than " + zip_cap_text(max_document_bytes) + " together" });
        }
        bytes_read += content.size();
        return content;
    }

    [[nodiscard]] std::expected<std::string, EntryError> read(std::string_view name, ZipReadMode mode, std::size_t max_bytes)
    {
        auto const found = header_of.find(name);
        if (found == header_of.end())
            return std::unexpected(EntryError { EntryError::Kind::missing, "no such entry in the archive" });
        auto entry = seek_to(found->second);
        if (!entry.has_value())
            return std::unexpected(EntryError { EntryError::Kind::missing, std::move(entry).error() });
        return read_data(*entry, mode, max_bytes);
    }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

// The moves and the destructor are defaulted here, where Impl is complete, because unique_ptr
// needs the full type to delete it.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::filesystem::path const& path)
{
    // A named pipe named like a document must not hang the open.
    auto file = files::open_regular_file(path);
    if (!file)
        return std::unexpected(file.error().text());
    return from_file(std::move(file->fd));
}

// The descriptor may be of any kind, so it is checked before use. A directory gets the system's
// own wording, and pipes, sockets and devices are refused because reading needs a fixed size and
// free positioning.
Result<ZipArchive> ZipArchive::from_file(files::UniqueFd file)
{
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    if (S_ISDIR(status.st_mode))
        return std::unexpected(os_error_text(std::make_error_code(std::errc::is_a_directory)));
    if (!S_ISREG(status.st_mode))
        return std::unexpected("not a regular file");
    auto impl = std::make_unique<Impl>();
    impl->source.size = static_cast<std::uint64_t>(status.st_size);
    impl->source.file = std::move(file);
    QV_TRY(impl->list());
    return ZipArchive(std::move(impl));
}

Result<ZipArchive> ZipArchive::from_bytes(std::string bytes)
{
    auto impl = std::make_unique<Impl>();
    // The size has to be taken before the string is moved away.
    impl->source.size = bytes.size();
    impl->source.bytes = std::move(bytes);
    QV_TRY(impl->list());
    return ZipArchive(std::move(impl));
}

std::vector<std::string> const& ZipArchive::names() const
{
    return m_impl->names;
}

bool ZipArchive::contains(std::string_view name) const
{
    return m_impl->header_of.contains(name);
}

std::expected<std::string, EntryError> ZipArchive::read(std::string_view name) const
{
    return m_impl->read(name, ZipReadMode::Whole, 0);
}

std::expected<std::string, EntryError> ZipArchive::read_prefix(std::string_view name, std::size_t max_bytes) const
{
    return m_impl->read(name, ZipReadMode::Prefix, max_bytes);
}

// Sorting by header number lets the cursor move only forward. If "a" is header 0 and "b" header 1,
// the names {b, a, b} become (0,1), (1,0), (1,2), so visit gets index 1, then 0, then 2.
void ZipArchive::read_each(std::span<std::string const> names, EntryVisitor const& visit) const
{
    std::vector<std::pair<std::size_t, std::size_t>> wanted; // (header, index in names)
    std::vector<std::size_t> missing;
    for (std::size_t index = 0; index < names.size(); ++index) {
        auto const found = m_impl->header_of.find(names[index]);
        if (found == m_impl->header_of.end())
            missing.push_back(index);
        else
            wanted.emplace_back(found->second, index);
    }
    std::sort(wanted.begin(), wanted.end());
    for (std::size_t at = 0; at < wanted.size();) {
        std::size_t const header = wanted[at].first;
        std::size_t end = at;
        while (end < wanted.size() && wanted[end].first == header)
            ++end;
        std::expected<std::string, EntryError> content;
        // A failed entry does not end the loop: its error goes to visit, and the next seek_to()
        // continues or opens a new pass.
        if (auto entry = m_impl->seek_to(header); entry.has_value())
            content = m_impl->read_data(*entry, ZipReadMode::Whole, 0);
        else
            content = std::unexpected(EntryError { EntryError::Kind::missing, std::move(entry).error() });
        // The same name asked for twice gets the same entry twice.
        for (std::size_t same = at; same + 1 < end; ++same) {
            if (!visit(wanted[same].second, content))
                return;
        }
        // The last request for an entry takes the content by move; only the earlier duplicates pay
        // for a copy.
        if (!visit(wanted[end - 1].second, std::move(content)))
            return;
        at = end;
    }
    for (auto const index : missing) {
        if (!visit(index, std::unexpected(EntryError { EntryError::Kind::missing, "no such entry in the archive" })))
            return;
    }
}

// Applies to later reads; the bytes already counted are kept.
void ZipArchive::set_limits_for_testing(std::uint64_t max_entry_bytes, std::uint64_t max_document_bytes)
{
    m_impl->max_entry_bytes = max_entry_bytes;
    m_impl->max_document_bytes = max_document_bytes;
}

} // namespace quorval::doctext
