/*
 * Finds the map objects a telemetry message lists by exact lookup instead of a distance test. The
 * constructor indexes the objects by kind and rounded circle, and listedIn() looks up each
 * reported circle in that index.
 */
#include "seen_objects.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "protocol/messages.h"

namespace {

// A length as telemetry writes it, read back.
double asWritten(double x) {
    std::string text;
    // Map lengths must take the same trip through text as telemetry's, or exact comparison would
    // fail: 1.0004 becomes "1.000" and then 1.0.
    appendFixed(text, x, 3);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

SeenObjects::SeenObjects(const World& world) {
    for (std::size_t k = 0; k < world.objects.size(); ++k) {
        const WorldObject& object = world.objects[k];
        const Obstacle& o = object.obstacle;
        byWrittenCircle_[Key{object.kind, asWritten(o.pos.x), asWritten(o.pos.y), asWritten(o.r)}].push_back(k);
    }
}

void SeenObjects::add(ObjectKind kind, const wire::SeenCircle& circle, std::vector<std::size_t>& found) const {
    const auto it = byWrittenCircle_.find(Key{kind, circle.x, circle.y, circle.r});
    if (it != byWrittenCircle_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
}

std::vector<std::size_t> SeenObjects::listedIn(const wire::TelemetryMessage& t) const {
    std::vector<std::size_t> found;
    // Telemetry carries only a flag for home, so its circle is supplied here.
    if (t.homeSeen) add(ObjectKind::Home, {0.0, 0.0, kHomeRadius}, found);
    for (const wire::SeenCircle& c : t.craters) add(ObjectKind::Crater, c, found);
    for (const wire::SeenCircle& b : t.boulders) add(ObjectKind::Boulder, b, found);
    // Sorting comes first because unique() drops only neighbouring duplicates.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}
