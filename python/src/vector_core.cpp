/*
 * Runs one piece of work per environment across a fixed set of threads and returns when every
 * environment is done. The constructor cuts the environments into contiguous shares, one per
 * thread, the calling thread being number 0. reset() and step() pass a function of the index to
 * forEach(), which refills the shares' cursors and raises generation_ to wake the workers; all
 * threads then claim indexes until finished_ reaches the environment count. The work pointer,
 * cursors and counters are shared by all calls, so calls on one VectorCore must not overlap.
 */
#include "vector_core.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>


namespace {

// How long a thread spins for the next call (a worker) or for the workers
// (the caller) before it sleeps: long enough to cover the interpreter's
// work between two step calls of a tight loop, short enough that threads
// between the calls of a loop that does more sleep.
constexpr std::chrono::microseconds kSpinBeforeSleep{400};

// Tells the core that this is a spin loop (no system call).
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `value` differs from `old` and returns the new value.
template <class T>
T awaitChange(const std::atomic<T>& value, T old) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (unsigned k = 1;; ++k) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        // The clock is read once in 64 turns, to keep most turns down to a load and a pause.
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
        spinPause();
    }
    for (;;) {
        // A sleeping thread needs a notify from the writer; a change made before the sleep begins
        // is seen by wait() itself, as it compares with `old` first.
        value.wait(old, std::memory_order_acquire);
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

}  // namespace

VectorCore::VectorCore(std::vector<GameStart> starts, ObservationShape shape, ObservationLimits limits,
                       bool newGameEachEpisode, int threads) {
    if (starts.empty()) throw std::invalid_argument("a vector environment needs at least one environment");
    if (threads < 1) throw std::invalid_argument("threads must be at least 1");
    const int n = static_cast<int>(starts.size());
    for (GameStart& start : starts) {
        envs_.push_back(std::make_unique<EnvCore>(std::move(start), shape, limits, newGameEachEpisode));
    }
    needsReset_.assign(static_cast<std::size_t>(n), false);
    // No more threads than environments, so no share starts out empty.
    const int count = std::min(threads, n);
    shares_ = std::make_unique<Share[]>(static_cast<std::size_t>(count));
    for (int w = 0; w < count; ++w) {
        // The 64-bit product cannot overflow, and each end equals the next begin. Ten environments
        // on four threads give 0-2, 2-5, 5-7 and 7-10, ends excluded.
        shares_[static_cast<std::size_t>(w)].begin = static_cast<int>(static_cast<std::int64_t>(n) * w / count);
        shares_[static_cast<std::size_t>(w)].end = static_cast<int>(static_cast<std::int64_t>(n) * (w + 1) / count);
    }
    // Workers start last because they use the shares and environments built above. Share 0 belongs
    // to the caller, so a single thread starts none.
    for (int w = 1; w < count; ++w) workers_.emplace_back([this, w] { workerLoop(w); });
}

VectorCore::~VectorCore() {
    // Must precede the increment of generation_: its release, paired with the worker's acquire,
    // makes this flag visible to a worker that wakes.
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
        // Own share first, then the following ones in a ring: with three threads, thread 1 visits
        // 1, 2, 0.
        Share& share = shares_[static_cast<std::size_t>((self + k) % count)];
        const std::uint64_t chunk = k == 0 ? 1 : kStolenChunk;
        std::uint64_t next = share.next.load(std::memory_order_acquire);
        for (;;) {
            const int begin = static_cast<int>(next & 0xffffffffu);
            // The cursor's upper half holds the call number and its lower half the next index. A
            // thread still here from an earlier call finds another number and leaves, so it cannot
            // take games of a newer call.
            if (static_cast<std::uint32_t>(next >> 32) != call || begin >= share.end) break;
            // Success gives this thread sole use of the chunk; failure reloads `next` and the
            // checks run again. Only after a claim is work_ read: the caller cannot return and
            // drop it while a claimed game is uncounted.
            if (!share.next.compare_exchange_weak(next, next + chunk, std::memory_order_acquire)) continue;
            // The cursor may pass the end: a chunk of 4 claimed at index 9 of a share ending at 10
            // runs game 9 alone.
            const int end = std::min(share.end, begin + static_cast<int>(chunk));
            for (int i = begin; i < end; ++i) {
                try {
                    (*work_)(i);
                } catch (...) {
                    // An exception leaving a worker thread would end the process. The first one is
                    // kept for the caller and the remaining games still run.
                    std::lock_guard lock(failureMutex_);
                    if (!failure_) failure_ = std::current_exception();
                }
            }
            const int done = end - begin;
            // Failed games count too, or the caller would wait for ever. Just the thread that
            // completes the total notifies, since the caller needs no earlier wake-up.
            if (finished_.fetch_add(done, std::memory_order_acq_rel) + done == size()) finished_.notify_one();
            next = share.next.load(std::memory_order_acquire);
        }
    }
}

