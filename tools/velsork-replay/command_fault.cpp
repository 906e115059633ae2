#include "command_fault.h"

#include <algorithm>
#include <cstring>

#include "base/failure.h"
#include "protocol/commands.h"

std::optional<std::string> firstRefusedCommand(const Recording& recording) {
    std::string bytes;
    for (const RecordedMessage& m : recording.messages) {
        if (m.from == 'C') bytes += m.bytes;
    }
    std::size_t given = 0;
    bool drained = false;  // the receiver has had nothing more to give
    InputBuffer input([&](char* into, std::size_t capacity) {
        if (given == bytes.size()) {
            drained = true;
            return Received{ReceiveStatus::NothingYet, 0};
        }
        const std::size_t count = std::min(capacity, bytes.size() - given);
        std::memcpy(into, bytes.data() + given, count);
        given += count;
        return Received{ReceiveStatus::Data, count};
    });
    ControlState control;
    try {
        // A poll ends at an empty command or when nothing more has arrived;
        // only the second ends the recording's commands.
        while (!drained) pollCommands(input, control);
        return std::nullopt;
    } catch (const Failure& f) {
        return f.message();
    }
}
