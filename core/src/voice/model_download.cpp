/*
 * Downloads one speech model file, either from a ready job or from hub arguments that are first
 * turned into an address. Both entry points meet in model_download_registered, which puts a cancel
 * flag in ActiveDownloads, runs the transfer, takes the flag out again and reports a failure. The
 * transfer itself holds a lock on the destination, accepts a file that is already there, and
 * otherwise lets net write a partial file beside it. Cancelling works from another thread through
 * the shared flag, so only the flag table needs its mutex.
 */
#include "voice/model_download.h"

#include "base/cancel.h"
#include "base/json_record.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "net/download.h"
#include "net/pinned_download.h"
#include "net/service_urls.h"
#include "net/url_checks.h"
#include "voice/model_files.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

namespace quorval::json {

template <>
struct Record<voice::DownloadArgs> {
    static constexpr auto description = describe<voice::DownloadArgs>("DownloadArgs", ArrayForm::Allowed,
        field("id", &voice::DownloadArgs::id), field("repo", &voice::DownloadArgs::repo), field("file", &voice::DownloadArgs::file),
        field("remotePath", &voice::DownloadArgs::remote_path), field("revision", &voice::DownloadArgs::revision));
};

Result<voice::DownloadArgs> Decoder<voice::DownloadArgs>::decode(Json const& value)
{
    return decode_record<voice::DownloadArgs>(value);
}

} // namespace quorval::json

namespace quorval::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelDownloadLogTarget = "local_models";

// Each segment of a hub path is encoded on its own, so a "/" the front end
// sends stays a separator, while anything that could leave the repository's
// path or end it early (a "..", a query or fragment mark, a backslash that
// some servers read as "/") is refused rather than encoded.
Result<std::string> model_download_encode_path(std::string_view value, std::string_view refusal)
{
    auto refuse = [refusal] { return std::unexpected(std::string(refusal)); };
    // The ".." test covers the whole text, not just whole segments, so "a..b" is refused too.
    if (value.empty() || value.find("..") != std::string_view::npos)
        return refuse();
    std::string out;
    out.reserve(value.size());
    std::size_t segment_length = 0;
    for (char const c : value) {
        // Where char is signed, a byte from 0x80 up would be negative: it would pass for a control
        // character below, and its shifted value could not index kHex.
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '?' || c == '#' || c == '\\')
            return refuse();
        if (c == '/') {
            // A "/" with nothing before it in its segment is a leading slash or the second of
            // "//".
            if (segment_length == 0)
                return refuse();
            segment_length = 0;
            out.push_back('/');
            continue;
        }
        ++segment_length;
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            // Each byte is encoded by itself: a space (0x20) gives 0x2 and 0x0, so "%20", and a
            // two-byte UTF-8 letter gives two such groups. A "%" in the input becomes "%25", so
            // text that is already encoded gets encoded a second time.
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    // The loop checks a segment only when a "/" follows it, so a trailing slash, as in "owner/",
    // is caught here.
    if (segment_length == 0)
        return refuse();
    return out;
}

// The lower-cased expected digest: net's download compares it exactly with
// its own lower-case text, which then means equal ignoring ASCII case.
std::optional<std::string> model_download_expected_digest(std::optional<std::string> const& sha256)
{
    if (!sha256)
        return std::nullopt;
    return text::ascii_lower(*sha256);
}

// An address that does not parse or has no host counts as not local, which leaves the stricter
// HTTPS-only rule in force.
bool model_download_redirects_may_be_plain(std::string_view url)
{
    auto const parsed = Url::parse(url);
    return parsed && parsed->host && net::is_loopback_host(*parsed->host);
}

std::string model_download_failure_text(net::DownloadError const& error, DownloadJob const& job,
    net::PinnedTransfer const& run)
{
    // Every listed kind returns, so a kind added to the enum needs a case here and in
    // model_download_keeps_partial; falling through to std::unreachable is undefined behaviour.
    switch (error.kind) {
    case net::DownloadErrorKind::Status:
        // Without a response head the status is shown as 0.
        return fmt::format("HTTP {} fetching {} - check the repo/filename.", error.head ? error.head->status : 0, job.file);
    case net::DownloadErrorKind::Unreached:
        return "Request failed: " + error.message;
    case net::DownloadErrorKind::Interrupted:
        return "Stream error: " + error.message;
    case net::DownloadErrorKind::Cancelled:
    case net::DownloadErrorKind::Stopped:
        return "Cancelled";
    case net::DownloadErrorKind::Write:
        // One error kind covers two moments: whether the partial file had been created tells a
        // failed write from a failed creation.
        return (run.partial_created ? "Write failed: " : "Couldn't create file: ") + error.message;
    case net::DownloadErrorKind::Close:
        return "Flush failed: " + error.message;
    case net::DownloadErrorKind::Rename:
        return "Finalize failed: " + error.message;
    case net::DownloadErrorKind::ChecksumUnavailable:
    case net::DownloadErrorKind::ChecksumFailed:
        return fmt::format("Couldn't compute the checksum of {}.", job.file);
    case net::DownloadErrorKind::Mismatch:
        return fmt::format("The download of {} was corrupted (checksum mismatch). Try again.", job.file);
    }
    std::unreachable();
}

