#pragma once
// A window that shows frames made elsewhere: the replay's. The same 854 x 604
// window and drawing as the live game; what it shows, how time passes and
// what the keys do are the caller's, through hooks that need no GL.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "viewer/scene.h"
#include "world/world.h"

struct FrameWindowHooks {
    // Once, when the window is open, just before the first idle call.
    std::function<void()> opened;
    // The picture to draw now; `circleLists` holds one compiled circle per
    // world object, in the world's order.
    std::function<SceneFrame(const std::vector<std::uint32_t>& circleLists)> frame;
    // Called about every 2 ms; true when the picture has changed. The window
    // redraws at most every 20 ms for it, and never leaves a change undrawn.
    std::function<bool()> idle;
    // A key press; the window redraws after it.
    std::function<void(unsigned char key)> key;
};

// Runs glutInit on the arguments, opens the window with this caption over
// the world's terrain, compiles the world's circles and enters the main
// loop. Does not return; a hook ends the process.
[[noreturn]] void runFrameWindow(int argc, char** argv, const std::string& caption, const World& world,
                                 FrameWindowHooks hooks);
