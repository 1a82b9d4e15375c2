/*
 * Holds the parts of the shell interface that do not depend on a particular shell. The main one is
 * an adapter that presents an application window as a web view by forwarding calls to the window
 * and refusing those that would move, resize or redirect it. The rest is small: a search through
 * nested menus, the fatal exit for state errors, and the facility names.
 */
#include "shell/shell.h"

#include "base/crash.h"
#include "shell/facilities.h"

namespace quorval::shell {

Window::~Window() = default;
WebView::~WebView() = default;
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

// manage() calls this before it stores the value, so an override also hears of a duplicate
// registration that then ends the process.
void Shell::note_managed(std::string_view) { }

namespace {

// Shares ownership of the window, so the window object lives at least as long as the adapter. The
// pointer is used unchecked; window_page() keeps null out.
class WindowPage final : public WebView {
public:
    explicit WindowPage(std::shared_ptr<Window> window)
        : m_window(std::move(window))
    {
    }
    std::string const& label() const override { return m_window->label(); }
    std::string const& window_label() const override { return m_window->label(); }
    bool embedded() const override { return false; }
    Result<void> set_position(LogicalPosition) override { return refused(); }
    Result<void> set_size(LogicalSize) override { return refused(); }
    // The page has no visibility of its own, so this shows or hides the whole window.
    Result<void> set_visible(bool visible) override { return visible ? m_window->show() : m_window->hide(); }
    Result<void> navigate(std::string const&) override { return refused(); }
    Result<void> set_zoom(double factor) override { return m_window->set_zoom(factor); }
    // Passes an empty callback, so every Window::evaluate has to test `done` before calling it.
    Result<void> run_script(std::string const& script) override { return m_window->evaluate(script, nullptr); }
    Result<void> evaluate(std::string script, std::function<void(Result<std::string>)> done) override
    {
        return m_window->evaluate(std::move(script), std::move(done));
    }
    Result<void> paste() override { return m_window->paste(); }
    Result<void> close() override { return m_window->close(); }

private:
    // The application's own pages fill their windows and show only the
    // front end; they are never placed or sent elsewhere from a command.
    Result<void> refused() const
    {
        return std::unexpected("'" + m_window->label() + "' is an application window, not an embedded view");
    }

    std::shared_ptr<Window> m_window;
};

} // namespace

// Each call makes a new adapter, so two results for one window are different pointers; compare
// labels instead.
std::shared_ptr<WebView> window_page(std::shared_ptr<Window> window)
{
    if (!window)
        return nullptr;
    return std::make_shared<WindowPage>(std::move(window));
}

// Searches depth first, an item before its children, and returns the first match if an id occurs
// twice. The pointer leads into the vectors, so adding or removing items can invalidate it.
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
    // A new Facility value needs its own case above: reaching this point is undefined behaviour,
    // not an error.
    std::unreachable();
}

} // namespace quorval::shell
