#include "vector_core.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/failure.h"

namespace {

// How long a thread spins for the next call (a worker) or for the workers
// (the caller) before it sleeps: long enough to cover the interpreter's
// work between two step calls of a training loop.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};

// Waits until `value` differs from `old` and returns the new value.
template <class T>
T awaitChange(const std::atomic<T>& value, T old) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (unsigned k = 1;; ++k) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::yield();
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

}  // namespace

VectorCore::VectorCore(const SharedMap& map, int n, SeedPair seed, ObservationShape shape, int threads) {
    if (n < 1) raise(ErrorKind::Fail, "a vector environment needs at least one environment");
    if (threads < 1) raise(ErrorKind::Fail, "threads must be at least 1");
    for (int i = 0; i < n; ++i) {
        envs_.push_back(std::make_unique<EnvCore>(map, SeedPair{seed.a + static_cast<std::uint32_t>(i), seed.b}, shape));
    }
    needsReset_.assign(static_cast<std::size_t>(n), false);
    const int count = std::min(threads, n);
    shares_ = std::make_unique<Share[]>(static_cast<std::size_t>(count));
    for (int w = 0; w < count; ++w) {
        shares_[static_cast<std::size_t>(w)].begin = static_cast<int>(static_cast<std::int64_t>(n) * w / count);
        shares_[static_cast<std::size_t>(w)].end = static_cast<int>(static_cast<std::int64_t>(n) * (w + 1) / count);
    }
    for (int w = 1; w < count; ++w) workers_.emplace_back([this, w] { workerLoop(w); });
}

VectorCore::~VectorCore() {
    stopping_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

// Steps the thread's own share one game at a time, then helps with the
// shares of the others, a few games at a time: a thread that is slow (or
// not scheduled for a while) leaves the rest of its share to the others.
// Which thread steps a game does not change the game.
void VectorCore::runShare(int self, std::uint32_t call) {
    constexpr std::uint64_t kStolenChunk = 4;
    const int count = threads();
    for (int k = 0; k < count; ++k) {
        Share& share = shares_[static_cast<std::size_t>((self + k) % count)];
        const std::uint64_t chunk = k == 0 ? 1 : kStolenChunk;
        std::uint64_t next = share.next.load(std::memory_order_acquire);
        for (;;) {
            const int begin = static_cast<int>(next & 0xffffffffu);
            if (static_cast<std::uint32_t>(next >> 32) != call || begin >= share.end) break;
            if (!share.next.compare_exchange_weak(next, next + chunk, std::memory_order_acquire)) continue;
            const int end = std::min(share.end, begin + static_cast<int>(chunk));
            for (int i = begin; i < end; ++i) {
                try {
                    (*work_)(i);
                } catch (...) {
                    std::lock_guard lock(failureMutex_);
                    if (!failure_) failure_ = std::current_exception();
                }
            }
            const int done = end - begin;
            if (finished_.fetch_add(done, std::memory_order_acq_rel) + done == size()) finished_.notify_one();
            next = share.next.load(std::memory_order_acquire);
        }
    }
}

void VectorCore::workerLoop(int self) {
    std::uint64_t seen = 0;
    for (;;) {
        seen = awaitChange(generation_, seen);
        if (stopping_.load(std::memory_order_relaxed)) return;
        runShare(self, static_cast<std::uint32_t>(seen));
    }
}

void VectorCore::forEach(const std::function<void(int)>& work) {
    const std::uint64_t call = generation_.load(std::memory_order_relaxed) + 1;
    work_ = &work;
    failure_ = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    for (int w = 0; w < threads(); ++w) {
        Share& share = shares_[static_cast<std::size_t>(w)];
        share.next.store((call << 32) | static_cast<std::uint32_t>(share.begin), std::memory_order_release);
    }
    generation_.store(call, std::memory_order_release);
    generation_.notify_all();
    runShare(0, static_cast<std::uint32_t>(call));
    for (int done = finished_.load(std::memory_order_acquire); done != size();) done = awaitChange(finished_, done);
    work_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void VectorCore::reset(std::optional<SeedPair> seed, float* obs) {
    const std::size_t obsSize = static_cast<std::size_t>(envs_.front()->observationSize());
    forEach([&](int i) {
        std::optional<SeedPair> own;
        if (seed) own = SeedPair{seed->a + static_cast<std::uint32_t>(i), seed->b};
        envs_[static_cast<std::size_t>(i)]->reset(own, std::nullopt, obs + obsSize * static_cast<std::size_t>(i));
        needsReset_[static_cast<std::size_t>(i)] = false;
    });
}

void VectorCore::step(const std::int64_t* actions, const VectorStep& out) {
    const std::size_t obsSize = static_cast<std::size_t>(envs_.front()->observationSize());
    for (int i = 0; i < size(); ++i) {
        if (actions[i] < 0 || actions[i] >= kActionCount) raise(ErrorKind::Fail, "action out of range");
    }
    forEach([&](int i) {
        const std::size_t k = static_cast<std::size_t>(i);
        EnvCore& env = *envs_[k];
        float* obs = out.obs + obsSize * k;
        out.truncated[k] = false;
        if (needsReset_[k]) {
            env.reset(std::nullopt, std::nullopt, obs);
            needsReset_[k] = false;
            out.rewards[k] = 0.0;
            out.terminated[k] = false;
            out.outcomes[k] = 0;
            out.scores[k] = 0;
            return;
        }
        const EnvStep result = env.step(static_cast<int>(actions[i]), obs);
        out.rewards[k] = result.reward;
        out.terminated[k] = result.terminated;
        out.outcomes[k] = static_cast<std::int8_t>(result.outcome);
        out.scores[k] = result.scoreMs;
        needsReset_[k] = result.terminated;
    });
}
