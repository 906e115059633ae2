/*
 * Builds the obstacle index and view grid from one object list and, for AllMade, every object's
 * text before sharing it as const.
 */
#include "game/map_indexes.h"

#include "protocol/view_index.h"

MapIndexes::MapIndexes(const std::vector<WorldObject>& objects, Texts texts)
    : obstacles(std::make_shared<const ObstacleIndex>(objects)), viewGrid(ViewIndex::buildGrid(objects)) {
    if (texts == Texts::AllMade) {
        auto made = std::make_shared<ObjectTexts>();
        made->makeAll(objects);
        this->texts = std::move(made);
    }
}
