// How the Word add-in's HTTP routes reach the application: the last opened
// library, the user's prompts, opening a paper and saving the add-in's
// setting. The application implements it over the shell; tests fake it.
#pragma once

#include "base/error.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval {

class WordAddinCore;
namespace http {
struct Response;
}
namespace rt {
class Clock;
class Runtime;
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
    /// Tells the user that a new connection could not be saved: it works
    /// until the application ends. Does nothing unless implemented.
    virtual void settings_save_failed(std::string const& error);
};

/// What every "/word/v1/" route and layer works with.
struct WordApiState {
    /// The live add-in state, shared with the managed WordAddin.
    std::shared_ptr<WordAddinCore> addin;
    std::shared_ptr<WordAddinHost> host;
    /// The listener speaks plain HTTP only.
    std::string transport = "http";
    /// The add-in site's origin ("https://…", no trailing slash): the only
    /// page origin allowed to call the routes.
    std::string site_origin;
    /// The application's version text, for the status probe.
    std::string app_version;
    /// The runtime's blocking pool runs file and rendering work; the clock
    /// times the pairing wait.
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<rt::Clock> clock;
};

/// The one error reply of the add-in's routes: `status` and the JSON object
/// {"code", "error", "ok": false}.
[[nodiscard]] http::Response addin_error_reply(int status, std::string_view code, std::string_view message);

} // namespace quorval
