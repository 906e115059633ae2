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
// from the disk. A request whose Host is not a name of the listening
// address (hostAccepted) is answered 403, one that asks for more than one
// byte range 416. A client that stalls for 2 s in the middle of a request,
// or between requests on a kept-alive connection, is dropped; 64 workers
// answer, so a few stalled clients do not hold up the others. A failure to read the files answers 500 with the reason
// (and writes it on standard error). Announces
// "replay: serving http://HOST:PORT/" on standard output once it listens;
// returns false at once when it cannot listen there, otherwise runs until
// the process ends.
// Whether a request's Host header ("name" or "name:port") names the server
// listening on `listenHost` (a numeric IPv4 address) and `port`: the port,
// if given, must be `port`, and the name the address itself, or
// "localhost" for a loopback address, or, for 0.0.0.0 (every address),
// any IPv4 address, "localhost" or this machine's name; another address
// takes this machine's name too. Case does not matter.
bool hostAccepted(const std::string& hostHeader, const std::string& listenHost, int port);

bool serveReplay(ReplayFiles& files, const std::string& host, int port);
