// ZIP containers of office documents and EPUB books, read through libarchive.
// Only regular-file entries are listed; every read is capped, so a hostile
// archive (a zip bomb, a huge entry) ends in an error instead of exhausting
// memory.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::doctext {

/// At most this much of one entry is read into memory.
inline constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;
/// At most this much of one document (a whole file, or all entries read from
/// one archive together) is read into memory.
inline constexpr std::uint64_t kMaxDocumentBytes = 1ull << 30;

/// Why an entry could not be read.
struct EntryError {
    enum class Kind {
        missing, ///< no such entry, or it cannot be opened
        read,    ///< reading or decompressing failed, or a cap was passed
    };
    Kind kind;
    /// The cause as a sentence ("entry is larger than 256 MiB", libarchive's text).
    std::string message;
};

/// Entries are found by name with libarchive's sequential reader, which
/// reads the central directory once per pass and seeks over the entries
/// between: a read of an entry after the one read last goes on from there,
/// a read of an earlier one starts a new pass. Readers of many entries in an
/// order of their own use read_each, one pass for all. Not safe to use from
/// two threads at once.
class ZipArchive {
public:
    /// Opens a file and reads its list of entries. The error is the cause
    /// alone (libarchive's text, or the system's for a file that cannot be
    /// read); callers add their own context.
    [[nodiscard]] static Result<ZipArchive> open(std::filesystem::path const& path);
    /// The same over bytes in memory (fuzzing, tests).
    [[nodiscard]] static Result<ZipArchive> from_bytes(std::string bytes);
    /// The same over a file the caller opened, so that a file that cannot be
    /// opened and one that is no archive can be told apart. The archive keeps
    /// the descriptor and reads it with pread only, never at its offset.
    [[nodiscard]] static Result<ZipArchive> from_file(files::UniqueFd file);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    /// Names of the regular-file entries, in archive order.
    [[nodiscard]] std::vector<std::string> const& names() const;
    [[nodiscard]] bool contains(std::string_view name) const;

    /// The whole content of an entry; passing kMaxEntryBytes, or
    /// kMaxDocumentBytes over all reads of this archive, is a read error.
    [[nodiscard]] std::expected<std::string, EntryError> read(std::string_view name) const;
    /// At most the first `max_bytes` of an entry; a longer entry is cut, not an error.
    [[nodiscard]] std::expected<std::string, EntryError> read_prefix(std::string_view name,
                                                                     std::size_t max_bytes) const;

    /// Reads the entries named in `names` in one pass, in archive order, and
    /// hands each result to `visit` with the index of its name in `names`
    /// (missing names last), until `visit` returns false. Same caps as read().
    using EntryVisitor = std::function<bool(std::size_t index, std::expected<std::string, EntryError> content)>;
    void read_each(std::span<std::string const> names, EntryVisitor const& visit) const;

    /// Lower caps than kMaxEntryBytes and kMaxDocumentBytes, so that tests
    /// can pass them with small archives.
    void set_limits_for_testing(std::uint64_t max_entry_bytes, std::uint64_t max_document_bytes);

private:
    struct Impl;
    explicit ZipArchive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorval::doctext