// Which failures leave "<file>.part" behind. A cancelled or corrupted
// download, and a body that ended short of its announced length, are never
// worth keeping; the rest are left as they are and the next download of the
// same file starts the partial file afresh anyway.
bool model_download_keeps_partial(net::DownloadError const& error, net::PinnedTransfer const& run)
{
    switch (error.kind) {
    case net::DownloadErrorKind::Cancelled:
    case net::DownloadErrorKind::Stopped:
    case net::DownloadErrorKind::Mismatch:
    case net::DownloadErrorKind::ChecksumUnavailable:
    case net::DownloadErrorKind::ChecksumFailed:
        return false;
    case net::DownloadErrorKind::Interrupted:
        // With 1000 bytes announced and 400 received the body is short, so the partial file goes.
        // It stays when no length was announced or when all 1000 bytes had arrived before the
        // error.
        return !(error.head && error.head->content_length && run.received < *error.head->content_length);
    case net::DownloadErrorKind::Status:
    case net::DownloadErrorKind::Unreached:
    case net::DownloadErrorKind::Write:
    case net::DownloadErrorKind::Close:
    case net::DownloadErrorKind::Rename:
        return true;
    }
    std::unreachable();
}

// The checks run from cheapest to dearest: name, refusal, lock, existing file, and only then the
// network. A bad file name is therefore reported ahead of a bad hub address.
Result<void> run_model_download(ModelDownloadContext const& context, fs::path const& folder, DownloadJob const& job,
    rt::CancellationToken const& flag, std::optional<std::string> const& refusal, net::DownloadEventSink const& emit)
{
    // The name is joined to the folder below, so it has to be a single path component before any
    // path is built from it.
    QV_TRY(validate_model_filename(job.file));
    if (refusal)
        return std::unexpected(*refusal);

    auto const destination = folder / job.file;
    // Held until the rename: two downloads writing one partial file would
    // mix their bytes, and the second would replace the first's result.
    rt::KeyedLock const holding(*context.destinations, rt::path_lock_key(destination), std::try_to_lock);
    // The lock is only tried, so a second download of the same file fails at once instead of
    // waiting for the first.
    if (!holding)
        return std::unexpected(fmt::format("A download of {} is already running.", job.file));

    std::error_code error;
    // Looking under the lock means no other download holding the same key can be renaming its
    // result into place meanwhile.
    if (fs::is_regular_file(destination, error)) {
        auto const size = fs::file_size(destination, error);
        // The file counts as done even if its size cannot be read; 0 then stands in for the error
        // value file_size returns. An expected digest is not compared on this path.
        emit(net::DownloadDone { job.file, error ? 0 : size });
        return {};
    }

    auto const client = QV_TRY(download_http_client());

    net::PinnedFile file;
    file.url = job.url;
    // A model must arrive over TLS; only a server on this computer (a test's
    // or a mirror's) may send it on to plain http.
    file.redirects = model_download_redirects_may_be_plain(job.url) ? net::RedirectSchemes::HttpOrHttps
                                                                     : net::RedirectSchemes::HttpsOnly;
    file.target = destination;
    file.partial = destination;
    // Appending to the path extends the file name, so "base.bin" becomes "base.bin.part" in the
    // same folder. delete_model_file builds the same name to find leftovers.
    file.partial += kModelPartialSuffix;
    file.sha256 = model_download_expected_digest(job.sha256);
    file.digest = net::DigestWhen::Expected;
    file.speed_floor = context.speed_floor;
    file.cancel = flag;
    file.progress_step = kModelDownloadProgressStep;
    file.report_start = net::ReportStart::Yes;

    auto const fetched = net::download_pinned_file(client, file, emit, model_download_keeps_partial);
    // The failure carries the transfer's state as well, because the wording for a write error
    // depends on partial_created.
    if (!fetched)
        return std::unexpected(model_download_failure_text(fetched.error().error, job, fetched.error().transfer));
    emit(net::DownloadDone { job.file, fetched->size });
    return {};
}

