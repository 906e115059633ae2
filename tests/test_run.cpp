/*
 * Checks how makeRun turns a world and a run description into the starting state of a run, and how
 * entityCentre and entityRadius read that state back. Most tests build a Fixture, call makeRun and
 * compare the result with the numbers set there. The entity list puts the martians first and the
 * world's objects after them, so with three enemies object k sits at position 3 + k. The run
 * points at the world instead of copying it, so the Fixture has to outlive the run.
 */
#include "sim/run.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/failure.h"

// Inside a test body the bare name Run means testing::Test::Run.
namespace {

EnemyDesc enemyDesc(std::int32_t id, const char* behaviour, MotionState start) {
    EnemyDesc desc;
    desc.id = id;
    desc.behaviour = behaviour;
    // Gives each enemy a view of its own, 10, 11 and 12 for ids 0 to 2, so a mix-up between
    // enemies shows.
    desc.view = 10.0 + id;
    desc.start = start;
    return desc;
}

// Home, two craters, one boulder; a run with three enemies.
struct Fixture {
    World world;
    RunDesc desc;

    Fixture() {
        world.halfSize = 100.0;
        // The values are given by position: top speed, then acceleration, with the turn rate
        // fourth. The drag and invTurn checks below rely on these places, and the two sets differ
        // so that swapping them is noticed.
        world.vehicleParams = {20.0, 8.0, 16.0, 60.0, 120.0, 30.0, 10.0};
        world.martianParams = {10.0, 5.0, 10.0, 30.0, 60.0, 0.0, 0.0};
        // An object's place in this list is the index its entity carries: home 0, craters 1 and 2,
        // boulder 3.
        world.objects = {{ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}},
                         {ObjectKind::Crater, {{20.0, 5.0}, 3.0}},
                         {ObjectKind::Crater, {{-30.0, 8.0}, 2.5}},
                         {ObjectKind::Boulder, {{40.0, -12.0}, 1.5}}};
        desc.vehicle = makeMotionState(50.0, 50.0, -135.0, 0.0);
        desc.enemies = {enemyDesc(0, "wander", makeMotionState(-20.0, 30.0, 90.0, 0.0)),
                        enemyDesc(1, "seek", makeMotionState(10.0, -40.0, 0.0, 2.0)),
                        enemyDesc(2, "wander", makeMotionState(60.0, 0.0, 180.0, 0.0))};
    }
};

TEST(MakeRun, StartsTheVehicleAndEveryEnemyAfresh) {
    const Fixture f;
    // Built by the test and passed in, so its address can be compared with the one each martian
    // holds.
    const auto index = std::make_shared<const ObstacleIndex>(f.world.objects);
    const ::Run run = makeRun(f.world, f.desc, index);
    EXPECT_EQ(run.world, &f.world);
    EXPECT_EQ(run.vehicle.motion.pos.x, 50.0);
    EXPECT_EQ(run.vehicle.motion.pos.y, 50.0);
    EXPECT_EQ(run.vehicle.motion.dir, -135.0);
    EXPECT_EQ(run.vehicle.motion.speed, 0.0);
    EXPECT_EQ(run.vehicle.control.turn, 0);
    EXPECT_EQ(run.vehicle.control.accel, 0);

    ASSERT_EQ(run.enemies.size(), 3u);
    const Behaviour kinds[] = {Behaviour::Wander, Behaviour::Seek, Behaviour::Wander};
    for (std::size_t i = 0; i < run.enemies.size(); ++i) {
        const EnemyState& e = run.enemies[i];
        EXPECT_EQ(e.id, static_cast<std::int32_t>(i));
        EXPECT_EQ(e.view, 10.0 + static_cast<double>(i));
        EXPECT_EQ(e.behaviour.kind, kinds[i]);
        EXPECT_EQ(e.motion.pos.x, f.desc.enemies[i].start.pos.x);
        EXPECT_EQ(e.motion.speed, f.desc.enemies[i].start.speed);
        EXPECT_EQ(e.control.turn, 0);
        EXPECT_EQ(e.control.accel, 0);
        EXPECT_EQ(e.behaviour.wanderAngle, 0.0);
        // 30 is the martians' turn rate; the vehicle's would give 1/60.
        EXPECT_EQ(e.behaviour.turnModel.invTurn, 1.0 / 30.0);
        // The index handed in is the one every martian of the run looks through.
        EXPECT_EQ(e.behaviour.obstacleIndex, index.get());
    }

    EXPECT_EQ(run.vehicleModel.params.maxSpeed, 20.0);
    // Acceleration over top speed squared: 8 / 400 = 0.02 for the vehicle and 5 / 100 = 0.05 for
    // the martians. At top speed, drag times speed squared then equals the acceleration.
    EXPECT_EQ(run.vehicleModel.drag, 8.0 / (20.0 * 20.0));
    EXPECT_EQ(run.enemyModel.params.maxSpeed, 10.0);
    EXPECT_EQ(run.enemyModel.drag, 5.0 / (10.0 * 10.0));
}

