#include "shell/desktop/notifications.h"

#include <libnotify/notify.h>

#include <fmt/format.h>

#include <mutex>

namespace quorval::shell::desktop {

Notifier::Notifier(std::string app_name, std::string icon)
    : m_app_name(std::move(app_name))
    , m_icon(std::move(icon))
{
}

Result<void> Notifier::notify(std::string const& title, std::string const& body)
{
    {
        // notify_init is not safe to race, and tasks may notify at the same time.
        static std::mutex init_mutex;
        std::lock_guard lock(init_mutex);
        if (!notify_is_initted() && !notify_init(m_app_name.c_str()))
            return std::unexpected(std::string("The desktop notification service could not be reached."));
    }
    // Servers that support body markup read "<" and "&" as markup; a title
    // is always plain text.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* notification = notify_notification_new(title.c_str(), escaped, m_icon.empty() ? nullptr : m_icon.c_str());
    g_free(escaped);
    GError* error = nullptr;
    bool const shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string reason = error != nullptr ? error->message : "unknown error";
        if (error != nullptr)
            g_error_free(error);
        return std::unexpected(fmt::format("The notification could not be shown: {}.", reason));
    }
    return {};
}

} // namespace quorval::shell::desktop
