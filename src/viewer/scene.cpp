#include "viewer/scene.h"

#include <GL/freeglut.h>
#include <GL/glu.h>

#include <cmath>
#include <cstddef>

#include "base/failure.h"
#include "protocol/messages.h"
#include "sim/collisions.h"

namespace {

// 1 - sqrt(0.5): how far behind its position a mover's rear corners sit, in
// units of its triangle size.
constexpr float kBackOffset = 0.29289323f;
constexpr float kTwoPi = 2.0f * 3.1415927f;  // 6.2831855f

constexpr int kRimSteps = 20;      // circle: 18 degrees per step
constexpr int kEllipseSteps = 36;  // field of view: 10 degrees per step

// Window pixels, origin at the lower left corner.
constexpr GLint kSceneX = 2;
constexpr GLint kSceneY = 2;
constexpr GLsizei kSceneSide = 600;
constexpr GLsizei kWindowWidth = 854;
constexpr GLsizei kWindowHeight = 604;
constexpr GLint kTextX = 605;
constexpr GLint kFirstTextY = 592;
constexpr GLint kLineSpacing = 12;

constexpr Colour kTerrainColour{0.75f, 0.75f, 0.75f};
constexpr Colour kViewColour{1.0f, 1.0f, 1.0f};
constexpr Colour kVehicleColour{0.25f, 0.5f, 0.0f};
constexpr Colour kTextColour{0.0f, 0.8f, 1.0f};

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

SceneSizes makeSceneSizes(double halfSize) {
    SceneSizes sizes;
    sizes.halfSize = static_cast<float>(halfSize);
    const float side = static_cast<float>(halfSize) - static_cast<float>(-halfSize);
    sizes.pixel = side / 600.0f;
    // fmax takes the other operand when one is not a number.
    sizes.vehicleSize = std::fmax(0.5f, 5.0f * sizes.pixel);
    sizes.martianSize = std::fmax(0.4f, 5.0f * sizes.pixel);
    return sizes;
}

std::array<Vertex, 3> moverTriangle(const MotionState& mover, float size) {
    const float px = static_cast<float>(mover.pos.x);
    const float py = static_cast<float>(mover.pos.y);
    const float fx = static_cast<float>(mover.heading.x);
    const float fy = static_cast<float>(mover.heading.y);
    const float lx = -fy;
    const float ly = fx;
    const float backX = px - kBackOffset * size * fx;
    const float backY = py - kBackOffset * size * fy;
    return {Vertex{px + size * fx, py + size * fy},
            Vertex{backX + size * lx, backY + size * ly},
            Vertex{backX - size * lx, backY - size * ly}};
}

std::array<Vertex, 22> circleFan(const Obstacle& circle) {
    const float cx = static_cast<float>(circle.pos.x);
    const float cy = static_cast<float>(circle.pos.y);
    const float r = static_cast<float>(circle.r);
    const float step = kTwoPi / static_cast<float>(kRimSteps);
    const float c = std::cos(step);
    const float s = std::sin(step);

    std::array<Vertex, 22> fan;
    fan[0] = Vertex{cx, cy};
    float ux = 1.0f;
    float uy = 0.0f;
    for (int i = 0; i < kRimSteps; ++i) {
        fan[static_cast<std::size_t>(i) + 1] = Vertex{cx + r * ux, cy + r * uy};
        const float nx = c * ux - s * uy;
        const float ny = c * uy + s * ux;
        ux = nx;
        uy = ny;
    }
    // Closed on the exact first rim point, not on the rotated one.
    fan[21] = Vertex{cx + r * 1.0f, cy + r * 0.0f};
    return fan;
}

std::array<Vertex, 38> viewEllipseFan(const ViewEllipse& view, const MotionState& vehicle) {
    const float cx = static_cast<float>(vehicle.pos.x + view.offset * vehicle.heading.x);
    const float cy = static_cast<float>(vehicle.pos.y + view.offset * vehicle.heading.y);
    const float rho = static_cast<float>(vehicle.dir) * static_cast<float>(view.degToRad);
    const float a = static_cast<float>(view.semiMajor);
    const float b = static_cast<float>(view.semiMinor);
    const float cosRho = std::cos(rho);
    const float sinRho = std::sin(rho);
    const float step = kTwoPi / static_cast<float>(kEllipseSteps);

    const auto pointAt = [&](int k) {
        const float t = static_cast<float>(k) * step;
        const float cosT = std::cos(t);
        const float sinT = std::sin(t);
        return Vertex{cx + (a * cosT * cosRho - b * sinT * sinRho),
                      cy + (a * cosT * sinRho + b * sinT * cosRho)};
    };

    // Centre, P(0), then clockwise P(35 d) ... P(1 d), closed on P(0).
    std::array<Vertex, 38> fan;
    fan[0] = Vertex{cx, cy};
    fan[1] = pointAt(0);
    for (int k = kEllipseSteps - 1; k >= 1; --k) {
        fan[static_cast<std::size_t>(kEllipseSteps - k) + 1] = pointAt(k);
    }
    fan[37] = pointAt(0);
    return fan;
}

std::vector<std::string> runLines(const std::vector<RunResult>& results, std::int32_t runCount,
                                  Time runElapsed) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::string line = "Run " + std::to_string(i + 1) + ": " + outcomeText(results[i].outcome) +
                           "; score = ";
        appendMillis(line, results[i].score);
        lines.push_back(std::move(line));
    }
    const std::size_t next = results.size() + 1;
    if (static_cast<std::int64_t>(next) <= runCount) {
        std::string seconds;
        appendFixed(seconds, toSeconds(runElapsed), 1);
        if (!seconds.empty() && seconds[0] == '-') seconds[0] = '~';
        lines.push_back("Run " + std::to_string(next) + ": " + seconds + " sec");
    }
    return lines;
}

Colour colourOf(EntityKind kind) {
    switch (kind) {
        case EntityKind::Martian: return Colour{1.0f, 0.0f, 0.0f};
        case EntityKind::Home: return Colour{0.0f, 1.0f, 0.0f};
        case EntityKind::Crater: return Colour{0.5f, 0.25f, 0.0f};
        case EntityKind::Boulder: return Colour{0.4f, 0.4f, 0.4f};
    }
    return Colour{};
}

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
        const RunEntity& entity = run.entities[i];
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
            const RunEntity& entity = run->entities[drawable.entityIndex];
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
