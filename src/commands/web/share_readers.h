// The share commands' requests and replies, and the plain texts they build:
// the mailto link and the comparison of two paths. Nothing here touches the
// disk or the shell, so the readers can be fed any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorval {

/// Where a share sheet would point from; read and checked, not used here.
struct ShareAnchor {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct ShareRequest {
    std::vector<std::string> files;   ///< absent or null: none
    std::optional<std::string> text;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<ShareAnchor> anchor;
};

struct EmailRequest {
    std::optional<std::vector<std::string>> to;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> attachments;
};

struct PrintRequest {
    std::string path;
    std::optional<std::string> title;
    std::optional<ShareAnchor> anchor;
};

struct ShareResult {
    bool ok = true;
    std::string backend;
    std::uint64_t fileCount = 0;
};

/// The requests' readers: an object by keys or an array of exactly the
/// fields in order, with the record reader's messages.
[[nodiscard]] Result<ShareRequest> read_share_request(Json const& value);
[[nodiscard]] Result<EmailRequest> read_email_request(Json const& value);
[[nodiscard]] Result<PrintRequest> read_print_request(Json const& value);
[[nodiscard]] Json share_result_json(ShareResult const& result);

/// One recipient as it may stand in a mailto link: every byte but ASCII
/// letters, digits and "@.-_~" percent-encoded, so no recipient can add a
/// header ("?cc=", "&attach=") or a second address (",").
[[nodiscard]] std::string mailto_recipient(std::string_view address);

/// "mailto:" + the recipients joined with "," + "?subject=...&body=...",
/// both pairs always written and form-encoded.
[[nodiscard]] std::string build_mailto_url(std::vector<std::string> const& to, std::string_view subject,
    std::string_view body);

/// Whether two path texts name the same path, compared by their components
/// without touching the disk: repeated "/" and "." components after the
/// first do not count; everything else ("..", "\", letter case) must match.
[[nodiscard]] bool same_path_text(std::string_view a, std::string_view b);

} // namespace quorval
