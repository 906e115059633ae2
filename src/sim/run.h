#pragma once
// The state of one run: the movers, the entity list that the sensor sweep
// marks, and the scratch lists reused by every step so that a running game
// does not allocate once they have grown. Created by makeRun at every run
// start.

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "sim/behaviours.h"
#include "sim/motion.h"
#include "sim/obstacle_index.h"
#include "world/world.h"

enum class EntityKind { Martian, Home, Crater, Boulder };

// One element of the run's entity list. `index` points into Run::enemies for
// a Martian and into World::objects otherwise. `visible` is set by each
// sensor sweep; false when the run starts.
// The entity kind that shows a fixed object of the world.
EntityKind entityKindOf(ObjectKind kind);

struct RunEntity {
    EntityKind kind = EntityKind::Home;
    std::uint32_t index = 0;
    bool visible = false;
};

// The run's entity list. The list a run starts with (its martians, then
// every object of the world in order) is not stored: an entity's kind and
// index follow from its position, and the list keeps one visible flag per
// entity, one bit each. So a run on a map of n objects holds n bits, not n
// entities. A list built element by element (tests, a telemetry made up of
// given objects) keeps its elements.
class EntityList {
public:
    EntityList() = default;
    EntityList(std::initializer_list<RunEntity> entities);

    // The martians 0 .. martians-1, then objects[0 ..], nothing visible.
    void assignRunStart(std::uint32_t martians, const std::vector<WorldObject>& objects);
    // Appends (or inserts before `position`) one entity to a list built
    // element by element; the list must not be a run start's.
    void push_back(const RunEntity& entity);
    void insert(std::size_t position, const RunEntity& entity);

    std::size_t size() const { return visible_.size(); }
    bool empty() const { return visible_.empty(); }
    RunEntity operator[](std::size_t i) const {
        if (objects_ == nullptr) return {stored_[i].kind, stored_[i].index, visible_[i]};
        if (i < martians_) return {EntityKind::Martian, static_cast<std::uint32_t>(i), visible_[i]};
        const auto object = static_cast<std::uint32_t>(i - martians_);
        return {entityKindOf((*objects_)[object].kind), object, visible_[i]};
    }
    bool visible(std::size_t i) const { return visible_[i]; }
    void setVisible(std::size_t i, bool visible) { visible_[i] = visible; }

    // The entities in order, as values.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = RunEntity;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = RunEntity;
        const_iterator() = default;
        const_iterator(const EntityList* list, std::size_t at) : list_(list), at_(at) {}
        RunEntity operator*() const { return (*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        const EntityList* list_ = nullptr;
        std::size_t at_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    const std::vector<WorldObject>* objects_ = nullptr;  // a run start's list; null when stored
    std::uint32_t martians_ = 0;
    std::vector<RunEntity> stored_;  // a list built element by element (visible ignored: see visible_)
    std::vector<bool> visible_;
};

struct Run {
    const World* world = nullptr;
    VehicleState vehicle;
    std::vector<EnemyState> enemies;   // run order (map order)
    EntityList entities;               // martians, then home, craters, boulders
    std::vector<std::uint32_t> seen;   // entities marked visible by the latest sweep, list order
    std::vector<std::uint32_t> occluders;  // sensor sweep scratch
    MotionModel vehicleModel;
    MotionModel enemyModel;
    std::shared_ptr<const ObstacleIndex> obstacles;  // the martians' look-ahead index, or null
};

// The objects a run's sweep scratch has room for from the start, beside
// its martians: a view's worth, not the whole map's.
constexpr std::size_t kReservedSeen = 256;

// A fresh run: vehicle at its start with speed 0 and controls (0, 0), one
// enemy per description (setUpBehaviour, may raise Fail for an unknown
// behaviour name), the entity list with every flag false, scratch reserved
// for the martians and up to kReservedSeen objects (it grows beyond that
// as a view needs, and then stays grown).
// The martians look ahead through `obstacles` (an index of world.objects,
// built once per world) or, without one, by scanning the objects.
Run makeRun(const World& world, const RunDesc& desc, std::shared_ptr<const ObstacleIndex> obstacles = nullptr);

// Centre of an entity now (a martian's current position) and the radius the
// sensor view uses (0.4 for a martian, the obstacle's own radius otherwise).
Point entityCentre(const Run& run, const RunEntity& entity);
double entityRadius(const Run& run, const RunEntity& entity);
