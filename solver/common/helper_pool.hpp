#pragma once

#include <list>
#include <memory>
#include <stdexcept>

namespace tamso::common {

// Work that threads of the process's helper pool join: each helper that takes it runs help()
// once, beside the thread that asked, which works on the same job itself and never waits for a
// helper that has not come. A helper holds its own reference to the job until help() returns,
// so a job may outlive the call that made it: whatever else the job points to, help() must only
// touch while that call is sure to wait for it.
class HelpedJob {
   public:
    virtual ~HelpedJob() = default;
    virtual void help() noexcept = 0;
};

class HelperPool;

// Asks up to `helpers` threads of the pool to join `job`, starting the threads the pool lacks
// (it grows to the largest request, and requests made at once share it). The request stands
// while this object lives; its destruction withdraws what no helper has taken yet. The pool's
// threads are started on first need and sleep while no request stands. A process made by fork
// starts a pool of its own: the parent's threads are not in it.
class HelpRequest {
   public:
    HelpRequest(std::shared_ptr<HelpedJob> job, int helpers);
    ~HelpRequest();
    HelpRequest(const HelpRequest&) = delete;
    HelpRequest& operator=(const HelpRequest&) = delete;

    // Whether this process was made by fork() since the request was made (by the asker's own
    // thread, from a progress callback or a signal handler): the helpers that took the job are
    // then in the parent, and what they had taken will never be finished here.
    bool left_behind() const noexcept;

    // The pool's record of a request: helpers take it while `wanted` is positive.
    struct Entry {
        std::shared_ptr<HelpedJob> job;
        int wanted;
    };

   private:
    HelperPool& pool_;
    std::list<Entry>::iterator entry_;
};

// What a call raises in a process forked while helpers worked on it (see left_behind): rows
// of the call were theirs, in a state the child cannot know.
class ForkedDuringCall : public std::runtime_error {
   public:
    static constexpr const char* kMessage =
        "this process was forked during the call, and the call's helper threads, with some of "
        "its rows, stayed in the parent; call again in this process";
    ForkedDuringCall() : std::runtime_error(kMessage) {}
};

}  // namespace tamso::common
