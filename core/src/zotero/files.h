// A Zotero item's files brought into its paper folder: the main PDF under the
// paper's own name, every other file under a name of its own, linked URLs as
// web links, all recorded in attachments.json; and the text of a main office,
// EPUB or text document as fulltext.txt. Files come from this machine (a
// copy) or from the Web API's file endpoint (a download, with the page of a
// zipped web snapshot taken out). Every file lands under its final name in
// one step, and nothing is written outside the paper folder.
//
// Nothing here fails its caller: failures are logged and counted. All of it
// blocks (files, downloads, document readers): run it on the blocking pool.
#pragma once

#include "base/error.h"
#include "zotero/model.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class KeyedLocks;
}

namespace quorval::zotero {

struct ZoteroWeb;

/// No download is taken in beyond this: a hostile or broken answer must not
/// fill the disk. Zotero's own file storage stops well below it.
inline constexpr std::uint64_t kZoteroMaxDownloadBytes = 512ull << 20;

/// What a download from the Web API needs. The caller makes one only when it
/// has the user's credentials.
struct ZoteroFileAccess {
    ZoteroWeb const* web = nullptr; ///< Null when there is no Web API to ask.
    std::string user_id;
    std::string api_key;
    std::uint64_t max_download_bytes = kZoteroMaxDownloadBytes;
};

enum class NewFolder : bool { No, Yes };
enum class RequirePdf : bool { No, Yes };

/// What one placement run did.
struct ZoteroFilesOutcome {
    /// Keys handled in this run, in order: the main PDF, attachments already
    /// present, linked URLs, skipped snapshots, copied files. Not missing
    /// linked files, failures, nor entries whose attachments.json write failed.
    std::vector<std::string> placed_keys;
    std::optional<std::filesystem::path> main_pdf; ///< Placed in this run.
    /// The attachment the paper's PDF comes from: placed in this run, or the
    /// item's first PDF with a file when the folder already had a PDF.
    std::optional<std::string> main_pdf_key;
    std::uint64_t files_copied = 0; ///< Besides the main PDF.
    std::uint64_t links_added = 0;
    std::uint64_t linked_missing = 0;
    std::uint64_t snapshots_skipped = 0;
    std::uint64_t failed = 0; ///< Main-PDF tries included.
    /// The list gained an entry, so attachments.json was written (or tried).
    bool attachments_changed = false;

    friend bool operator==(ZoteroFilesOutcome const&, ZoteroFilesOutcome const&) = default;
};

/// Places the item's attachments in `folder`, leaving out those in
/// `skip_keys`. The main PDF becomes "<paper_id>.pdf" unless the folder
/// already has a PDF (not looked for in a new folder, whose attachment list
/// also starts empty); web snapshots are left out when the paper has a real
/// document; when no PDF is main, the placed file of the best kind becomes
/// main (for a new folder without files: the link of the item's URL). The
/// list is written under the folder's lock in `folder_locks`. Never fails.
[[nodiscard]] ZoteroFilesOutcome place_zotero_attachments(rt::KeyedLocks& folder_locks,
    std::filesystem::path const& folder,
    std::string_view paper_id, std::optional<ZoteroFileAccess> const& access, ZoteroItem const& item,
    std::set<std::string> const& skip_keys, NewFolder new_folder);

/// Brings the attachment's file to `target`: a copy of a local file, or a
/// download (the page itself for a zipped snapshot when the target is an
/// HTML name). False when the attachment has no file (a link, a missing
/// linked file). With RequirePdf::Yes the bytes must start with "%PDF-".
[[nodiscard]] Result<bool> place_zotero_attachment_file(ZoteroAttachment const& attachment,
    std::filesystem::path const& target, std::optional<ZoteroFileAccess> const& access, RequirePdf require_pdf);

/// Writes fulltext.txt from the folder's main attachment when that is an
/// office, EPUB or text document and there is no fulltext.txt yet. Never fails.
void write_zotero_fulltext(std::filesystem::path const& folder);

} // namespace quorval::zotero
