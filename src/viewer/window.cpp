#include "viewer/window.h"

#include <GL/freeglut.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "viewer/idle_pacing.h"
#include "viewer/scene.h"

namespace {

// What the callbacks share; set once by openViewer, kept until exit.
struct ViewerContext {
    RunSequence* sequence = nullptr;
    std::function<void()> quit;
    Clock* clock = nullptr;
    SceneSizes sizes;
    Time lastRedisplay = 0;  // clock time of the last redisplay the idle callback requested
};

ViewerContext viewer;

void onDisplay() { drawScene(*viewer.sequence, viewer.sizes); }

// Sleeps while nothing is due (idleSleep), then runs the due events and asks
// for a frame only when more than 100 ms have passed since the last request.
void onIdle() {
    const std::int64_t sleepMicros =
        toMicros(idleSleep(viewer.sequence->queue(), viewer.clock->now(), viewer.lastRedisplay));
    if (sleepMicros > 0) viewer.clock->sleepMicros(sleepMicros);

    const Time now = viewer.clock->now();
    const Time elapsed = now - viewer.lastRedisplay;
    viewer.sequence->runDueEvents();
    if (elapsed > kRedisplayInterval) {
        glutPostRedisplay();
        viewer.lastRedisplay = now;
    }
}

void onReshape(int, int) {}

// "q" ends the game without telling the controller anything more; every
// other key redraws.
void onKeyboard(unsigned char key, int, int) {
    if (key == 'q') viewer.quit();
    glutPostRedisplay();
}

void onVisibility(int state) {
    if (state == GLUT_VISIBLE) glutPostRedisplay();
}

}  // namespace

void viewerRunStarted(const Run& run) { prepareDrawables(run); }

void openViewer(RunSequence& sequence, Clock& clock, const std::string& mapPath, std::function<void()> quit) {
    const double h = sequence.world().halfSize;
    openSceneWindow("Velsork (1.0) -- " + mapPath, h);

    viewer.sequence = &sequence;
    viewer.quit = std::move(quit);
    viewer.clock = &clock;
    viewer.sizes = makeSceneSizes(h);

    glutDisplayFunc(onDisplay);
    viewer.lastRedisplay = clock.now();
    glutIdleFunc(onIdle);
    glutReshapeFunc(onReshape);
    glutKeyboardFunc(onKeyboard);
    glutVisibilityFunc(onVisibility);

    sequence.startRuns();
    glutMainLoop();
    // The main loop returns only when asked to leave it, which nothing does.
    raise(ErrorKind::Fail, "window main loop returned");
}

void initialiseWindowToolkit(int argc, char** argv) {
    std::vector<char*> copy;
    for (int i = 0; i < argc; ++i) copy.push_back(strdup(argv[i]));
    copy.push_back(nullptr);
    int count = argc;
    glutInit(&count, copy.data());
    for (int i = 0; i < argc; ++i) std::free(copy[static_cast<std::size_t>(i)]);
}
