#include "viewer/scene.h"

#include <GL/freeglut.h>
#include <GL/glu.h>

#include <cmath>
#include <cstddef>

#include "base/failure.h"
#include "protocol/messages.h"
#include "sim/collisions.h"

namespace {

// One entity of the current run as it is drawn. `entityIndex` points into
// the run's entity list, whose `visible` flag decides the alpha. A martian's
// list name is shared by all martians of the run and never compiled.
struct Drawable {
    GLuint listId = 0;
    std::size_t entityIndex = 0;
};

// The drawable list of the run in progress and the list names it owns
// (the martians' shared one included), released when the next run starts.
std::vector<Drawable> drawables;
std::vector<GLuint> ownedLists;

GLuint newListName() {
    const GLuint name = glGenLists(1);
    if (name == 0) raise(ErrorKind::Fail, "genList error");
    return name;
}

Obstacle circleOf(const Run& run, const RunEntity& entity) {
    if (entity.kind == EntityKind::Home) return Obstacle{Point{0.0, 0.0}, kHomeRadius};
    return run.world->objects[entity.index].obstacle;
}

void vertex(Vertex v) { glVertex2f(v.x, v.y); }

void colour(Colour c) { glColor3f(c.r, c.g, c.b); }

void drawTriangle(const MotionState& mover, float size) {
    glBegin(GL_TRIANGLES);
    for (const Vertex& v : moverTriangle(mover, size)) vertex(v);
    glEnd();
}

// Bytes at the pen from (x, y); a newline moves the pen one line down.
void drawText(const std::string& line, GLint y) {
    glRasterPos2i(kTextX, y);
    for (const char byte : line) {
        if (byte == '\n') {
            glRasterPos2i(kTextX, y - kLineSpacing);
        } else {
            glutBitmapCharacter(GLUT_BITMAP_HELVETICA_12, static_cast<unsigned char>(byte));
        }
    }
}

}  // namespace

void openSceneWindow(const std::string& caption, double halfSize) {
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_ALPHA);
    glutInitWindowSize(kWindowWidth, kWindowHeight);
    glutCreateWindow(caption.c_str());

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluOrtho2D(-halfSize, halfSize, -halfSize, halfSize);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0, 0, 1, 0, 0, 0, 0, 1, 0);
}

std::uint32_t compileCircle(const Obstacle& circle) {
    const GLuint name = newListName();
    glNewList(name, GL_COMPILE);
    glBegin(GL_TRIANGLE_FAN);
    for (const Vertex& v : circleFan(circle)) vertex(v);
    glEnd();
    glEndList();
    return name;
}

void prepareDrawables(const Run& run) {
    // Only the current run's lists are ever drawn; the earlier ones go so
    // that a long game keeps a flat number of lists.
    for (const GLuint name : ownedLists) glDeleteLists(name, 1);
    ownedLists.clear();

    const GLuint martianList = newListName();
    ownedLists.push_back(martianList);
    std::vector<Drawable> fresh;
    fresh.reserve(run.entities.size());
    for (std::size_t i = 0; i < run.entities.size(); ++i) {
        const RunEntity entity = run.entities[i];
        Drawable drawable{martianList, i};
        if (entity.kind != EntityKind::Martian) {
            drawable.listId = compileCircle(circleOf(run, entity));
            ownedLists.push_back(drawable.listId);
        }
        fresh.push_back(drawable);
    }
    drawables = std::move(fresh);
}

SceneFrame liveFrame(const RunSequence& sequence) {
    const World& world = sequence.world();
    const Run* run = sequence.currentRun();
    SceneFrame frame;
    // Before the first run the vehicle waits at the first run's start.
    frame.vehicle = run ? run->vehicle.motion : world.runs.front().vehicle;
    frame.view = sequence.view();
    if (run) {
        frame.items.reserve(drawables.size());
        for (const Drawable& drawable : drawables) {
            const RunEntity entity = run->entities[drawable.entityIndex];
            SceneItem item{entity.kind, entity.visible, MotionState{}, drawable.listId};
            if (entity.kind == EntityKind::Martian) item.mover = run->enemies[entity.index].motion;
            frame.items.push_back(item);
        }
    }
    frame.lines = runLines(sequence.results(), static_cast<std::int32_t>(world.runs.size()),
                           sequence.runClock() - sequence.runStart());
    return frame;
}

void drawScene(const RunSequence& sequence, const SceneSizes& sizes) { drawFrame(liveFrame(sequence), sizes); }

void drawFrame(const SceneFrame& frame, const SceneSizes& sizes) {
    const float h = sizes.halfSize;

    glShadeModel(GL_FLAT);
    glDisable(GL_CULL_FACE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glViewport(kSceneX, kSceneY, kSceneSide, kSceneSide);
    glPolygonMode(GL_FRONT, GL_FILL);

    glBegin(GL_QUADS);
    colour(kTerrainColour);
    glVertex2f(-h, h);
    glVertex2f(-h, -h);
    glVertex2f(h, -h);
    glVertex2f(h, h);
    glEnd();

    colour(kViewColour);
    glBegin(GL_TRIANGLE_FAN);
    for (const Vertex& v : viewEllipseFan(frame.view, frame.vehicle)) vertex(v);
    glEnd();

    for (const SceneItem& item : frame.items) {
        const Colour c = colourOf(item.kind);
        glColor4f(c.r, c.g, c.b, item.visible ? 1.0f : 0.5f);
        if (item.kind == EntityKind::Martian) {
            drawTriangle(item.mover, sizes.martianSize);
        } else {
            glCallList(item.listId);
        }
    }

    colour(kVehicleColour);
    drawTriangle(frame.vehicle, sizes.vehicleSize);

    glBegin(GL_LINES);
    for (const OverlayLine& line : frame.overlayLines) {
        colour(line.colour);
        vertex(line.from);
        vertex(line.to);
    }
    glEnd();
    for (const OverlayCircle& circle : frame.overlayCircles) {
        colour(circle.colour);
        const auto fan = circleFan(circle.circle);
        glBegin(GL_LINE_LOOP);
        for (std::size_t i = 1; i + 1 < fan.size(); ++i) vertex(fan[i]);
        glEnd();
    }

    glViewport(0, 0, kWindowWidth, kWindowHeight);
    colour(kTextColour);

    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, kWindowWidth, 0, kWindowHeight, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    GLint y = kFirstTextY;
    for (const std::string& line : frame.lines) {
        drawText(line, y);
        y -= kLineSpacing;
    }

    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glEnable(GL_DEPTH_TEST);

    glutSwapBuffers();
}
