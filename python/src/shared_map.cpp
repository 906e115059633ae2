#include "shared_map.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "world/map_file.h"

namespace {

// A file as it stands: a changed file (or another at the same path) gets a
// new key, so a new load.
using FileKey = std::tuple<std::string, dev_t, ino_t, off_t, long long, long>;

struct Held {
    std::weak_ptr<const World> world;
    std::weak_ptr<const MapIndexes> indexes;
};

std::mutex cacheMutex;
std::map<FileKey, Held> cache;  // entries whose maps have been released are dropped at the next look-up

}  // namespace

SharedMap sharedMap(std::shared_ptr<const World> world) {
    auto indexes = std::make_shared<const MapIndexes>(world->objects, MapIndexes::Texts::AllMade);
    return {std::move(world), std::move(indexes)};
}

SharedMap sharedMap(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return sharedMap(std::make_shared<const World>(loadWorld(path)));  // loadWorld reports the fault
    }
    const FileKey key{path, info.st_dev, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
                      info.st_mtim.tv_nsec};
    const std::lock_guard lock(cacheMutex);
    std::erase_if(cache, [](const auto& entry) { return entry.second.world.expired(); });
    if (const auto found = cache.find(key); found != cache.end()) {
        SharedMap held{found->second.world.lock(), found->second.indexes.lock()};
        if (held.world && held.indexes) return held;
    }
    SharedMap loaded = sharedMap(std::make_shared<const World>(loadWorld(path)));
    cache[key] = {loaded.world, loaded.indexes};
    return loaded;
}
