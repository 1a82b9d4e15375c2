// A paper folder's `attachments.json`: the files that belong to the paper.
#pragma once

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

[[nodiscard]] Result<AttachmentFile> parse_attachment_file(std::string_view text);

} // namespace quorval::records
