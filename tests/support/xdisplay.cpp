/*
 * Runs programs on a virtual X display and examines screenshots by colour. VirtualDisplay::start
 * must succeed first, because it exports the DISPLAY that later child processes inherit. windowId
 * then yields the id that screenshot needs, and the resulting Shot maps window coordinates, with y
 * counted upward from the bottom, to bytes in a raw RGB dump of the whole screen.
 */
#include "support/xdisplay.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

ProcessResult runTool(const std::string& name, std::vector<std::string> args) {
    // A tool that is not found leaves an empty path; the exec then fails and the result has exit
    // code 127.
    args.insert(args.begin(), findProgram(name));
    ChildProcess tool(args, Millis(15000));
    return tool.wait();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Allows a difference of 2 per channel: 100 matches 102 but not 103.
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }

std::ostream& operator<<(std::ostream& out, Rgb c) { return out << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

Shot::Shot(std::string rgb, int originX, int originY, int height)
    : rgb_(std::move(rgb)), originX_(originX), originY_(originY), height_(height) {}

bool Shot::complete() const { return rgb_.size() == std::size_t(kScreenWidth) * kScreenHeight * 3; }

Rgb Shot::at(int x, int yFromBottom) const {
    const int sx = originX_ + x;
    // The dump runs from the top row down, so y is flipped: with height 604, yFromBottom 0 is row
    // 603 of the window.
    const int sy = originY_ + (height_ - 1 - yFromBottom);
    if (sx < 0 || sy < 0 || sx >= kScreenWidth || sy >= kScreenHeight || !complete()) return Rgb{-1, -1, -1};
    const std::size_t i = (std::size_t(sy) * kScreenWidth + std::size_t(sx)) * 3;
    // Plain char may be signed; without the cast a byte of 200 could come out as -56.
    return Rgb{static_cast<unsigned char>(rgb_[i]), static_cast<unsigned char>(rgb_[i + 1]),
               static_cast<unsigned char>(rgb_[i + 2])};
}

int Shot::pixel(double v) {
    // Maps -kSceneHalfSize to 2, 0 to 302 and +kSceneHalfSize to 602. floor keeps values just
    // below the lower edge at 1, where truncation would give 2.
    return 2 + static_cast<int>(std::floor((v + kSceneHalfSize) / (2 * kSceneHalfSize) * 600.0));
}

// Searches a square of side 2 * radius + 1, so radius 1 tests up to 9 pixels and stops at the
// first match.
bool Shot::colourNear(double x, double y, int radius, Rgb colour) const {
    for (int dx = -radius; dx <= radius; ++dx) {
        for (int dy = -radius; dy <= radius; ++dy) {
            if (near(at(pixel(x) + dx, pixel(y) + dy), colour)) return true;
        }
    }
    return false;
}

// Upper bounds are excluded: 0..10 by 0..5 covers 50 pixels, and adjoining areas share none.
int Shot::countIn(int x0, int x1, int y0, int y1, Rgb colour) const {
    int n = 0;
    for (int x = x0; x < x1; ++x) {
        for (int y = y0; y < y1; ++y) n += near(at(x, y), colour) ? 1 : 0;
    }
    return n;
}

bool VirtualDisplay::start(std::string& why) {
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
        if (findProgram(tool).empty()) {
            why = std::string(tool) + " is not installed";
            return false;
        }
    }
    // Xvfb picks a free display itself and writes its number once it
    // accepts clients.
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{findProgram("Xvfb"), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"},
        Millis(120000));
    // The newline shows that the display number is complete, so "99\n" becomes ":99" below.
    if (!xvfb_->waitForStdout("\n", Millis(15000))) {
        why = "Xvfb did not start: " + xvfb_->stderrSoFar();
        return false;
    }
    std::string display = ":";
    display += trimmed(xvfb_->stdoutSoFar());
    setenv("DISPLAY", display.c_str(), 1);
    // The frame logger of the pacing test is preloaded ahead of the
    // sanitizer runtime, hence the link-order check is off too.
    setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
    return true;
}

VirtualDisplay::~VirtualDisplay() {
    unsetenv("ASAN_OPTIONS");
    // Null when start found a tool missing. SIGTERM lets Xvfb shut down in order before wait
    // collects it.
    if (xvfb_) {
        xvfb_->sendSignal(SIGTERM);
        xvfb_->wait();
    }
}

std::string VirtualDisplay::windowId(const std::string& namePattern) {
    // --sync blocks until a matching window exists, bounded by the time-out in runTool.
    return trimmed(runTool("xdotool", {"search", "--sync", "--name", namePattern}).out);
}

Shot VirtualDisplay::screenshot(const std::string& window) {
    const ProcessResult geometry = runTool("xdotool", {"getwindowgeometry", window});
    int x = 0, y = 0, width = 0, height = 0;
    const auto at = geometry.out.find("Position: ");
    const auto size = geometry.out.find("Geometry: ");
    // The capture covers the root window, so the window's own position is needed to find it there;
    // text that is absent leaves zeros.
    if (at != std::string::npos) std::sscanf(geometry.out.c_str() + at, "Position: %d,%d", &x, &y);
    if (size != std::string::npos) std::sscanf(geometry.out.c_str() + size, "Geometry: %dx%d", &width, &height);
    const std::string path = writeTempFile("screen.rgb", "");
    // The "rgb:" prefix with depth 8 selects headerless data of three bytes per pixel, the size
    // Shot::complete expects.
    runTool("import", {"-window", "root", "-depth", "8", "rgb:" + path});
    return Shot(readFile(path), x, y, height);
}

bool VirtualDisplay::pressKey(const std::string& key) {
    // The pointer moves first: with no window manager to set the focus, X gives keys to the window
    // under it.
    return runTool("xdotool", {"mousemove", "300", "300", "key", key}).exitCode == 0;
}
