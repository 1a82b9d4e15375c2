// The share sheet of a Linux desktop: xdg-desktop-portal's e-mail portal
// (org.freedesktop.portal.Email.ComposeEmail), which opens a new message in
// the user's mail program with the title as its subject, the text and the
// link as its body and the files attached. The files are passed as open
// descriptors, so the portal reads exactly what was checked here. Also the
// file manager's "show this item" over the same bus, for revealing a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shell/desktop/opener.h"
#include "shell/facilities.h"

namespace quorval::shell::desktop {

class PortalShareSheet final : public ShareSheetFacility {
public:
    /// `bus_address` is the D-Bus address to reach the portal at; nullopt:
    /// the session bus. Each share waits at most `limit` for the portal.
    explicit PortalShareSheet(std::optional<std::string> bus_address = std::nullopt,
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    Result<void> share(ShareSheetRequest const& request) override;

private:
    std::optional<std::string> m_bus_address;
    std::chrono::milliseconds m_limit;
};

/// The opener with a reveal that selects the item in the file manager: the
/// file manager's ShowItems (org.freedesktop.FileManager1), else the
/// portal's OpenDirectory (org.freedesktop.portal.OpenURI), else the
/// folder opened through `fallback`. Opening goes to `fallback` unchanged.
class RevealingOpener final : public OpenerFacility {
public:
    explicit RevealingOpener(OpenerFacility& fallback, std::optional<std::string> bus_address = std::nullopt,
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    Result<void> open_url(std::string const& url) override;
    Result<void> open_path(std::string const& path) override;
    Result<void> reveal_path(std::string const& path) override;

private:
    OpenerFacility& m_fallback;
    std::optional<std::string> m_bus_address;
    std::chrono::milliseconds m_limit;
};

/// The message body the portal is given: the text, then the link on a line
/// of its own after a blank line; either alone as it stands.
[[nodiscard]] std::string share_portal_body(ShareSheetRequest const& request);

} // namespace quorval::shell::desktop
