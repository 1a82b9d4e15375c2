/*
 * Gives the importers and attaches their blocking steps on a paper folder, plus the text forms of
 * paths and addresses. An import makes its folder here first, fills it, and hands the same path
 * back for removal when a later step fails; an attach instead has an existing folder resolved. No
 * state is kept between calls, and the lock table comes from the caller.
 */
#include "imports/import_steps.h"

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "pipeline/lookups.h"
#include "records/metadata_yaml.h"
#include "records/attachments.h"

#include <system_error>

namespace quorval::imports {

namespace fs = std::filesystem;

/// Long enough for a large PDF on a slow line; the stall check ends a dead one sooner.
static constexpr std::chrono::minutes kImportTransferLimit { 30 };
// In bytes per second. How long a transfer may stay below it is not set here and remains the
// client options' default.
static constexpr std::uint32_t kImportLowSpeedBytes = 1024;

Result<NewPaperFolder> new_paper_folder(fs::path const& parent_dir)
{
    auto id = random_uuid_v4();
    if (!id)
        return std::unexpected(std::string("the system's random source cannot be read"));
    auto folder = parent_dir / *id;
    std::error_code error;
    // An existing folder is no error to create_directories, so it is the random id that makes the
    // folder new.
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(os_error_text(error));
    return NewPaperFolder { std::move(*id), std::move(folder) };
}

void remove_new_paper_folder(fs::path const& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void record_downloaded_pdf(rt::KeyedLocks& folder_locks, fs::path const& pdf, fs::path const& folder,
    std::string_view source_url, PdfRecordLog const& log)
{
    std::vector<records::Attachment> items { records::new_file_attachment(pdf, folder, std::string(source_url)) };
    auto const written = records::write_attachments_file_blocking(folder_locks, folder, items);
    if (!written)
        log::warn(log.target, log.message, { { "error", written.error() } });
}

std::expected<fs::path, AttachRefusal> attach_paper_folder(std::string_view root_path, std::string const& paper_id)
{
    // The id comes from the front end and names a folder the attach
    // rewrites: it may only ever be a paper folder directly inside the root.
    fs::path const root(root_path);
    // The name test must come first: joining an absolute path drops the root, so "/u" joined with
    // "/etc" gives "/etc".
    if (!records::paper_id_is_folder_name(paper_id) || !pipeline::paper_folder_is_direct_child(root / paper_id, root))
        return std::unexpected(AttachRefusal { "invalid paper id: \"" + paper_id
                + "\" (a paper id is one folder name directly in the universe root)",
            "parse-error" });
    auto const folder = root / paper_id;
    std::error_code error;
    // A folder that cannot be examined also counts as not found. No lock is held, so the answer
    // describes this moment.
    if (!fs::exists(folder, error) || error)
        return std::unexpected(AttachRefusal { "paper folder not found: " + import_path_text(folder), "not-found" });
    if (!fs::exists(folder / "metadata.yaml", error) || error)
        return std::unexpected(AttachRefusal { "metadata.yaml missing in paper folder", "not-found" });
    return folder;
}

std::string import_path_text(fs::path const& path)
{
    auto const& bytes = path.native();
    if (is_valid_utf8(bytes))
        return bytes;
    std::string out;
    // next_code_point moves `i` past what it read, so the loop has no step of its own.
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

std::string import_log_url(std::string_view url)
{
    return url_for_log(url);
}

net::HttpClient import_http_client()
{
    net::HttpClientOptions options;
    options.timeout = kImportTransferLimit;
    options.low_speed_bytes = kImportLowSpeedBytes;
    return net::HttpClient(std::move(options));
}

} // namespace quorval::imports
