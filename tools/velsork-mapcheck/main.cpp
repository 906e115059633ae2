// velsork-mapcheck: checks map files before a game.
//
//   velsork-mapcheck map.json [more.json ...]
//
// Loads every file with the server's own loader. For a valid map it prints a
// summary line; for a faulty one the first fault the server would meet,
// where it is in the document, and the kind the server would report.
// Exit status: 0 when every map is valid, 1 when one is not, 2 on usage.

#include <cstdio>
#include <string>

#include "map_report.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: velsork-mapcheck map.json [more.json ...]\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const MapReport report = checkMap(argv[i]);
        std::fputs(report.text.c_str(), report.valid ? stdout : stderr);
        if (!report.valid) status = 1;
    }
    return status;
}
