#pragma once
// Which of the map's fixed objects a telemetry message lists. Telemetry
// writes each circle's centre and radius with three decimals; an object is
// listed when its kind and those written numbers match exactly (every
// object with the same written circle matches).

#include <cstddef>
#include <map>
#include <tuple>
#include <vector>

#include "protocol/message_reader.h"
#include "world/world.h"

class SeenObjects {
public:
    explicit SeenObjects(const World& world);

    // Indexes into world.objects, ascending (map order: home, craters,
    // boulders).
    std::vector<std::size_t> listedIn(const wire::TelemetryMessage& t) const;

private:
    using Key = std::tuple<ObjectKind, double, double, double>;
    void add(ObjectKind kind, const wire::SeenCircle& circle, std::vector<std::size_t>& found) const;

    std::map<Key, std::vector<std::size_t>> byWrittenCircle_;
};
