#pragma once
// The command line of every kit tool (all programs but `server`, whose
// command line is fixed): parsed with CLI11, with the same conventions
// everywhere.
//
//   --help       the usage and the options on standard output, status 0
//   --version    "<tool> <version>" (e.g. "velsork-fast 1.0"), status 0
//   a refused command line: two lines on standard error, status kUsageStatus:
//       velsork-fast: --speed: 2000 is not in 0 < K <= 1000
//       Run "velsork-fast --help" for the options.
//
// A tool builds its CLI::App, calls prepareTool, adds its options (with the
// checks below where a value has bounds) and calls parseToolCommandLine.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

// Exit status of every kit tool whose command line was refused.
inline constexpr int kUsageStatus = 2;

// "<tool> <project version>".
std::string versionText(const std::string& tool);

// Adds --version to an app named after its tool (CLI::App's name).
void prepareTool(CLI::App& app);

// Parses the command line. nullopt: go on with the options set. Otherwise
// the tool ends with the returned status: 0 after --help or --version, which
// it has printed, kUsageStatus after a refused command line, whose reason
// and the pointer to --help it has printed.
std::optional<int> parseToolCommandLine(CLI::App& app, int argc, char** argv);

// The --host option of every tool that listens: the numeric IPv4 address
// to listen on, 0.0.0.0 for every address. `address` holds the default
// (the loopback address, kLoopbackAddress) and receives the value.
CLI::Option* addListenAddressOption(CLI::App& app, std::string& address);

// Checks for option values. Each refuses with one form of message, which
// CLI11 prefixes with the option's name ("--speed: ..."). They add nothing
// to the help text: the option's description states its bounds.

// A decimal number in low <= X <= high, or low < X <= high when `lowOpen`;
// `symbol` names the value in the message ("2000 is not in 0 < K <= 1000").
CLI::Validator numberWithin(double low, double high, const std::string& symbol, bool lowOpen = false);

// A whole number (plain decimal digits) in low <= X <= high.
CLI::Validator wholeNumberWithin(long low, long high, const std::string& symbol);

// A TCP port, 1 to 65535.
CLI::Validator portNumber();

// A numeric IPv4 address such as 127.0.0.1 or 0.0.0.0.
CLI::Validator ipv4Address();
