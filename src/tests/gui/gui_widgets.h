// Finding the shell's widgets from a GUI test: windows by label, web views by
// their marks, and where a widget lies after layout.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace quorval::test {

/// The toplevel window of `label`, or null.
GtkWidget* toplevel_named(std::string const& label);
std::size_t toplevel_count();

/// The web view under `root` marked with `label`: the window's own page, or
/// (with `embedded`) the child of an embedded view.
GtkWidget* marked_webview(GtkWidget* root, std::string const& label, bool embedded);

struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(Placement const&, Placement const&) = default;
};
std::ostream& operator<<(std::ostream& out, Placement const& p);

/// Where `widget` lies relative to `reference`, after layout.
Placement placement_in(GtkWidget* widget, GtkWidget* reference);

} // namespace quorval::test
