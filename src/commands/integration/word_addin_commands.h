// The front end's commands for the Word add-in (status, turning it on,
// removing it, disconnecting one connection, answering a pairing request,
// the manifest), the application's side of WordAddinHost, and the state the
// add-in's HTTP routes share.
#pragma once

#include "commands/integration/word_addin_host.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorval {

class AreaSetup;
struct AppServices;
namespace platform {
class CredentialStore;
}
namespace rt {
class KeyedLocks;
}
namespace shell {
class Shell;
}

/// The import server's port, which the add-in's status reports.
inline constexpr std::uint16_t kWordAddinHttpPort = 53117;

void register_word_addin_commands(AreaSetup& setup);

/// The state of every "/word/v1/" route: the managed WordAddin's core, an
/// AppWordAddinHost, the product website as the add-in site origin, the
/// application's version, and the services' runtime and clock.
[[nodiscard]] std::shared_ptr<WordApiState> make_word_api_state(shell::Shell& app, AppServices const& services);

/// The Office add-in manifest (a Word task pane add-in) whose every address
/// lies under `origin`.
[[nodiscard]] std::string word_addin_manifest_text(std::string_view origin);

/// The application's side of the add-in's routes: events to every window,
/// the main window brought forward, the settings file.
class AppWordAddinHost final : public WordAddinHost {
public:
    /// `settings_files` is the services' table of the settings file's writers.
    AppWordAddinHost(shell::Shell& app, std::shared_ptr<platform::CredentialStore> credentials,
        std::shared_ptr<rt::KeyedLocks> settings_files);

    [[nodiscard]] std::optional<std::string> library_root() override;
    /// Emits "word-addin:pair-request" {"id", "code", "label"}; a failed emit
    /// is logged. Brings the main window forward either way.
    void pair_requested(PendingPairingInfo const& pending) override;
    /// Emits "word-addin:pair-closed" with the bare id.
    void pair_closed(std::string const& id) override;
    /// Emits "word-addin:open-paper" {"id"} and brings the main window forward.
    void open_paper(std::string const& id) override;
    /// Saves what memory holds now, which includes `snapshot`'s change.
    [[nodiscard]] Result<void> save_settings(settings::WordAddinSettings const& snapshot) override;
    /// Emits "word-addin:save-failed" {"error"}.
    void settings_save_failed(std::string const& error) override;

private:
    shell::Shell& m_app;
    std::shared_ptr<platform::CredentialStore> m_credentials;
    std::shared_ptr<rt::KeyedLocks> m_settings_files;
};

} // namespace quorval
