/*
 * Two paths lead a PDF into compress_pdf_bytes: a stored file is stamped, read, compressed,
 * stamped again and replaced, while downloaded bytes are compressed if possible and written in
 * either case. The asynchronous forms first wait for a permit, then run that work as a blocking
 * job. From there on, a PermitJob carries the permit and the completion callback together, so
 * every exit from the job settles both. The blocking forms wrap the downloaded path in a promise
 * and wait for its answer.
 */
#include "pdf/compress_entry.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/runtime.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quorval::pdf {

static constexpr std::string_view kCompressEntryLogTarget = "orvantis_core::pdf::compress";

Result<PdfFileStamp> pdf_file_stamp(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected("pdf compress: stat " + path.string() + ": " + os_errno_text(errno));
    // Whole seconds are scaled before the nanoseconds are added, so 3 s and 5 ns give
    // 3,000,000,005. Two writes within one second can thus still differ.
    return PdfFileStamp {
        static_cast<std::uint64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
    };
}

// The whole file, read straight into the buffer the compressor takes.
static Result<std::vector<std::byte>> read_stored_pdf(std::filesystem::path const& path)
{
    auto const fail = [&](int error_number) {
        return std::unexpected("pdf compress: read " + path.string() + ": " + os_errno_text(error_number));
    };
    auto file = files::open_regular_file(path);
    if (!file) {
        // This kind is reported by its message; the other kinds go through the errno text of their
        // code.
        if (file.error().kind == files::IoError::Kind::InvalidInput)
            return std::unexpected("pdf compress: " + file.error().message);
        return fail(file.error().code.value());
    }
    int const fd = file->fd.get();
    struct stat const& info = file->info;
    // The size from the open file is only a first guess for the buffer; the loop below finds the
    // real end.
    std::vector<std::byte> bytes(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
    std::size_t filled = 0;
    while (true) {
        // A full buffer also occurs for an unchanged file, because only a read of 0 ends the loop.
        // For 100 bytes, the first read can fill all 100, the buffer grows to 65,636, the next
        // read gives 0, and the final resize cuts it back to 100.
        if (filled == bytes.size())
            bytes.resize(bytes.size() + 65536); // The file grew since fstat.
        auto const got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            // A signal interrupted the read before any data came, so the same range is asked for
            // again.
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

Result<std::optional<CompressStats>> compress_pdf_in_place(std::filesystem::path const& path,
                                                           CompressOptions const& options)
{
    // Taken before the read, so that a change during the read or the compression shows up in the
    // second stamp.
    auto const before = QV_TRY(pdf_file_stamp(path));
    if (before.len > kMaxStoredPdfBytes) {
        log::debug(kCompressEntryLogTarget, "pdf compress: file too large; skipping",
            { { "path", path.string() }, { "bytes", before.len } });
        return std::nullopt;
    }
    auto bytes = QV_TRY(read_stored_pdf(path));
    auto compressed = QV_TRY(compress_pdf_bytes(bytes, options));
    if (!compressed)
        return std::nullopt;
    // The input is no longer needed, so its buffer is given up before the write.
    bytes = {};
    if (options.before_second_stamp)
        options.before_second_stamp();
    auto const after = QV_TRY(pdf_file_stamp(path));
    if (after != before) {
        log::info(kCompressEntryLogTarget, "pdf compress: file changed underneath us; keeping the newer copy",
            { { "path", path.string() } });
        return std::nullopt;
    }
    if (auto written = files::atomic_write_blocking(path, compressed->bytes); !written)
        return std::unexpected("pdf compress: write " + path.string() + ": " + written.error().text());
    return compressed->stats;
}

CompressedImport compress_pdf_on_import(std::vector<std::byte> bytes, CompressOptions const& options)
{
    // The compressor only views `bytes`, which is why the input can still be handed back whole on
    // the two paths without a rewrite. Running out of memory is thrown, not returned, and so
    // passes through to the caller.
    auto compressed = compress_pdf_bytes(bytes, options);
    if (!compressed) {
        log::debug(kCompressEntryLogTarget, "pdf compress: skipped", { { "error", compressed.error() } });
        return { std::move(bytes), std::nullopt };
    }
    // Here the call succeeded but the inner optional is empty: the document was left alone, which
    // is not logged.
    if (!*compressed)
        return { std::move(bytes), std::nullopt };
    auto const stats = (*compressed)->stats;
    log::info(kCompressEntryLogTarget, "pdf compress: shrank on import",
        { { "original", stats.original_size }, { "new", stats.new_size }, { "images", stats.images } });
    bytes = {};
    return { std::move((*compressed)->bytes), stats };
}

namespace {

// One permit held by a blocking job. Whatever way the job ends, also when the
// runtime drops it unrun, the permit goes back before `done` is told, and
// `done` is told exactly once.
template <class T>
class PermitJob {
public:
    PermitJob(CompressPermits& permits, std::move_only_function<void(Result<T>)> done, std::string lost_prefix)
        : m_permits(&permits)
        , m_done(std::move(done))
        , m_lost_prefix(std::move(lost_prefix))
    {
    }
    // The source is emptied explicitly, so its destructor neither releases the permit a second
    // time nor calls `done`. This matters because the job is moved into the closure handed to the
    // runtime.
    PermitJob(PermitJob&& other) noexcept
        : m_permits(std::exchange(other.m_permits, nullptr))
        , m_done(std::exchange(other.m_done, nullptr))
        , m_lost_prefix(std::move(other.m_lost_prefix))
    {
    }
    PermitJob& operator=(PermitJob&&) = delete;
    ~PermitJob()
    {
        // After finish() this does nothing, since the callback is already gone. The catch is
        // needed because an exception leaving a destructor ends the program.
        try {
            fail("background task failed");
        } catch (...) {
            // A completion that throws while the job is torn down has nowhere to report to.
        }
    }

    /// Returns the permit; the caller then reports through the returned callback.
    std::move_only_function<void(Result<T>)> finish()
    {
        // Both members are exchanged for null, which makes a second call harmless: it releases
        // nothing and returns an empty callback. Callers must therefore test the result before
        // calling it.
        if (auto* permits = std::exchange(m_permits, nullptr))
            permits->release();
        return std::exchange(m_done, nullptr);
    }

    void fail(std::string const& reason)
    {
        if (auto done = finish())
            done(std::unexpected(m_lost_prefix + reason));
    }

private:
    CompressPermits* m_permits;
    std::move_only_function<void(Result<T>)> m_done;
    std::string m_lost_prefix;
};

} // namespace

void compress_pdf_file_async(rt::Runtime& runtime, std::filesystem::path path, CompressFileDone done,
                             CompressPermits* limit, CompressOptions options)
{
    using Outcome = std::optional<CompressStats>;
    // Held by reference until the job ends, so a limit passed in must outlive the job.
    auto& permits = limit ? *limit : runtime.heavy_job_permits();
    permits.acquire([&runtime, &permits, path = std::move(path), done = std::move(done),
                        options = std::move(options)]() mutable {
        // The PermitJob is built as soon as the permit is granted, before the runtime takes the
        // closure, so a closure destroyed without running still returns the permit and reports.
        runtime.spawn_blocking([job = PermitJob<Outcome>(permits, std::move(done), "pdf compress: worker panicked: "),
                                   path = std::move(path), options = std::move(options)]() mutable {
            Result<Outcome> result;
            try {
                result = compress_pdf_in_place(path, options);
            } catch (std::exception const& e) {
                // Reached, for example, by the std::bad_alloc of the compressor; ordinary failures
                // travel inside `result` instead.
                job.fail(e.what());
                return;
            }
            if (auto reply = job.finish())
                reply(std::move(result));
        });
    });
}

void compress_downloaded_pdf(rt::Runtime& runtime, std::vector<std::byte> bytes, std::filesystem::path path,
                             CompressDownloadDone done, CompressPermits* limit, CompressOptions options)
{
    auto& permits = limit ? *limit : runtime.heavy_job_permits();
    permits.acquire([&runtime, &permits, bytes = std::move(bytes), path = std::move(path), done = std::move(done),
                        options = std::move(options)]() mutable {
        runtime.spawn_blocking([&runtime, job = PermitJob<void>(permits, std::move(done), "pdf compress: worker failed: "),
                                   bytes = std::move(bytes), path = std::move(path),
                                   options = std::move(options)]() mutable {
            CompressedImport imported;
            try {
                // Compressor errors come back as the unchanged input and are still written; only
                // an exception prevents the write.
                imported = compress_pdf_on_import(std::move(bytes), options);
            } catch (std::exception const& e) {
                job.fail(e.what());
                return;
            }
            // From here `reply` alone carries the answer, and the write no longer occupies a
            // permit.
            auto reply = job.finish();
            if (!reply)
                return;
            files::atomic_write(runtime, std::move(path), std::move(imported.bytes),
                [reply = std::move(reply)](files::IoResult<void> written) mutable {
                    if (!written)
                        reply(std::unexpected(written.error().text()));
                    else
                        reply({});
                });
        });
    });
}

Result<void> compress_downloaded_pdf_blocking(rt::Runtime& runtime, std::vector<std::byte> bytes,
    std::filesystem::path const& path)
{
    // The callback refers to this local promise, which stays alive because get() below holds the
    // function until the answer is set.
    std::promise<Result<void>> stored;
    auto answer = stored.get_future();
    compress_downloaded_pdf(runtime, std::move(bytes), path,
        [&stored](Result<void> result) { stored.set_value(std::move(result)); });
    return answer.get();
}

Result<void> compress_downloaded_pdf_blocking(rt::Runtime& runtime, std::string_view body,
    std::filesystem::path const& path)
{
    // The text is copied into a vector because the job takes ownership of its bytes.
    auto const* first = reinterpret_cast<std::byte const*>(body.data());
    return compress_downloaded_pdf_blocking(runtime, std::vector<std::byte>(first, first + body.size()), path);
}

} // namespace quorval::pdf
