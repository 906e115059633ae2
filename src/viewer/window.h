#pragma once
// The -v window: 854 x 604, its fixed projection and its callbacks. The only
// place besides the scene drawing that touches GLUT. glutInit has already
// run at start-up.

#include <functional>
#include <string>

#include "game/clock.h"
#include "game/run_sequence.h"

// Start-up with -v, before the map is read: glutInit on a copy of the
// argument vector (each argument copied separately, the copies released
// right after). Whatever GLUT changes in the copy is ignored.
void initialiseWindowToolkit(int argc, char** argv);

// The run sequence's runStarted hook in window mode: compiles the new run's
// fixed objects (prepareDrawables) for the frames to come.
void viewerRunStarted(const Run& run);

// Creates the window "Velsork (1.0) -- <mapPath>", registers the callbacks,
// calls sequence.startRuns() and enters glutMainLoop. The idle callback
// sleeps while nothing is due (idle_pacing.h), runs the due events and
// requests a frame at most every 100 ms; "q" calls
// `quit`, which closes the connection, then the listening socket, and ends
// the process with status 0.
[[noreturn]] void openViewer(RunSequence& sequence, Clock& clock, const std::string& mapPath,
                             std::function<void()> quit);
