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
        for (;;) {
            const std::string_view command = input.nextCommand();
            if (!command.empty() && !applyCommand(command, control)) {
                return "illegal command \"" + std::string(command) + "\"";
            }
            if (command.empty() && drained) return std::nullopt;
        }
    } catch (const Failure& f) {
        return f.message();
    }
}
