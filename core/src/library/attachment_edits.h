// What the attachment commands do to a paper folder: read its attachment
// list, add a link or a copy of a local file, remove, rename, reorder, pick
// the main one, replace an attachment's file. Each change reads the whole
// list, changes it and hands it to the writer, which stores it in normal form
// (ordered, numbered, one main entry); results show the list as the change
// built it, before that normalisation. Each change holds the folder's
// records::PaperFolderLock from its read to its write (and through the copy
// of a new file), taken in the table the caller hands in: the services' one
// table, which every other writer of paper folders shares, so changes made at
// once all keep their effect. They block:
// call them on a blocking-pool thread.
//
// Files are only ever deleted inside the paper folder: an entry's path is
// walked from the folder without following a link, and paths that are
// absolute or climb out with ".." name no file (the reader drops them). A
// file still named by another entry is never deleted. Removing or replacing
// an entry whose path leads out of the folder, names one of the paper's own
// records ("metadata.yaml", "notes.md" ...) or leads into ".orvantis" is
// refused with a sentence, and the entry is left as it was.
#pragma once

#include "base/error.h"
#include "records/attachments.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Clock;
class KeyedLocks;
}

namespace quorval::library {

/// The target of the warnings logged when a file cannot be deleted.
inline constexpr std::string_view kAttachmentsLogTarget = "orvantis_lib::commands::attachments";

struct AttachmentListing {
    std::vector<records::Attachment> items;
    bool synthesized = false; ///< No `attachments.json`: built from the folder.
};

/// The stored list in file order, or the list built from the folder (nothing
/// written); the reader's error for a file that cannot be read or parsed.
[[nodiscard]] Result<AttachmentListing> list_attachments(std::string const& folder, rt::Clock const& clock);

struct NewAttachment {
    records::AttachmentKind kind = records::AttachmentKind::Other; ///< web_url adds a link, any other a file.
    std::optional<std::string> url {};
    std::optional<std::string> local_path {};
    std::optional<std::string> title {};
    bool make_main = false;
};

/// Adds a link, or copies the local file in under a free name (its kind from
/// the stored name's extension). The new entry goes first as the only main
/// one when `make_main` is set or the list is empty, else last. Returns the
/// entry as built (not main, order 0).
[[nodiscard]] Result<records::Attachment> add_attachment(rt::KeyedLocks& folder_locks, std::string const& folder,
    NewAttachment request, rt::Clock const& clock);

/// Takes the entry out, stores the shortened list, then deletes the entry's
/// file (a failed delete is logged, not returned). Returns the list without
/// it.
[[nodiscard]] Result<std::vector<records::Attachment>> remove_attachment(rt::KeyedLocks& folder_locks,
    std::string const& folder, std::string const& id, rt::Clock const& clock);

/// Sets the title to the trimmed text, or removes it for none or blank text.
[[nodiscard]] Result<std::vector<records::Attachment>> rename_attachment(rt::KeyedLocks& folder_locks,
    std::string const& folder, std::string const& id, std::optional<std::string> const& title, rt::Clock const& clock);

/// Puts the entries in the order of `ids`, which must name each entry once.
[[nodiscard]] Result<std::vector<records::Attachment>> reorder_attachments(rt::KeyedLocks& folder_locks,
    std::string const& folder, std::vector<std::string> const& ids, rt::Clock const& clock);

/// Makes the entry the only main one, keeping the order.
[[nodiscard]] Result<std::vector<records::Attachment>> set_main_attachment(rt::KeyedLocks& folder_locks,
    std::string const& folder, std::string const& id, rt::Clock const& clock);

/// Copies the local file in under a free name, points the entry at it,
/// stores the list, then deletes the entry's old file. Returns the entry.
[[nodiscard]] Result<records::Attachment> replace_attachment_file(rt::KeyedLocks& folder_locks,
    std::string const& folder, std::string const& id, std::string const& local_path, rt::Clock const& clock);

} // namespace quorval::library
