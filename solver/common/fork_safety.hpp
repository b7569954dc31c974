#pragma once

namespace tamso::common {

// True in a process made by fork() (at any depth) from one that had this library loaded, when
// its OpenMP runtime is GNU's libgomp. libgomp keeps the forking thread's pool of workers
// across fork() although the workers are gone, so the next team of two or more threads waits
// for them forever. It cannot be asked whether that thread had a pool, so every such child
// counts as having lost it, and a region must run on its encountering thread alone:
//
//     #pragma omp parallel if (!openmp_team_lost_in_fork())
//
// Always false under LLVM's libomp (and Intel's, which is built from it): it starts afresh in
// the child, which keeps its full team. Cheap (one relaxed load) and never throws.
bool openmp_team_lost_in_fork() noexcept;

}  // namespace tamso::common
