#include "replay_server.h"

#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

bool serveReplay(ReplayFiles& files, const std::string& host, int port) {
    std::mutex filesInUse;
    httplib::Server server;
    const auto answer = [&](const httplib::Request& request, httplib::Response& response, bool page) {
        std::string body;
        std::string etag;
        try {
            const std::lock_guard<std::mutex> lock(filesInUse);
            const ReplayFiles::Document& now = files.current();
            body = page ? now.page : now.json;
            etag = "\"" + now.version + "\"";
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "velsork-replay: %s\n", e.what());
            response.status = 500;
            response.set_content(std::string(e.what()) + "\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_header("ETag", etag);
        response.set_header("Cache-Control", "no-cache");
        if (request.get_header_value("If-None-Match") == etag) {
            response.status = 304;
            return;
        }
        response.set_content(body, page ? "text/html; charset=utf-8" : "application/json");
    };
    server.Get("/", [&](const httplib::Request& q, httplib::Response& r) { answer(q, r, true); });
    server.Get(R"(/replay\.json)", [&](const httplib::Request& q, httplib::Response& r) { answer(q, r, false); });
    if (!server.bind_to_port(host, port)) return false;
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    std::printf("replay: serving http://%s:%d/\n", shown.c_str(), port);
    std::fflush(stdout);
    return server.listen_after_bind();
}
