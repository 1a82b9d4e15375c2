// The window-state facility of the GTK shell: reading a GtkWindow's geometry
// and applying a restore plan to it. What is kept, and what restoring means
// for a set of flags, is the window-state file's business.
#include "shell/gtk/gtk_internal.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace quorval::shell::gtk {

static constexpr std::string_view kWindowStateLogTarget = "orvantis_lib::window_state";
// Dragging or resizing a window sends a stream of events; the geometry is
// recorded and written once the stream pauses this long.
static constexpr guint kWriteDelayMs = 500;
// X11 keeps window sizes in 16 bits; a larger value in the file is not a size.
static constexpr std::uint32_t kLargestSize = G_MAXSHORT;

GtkWindowState::GtkWindowState(ShellCore& core)
    : m_core(core)
{
}

GtkWindowState::~GtkWindowState()
{
    if (m_write_timer != 0)
        g_source_remove(m_write_timer);
}

void GtkWindowState::open(std::filesystem::path file, std::vector<std::string> denylist, std::uint32_t flags,
    std::function<void(std::function<void()> job)> run_blocking)
{
    m_run_blocking = std::move(run_blocking);
    auto state = std::make_shared<desktop::WindowStateFile>(std::move(file), std::move(denylist));
    if (auto loaded = state->load(); !loaded.has_value()) {
        log::warn(kWindowStateLogTarget, "could not read the window-state file; windows open without their saved geometry",
            { { "error", loaded.error() } });
    }
    m_file = std::move(state);
    m_flags = flags;
}

static desktop::WindowGeometry geometry_of(GtkAppWindow const& app_window, GtkWindow* window)
{
    int x = 0, y = 0, width = 0, height = 0;
    // Both in the units gtk_window_move() and gtk_window_resize() take, so a
    // restored window lands where it was.
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    desktop::WindowGeometry geometry;
    geometry.x = x;
    geometry.y = y;
    geometry.width = static_cast<std::uint32_t>(std::max(width, 0));
    geometry.height = static_cast<std::uint32_t>(std::max(height, 0));
    geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
    geometry.decorated = gtk_window_get_decorated(window) != FALSE;
    geometry.maximized = gtk_window_is_maximized(window) != FALSE;
    geometry.fullscreen = app_window.fullscreen;
    // A hidden window has no place on the screen: like a minimized one, its
    // size and position say nothing about where it will be shown again.
    geometry.minimized = app_window.minimized || !geometry.visible;
    return geometry;
}

void GtkWindowState::record(GtkAppWindow const& window, std::uint32_t flags)
{
    if (auto* widget = window.gtk_window(); widget != nullptr)
        m_file->update(window.label(), geometry_of(window, widget), flags);
}

void GtkWindowState::changed(GtkAppWindow& window)
{
    if (!m_file || m_file->denied(window.label()))
        return;
    m_changed.insert(window.label());
    if (m_write_timer == 0)
        m_write_timer = g_timeout_add(kWriteDelayMs, &GtkWindowState::on_write_timer, this);
}

gboolean GtkWindowState::on_write_timer(gpointer self)
{
    auto* state = static_cast<GtkWindowState*>(self);
    state->m_write_timer = 0;
    state->record_changed();
    state->write_in_background();
    return G_SOURCE_REMOVE;
}

void GtkWindowState::record_changed()
{
    // A window that has gone since was recorded when it was asked to close.
    for (auto const& label : m_changed) {
        if (auto window = m_core.find_window(label))
            record(*window, m_flags);
    }
    m_changed.clear();
}

void GtkWindowState::closing(GtkAppWindow& window)
{
    if (!m_file || m_file->denied(window.label()))
        return;
    m_changed.erase(window.label());
    record(window, m_flags);
    write_in_background();
}

void GtkWindowState::write_in_background()
{
    // The write syncs the file to the disk, which the loop must not wait for.
    auto write = [file = m_file] {
        if (auto written = file->write(); !written.has_value())
            log::warn(kWindowStateLogTarget, "could not save the window state", { { "error", written.error() } });
    };
    if (m_run_blocking)
        m_run_blocking(std::move(write));
    else
        write();
}

void GtkWindowState::save_at_exit()
{
    if (!m_file)
        return;
    if (m_write_timer != 0) {
        g_source_remove(m_write_timer);
        m_write_timer = 0;
    }
    m_changed.clear();
    if (auto saved = save_all(m_flags); !saved.has_value())
        log::warn(kWindowStateLogTarget, "could not save the window state", { { "error", saved.error() } });
}

Result<void> GtkWindowState::save_all(std::uint32_t flags)
{
    return m_core.call_on_loop([this, flags]() -> Result<void> {
        if (!m_file)
            return std::unexpected(std::string("the shell is not built"));
        for (auto const& label : m_core.window_labels()) {
            if (auto window = m_core.find_window(label))
                record(*window, flags);
        }
        return m_file->write();
    });
}

static std::vector<desktop::Rect> monitors_of(GtkWindow* window)
{
    std::vector<desktop::Rect> monitors;
    auto* display = gtk_widget_get_display(GTK_WIDGET(window));
    int const count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkRectangle area {};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        monitors.push_back(desktop::Rect { area.x, area.y, static_cast<std::uint32_t>(std::max(area.width, 0)),
            static_cast<std::uint32_t>(std::max(area.height, 0)) });
    }
    return monitors;
}

static void apply(GtkWindow* window, desktop::RestorePlan const& plan)
{
    if (plan.decorated)
        gtk_window_set_decorated(window, *plan.decorated);
    if (plan.position)
        gtk_window_move(window, plan.position->first, plan.position->second);
    if (plan.size) {
        gtk_window_resize(window, static_cast<int>(std::min(plan.size->first, kLargestSize)),
            static_cast<int>(std::min(plan.size->second, kLargestSize)));
    }
    if (plan.maximize)
        gtk_window_maximize(window);
    if (plan.fullscreen) {
        if (*plan.fullscreen)
            gtk_window_fullscreen(window);
        else
            gtk_window_unfullscreen(window);
    }
    if (plan.show_and_focus)
        gtk_window_present(window);
}

Result<void> GtkWindowState::restore(std::string const& label, std::uint32_t flags)
{
    return m_core.call_on_loop([this, &label, flags]() -> Result<void> {
        if (!m_file)
            return std::unexpected(std::string("the shell is not built"));
        auto window = m_core.find_window(label);
        if (!window)
            return std::unexpected(fmt::format("no window `{}`", label));
        auto* widget = QV_TRY(window->live_window());
        apply(widget, m_file->plan_restore(label, flags, monitors_of(widget)));
        return {};
    });
}

} // namespace quorval::shell::gtk
