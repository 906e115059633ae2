/*
 * Sets up, checks and parses a tool's options with CLI11. A validator returns an empty string to
 * accept a value, or else the reason for refusing it; CLI11 throws that reason as a ParseError,
 * which parseToolCommandLine prints and turns into kUsageStatus. prepareTool reads the app's name
 * when called, so the name must be set before.
 */
#include "tool_command_line.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// A bound as it is printed: 1000, 0.015625, 65535.
std::string boundText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::string versionText(const std::string& tool) { return tool + " " + VELSORK_VERSION; }

void prepareTool(CLI::App& app) {
    app.get_formatter()->column_width(32);
    app.set_version_flag("--version", versionText(app.get_name()), "Print the version and exit");
}

std::optional<int> parseToolCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp& e) {
        // The help and version exceptions derive from ParseError, so they must be caught before
        // it, or --help would end as a refused command line.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << app.get_name() << ": " << e.what() << "\nRun \"" << app.get_name()
                  << " --help\" for the options.\n";
        return kUsageStatus;
    }
}

// The default shown in the help is captured here, so address must already hold it; it must also
// outlive the parse, which writes to it.
CLI::Option* addListenAddressOption(CLI::App& app, std::string& address) {
    return app.add_option("--host", address, "Address to listen on (0.0.0.0: every address)")
        ->type_name("ADDRESS")
        ->check(ipv4Address())
        ->capture_default_str();
}

CLI::Validator numberWithin(double low, double high, const std::string& symbol, bool lowOpen) {
    const std::string range = boundText(low) + (lowOpen ? " < " : " <= ") + symbol + " <= " + boundText(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const double value = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it can't use: for "12x" end points at the x, and
            // the text is refused.
            if (text.empty() || *end != '\0' || errno == ERANGE) return text + " is not a number";
            const bool aboveLow = lowOpen ? value > low : value >= low;
            // strtod also reads "nan"; comparisons with it are false, so it is refused here.
            if (!aboveLow || !(value <= high)) return text + " is not in " + range;
            return "";
        },
        "");
}

CLI::Validator wholeNumberWithin(long low, long high, const std::string& symbol) {
    const std::string range = std::to_string(low) + " <= " + symbol + " <= " + std::to_string(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                return text + " is not a whole number";
            }
            errno = 0;
            const long value = std::strtol(text.c_str(), nullptr, 10);
            // strtol clamps an overflow to LONG_MAX, which would pass if high were that large, so
            // errno is tested too.
            if (errno == ERANGE || value < low || value > high) return text + " is not in " + range;
            return "";
        },
        "");
}

CLI::Validator portNumber() { return wholeNumberWithin(1, 65535, "PORT"); }

CLI::Validator ipv4Address() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            in_addr address{};
            if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
                return text + " is not an IPv4 address such as 127.0.0.1 or 0.0.0.0";
            }
            return "";
        },
        "");
}
