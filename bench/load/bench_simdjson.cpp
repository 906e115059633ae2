// bench_simdjson: the yardstick of the map loader. Parses one JSON file
// with simdjson's DOM parser, as a process of its own, so that its whole
// time and peak memory stand beside those of bench_server_start on the
// same file.
//
//   bench_simdjson MAP

#include <simdjson.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_simdjson MAP\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (const simdjson::error_code error = parser.load(argv[1]).get(document)) {
        std::fprintf(stderr, "bench_simdjson: %s\n", simdjson::error_message(error));
        return 1;
    }
    const auto end = std::chrono::steady_clock::now();
    std::printf("parse %.1f ms\n", std::chrono::duration<double, std::milli>(end - start).count());
    return 0;
}
