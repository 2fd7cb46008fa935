// Finding and raising another program's window on X11 (the game runs under Wine/Proton as an X
// client). The search opens a connection of its own, so it never touches the shell's toolkit
// connection; it follows EWMH when a window manager offers it and the plain ICCCM rules otherwise.
#include "vorna/platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vorna {

namespace {

// X errors on our connection (a window that vanished during the search) must neither end the
// process nor reach the toolkit's own handler, which may treat an unknown display as fatal.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

struct Connection {
    Display* display = nullptr;
    XErrorHandler previous = nullptr;

    Connection() {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return;
        display = XOpenDisplay(nullptr);
        if (display) previous = XSetErrorHandler(ignore_x_error);
    }
    ~Connection() {
        if (!display) return;
        XSync(display, False);
        XCloseDisplay(display);
        XSetErrorHandler(previous);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// A property of 32-bit items (windows, atoms, cardinals), as longs.
std::vector<unsigned long> long_property(Display* d, Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual_type, &actual_format, &count,
                           &remaining, &data) != Success)
        return out;
    if (data && actual_type == type && actual_format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::optional<std::string> utf8_property(Display* d, Window w, Atom property, Atom utf8) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1024, False, utf8, &actual_type, &actual_format, &count,
                           &remaining, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    if (data && actual_type == utf8 && actual_format == 8)
        out = std::string(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

// The window's title: _NET_WM_NAME (UTF-8) when set, else WM_NAME.
std::optional<std::string> window_title(Display* d, Window w, Atom net_wm_name, Atom utf8) {
    if (auto name = utf8_property(d, w, net_wm_name, utf8)) return name;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string out(name);
        XFree(name);
        return out;
    }
    return std::nullopt;
}

std::vector<Window> children_of(Display* d, Window w) {
    std::vector<Window> out;
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count) && kids) {
        out.assign(kids, kids + count);
        XFree(kids);
    }
    return out;
}

// The top-level windows: the window manager's client list when it keeps one, else the root's
// children and, for managers that reparent without EWMH, their children.
std::vector<Window> top_level_windows(Display* d, Window root) {
    const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    auto listed = long_property(d, root, client_list, XA_WINDOW);
    if (!listed.empty()) return {listed.begin(), listed.end()};
    std::vector<Window> out;
    for (Window w : children_of(d, root)) {
        out.push_back(w);
        for (Window inner : children_of(d, w))
            out.push_back(inner);
    }
    return out;
}

bool supports(Display* d, Window root, Atom feature) {
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
    for (auto a : long_property(d, root, supported, XA_ATOM))
        if (a == feature) return true;
    return false;
}

bool is_minimised(Display* d, Window w) {
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    auto state = long_property(d, w, wm_state, wm_state);
    if (!state.empty() && state[0] == IconicState) return true;
    const Atom net_state = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    for (auto a : long_property(d, w, net_state, XA_ATOM))
        if (a == hidden) return true;
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsUnmapped;
}

void bring_to_front(Display* d, Window root, Window w) {
    // ICCCM: mapping an iconic window asks the window manager to restore it.
    if (is_minimised(d, w)) XMapWindow(d, w);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    if (supports(d, root, active)) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = active;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // source: a pager-like tool acting for the user
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(d, w);
        XWindowAttributes attrs;
        XSync(d, False);
        if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable)
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    XFlush(d);
}

} // namespace

bool raise_window_by_title(std::string_view title) {
    Connection c;
    if (!c.display) return false;
    Display* d = c.display;
    const Window root = DefaultRootWindow(d);
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (Window w : top_level_windows(d, root)) {
        auto name = window_title(d, w, net_wm_name, utf8);
        if (!name || *name != title) continue;
        bring_to_front(d, root, w);
        return true;
    }
    return false;
}

} // namespace vorna
