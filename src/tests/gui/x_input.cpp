// Kept out of the unity batches: Xlib's macros (KeyPress, None, Status)
// would clash with names of the other files.
#include "tests/gui/x_input.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorval::test {

static Result<Display*> xtest_display()
{
    auto* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return std::unexpected(std::string("the display is not an X display"));
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(xdisplay, &event_base, &error_base, &major, &minor))
        return std::unexpected(std::string("the X display has no XTest extension"));
    return xdisplay;
}

Result<void> press_keys(std::vector<unsigned> const& keyvals)
{
    Display* display = QV_TRY(xtest_display());
    std::vector<KeyCode> codes;
    for (unsigned keyval : keyvals) {
        KeyCode const code = XKeysymToKeycode(display, keyval);
        if (code == 0)
            return std::unexpected("no key gives the key value " + std::to_string(keyval));
        codes.push_back(code);
    }
    for (auto code : codes)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XFlush(display);
    return {};
}

Result<void> click_at(int x, int y)
{
    Display* display = QV_TRY(xtest_display());
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    return {};
}

} // namespace quorval::test
