// Desktop notifications through libnotify (the freedesktop.org notification
// service on the session bus). libnotify stays behind this header.
#pragma once

#include <string>

#include "base/error.h"

namespace quorval::shell::desktop {

class Notifier {
public:
    /// `app_name` is what the notification service shows as the sender;
    /// `icon` a theme icon name or an absolute image path (may be empty).
    explicit Notifier(std::string app_name, std::string icon = {});

    /// Shows one notification. The body is shown as plain text (markup
    /// characters are escaped). Waits for the session bus, so call it from a
    /// task rather than the event-loop thread. Fails when no notification
    /// service answers.
    [[nodiscard]] Result<void> notify(std::string const& title, std::string const& body);

private:
    std::string m_app_name;
    std::string m_icon;
};

} // namespace quorval::shell::desktop
