// velsork-mapcheck: checks map files before a game.
//
//   velsork-mapcheck [--strict] map.json [more.json ...]
//
// Loads every file with the server's own loader. For a valid map it prints a
// summary line and a warning for each start or object that spoils a run;
// for a faulty one the first fault the server would meet, where it is in the
// document, and the kind the server would report.
// Exit status: 0 when every map is valid, 1 when one is not (or, with
// --strict, has a warning), 2 on usage.

#include <cstdio>
#include <cstring>
#include <string>

#include "map_report.h"

int main(int argc, char** argv) {
    const bool strict = argc > 1 && std::strcmp(argv[1], "--strict") == 0;
    const int first = strict ? 2 : 1;
    if (argc <= first) {
        std::fputs("usage: velsork-mapcheck [--strict] map.json [more.json ...]\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        const MapReport report = checkMap(argv[i]);
        std::fputs(report.text.c_str(), report.valid ? stdout : stderr);
        if (!report.valid || (strict && report.warnings > 0)) status = 1;
    }
    return status;
}
