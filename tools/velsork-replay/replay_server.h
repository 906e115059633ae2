#pragma once
// The served mode of the replay: a small HTTP server for the browser page
// of one recording, which the page polls while the game is still being
// recorded.

#include <string>

#include "replay_files.h"

// Serves GET / (the page, as `velsork-replay --html` writes it) and GET
// /replay.json (the document inside it), both made again when the files
// have changed, with an ETag (answering If-None-Match with 304) and
// "Cache-Control: no-cache". Every other path is 404; no file is served
// from the disk. A failure to read the files answers 500 with the reason
// (and writes it on standard error). Announces
// "replay: serving http://HOST:PORT/" on standard output once it listens;
// returns false at once when it cannot listen there, otherwise runs until
// the process ends.
bool serveReplay(ReplayFiles& files, const std::string& host, int port);
