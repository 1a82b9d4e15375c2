/*
 * Brings the files behind a Zotero item's attachments into a paper's folder, keeps the folder's
 * attachment list in step, and writes the main document's text to fulltext.txt.
 * place_zotero_attachments settles the main PDF first, then goes through the remaining
 * attachments, picks a main entry if there is none, and writes the list once at the end. Each file
 * goes through place_zotero_attachment_file, which copies a local file or downloads a remote one.
 * An attachment that fails is counted and the run goes on with the next. write_zotero_fulltext
 * reads the list back from disk, so it has to run after the list is written.
 */
#include "zotero/files.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "doctext/document_text.h"
#include "doctext/zip_archive.h"
#include "net/download.h"
#include "records/attachments.h"
#include "records/zotero_names.h"
#include "zotero/files_internal.h"
#include "zotero/notes_block.h"
#include "zotero/annotations.h"
#include "zotero/web_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorval::zotero {

namespace placement {
namespace {

constexpr std::string_view kLogTarget = "orvantis_core::zotero::files";
// downloaded_head reads as many bytes as this text has, and the ZIP signature is tested on the
// same bytes. This one must therefore not become the shorter of the two: it has 5 bytes against 4.
constexpr std::string_view kPdfMagic = "%PDF-";
constexpr std::string_view kZipMagic = "PK\x03\x04";
/// A download may take far longer than an ordinary request; a stalled one is
/// still given up by the client's low-speed rule.
constexpr std::chrono::minutes kDownloadTimeout { 30 };

records::ZoteroAttachmentRecord naming_record(ZoteroAttachment const& attachment)
{
    return { std::string(zotero_link_mode_name(attachment.link_mode)), attachment.content_type, attachment.filename,
        attachment.title };
}

/// Whether the paper id can name a file in its folder: one plain component.
bool is_plain_file_name(std::string_view name)
{
    // The id is joined to the folder as a file name. A slash or ".." could lead out of the folder,
    // and a NUL would cut the path short in system calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

/// A path segment with everything but unreserved characters percent-encoded,
/// so that a key from outside cannot reach another path of the Web API.
std::string path_segment(std::string_view text)
{
    std::string out;
    // The bytes are taken as unsigned so that those from 0x80 up print as two hex digits and not
    // as a sign-extended number. "a/b" becomes "a%2Fb", and the two UTF-8 bytes C3 A9 become
    // "%C3%A9".
    for (unsigned char c : text) {
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating NUL.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string lowercase_extension_of(std::filesystem::path const& path)
{
    return records::lowercase_extension(path.filename().string());
}

bool is_html_name(std::filesystem::path const& path)
{
    auto const extension = lowercase_extension_of(path);
    return extension == "htm" || extension == "html" || extension == "xhtml";
}

std::string attachment_too_large(std::string_view key, std::uint64_t cap)
{
    // The cap is given in MiB only when that is exact: 52428800 reads "50 MiB", while 1500000
    // reads "1500000 bytes".
    bool const whole_mebibytes = cap >= (1u << 20) && cap % (1u << 20) == 0;
    auto const limit = whole_mebibytes ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes";
    return "attachment " + std::string(key) + ": file is larger than " + limit;
}

/// The first bytes of the downloaded file, for the format checks.
std::string downloaded_head(int fd)
{
    std::string head(kPdfMagic.size(), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        // pread leaves the descriptor's own offset where it was, so whoever uses the descriptor
        // next is not affected. It may return fewer bytes than asked, hence the loop. End of file
        // and a read error both end it with a shorter head, which then fails the signature tests.
        ssize_t const read = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    head.resize(got);
    return head;
}

// Gives true or an error text. The judge_body callback inspects the received body before it
// becomes the target, and it passes its reason for a refusal to the error switch through the
// shared `refusal`.
Result<bool> download_attachment(ZoteroAttachment const& attachment, std::filesystem::path const& target,
    ZoteroFileAccess const& access, RequirePdf require_pdf)
{
    // An access can be present without its web part, so this test is needed besides the caller's
    // test of the access itself.
    if (!access.web)
        return std::unexpected(std::string("web attachment requires Web API credentials"));
    auto const& web = *access.web;
    auto const url = web.base_url + "/users/" + path_segment(access.user_id) + "/items/" + path_segment(attachment.key)
        + "/file";

    // Set by judge_body when it refuses the file or places it itself.
    std::optional<std::string> refusal;
    net::DownloadOptions options;
    options.target = target;
    // The partial file lies in the target's own folder because a rename works only within one file
    // system. The sequence number keeps the temporary names of several downloads apart.
    options.partial = target.parent_path() / files::temp_file_name(target.filename(), files::next_temp_sequence());
    options.digest = net::DigestWhen::Expected;
    options.max_bytes = access.max_download_bytes;
    options.flush = net::FlushToDisk::Yes;
    // The file as Zotero stores it, not as the server chose to encode it.
    options.decoding = net::ContentDecoding::On;
    options.judge_body = [&](int fd, net::HttpResponseHead const&) {
        auto const head = downloaded_head(fd);
        // A body shorter than the signature fails here too, since the whole head must be equal to
        // it.
        if (require_pdf == RequirePdf::Yes && head != kPdfMagic) {
            refusal = "attachment " + attachment.key + ": response is not a PDF";
            return net::BodyVerdict::Refuse;
        }
        // The target's name is tested as well as the signature because other formats are ZIP
        // archives themselves: a .docx starts with the same four bytes and must be kept whole.
        if (!is_html_name(target) || !head.starts_with(kZipMagic))
            return net::BodyVerdict::Rename;
        // A snapshot stored as a ZIP: the page inside becomes the file.
        auto const no_page = "attachment " + attachment.key + ": no page in snapshot";
        // The refusal is set ahead of the steps that can fail, so each early return below carries
        // a reason. It is cleared once the page is written.
        refusal = no_page;
        // The archive gets a duplicate to own and close, so the descriptor the download is still
        // working with stays open. The duplicate is not inherited by programs started later.
        auto archive = doctext::ZipArchive::from_file(files::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
        if (!archive)
            return net::BodyVerdict::Refuse;
        auto const page = zotero_snapshot_page(*archive, target.filename().string());
        if (!page)
            return net::BodyVerdict::Refuse;
        if (auto written = files::atomic_write_blocking(target, *page); !written) {
            refusal = "write attachment: " + written.error().text();
            return net::BodyVerdict::Refuse;
        }
        refusal.reset();
        // The target already holds the page at this point. Answering Rename would put the ZIP body
        // in its place.
        return net::BodyVerdict::Placed;
    };
    auto const send = [&](net::PrepareDownload const& prepare) {
        // `prepare` runs after the timeout is set, so whatever the download itself sets on the
        // request has the last word.
        return zotero_web_exchange(web, "GET", url, access.api_key, {}, std::nullopt, [&](net::HttpRequest& request) {
            request.timeout = kDownloadTimeout;
            prepare(request);
        });
    };
    auto const downloaded = net::download_to_file(send, options);
    if (downloaded)
        return true;
    auto const& failure = downloaded.error();
    switch (failure.kind) {
    case net::DownloadErrorKind::Status:
        return std::unexpected(
            "attachment " + attachment.key + ": HTTP " + std::to_string(failure.head->status) + " from " + url);
    case net::DownloadErrorKind::Unreached:
    case net::DownloadErrorKind::Interrupted:
        // A body over the cap arrives as a transport error. It is picked out here so that the
        // message names the limit instead of blaming the network.
        if (failure.http && failure.http->kind == net::HttpErrorKind::TooLarge)
            return std::unexpected(attachment_too_large(attachment.key, access.max_download_bytes));
        return std::unexpected("network: " + failure.message);
    case net::DownloadErrorKind::Cancelled:
        return std::unexpected(std::string("cancelled"));
    case net::DownloadErrorKind::Stopped:
        // judge_body's own reason is the message; the general text serves only when none was left.
        return std::unexpected(refusal.value_or("attachment " + attachment.key + ": refused"));
    case net::DownloadErrorKind::Write:
    case net::DownloadErrorKind::Close:
    case net::DownloadErrorKind::Rename:
        return std::unexpected("write attachment: " + failure.message);
    case net::DownloadErrorKind::ChecksumUnavailable:
    case net::DownloadErrorKind::ChecksumFailed:
    case net::DownloadErrorKind::Mismatch:
        return std::unexpected("write attachment: the download could not be checked");
    }
    std::unreachable();
}

Result<bool> copy_local_attachment(ZoteroAttachment const& attachment, std::filesystem::path const& source,
    std::filesystem::path const& target, RequirePdf require_pdf)
{
    // The signature is checked before the copy, so a source that is not a PDF leaves the target
    // untouched.
    if (require_pdf == RequirePdf::Yes) {
        auto opened = files::open_regular_file(source);
        if (!opened)
            return std::unexpected("open " + source.string() + ": " + opened.error().text());
        char head[5] = {};
        std::size_t got = 0;
        while (got < sizeof head) {
            ssize_t const read = ::pread(opened->fd.get(), head + got, sizeof head - got, static_cast<off_t>(got));
            if (read < 0 && errno == EINTR)
                continue;
            // Unlike in downloaded_head, a read error is reported as such, so that an unreadable
            // file is not described as one that is not a PDF.
            if (read < 0)
                return std::unexpected("read " + source.string() + ": " + os_errno_text(errno));
            if (read == 0)
                break;
            got += static_cast<std::size_t>(read);
        }
        // Only the bytes actually read are compared, so a file of three bytes fails instead of
        // matching against the zero-filled rest.
        if (std::string_view(head, got) != kPdfMagic)
            return std::unexpected("attachment " + attachment.key + " is not a PDF (missing %PDF- header)");
    }
    if (auto copied = files::atomic_copy_file(source, target); !copied)
        return std::unexpected("copy " + source.string() + ": " + copied.error().text());
    return true;
}

/// Lower wins; kinds that never become main have none.
std::optional<int> main_rank(records::AttachmentKind kind)
{
    using records::AttachmentKind;
    switch (kind) {
    case AttachmentKind::Pdf:
        return 0;
    case AttachmentKind::Docx:
        return 1;
    case AttachmentKind::Epub:
        return 2;
    case AttachmentKind::Pptx:
        return 3;
    case AttachmentKind::Spreadsheet:
        return 4;
    case AttachmentKind::Markdown:
        return 5;
    case AttachmentKind::Latex:
        return 6;
    case AttachmentKind::Text:
        return 7;
    case AttachmentKind::Image:
        return 8;
    case AttachmentKind::WebUrl:
    case AttachmentKind::Other:
        return std::nullopt;
    }
    std::unreachable();
}

std::optional<std::uintmax_t> size_of(std::filesystem::path const& path)
{
    // The error_code overload turns a missing or unreadable file into an empty result where the
    // other overload would throw.
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return size;
}

std::string_view last_component(std::string_view path)
{
    // The backslash counts as a separator as well, so "docs\a.pdf" and "docs/a.pdf" both give
    // "a.pdf". A path that ends in a separator gives an empty name.
    auto const slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// Whether the list already holds this attachment's file: an entry of the
/// same name (ASCII case ignored) whose file has the same size, or whose
/// size cannot be compared. A download's size is not known beforehand, so a
/// name alone counts for it.
bool already_present(std::vector<records::Attachment> const& list, std::filesystem::path const& folder,
    ZoteroAttachment const& attachment, std::string_view name)
{
    for (auto const& entry : list) {
        if (!entry.path || !text::equal_ignoring_ascii_case(last_component(*entry.path), name))
            continue;
        auto const* local = std::get_if<LocalFile>(&attachment.source);
        if (!local)
            return true;
        auto const ours = size_of(local->path);
        auto const theirs = size_of(folder / *entry.path);
        // Two known sizes that differ, say 1200 and 1300 bytes, mean another file of the same
        // name. The search goes on, and if nothing else matches the caller stores the file under a
        // unique name.
        if (!ours || !theirs || *ours == *theirs)
            return true;
    }
    return false;
}

// Decides from sources and file names alone, before anything is fetched. HTML snapshots are not
// counted, so an item that has nothing but a snapshot keeps it.
bool has_document(ZoteroItem const& item)
{
    return std::any_of(item.attachments.begin(), item.attachments.end(), [](ZoteroAttachment const& attachment) {
        if (!has_file_source(attachment.source))
            return false;
        auto const record = naming_record(attachment);
        return !records::is_zotero_html_snapshot(record)
            && records::attachment_kind_from_extension(records::zotero_attachment_file_name(record))
            != records::AttachmentKind::Other;
    });
}

/// Makes list[index] the one main entry and moves it to the front.
void make_main(std::vector<records::Attachment>& list, std::size_t index)
{
    // The flags are set while `index` still refers to the old positions; the rotation below moves
    // the entries.
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i].is_main = i == index;
    // The entries before the chosen one shift back by one and keep their order: index 2 of [a, b,
    // c, d] gives [c, a, b, d]. The index must lie within the list. The `order` fields are left
    // for the caller to renumber.
    std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(index),
        list.begin() + static_cast<std::ptrdiff_t>(index) + 1);
}

// A file placed by the second loop of place_zotero_attachments. The index stays right because that
// loop only appends to the list; the main PDF is inserted at the front before it starts.
struct PlacedFile {
    std::size_t index = 0;
    records::AttachmentKind kind = records::AttachmentKind::Other;
};

} // namespace
} // namespace placement

std::optional<std::string> zotero_snapshot_page(doctext::ZipArchive const& archive, std::string_view file_name)
{
    auto const& names = archive.names();
    // A name without a slash is compared whole, since rfind then gives npos and adding 1 wraps to
    // 0. "snap/page.html" is compared as "page.html".
    auto chosen = std::find_if(names.begin(), names.end(),
        [&](std::string_view name) { return name.substr(name.rfind('/') + 1) == file_name; });
    if (chosen == names.end()) {
        // Without an entry of the wanted name, the first HTML page in the archive's own order is
        // taken.
        chosen = std::find_if(names.begin(), names.end(), [](std::string const& name) {
            auto const lower = text::ascii_lower(name);
            return lower.ends_with(".html") || lower.ends_with(".htm");
        });
    }
    if (chosen == names.end())
        return std::nullopt;
    auto page = archive.read(*chosen);
    if (!page)
        return std::nullopt;
    return std::move(*page);
}

// There are three outcomes: true when the file was placed, false when the source has no file to
// place, and an error text when the attempt failed. Callers have to test both the result and the
// value in it.
Result<bool> place_zotero_attachment_file(ZoteroAttachment const& attachment, std::filesystem::path const& target,
    std::optional<ZoteroFileAccess> const& access, RequirePdf require_pdf)
{
    return std::visit(
        [&](auto const& source) -> Result<bool> {
            using Source = std::decay_t<decltype(source)>;
            if constexpr (std::is_same_v<Source, LocalFile>) {
                return placement::copy_local_attachment(attachment, source.path, target, require_pdf);
            } else if constexpr (std::is_same_v<Source, RemoteFile>) {
                if (!access)
                    return std::unexpected(std::string("web attachment requires Web API credentials"));
                return placement::download_attachment(attachment, target, *access, require_pdf);
            } else {
                // Web links and missing linked files end up here. Neither is an error.
                return false;
            }
        },
        attachment.source);
}

// Works on the list in memory and writes it once at the end. `placed_keys` means attachments that
// are dealt with, not only files written: links, skipped snapshots and files already in the folder
// are in it too. Failed attachments and missing linked files stay out of it.
ZoteroFilesOutcome place_zotero_attachments(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::string_view paper_id,
    std::optional<ZoteroFileAccess> const& access, ZoteroItem const& item, std::set<std::string> const& skip_keys,
    NewFolder new_folder)
{
    using records::Attachment;
    using records::AttachmentKind;
    ZoteroFilesOutcome outcome;
    // Keys whose entry this run adds to the list: they count as placed only
    // once the list is written.
    std::set<std::string> listed_keys;

    std::vector<Attachment> list;
    if (new_folder == NewFolder::No)
        list = records::load_attachments_blocking(folder);
    // This is read before the PDF step below clears the main flags. A main entry that is only a
    // web link does not count, so a document placed in this run can take over from it.
    bool const had_main_file
        = std::any_of(list.begin(), list.end(), [](Attachment const& entry) { return entry.is_main && entry.path; });

    std::vector<ZoteroAttachment const*> candidates;
    for (auto const& attachment : item.attachments) {
        if (!skip_keys.contains(attachment.key))
            candidates.push_back(&attachment);
    }
    // Keys that the PDF step has dealt with, whether it succeeded or not, so that the second loop
    // does not place them again.
    std::set<std::string> handled;

    bool pdf_found = false;
    if (new_folder == NewFolder::No && find_paper_folder_pdf(folder, paper_id)) {
        pdf_found = true;
        // The folder already has its PDF, and the item's first PDF attachment is taken to be that
        // file without comparing the two. A skipped key is still reported as the main PDF's key,
        // but not as placed.
        auto const first_pdf = std::find_if(item.attachments.begin(), item.attachments.end(),
            [](ZoteroAttachment const& a) { return has_file_source(a.source) && zotero_attachment_is_pdf(a); });
        if (first_pdf != item.attachments.end()) {
            outcome.main_pdf_key = first_pdf->key;
            if (!skip_keys.contains(first_pdf->key)) {
                outcome.placed_keys.push_back(first_pdf->key);
                handled.insert(first_pdf->key);
            }
        }
    } else if (placement::is_plain_file_name(paper_id)) {
        // The main PDF is named after the paper and not after the attachment. With an id that
        // cannot serve as a file name this step is left out, and PDFs go through the second loop
        // under their own names.
        auto const target = folder / (std::string(paper_id) + ".pdf");
        for (auto const* candidate : candidates) {
            if (!has_file_source(candidate->source) || !zotero_attachment_is_pdf(*candidate))
                continue;
            // Marked before the attempt, so that a PDF that fails here is counted once and not
            // tried again under another name.
            handled.insert(candidate->key);
            auto const placed = place_zotero_attachment_file(*candidate, target, access, RequirePdf::Yes);
            if (placed && *placed) {
                // The entries already there move back one place, so orders 0 and 1 become 1 and 2,
                // and they give up the main flag to the PDF inserted in front.
                for (auto& entry : list) {
                    entry.is_main = false;
                    ++entry.order;
                }
                list.insert(list.begin(), records::new_file_attachment(target, folder));
                outcome.main_pdf = target;
                outcome.main_pdf_key = candidate->key;
                outcome.placed_keys.push_back(candidate->key);
                listed_keys.insert(candidate->key);
                outcome.attachments_changed = true;
                // The first PDF that arrives becomes the main one. Those after it have not been
                // handled yet, so the second loop places them as ordinary attachments.
                break;
            }
            // A result of false counts as a failure as well, but only an error carries a text to
            // log.
            ++outcome.failed;
            if (!placed) {
                log::warn(placement::kLogTarget, "zotero: PDF not placed",
                    { { "item", item.key }, { "attachment", candidate->key }, { "error", placed.error() } });
            }
        }
    }

    // Worked out before the loop, so whether a snapshot is skipped does not depend on its place
    // among the item's attachments.
    bool const paper_has_document = pdf_found || outcome.main_pdf || placement::has_document(item);
    std::vector<placement::PlacedFile> placed_files;
    for (auto const* candidate : candidates) {
        if (handled.contains(candidate->key))
            continue;
        if (auto const* missing = std::get_if<MissingFile>(&candidate->source)) {
            log::info(placement::kLogTarget, "zotero: linked file not found",
                { { "item", item.key }, { "attachment", candidate->key }, { "path", missing->stored_path } });
            // The key is not added to `placed_keys`, so the attachment is not reported as dealt
            // with while its file is missing.
            ++outcome.linked_missing;
            continue;
        }
        auto const record = placement::naming_record(*candidate);
        if (auto const* link = std::get_if<WebLink>(&candidate->source)) {
            // A link is known by its URL alone. One that is already listed adds no entry and
            // changes nothing, but its key still counts as placed below.
            bool const listed = std::any_of(
                list.begin(), list.end(), [&](Attachment const& entry) { return entry.url == link->url; });
            if (!listed) {
                auto entry = records::new_url_attachment(link->url);
                entry.is_main = false;
                entry.order = static_cast<std::uint32_t>(list.size());
                entry.title = records::zotero_attachment_title(record);
                list.push_back(std::move(entry));
                ++outcome.links_added;
                listed_keys.insert(candidate->key);
                outcome.attachments_changed = true;
            }
            outcome.placed_keys.push_back(candidate->key);
            continue;
        }
        if (paper_has_document && records::is_zotero_html_snapshot(record)) {
            ++outcome.snapshots_skipped;
            outcome.placed_keys.push_back(candidate->key);
            continue;
        }

        auto const name = records::zotero_attachment_file_name(record);
        // This test must come before a unique name is chosen. The unique name is meant to differ
        // from those in use, so an existing copy would not be found under it.
        if (placement::already_present(list, folder, *candidate, name)) {
            outcome.placed_keys.push_back(candidate->key);
            continue;
        }
        auto const target_name = records::unique_attachment_file_name(folder, name);
        // The kind follows from the final name. Anything to be stored as a PDF must also begin
        // like one, which keeps an error page from being saved as a .pdf file.
        auto const kind = records::attachment_kind_from_extension(target_name);
        auto const target = folder / target_name;
        auto const placed = place_zotero_attachment_file(*candidate, target, access,
            kind == AttachmentKind::Pdf ? RequirePdf::Yes : RequirePdf::No);
        if (placed && *placed) {
            auto entry = records::new_local_file_attachment(target, folder, kind);
            entry.is_main = false;
            entry.order = static_cast<std::uint32_t>(list.size());
            entry.title = records::zotero_attachment_title(record);
            // The size is taken before the push, so it is the index the new entry is about to get.
            placed_files.push_back({ list.size(), kind });
            list.push_back(std::move(entry));
            ++outcome.files_copied;
            outcome.placed_keys.push_back(candidate->key);
            listed_keys.insert(candidate->key);
            outcome.attachments_changed = true;
            continue;
        }
        ++outcome.failed;
        if (!placed) {
            std::error_code ignored;
            // Clears whatever the failed attempt left under the name just chosen. A file that does
            // not exist is no error for remove, and other errors are ignored because the failure
            // itself is logged next.
            std::filesystem::remove(target, ignored);
            log::warn(placement::kLogTarget, "zotero: attachment not copied",
                { { "item", item.key }, { "attachment", candidate->key }, { "error", placed.error() } });
        }
    }

    // A main entry is chosen only when neither this run nor the folder supplied one. Every path
    // below that changes the list either follows an addition that already set
    // `attachments_changed` or sets it itself.
    if (!outcome.main_pdf && !pdf_found && !had_main_file) {
        std::optional<placement::PlacedFile> best;
        std::optional<int> best_rank;
        for (auto const& file : placed_files) {
            auto const rank = placement::main_rank(file.kind);
            // The strict comparison gives a tie to the file placed earlier: for Epub, Docx, Docx
            // the ranks are 2, 1, 1 and the first Docx stays the best.
            if (rank && (!best_rank || *rank < *best_rank)) {
                best = file;
                best_rank = rank;
            }
        }
        if (best) {
            placement::make_main(list, best->index);
        } else if (placed_files.empty() && new_folder == NewFolder::Yes && !list.empty()) {
            // A new folder that received nothing but links. The item's own URL is preferred as the
            // main entry: it is moved to the front if already listed and inserted there if not.
            auto const url = item.url ? std::string(trim_unicode_white_space(*item.url)) : std::string();
            if (!url.empty()) {
                auto const same = std::find_if(
                    list.begin(), list.end(), [&](Attachment const& entry) { return entry.url == url; });
                if (same != list.end()) {
                    placement::make_main(list, static_cast<std::size_t>(same - list.begin()));
                } else {
                    for (auto& entry : list)
                        entry.is_main = false;
                    list.insert(list.begin(), records::new_url_attachment(url));
                    outcome.attachments_changed = true;
                }
            } else {
                // Without a URL of the item's own, the first link that was added becomes the main
                // entry.
                placement::make_main(list, 0);
            }
        }
        // Moving or inserting an entry leaves the old numbers behind, so they are set to the
        // positions again: orders 2, 0, 1 become 0, 1, 2.
        for (std::size_t i = 0; i < list.size(); ++i)
            list[i].order = static_cast<std::uint32_t>(i);
    }

    // An unchanged list is not rewritten. The write comes after the choice of the main entry, so
    // the file on disk does not show a list without it.
    if (outcome.attachments_changed) {
        if (auto written = records::write_attachments_file_blocking(folder_locks, folder, list); !written) {
            log::warn(placement::kLogTarget, "zotero: failed to write attachments.json",
                { { "item", item.key }, { "error", written.error() } });
            // An entry that did not reach the list is not placed: the next
            // run must still see its attachment as new.
            std::erase_if(outcome.placed_keys, [&](std::string const& key) { return listed_keys.contains(key); });
        }
    }
    return outcome;
}

// Returns without a result, because the text is an extra: each failure is logged or passed over,
// and the placed attachments are not affected.
void write_zotero_fulltext(std::filesystem::path const& folder)
{
    using records::AttachmentKind;
    auto const target = folder / "fulltext.txt";
    std::error_code error;
    // symlink_status does not follow links, so a fulltext.txt that is a dangling symbolic link
    // also counts as present and is left alone.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, error)))
        return;
    auto const list = records::load_attachments_blocking(folder);
    auto const main = std::find_if(list.begin(), list.end(), [](records::Attachment const& entry) { return entry.is_main; });
    if (main == list.end())
        return;
    // Only document kinds go on to the text extraction. A main PDF, image, web link or unknown
    // kind gets no fulltext.txt from here. The cases are spelled out without a default, so a new
    // kind has to be sorted into one of the groups.
    switch (main->kind) {
    case AttachmentKind::Docx:
    case AttachmentKind::Spreadsheet:
    case AttachmentKind::Epub:
    case AttachmentKind::Pptx:
    case AttachmentKind::Text:
    case AttachmentKind::Markdown:
    case AttachmentKind::Latex:
        break;
    case AttachmentKind::Pdf:
    case AttachmentKind::Image:
    case AttachmentKind::WebUrl:
    case AttachmentKind::Other:
        return;
    }
    // The reader only ever sees paths the attachment list keeps inside the folder.
    if (!main->path || !records::attachment_path_is_safe(*main->path))
        return;
    auto const document = folder / *main->path;
    if (!std::filesystem::exists(document, error))
        return;
    auto text = doctext::extract_document_text(document);
    if (!text) {
        log::warn(placement::kLogTarget, "zotero: document text extraction failed",
            { { "folder", folder.string() }, { "error", text.error() } });
        return;
    }
    // A document without any text leaves no file behind. An empty fulltext.txt would make later
    // calls stop at the test at the top.
    if (trim_unicode_white_space(*text).empty())
        return;
    if (auto written = files::atomic_write_blocking(target, *text); !written) {
        log::warn(placement::kLogTarget, "zotero: failed to write fulltext.txt",
            { { "folder", folder.string() }, { "error", written.error().text() } });
    }
}

} // namespace quorval::zotero
