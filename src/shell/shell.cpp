#include "shell/shell.h"

#include "base/crash.h"
#include "shell/facilities.h"

namespace quorval::shell {

Window::~Window() = default;
MenuFacility::~MenuFacility() = default;
TrayFacility::~TrayFacility() = default;
DialogFacility::~DialogFacility() = default;
OpenerFacility::~OpenerFacility() = default;
DeepLinkFacility::~DeepLinkFacility() = default;
StoreFacility::~StoreFacility() = default;
WindowStateFacility::~WindowStateFacility() = default;
UpdaterFacility::~UpdaterFacility() = default;
CapabilityFacility::~CapabilityFacility() = default;
ClipboardFacility::~ClipboardFacility() = default;
ShareSheetFacility::~ShareSheetFacility() = default;
Shell::~Shell() = default;

void Shell::note_managed(std::string_view) { }

MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string const& id)
{
    for (auto& item : items) {
        if (item.id == id)
            return &item;
        if (auto* found = find_menu_item(item.children, id))
            return found;
    }
    return nullptr;
}

void state_registry_fatal(std::string const& message)
{
    QV_PANIC(message);
}

std::string_view facility_name(Facility facility)
{
    switch (facility) {
    case Facility::SingleInstance: return "single-instance";
    case Facility::Dialog: return "dialog";
    case Facility::Shell: return "shell";
    case Facility::Opener: return "opener";
    case Facility::Store: return "store";
    case Facility::Notification: return "notification";
    case Facility::Updater: return "updater";
    case Facility::Autostart: return "autostart";
    case Facility::DeepLink: return "deep-link";
    case Facility::WindowState: return "window-state";
    }
    std::unreachable();
}

} // namespace quorval::shell
