#pragma once
// A virtual X display for window tests: Xvfb started on a free display,
// screenshots of a window read back as pixels, key presses. Uses the Debian
// programs Xvfb, xdotool and imagemagick's import.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "viewer/scene_geometry.h"  // kWindowHeight

// The first executable of that name on PATH, or "" when there is none.
std::string findProgram(const std::string& name);
// Runs a program found on PATH with a time-out and waits for it.
ProcessResult runTool(const std::string& name, std::vector<std::string> args);
// Without trailing line ends and spaces.
std::string trimmed(std::string text);

struct Rgb {
    int r, g, b;
};
// Equal within 2 per channel.
bool near(Rgb a, Rgb b);
std::ostream& operator<<(std::ostream& out, Rgb c);

// The scene's colours as 8-bit channels.
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kTerrain{191, 191, 191};
constexpr Rgb kView{255, 255, 255};
constexpr Rgb kMartian{255, 0, 0};
constexpr Rgb kHome{0, 255, 0};
constexpr Rgb kCrater{128, 64, 0};
constexpr Rgb kBoulder{102, 102, 102};
constexpr Rgb kVehicle{64, 128, 0};
constexpr Rgb kText{0, 204, 255};

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
// The window tests' maps are of size 100: 6 pixels per unit.
constexpr double kSceneHalfSize = 50.0;

// A screenshot of the screen, addressed in one window's coordinates with
// the origin at its lower left corner, as GL addresses them.
class Shot {
public:
    Shot(std::string rgb, int originX, int originY, int height);

    bool complete() const;
    // (-1, -1, -1) for a pixel of the window that lies off the screen.
    Rgb at(int x, int yFromBottom) const;
    // The pixel of the 600 x 600 scene viewport that holds a world point.
    static int pixel(double v);
    Rgb atWorld(double x, double y) const { return at(pixel(x), pixel(y)); }
    // True when a pixel of this colour lies within `radius` pixels of the point.
    bool colourNear(double x, double y, int radius, Rgb colour) const;
    // Pixels of this colour in [x0, x1) x [y0, y1).
    int countIn(int x0, int x1, int y0, int y1, Rgb colour) const;

private:
    std::string rgb_;
    int originX_;
    int originY_;
    int height_;
};

// Xvfb on a display it picks itself; DISPLAY points at it while it runs.
// Sanitizer builds of the programs under test skip the leak check, because
// the GL driver keeps allocations until the process ends.
class VirtualDisplay {
public:
    // False (with the reason in `why`) when a needed program is missing.
    bool start(std::string& why);
    ~VirtualDisplay();

    // The id of the first window whose name matches the pattern, waiting for it.
    std::string windowId(const std::string& namePattern);
    Shot screenshot(const std::string& window);
    // Moves the pointer over the window (the focus follows it without a
    // window manager) and presses the key.
    bool pressKey(const std::string& key);

private:
    std::unique_ptr<ChildProcess> xvfb_;
};
