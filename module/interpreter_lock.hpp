#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>
#include <pybind11/pybind11.h>

namespace tamso {

namespace py = pybind11;

// CPython 3.13 ends a thread that takes the interpreter's lock once the interpreter has begun
// to finalize (a daemon thread, as the main thread returns) by pthread_exit. Its forced unwind
// aborts the process where it meets a noexcept frame or a catch that does not rethrow, and
// frees Python objects without the lock elsewhere. So a call never takes the lock back once
// the interpreter is ending. "Ending" begins once the atexit callbacks have all run, whatever
// the order they were registered in (one of them may wait for a thread still in a call), and
// before the interpreter ends its threads. The thread that finalizes the interpreter is exempt:
// it takes the lock safely.
//
// A call that will not take the lock back gives its rows up, and the interpreter goes on ending
// only once every such call has left its native work and parked: the process's exit then finds
// no thread inside the OpenMP runtime, which LLVM's tears down at exit under any thread still
// in a parallel region ("OMP: Error #132", or a crash).
namespace interpreter_end {

inline std::atomic<bool> ending{false};
// Scopes with the lock released: changed with the lock held, but for a scope that parks, so
// that with the lock held it counts every thread that may yet take it or is in native work.
inline std::atomic<int> released{0};
// Written before `ending` is set, read only after it is seen set.
inline std::thread::id finalizing_thread;
// Whether the atexit callbacks have been run (rather than cleared unrun); read and written
// with the lock held.
inline bool callbacks_ran = false;

inline void mark_ending() {
    finalizing_thread = std::this_thread::get_id();
    ending.store(true);
    // Each thread on its way to the lock gets it first; the others park. A thread that got it
    // may start another call, which parks in its turn, so the count is read with the lock held.
    while (released.load() != 0) {
        const py::gil_scoped_release let_them_finish;
        while (released.load() != 0) {
            std::this_thread::yield();
        }
    }
}

// The atexit module drops its callbacks, with the lock held, only after it has called every
// one of them, and the interpreter ends its threads after that.
inline void on_callbacks_dropped() {
    if (callbacks_ran) {
        mark_ending();
    }
}

// A forked child has only the thread that forked, which held the lock (os.fork takes it): the
// scopes of the others are not there to end. A relaxed atomic store is async-signal-safe, as a
// fork handler must be.
inline void forget_parents_scopes() { released.store(0, std::memory_order_relaxed); }

}  // namespace interpreter_end

// Called once by each module as it is imported, with the lock held: an atexit callback that
// notes that the callbacks run, holding the one reference to a capsule whose destructor, run as
// atexit drops its callbacks after running them all, marks the interpreter ending.
inline void watch_for_interpreter_end() {
    py::module_::import("atexit").attr("register")(
        py::cpp_function([](const py::object&) { interpreter_end::callbacks_ran = true; }),
        py::capsule(&interpreter_end::on_callbacks_dropped));
    pthread_atfork(nullptr, nullptr, &interpreter_end::forget_parents_scopes);
}

// The interpreter's lock, released for a call's native work (from the constructor, which needs
// it held) and taken back as the scope ends; once the interpreter is ending, the scope's end
// parks the thread instead, for the rest of the process's life (as CPython 3.14 itself does):
// its call has no caller left to return to.
class ReleasedInterpreterLock {
   public:
    ReleasedInterpreterLock() : state_(release()) {}
    ~ReleasedInterpreterLock() {
        if (!take()) {
            interpreter_end::released.fetch_sub(1);
            park();
        }
    }
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

    // Whether the scope's end will park the thread: the call's work has nobody to go to, and
    // the interpreter waits for the thread to give it up.
    bool abandoned() const noexcept {
        using namespace interpreter_end;
        return ending.load() && std::this_thread::get_id() != finalizing_thread;
    }

    // Runs f with the lock taken back meanwhile and answers true; once the call is abandoned,
    // answers false without running f.
    template <class F>
    bool with_lock(F&& f) {
        if (!take()) {
            return false;
        }
        const Release release{state_};
        f();
        return true;
    }

   private:
    struct Release {
        PyThreadState*& state;
        ~Release() { state = ReleasedInterpreterLock::release(); }
    };

    static PyThreadState* release() noexcept {
        interpreter_end::released.fetch_add(1);
        return PyEval_SaveThread();
    }

    bool take() noexcept {
        if (abandoned()) {
            return false;
        }
        PyEval_RestoreThread(state_);
        interpreter_end::released.fetch_sub(1);
        return true;
    }

    [[noreturn]] static void park() noexcept {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }

    PyThreadState* state_;
};

}  // namespace tamso
