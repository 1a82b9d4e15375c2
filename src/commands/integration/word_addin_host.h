// How the Word add-in's HTTP routes reach the application: the last opened
// library, the user's prompts, opening a paper and saving the add-in's
// setting. The application implements it over the shell; tests fake it.
#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorval {

namespace http {
struct Response;
}
namespace settings {
struct WordAddinSettings;
}

/// The pairing request that waits for the user, as the front end sees it.
struct PendingPairingInfo {
    std::string id;
    std::string code;
    std::string label;

    friend bool operator==(PendingPairingInfo const&, PendingPairingInfo const&) = default;
};

class WordAddinHost {
public:
    virtual ~WordAddinHost() = default;
    /// The library last opened, when its folder still exists.
    [[nodiscard]] virtual std::optional<std::string> library_root() = 0;
    /// Tells the user that a pairing request waits, and brings the window forward.
    virtual void pair_requested(PendingPairingInfo const& pending) = 0;
    /// Tells the user that the pairing request `id` is gone unanswered.
    virtual void pair_closed(std::string const& id) = 0;
    /// Asks the window to show the paper, and brings it forward.
    virtual void open_paper(std::string const& id) = 0;
    /// Writes the add-in's setting into the application settings.
    [[nodiscard]] virtual Result<void> save_settings(settings::WordAddinSettings const& snapshot) = 0;
};

/// The one error reply of the add-in's routes: `status` and the JSON object
/// {"code", "error", "ok": false}.
[[nodiscard]] http::Response addin_error_reply(int status, std::string_view code, std::string_view message);

} // namespace quorval
