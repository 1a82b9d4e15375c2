// One message of a file download's progress, as it goes out on a command's
// channel: a JSON object tagged by "type", its keys in a fixed order.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorval::net {

/// {"type": "progress", "received", "total"}; total null when not known.
struct DownloadProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

/// {"type": "done", "file", "sizeBytes"}.
struct DownloadDone {
    std::string file;
    std::uint64_t size_bytes = 0;
};

/// {"type": "error", "message"}.
struct DownloadFailed {
    std::string message;
};

using DownloadEvent = std::variant<DownloadProgress, DownloadDone, DownloadFailed>;

[[nodiscard]] Json download_event_json(DownloadEvent const& event);

} // namespace quorval::net
