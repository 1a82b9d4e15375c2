#include "imports/import_steps.h"

#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "records/attachments.h"

#include <system_error>

namespace quorval::imports {

namespace fs = std::filesystem;

/// Long enough for a large PDF on a slow line; the stall check ends a dead one sooner.
static constexpr std::chrono::minutes kImportTransferLimit { 30 };
static constexpr std::uint32_t kImportLowSpeedBytes = 1024;

Result<NewPaperFolder> new_paper_folder(fs::path const& parent_dir)
{
    auto id = random_uuid_v4();
    if (!id)
        return std::unexpected(std::string("the system's random source cannot be read"));
    auto folder = parent_dir / *id;
    std::error_code error;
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

void record_downloaded_pdf(fs::path const& pdf, fs::path const& folder, std::string_view source_url,
    PdfRecordLog const& log)
{
    std::vector<records::Attachment> items { records::new_file_attachment(pdf, folder, std::string(source_url)) };
    auto const written = records::write_attachments_file_blocking(folder, items);
    if (!written)
        log::warn(log.target, log.message, { { "error", written.error() } });
}

std::string import_path_text(fs::path const& path)
{
    auto const& bytes = path.native();
    if (is_valid_utf8(bytes))
        return bytes;
    std::string out;
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

std::string import_log_url(std::string_view url)
{
    return url_for_log(url);
}

fetch::HttpClient import_http_client()
{
    fetch::HttpClientOptions options;
    options.timeout = kImportTransferLimit;
    options.low_speed_bytes = kImportLowSpeedBytes;
    return fetch::HttpClient(std::move(options));
}

} // namespace quorval::imports
