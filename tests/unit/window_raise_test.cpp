// Finding and raising a window by its title through X11. These tests need a display: CTest runs
// them once more under Xvfb (platform.window_raise_xvfb); without one they are skipped.
#include <gtest/gtest.h>

// Before the X11 headers, whose macros (Status, None) would clash with the project's names.
#include "commands.hpp"
#include "memory_shell.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <future>
#include <string>

namespace vorna {
namespace {

// Owns one X connection for the length of a test. A null d means no display, and tests must skip
// on it before using the helpers, which pass d to Xlib unchecked. Closing the connection also
// destroys windows left over when an assertion ends a test early.
struct XFixture {
    Display* d = nullptr;
    XFixture() {
        const char* name = std::getenv("DISPLAY");
        if (name && *name) d = XOpenDisplay(nullptr);
    }
    ~XFixture() {
        if (d) XCloseDisplay(d);
    }
    // Creates the window without mapping it and sets just one of the two name properties, so a
    // match shows which property was read.
    Window window(const std::string& title, bool utf8_name) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 64, 48, 0, 0, 0);
        if (utf8_name) {
            Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
            Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
            // Format 8 makes the length a count of bytes, so "Ä" counts as two.
            XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()),
                            static_cast<int>(title.size()));
        } else {
            XStoreName(d, w, title.c_str());
        }
        // Xlib buffers requests. The function under test is not handed this connection, so the
        // window and its title must have reached the server first.
        XSync(d, False);
        return w;
    }
    int map_state(Window w) {
        XSync(d, False);
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        return a.map_state;
    }
};

TEST(WindowRaise, WithoutADisplayNothingIsFound) {
    const char* saved = std::getenv("DISPLAY");
    // Copied because changing the environment may invalidate the pointer from getenv.
    std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(raise_window_by_title("Dawn of War II"));
    ::setenv("DISPLAY", ":99999", 1); // names a display that is not there
    EXPECT_FALSE(raise_window_by_title("Dawn of War II"));
    // Unset and empty are kept apart, so later tests find DISPLAY as it was.
    if (saved)
        ::setenv("DISPLAY", keep.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

TEST(WindowRaise, MinimisedWindowWithTheExactTitleIsRestored) {
    XFixture x;
    if (!x.d) GTEST_SKIP() << "no display";
    // Starts with the wanted title but is longer, so it would be raised too if a prefix were
    // enough.
    Window other = x.window("Dawn of War II - Launcher", false);
    Window game = x.window("Dawn of War II", false);
    // Never mapped: what a minimised window looks like without a window manager.
    ASSERT_EQ(x.map_state(game), IsUnmapped);
    EXPECT_TRUE(raise_window_by_title("Dawn of War II"));
    EXPECT_EQ(x.map_state(game), IsViewable);
    EXPECT_EQ(x.map_state(other), IsUnmapped);
    XDestroyWindow(x.d, game);
    XDestroyWindow(x.d, other);
    XSync(x.d, False);
}

TEST(WindowRaise, Utf8NameCountsAndOtherTitlesDoNot) {
    XFixture x;
    if (!x.d) GTEST_SKIP() << "no display";
    // Only _NET_WM_NAME is set here, so the lookup cannot succeed through WM_NAME.
    Window w = x.window("Ärger im Spiel", true);
    EXPECT_TRUE(raise_window_by_title("Ärger im Spiel"));
    EXPECT_FALSE(raise_window_by_title("Dawn of War II"));
    EXPECT_FALSE(raise_window_by_title("Ärger im"));
    XDestroyWindow(x.d, w);
    XSync(x.d, False);
}

TEST(WindowRaise, RoomJoinBringsTheRunningGameToTheFront) {
    XFixture x;
    if (!x.d) GTEST_SKIP() << "no display";
    TempDir root;
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    // The game folder, the executable and the running flag are all in place before make_app takes
    // the state over.
    const auto game = root.path() / "game";
    std::filesystem::create_directories(game / "Vorna_DLLs");
    ASSERT_TRUE(write_file_atomic(game / "DOW2.exe", "MZ"));
    StartupState st;
    st.settings.game_dir = game;
    st.game_running = true;
    auto app = make_app(std::move(st));
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{*app, shell, pool};
    Window w = x.window("Dawn of War II", false);

    // A promise cannot be copied, so the callback shares ownership of it, which also keeps it
    // alive until the answer arrives. It accepts one value only; a second answer would throw.
    auto done = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto answer = done->get_future();
    handle_invoke(handle, "room_join", {{"id", 5}, {"name", "Lobby"}},
                  Responder([done](Result<nlohmann::json> r) { done->set_value(std::move(r)); }));
    // Blocks until the command has answered, so the checks below see its finished work.
    auto r = answer.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (nlohmann::json{{"front", true}, {"running", true}}));
    // Asks the X server itself, so "front" in the answer is not simply taken at its word.
    EXPECT_EQ(x.map_state(w), IsViewable);
    XDestroyWindow(x.d, w);
    XSync(x.d, False);
}

} // namespace
} // namespace vorna
