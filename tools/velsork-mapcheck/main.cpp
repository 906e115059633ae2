// velsork-mapcheck: checks map files before a game.
//
//   velsork-mapcheck [--strict] map.json [more.json ...]
//
// Loads every file with the server's own loader. For a valid map it prints a
// summary line and a warning for each start or object that spoils a run;
// for a faulty one the first fault the server would meet, where it is in the
// document, and the kind the server would report.
// Exit status: 0 when every map is valid, 1 when one is not (or, with
// --strict, has a warning), 2 for a refused command line (the kit's,
// tool_command_line.h).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "map_report.h"
#include "tool_command_line.h"

int main(int argc, char** argv) {
    std::vector<std::string> files;
    bool strict = false;
    CLI::App app{"Checks map files with the server's own loader.", "velsork-mapcheck"};
    prepareTool(app);
    app.add_flag("--strict", strict, "A map with a warning fails the check too");
    app.add_option("map.json", files, "The maps to check")->type_name("")->required();
    if (const std::optional<int> status = parseToolCommandLine(app, argc, argv)) return *status;

    int status = 0;
    for (const std::string& file : files) {
        const MapReport report = checkMap(file);
        std::fputs(report.text.c_str(), report.valid ? stdout : stderr);
        if (!report.valid || (strict && report.warnings > 0)) status = 1;
    }
    return status;
}