// Wraps a run with its registration. A refusal found before the run is passed in rather than
// returned early, so it is logged and sent as an "error" message like any other failure.
Result<void> model_download_registered(ModelDownloadContext const& context, fs::path const& folder,
    DownloadJob const& job, std::optional<std::string> const& refusal, net::DownloadEventSink const& send)
{
    auto const emit = net::sink_or_drop(send);
    auto const flag = context.active->insert(job.id);
    auto outcome = run_model_download(context, folder, job, *flag, refusal, emit);
    // The flag leaves the table before the failure is sent, so whoever receives that message can
    // reuse the id. "Done" is sent from inside the run, while the flag is still registered.
    context.active->remove(job.id, flag);
    if (!outcome) {
        log::warn(kModelDownloadLogTarget, "model download failed", { { "file", job.file }, { "error", outcome.error() } });
        emit(net::DownloadFailed { outcome.error() });
    }
    return outcome;
}

} // namespace

ActiveDownloads::Flag ActiveDownloads::insert(std::string const& id)
{
    auto flag = std::make_shared<rt::CancellationToken>();
    std::lock_guard lock(m_mutex);
    // A replaced flag lives on in the download that owns it, but can no longer be reached by id.
    m_flags.insert_or_assign(id, flag);
    return flag;
}

void ActiveDownloads::remove(std::string const& id, Flag const& flag)
{
    std::lock_guard lock(m_mutex);
    // Comparing the flags protects a newer download: if A and then B register "x", the table holds
    // B's flag, and A's removal finds a different pointer and leaves it.
    if (auto it = m_flags.find(id); it != m_flags.end() && it->second == flag)
        m_flags.erase(it);
}

bool ActiveDownloads::cancel(std::string const& id)
{
    // This copy keeps the token alive after the lock is released, even if the download ends and
    // removes its entry in between.
    Flag flag;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_flags.find(id);
        if (it == m_flags.end())
            return false;
        flag = it->second;
    }
    // Outside the lock: cancelling runs the download's wake-up callback.
    flag->cancel();
    return true;
}

bool ActiveDownloads::contains(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    return m_flags.contains(id);
}

Result<net::HttpClient> download_http_client()
{
    return net::HttpClient::create(net::pinned_download_client_options());
}

std::string digest_to_hex(std::span<unsigned char const> digest)
{
    std::string out;
    hex_encode_lower(digest, out);
    return out;
}

Result<std::string> hub_model_url(std::string_view hub_base, DownloadArgs const& args)
{
    auto const repo = QV_TRY(model_download_encode_path(args.repo, "Invalid model repository."));
    // A revision may contain "/", as branch names do; each part is encoded and the separators
    // stay.
    auto const revision = QV_TRY(model_download_encode_path(args.revision.value_or("main"), "Invalid model revision."));
    auto const remote = QV_TRY(model_download_encode_path(args.remote_path.value_or(args.file), "Invalid model path."));
    // Repo "a/b" and file "my model.bin" with nothing else set give hub_base followed by
    // "/a/b/resolve/main/my%20model.bin?download=true".
    return fmt::format("{}/{}/resolve/{}/{}?download=true", hub_base, repo, revision, remote);
}

Result<void> download_model_file(ModelDownloadContext const& context, fs::path const& folder, DownloadJob const& job,
    net::DownloadEventSink const& send)
{
    return model_download_registered(context, folder, job, std::nullopt, send);
}

Result<void> download_hub_model(ModelDownloadContext const& context, fs::path const& folder, DownloadArgs const& args,
    net::DownloadEventSink const& send)
{
    auto const url = hub_model_url(context.urls->url(net::Service::HuggingFace), args);
    log::info(kModelDownloadLogTarget, "downloading model", { { "repo", args.repo }, { "file", args.file } });
    // When no address could be built, the refusal set below ends the run before job.url is read.
    // Hub jobs carry no digest.
    DownloadJob job { args.id, args.file, url.value_or(std::string()), std::nullopt };
    std::optional<std::string> refusal;
    if (!url)
        refusal = url.error();
    return model_download_registered(context, folder, job, refusal, send);
}

void cancel_download(ActiveDownloads& active, std::string const& id)
{
    (void)active.cancel(id);
}

} // namespace quorval::voice