void VectorCore::workerLoop(int self) {
    std::uint32_t seen = 0;
    for (;;) {
        // A worker that slept through several calls gets the latest number and skips the others;
        // forEach() waits for games, not for workers.
        seen = awaitChange(generation_, seen);
        if (stopping_.load(std::memory_order_relaxed)) return;
        runShare(self, seen);
    }
}

void VectorCore::forEach(const std::function<void(int)>& work) {
    const std::uint32_t call = generation_.load(std::memory_order_relaxed) + 1;
    work_ = &work;
    failure_ = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    for (int w = 0; w < threads(); ++w) {
        Share& share = shares_[static_cast<std::size_t>(w)];
        share.next.store((std::uint64_t{call} << 32) | static_cast<std::uint32_t>(share.begin),
                         std::memory_order_release);
    }
    // Published after the work, counters and cursors, so that a worker which sees the new number
    // sees them as well.
    generation_.store(call, std::memory_order_release);
    generation_.notify_all();
    runShare(0, call);
    for (int done = finished_.load(std::memory_order_acquire); done != size();) done = awaitChange(finished_, done);
    work_ = nullptr;
    // Rethrown on the calling thread once all games are done; the exchange clears it.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void VectorCore::reset(const std::vector<std::optional<GameStart>>& starts, const bool* mask, float* obs) {
    const std::size_t obsSize = static_cast<std::size_t>(envs_.front()->observationSize());
    if (!starts.empty() && starts.size() != envs_.size()) throw std::invalid_argument("one start per environment");
    forEach([&](int i) {
        const std::size_t k = static_cast<std::size_t>(i);
        // A masked-out environment keeps its observation slice and its needsReset_ flag; a null
        // mask resets all.
        if (mask && !mask[k]) return;
        envs_[k]->reset(starts.empty() ? std::nullopt : starts[k], obs + obsSize * k);
        needsReset_[k] = false;
    });
}

void VectorCore::step(const std::int64_t* actions, const VectorStep& out) {
    const std::size_t obsSize = static_cast<std::size_t>(envs_.front()->observationSize());
    // Everything is checked before any game moves, so a rejected call leaves all environments as
    // they were.
    for (int i = 0; i < size(); ++i) {
        if (actions[i] < 0 || actions[i] >= kActionCount) {
            throw std::invalid_argument("actions are 0 .. " + std::to_string(kActionCount - 1) + ", not " +
                                        std::to_string(actions[i]) + " (environment " + std::to_string(i) + ")");
        }
        if (!envs_[static_cast<std::size_t>(i)]->started()) {
            throw std::logic_error("step before the first reset of environment " + std::to_string(i) +
                                   ": call reset() first");
        }
    }
    forEach([&](int i) {
        const std::size_t k = static_cast<std::size_t>(i);
        EnvCore& env = *envs_[k];
        float* obs = out.obs + obsSize * k;
        out.truncated[k] = false;
        // The step after a terminal one ignores its action and starts a new episode instead: the
        // slice gets the first observation, with zero reward and no termination.
        if (needsReset_[k]) {
            env.reset(std::nullopt, obs);
            needsReset_[k] = false;
            out.rewards[k] = 0.0;
            out.terminated[k] = false;
            out.outcomes[k] = 0;
            out.scores[k] = 0;
            out.eventCounts[k] = 0;
            out.runs[k] = env.runIndex();
            out.maps[k] = env.mapIndex();
            out.lacksStart[k] = !env.hasPendingStart();
            return;
        }
        const EnvStep result = env.step(static_cast<int>(actions[i]), obs);
        out.rewards[k] = result.reward;
        out.terminated[k] = result.terminated;
        out.outcomes[k] = static_cast<std::int8_t>(result.outcome);
        out.scores[k] = result.scoreMs;
        // Capped before narrowing, as int8_t ends at 127: 200 events are reported as 127.
        out.eventCounts[k] = static_cast<std::int8_t>(std::min<std::size_t>(env.events().size(), 127));
        out.runs[k] = env.runIndex();
        out.maps[k] = env.mapIndex();
        out.lacksStart[k] = !env.hasPendingStart();
        // The reset waits for the next step(), so the caller still receives the observation
        // written by the terminal step.
        needsReset_[k] = result.terminated;
    });
}
