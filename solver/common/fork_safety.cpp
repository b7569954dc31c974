#include "solver/common/fork_safety.hpp"

#include <atomic>

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>

namespace tamso::common {
namespace {

// Set in the child only, by the fork handler; a lock-free atomic store is async-signal-safe,
// as a fork handler of a multi-threaded process must be. A grandchild inherits it.
std::atomic<bool> in_forked_child{false};

void mark_forked_child() { in_forked_child.store(true, std::memory_order_relaxed); }

// Whether the runtime that this library's OpenMP calls resolve to is LLVM's. It is found by
// the address it gives omp_get_num_threads, not by its file name: auditwheel renames the
// libraries it grafts into a wheel, and a process may hold both runtimes. Only LLVM's defines
// __kmpc_fork_call; it must come from that same library, not merely be reachable from it.
bool openmp_runtime_is_llvm() {
    Dl_info runtime{};
    if (dladdr(reinterpret_cast<void*>(&omp_get_num_threads), &runtime) == 0 ||
        runtime.dli_fname == nullptr) {
        return false;
    }
    void* const library = dlopen(runtime.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    void* const fork_call = dlsym(library, "__kmpc_fork_call");
    Dl_info defined_in{};
    const bool llvm = fork_call != nullptr && dladdr(fork_call, &defined_in) != 0 &&
                      defined_in.dli_fbase == runtime.dli_fbase;
    dlclose(library);
    return llvm;
}

// Registered while the module is loaded, from this static initializer: that is before any of
// its calls can have started a team, and before any fork that follows the import, which a
// registration at the first call would miss (the parent may fork workers before it calls).
// The runtime is identified here, in the parent, because dlopen is no business for a fork
// handler. The solver's row loop references this file, so the linker keeps it.
[[maybe_unused]] const bool fork_handler_registered = [] {
    return !openmp_runtime_is_llvm() && pthread_atfork(nullptr, nullptr, &mark_forked_child) == 0;
}();

}  // namespace

bool openmp_team_lost_in_fork() noexcept { return in_forked_child.load(std::memory_order_relaxed); }

}  // namespace tamso::common
