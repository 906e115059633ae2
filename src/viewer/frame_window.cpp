#include "viewer/frame_window.h"

#include <GL/freeglut.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/failure.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kFramePeriod = std::chrono::milliseconds(20);
constexpr useconds_t kIdlePause = 2000;  // a replay needs no more than a few hundred ticks a second

// What the callbacks share; set once by runFrameWindow, kept until exit.
struct FrameWindow {
    FrameWindowHooks hooks;
    SceneSizes sizes;
    std::vector<std::uint32_t> circleLists;
    SteadyClock::time_point lastFrame;
    bool changed = false;  // the picture has changed since it was last drawn
};

FrameWindow window;

void onDisplay() {
    window.changed = false;
    drawFrame(window.hooks.frame(window.circleLists), window.sizes);
}

// A change that comes sooner than a frame period after the last redraw is
// kept until the period is over: the last change of a recording must be
// drawn too.
void onIdle() {
    const auto now = SteadyClock::now();
    if (window.hooks.idle()) window.changed = true;
    if (window.changed && now - window.lastFrame >= kFramePeriod) {
        window.lastFrame = now;
        glutPostRedisplay();
    }
    usleep(kIdlePause);
}

void onKeyboard(unsigned char key, int, int) {
    window.hooks.key(key);
    glutPostRedisplay();
}

void onVisibility(int state) {
    if (state == GLUT_VISIBLE) glutPostRedisplay();
}

void onReshape(int, int) {}

}  // namespace

void runFrameWindow(int argc, char** argv, const std::string& caption, const World& world, FrameWindowHooks hooks) {
    glutInit(&argc, argv);
    openSceneWindow(caption, world.halfSize);
    window.hooks = std::move(hooks);
    window.sizes = makeSceneSizes(world.halfSize);
    for (const WorldObject& object : world.objects) window.circleLists.push_back(compileCircle(object.obstacle));
    glutDisplayFunc(onDisplay);
    glutIdleFunc(onIdle);
    glutReshapeFunc(onReshape);
    glutKeyboardFunc(onKeyboard);
    glutVisibilityFunc(onVisibility);
    window.lastFrame = SteadyClock::now();
    window.hooks.opened();
    glutMainLoop();
    raise(ErrorKind::Fail, "window main loop returned");
}
