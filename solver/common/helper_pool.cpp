#include "solver/common/helper_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

namespace tamso::common {

// The threads of one process that join the jobs asked for. They are detached and never end;
// the pool is never destroyed, since they wait on its members until the process exits.
class HelperPool {
   public:
    using Entry = HelpRequest::Entry;

    std::list<Entry>::iterator add(std::shared_ptr<HelpedJob> job, int helpers) {
        std::list<Entry>::iterator entry;
        {
            const std::lock_guard lock(mutex_);
            entry = requests_.insert(requests_.end(), Entry{std::move(job), helpers});
            start_threads(helpers);
        }
        // Each helper that takes the job wakes two more while some are wanted, so the whole
        // team is awake after a few wake-up latencies, and the asker spends only two.
        wake(helpers);
        return entry;
    }

    void withdraw(std::list<Entry>::iterator entry) {
        const std::lock_guard lock(mutex_);
        requests_.erase(entry);
    }

   private:
    static constexpr int kWakesPerTaker = 2;
    // A helper waits with a timeout because the untimed wait is a symbol of GCC 12's runtime
    // (GLIBCXX_3.4.30), which the Linux releases the wheel is for lack; the timed one is inline
    // and wakes as fast. The timeout only bounds an idle helper's sleep.
    static constexpr std::chrono::seconds kIdleSleep{60};

    void wake(int wanted) {
        for (int i = 0; i < std::min(wanted, kWakesPerTaker); ++i) {
            wakeup_.notify_one();
        }
    }

    // A pool with fewer threads than asked for still works: the asker does the rest. So a
    // thread that cannot be started (std::system_error, std::bad_alloc) ends the growth here.
    void start_threads(int helpers) noexcept {
        while (threads_ < helpers) {
            try {
                std::thread(&HelperPool::serve, this).detach();
            } catch (...) {
                return;
            }
            ++threads_;
        }
    }

    Entry* first_wanted() {
        for (Entry& entry : requests_) {
            if (entry.wanted > 0) {
                return &entry;
            }
        }
        return nullptr;
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            Entry* entry = nullptr;
            while ((entry = first_wanted()) == nullptr) {
                wakeup_.wait_for(lock, kIdleSleep);
            }
            std::shared_ptr<HelpedJob> job = entry->job;
            const int still_wanted = --entry->wanted;
            lock.unlock();
            wake(still_wanted);
            job->help();
            job.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::list<Entry> requests_;  // in the order asked; each removed by its request
    int threads_ = 0;
};

namespace {

std::atomic<HelperPool*> current_pool{nullptr};

// In a forked child the parent's helpers are gone, and the pool's lock may have been held by
// one of them: the child forgets that pool (it is left allocated, unused) and starts its own.
// A relaxed atomic store is async-signal-safe, as a fork handler of a threaded process must be.
void forget_parents_pool() { current_pool.store(nullptr, std::memory_order_relaxed); }

// Registered while the library is loaded, from this static initializer: before this library
// can have made any pool, so that no fork can come between a pool's first thread and the
// handler. Were it missing, a child's calls would still finish: nobody waits for a helper.
[[maybe_unused]] const bool fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &forget_parents_pool) == 0;

HelperPool& helper_pool() {
    HelperPool* pool = current_pool.load(std::memory_order_acquire);
    if (pool != nullptr) {
        return *pool;
    }
    auto fresh = std::make_unique<HelperPool>();
    if (current_pool.compare_exchange_strong(pool, fresh.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        return *fresh.release();
    }
    return *pool;  // made by another thread meanwhile
}

}  // namespace

HelpRequest::HelpRequest(std::shared_ptr<HelpedJob> job, int helpers)
    : pool_(helper_pool()), entry_(pool_.add(std::move(job), helpers)) {}

// In a forked child the parent's pool is forgotten, and its lock may be held by a thread that
// the child lacks: the request is left in it.
HelpRequest::~HelpRequest() {
    if (!left_behind()) {
        pool_.withdraw(entry_);
    }
}

bool HelpRequest::left_behind() const noexcept {
    return current_pool.load(std::memory_order_relaxed) != &pool_;
}

}  // namespace tamso::common
