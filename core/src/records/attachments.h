// A paper folder's `attachments.json`: the files that belong to the paper.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorval::records {

struct AttachmentItem {
    std::string kind; ///< "pdf" for PDF files.
    std::string path; ///< Relative to the paper folder.
    bool isMain = false;

    friend bool operator==(AttachmentItem const&, AttachmentItem const&) = default;
};

/// The root of `attachments.json`; every key may be missing.
struct AttachmentFile {
    std::vector<AttachmentItem> items;

    friend bool operator==(AttachmentFile const&, AttachmentFile const&) = default;
};

/// Reads the text of an `attachments.json` (JSON, with the messages of the
/// shared record reader). A missing key reads as an empty list, an empty text
/// or false; `kind` and `path` may also be null, as the writer stores an
/// entry without a file. Other keys are ignored. An item whose `path` is not
/// safe (see `attachment_path_is_safe`) is kept as written; readers that open
/// files treat its path as absent.
[[nodiscard]] Result<AttachmentFile> parse_attachment_file(std::string_view text);

/// Whether an attachment path stays inside the paper folder: not empty,
/// relative (no leading "/" or "\", no drive such as "C:"), no ".."
/// component (split at "/" and "\") and no NUL byte.
[[nodiscard]] bool attachment_path_is_safe(std::string_view path);

/// The path of the main PDF: the first item marked `isMain`, when its kind is
/// exactly "pdf" and its path is safe; nothing otherwise (a main item of
/// another kind hides any later PDF).
[[nodiscard]] std::optional<std::string> main_pdf_path(AttachmentFile const& file);

} // namespace quorval::records
