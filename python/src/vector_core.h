#pragma once
// n environments stepped together, with the work spread over worker
// threads. Autoreset in Gymnasium's next-step mode: an environment whose
// episode ended at one step is reset by the next step, which ignores its
// action and returns the first observation of its next episode with reward
// 0 and neither terminated nor truncated.
//
// Each environment has its own first game start, and its own pending start
// for the next new game no reset names (see EnvCore).
//
// Not thread-safe: the caller serialises the calls on one VectorCore.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "env_core.h"

struct VectorStep {
    float* obs;            // n x observationSize
    double* rewards;       // n
    bool* terminated;      // n
    bool* truncated;       // n
    std::int8_t* outcomes; // n, EpisodeOutcome
    std::int64_t* scores;  // n, score in ms where terminated
    std::int8_t* eventCounts;  // n, how many event letters the step saw (at most 127 counted)
    std::int64_t* runs;        // n, the run index after the step
    std::int64_t* maps;        // n, the map number after the step
    bool* lacksStart;          // n, no pending start left (the step's reset took it)
};

class VectorCore {
public:
    // One environment per start. threads: how many threads step the games,
    // the calling one included (1: no worker threads).
    VectorCore(std::vector<GameStart> starts, ObservationShape shape, ObservationLimits limits,
               bool newGameEachEpisode, int threads);
    ~VectorCore();
    VectorCore(const VectorCore&) = delete;
    VectorCore& operator=(const VectorCore&) = delete;

    // Resets environment i where mask[i] (every one for a null mask), with
    // starts[i] when starts is not empty, and writes its first observation
    // into row i of obs (the others' rows are left as they are).
    void reset(const std::vector<std::optional<GameStart>>& starts, const bool* mask, float* obs);
    // Throws std::invalid_argument for an action out of range, and
    // std::logic_error when an environment has never been reset.
    void step(const std::int64_t* actions, const VectorStep& out);

    int size() const { return static_cast<int>(envs_.size()); }
    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    EnvCore& env(int i) { return *envs_[static_cast<std::size_t>(i)]; }  // 0 <= i < size()

private:
    // Runs work(i) for every environment, spread over the threads; the first
    // failure is raised again in the calling thread (after every other
    // environment has had its turn).
    void forEach(const std::function<void(int)>& work);
    void workerLoop(int self);
    // Takes and runs environments of call `call` until none is left.
    void runShare(int self, std::uint32_t call);

    // The environments [begin, end) that thread `self` steps first, each
    // call: the same ones every call, so that a game's state stays in the
    // cache of the core that last stepped it. `next` holds the call's number
    // (high 32 bits) and the first of them not yet taken (low 32 bits): a
    // thread takes only for the call it woke for, so one that wakes late
    // takes nothing from a later call.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> next{0};
        int begin = 0;
        int end = 0;
    };

    std::vector<std::unique_ptr<EnvCore>> envs_;
    std::vector<char> needsReset_;  // one byte each
    std::vector<std::thread> workers_;
    std::unique_ptr<Share[]> shares_;  // one per thread, the caller's first

    // One call: forEach publishes work_ and the shares, then bumps
    // generation_ (the call's number) to wake the workers; it is over when
    // finished_ reaches the number of environments, whether or not every
    // worker has woken for it. Both sides wait by spinning a little on the
    // atomic, without system calls (a step call follows the previous one soon
    // in a training loop), then sleep on it (a futex).
    const std::function<void(int)>* work_ = nullptr;
    std::atomic<std::uint32_t> generation_{0};
    alignas(64) std::atomic<int> finished_{0};
    std::atomic<bool> stopping_{false};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};