TEST(MakeRun, ListsMartiansThenTheObjectsWithNothingVisible) {
    const Fixture f;
    const ::Run run = makeRun(f.world, f.desc);
    const struct {
        EntityKind kind;
        // Counts within the thing's own list, enemies or world objects, so it starts again at 0
        // with Home at position 3.
        std::uint32_t index;
    } expected[] = {{EntityKind::Martian, 0}, {EntityKind::Martian, 1}, {EntityKind::Martian, 2},
                    {EntityKind::Home, 0},    {EntityKind::Crater, 1},  {EntityKind::Crater, 2},
                    {EntityKind::Boulder, 3}};
    ASSERT_EQ(run.entities.size(), std::size(expected));
    for (std::size_t i = 0; i < run.entities.size(); ++i) {
        EXPECT_EQ(run.entities[i].kind, expected[i].kind) << i;
        EXPECT_EQ(run.entities[i].index, expected[i].index) << i;
        EXPECT_FALSE(run.entities[i].visible) << i;
    }
    // The sweep's lists need not grow for a view of every martian and up
    // to kReservedSeen objects.
    EXPECT_TRUE(run.seen.empty());
    EXPECT_GE(run.seen.capacity(), run.entities.size());
    EXPECT_GE(run.occluders.capacity(), run.entities.size());
}

// A run start's list is not stored entity by entity: on a large map it
// holds a bit per object, and its scratch is reserved for a view's worth.
TEST(MakeRun, ALargeMapsListIsItsMartiansAndObjectsByPosition) {
    Fixture f;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        f.world.objects.push_back({ObjectKind::Boulder, {{static_cast<double>(i), 1.0}, 0.5}});
    }
    ::Run run = makeRun(f.world, f.desc);
    // 3 martians, the 4 objects of the Fixture and 5000 boulders make 5007 entities; the last one
    // is object 5003.
    ASSERT_EQ(run.entities.size(), 3 + f.world.objects.size());
    const RunEntity last = run.entities[run.entities.size() - 1];
    EXPECT_EQ(last.kind, EntityKind::Boulder);
    EXPECT_EQ(last.index, f.world.objects.size() - 1);
    // Position 4000 is object 3997. Its neighbour is read as well, to show that setting one flag
    // leaves the one beside it alone.
    run.entities.setVisible(4000, true);
    EXPECT_TRUE(run.entities[4000].visible);
    EXPECT_FALSE(run.entities[3999].visible);
    // Room for 3 martians plus kReservedSeen, not for all 5007 entities.
    EXPECT_EQ(run.seen.capacity(), 3 + kReservedSeen);
    EXPECT_EQ(run.occluders.capacity(), 3 + kReservedSeen);
}

TEST(MakeRun, WithoutEnemiesListsOnlyTheObjects) {
    Fixture f;
    f.desc.enemies.clear();
    const ::Run run = makeRun(f.world, f.desc);
    EXPECT_TRUE(run.enemies.empty());
    ASSERT_EQ(run.entities.size(), 4u);
    // With no martians ahead of them the objects start at position 0.
    EXPECT_EQ(run.entities[0].kind, EntityKind::Home);
}

TEST(MakeRun, AnUnknownBehaviourStopsTheSetUp) {
    Fixture f;
    // The Fixture's three enemies are valid, so the failure comes from this fourth one. The
    // message must quote the name exactly as written, capital included.
    f.desc.enemies.push_back(enemyDesc(3, "Guard", MotionState{}));
    try {
        makeRun(f.world, f.desc);
        FAIL() << "accepted an unknown behaviour";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), ErrorKind::Fail);
        EXPECT_EQ(failure.message(), "unknown AI behavior \"Guard\"");
    }
}

TEST(Entity, CentreAndRadiusFollowTheThing) {
    const Fixture f;
    ::Run run = makeRun(f.world, f.desc);
    run.enemies[1].motion.pos = {11.5, -38.25};  // a martian is where it is now
    // Positions are those of the entity list: 1 and 2 are martians, 3 is home, 4 the first crater
    // and 6 the boulder. Martian 1 was described at (10, -40), so its row fails if the centre is
    // taken from the description; martian 2 has not moved. Both have radius 0.4, while an object's
    // radius comes from the world.
    const struct {
        std::size_t entity;
        Point centre;
        double radius;
    } cases[] = {{1, {11.5, -38.25}, 0.4},
                 {2, {60.0, 0.0}, 0.4},
                 {3, {0.0, 0.0}, kHomeRadius},
                 {4, {20.0, 5.0}, 3.0},
                 {6, {40.0, -12.0}, 1.5}};
    for (const auto& c : cases) {
        const RunEntity& entity = run.entities[c.entity];
        EXPECT_EQ(entityCentre(run, entity).x, c.centre.x) << c.entity;
        EXPECT_EQ(entityCentre(run, entity).y, c.centre.y) << c.entity;
        EXPECT_EQ(entityRadius(run, entity), c.radius) << c.entity;
    }
}

}  // namespace
