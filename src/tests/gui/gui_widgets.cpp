/*
 * Searches GTK's own toplevel list and widget trees, so tests look at the widgets that exist, not
 * at what the shell reports. A toplevel found by name can go straight in as the root of the search
 * by mark, since a null root just gives null. The lists are freed here, but the widgets in them
 * stay GTK's, so callers get borrowed pointers.
 */
#include "tests/gui/gui_widgets.h"

namespace quorval::test {

GtkWidget* toplevel_named(std::string const& label)
{
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (label == gtk_widget_get_name(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    return found;
}

std::size_t toplevel_count()
{
    GList* toplevels = gtk_window_list_toplevels();
    std::size_t const count = g_list_length(toplevels);
    g_list_free(toplevels);
    return count;
}

GtkWidget* marked_webview(GtkWidget* root, std::string const& label, bool embedded)
{
    if (root == nullptr)
        return nullptr;
    auto const* mark = static_cast<char const*>(g_object_get_data(G_OBJECT(root), "quorval-label"));
    bool const is_embedded = g_object_get_data(G_OBJECT(root), "quorval-embedded") != nullptr;
    // Both marks must agree: with `embedded` false, an embedded view of the same label is passed
    // over and the search goes on below it.
    if (mark != nullptr && label == mark && is_embedded == embedded)
        return root;
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = marked_webview(GTK_WIDGET(child->data), label, embedded);
    g_list_free(children);
    return found;
}

std::ostream& operator<<(std::ostream& out, Placement const& p)
{
    return out << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

Placement placement_in(GtkWidget* widget, GtkWidget* reference)
{
    Placement placement;
    // The corner (0, 0) is translated because an allocation's x and y do not count from
    // `reference`; with an unrealized widget GTK stores nothing and both stay 0.
    gtk_widget_translate_coordinates(widget, reference, 0, 0, &placement.x, &placement.y);
    GtkAllocation allocation {};
    gtk_widget_get_allocation(widget, &allocation);
    placement.width = allocation.width;
    placement.height = allocation.height;
    return placement;
}

} // namespace quorval::test
