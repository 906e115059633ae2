#pragma once
// The controller's bytes of a recording read as the server reads them: the
// first command the server refuses, which ends its game.

#include <optional>
#include <string>

#include "recording.h"

// The server's words for the first refused command of the recording's
// controller bytes, in order: "illegal command \"A\"" for a complete
// command that is none of the eight, or "bogus command exceeds max length"
// for a fifth byte before any ";". nullopt when every command is legal.
std::optional<std::string> firstRefusedCommand(const Recording& recording);
