// The checks the Zotero settings page runs before a universe is connected:
// one page of the user's items asked of the Web API, or the local database
// counted. Neither fails as a call: whatever happens is in the result.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::zotero {

struct ZoteroWeb;

struct ZoteroTestResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::uint64_t> item_count;
    std::optional<std::uint64_t> attachment_count; // The local check only.

    friend bool operator==(ZoteroTestResult const&, ZoteroTestResult const&) = default;
};

/// {"ok", "error", "itemCount", "attachmentCount"} in that order.
[[nodiscard]] Json zotero_test_result_json(ZoteroTestResult const& result);

/// Asks for "/users/<userId>/items?format=json&limit=1&start=0" with the
/// values as given (they are trimmed only to refuse blank ones: "user id is
/// empty", "API key is empty"). A success answers the "Total-Results" count
/// (0 when absent); a kept answer of another status answers "HTTP <status>"
/// with a hint for the statuses a user can act on.
[[nodiscard]] ZoteroTestResult zotero_test_web(ZoteroWeb const& web, std::string_view user_id, std::string_view api_key);

/// The failure text for a kept answer outside 200-299.
[[nodiscard]] std::string zotero_web_status_failure(int status);

} // namespace quorval::zotero
