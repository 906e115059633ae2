#include "replay_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "error_text.h"

namespace {

// How long a connection may keep a worker waiting for its next bytes, and
// for the next request on a kept-alive connection, in seconds. A browser
// sends a whole request at once.
constexpr time_t kReadTimeoutSeconds = 2;
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 2;
// Workers: far more than the page's own requests need, so that stalled
// clients hold some of them while the others go on answering.
constexpr std::size_t kWorkers = 64;

bool isIpv4Literal(const std::string& name) {
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string machineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return lowerCase(name);
}

}  // namespace

bool hostAccepted(const std::string& hostHeader, const std::string& listenHost, int port) {
    std::string name = lowerCase(hostHeader);
    if (const std::size_t colon = name.rfind(':'); colon != std::string::npos && name.find(']', colon) == std::string::npos) {
        if (name.substr(colon + 1) != std::to_string(port)) return false;
        name.resize(colon);
    }
    if (name.empty()) return false;
    const bool everyAddress = listenHost == "0.0.0.0";
    const bool loopback = listenHost.rfind("127.", 0) == 0;
    if (name == listenHost) return true;
    if (name == "localhost" || name == "localhost.") return loopback || everyAddress;
    if (everyAddress) return isIpv4Literal(name) || (!machineName().empty() && name == machineName());
    return !loopback && !machineName().empty() && name == machineName();
}

bool serveReplay(ReplayFiles& files, const std::string& host, int port) {
    std::mutex filesInUse;
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
        // A page of another site that got its name to resolve to this
        // address (DNS rebinding) still names its own site here.
        if (request.has_header("Host") && !hostAccepted(request.get_header_value("Host"), host, port)) {
            response.status = 403;
            response.set_content("velsork-replay: not a name of this server\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // One range at most: many ranges of the same body would multiply it.
        if (request.ranges.size() > 1) {
            response.status = 416;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto answer = [&](const httplib::Request& request, httplib::Response& response, bool page) {
        std::string body;
        std::string etag;
        try {
            const std::lock_guard<std::mutex> lock(filesInUse);
            const ReplayFiles::Document& now = files.current();
            body = page ? now.page : now.json;
            etag = "\"" + now.version + "\"";
        } catch (const std::runtime_error& e) {
            const std::string reason = printableLine(e.what());
            std::fprintf(stderr, "velsork-replay: %s\n", reason.c_str());
            response.status = 500;
            response.set_content(reason + "\n", "text/plain; charset=utf-8");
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
