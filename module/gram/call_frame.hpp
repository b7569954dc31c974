#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include <pybind11/numpy.h>
#include <pybind11/typing.h>

#include "module/input_arrays.hpp"

namespace tamso {

// X in C's precision (float32 for a float32 C, else float64), the iterations, the statuses,
// the start paths.
using GramResult = std::tuple<FloatingArray, py::array_t<std::int32_t>, py::array_t<std::int8_t>,
                              py::array_t<std::int8_t>>;

// Called as progress(rows_done, n_rows) while the rows are solved, and once more with n_rows
// rows done when they all are.
using ProgressCallable = py::typing::Callable<void(std::int32_t, std::int32_t)>;

// The body of batched_solve_nonneg_qp_gram: the arrays' shapes checked (the package checks the
// scalars), scaling and factorisation (with the relative jitter given, or without one with the
// ridge that needed_ridge gives), output arrays,
// and the row loop with the interpreter lock released, pending signals looked at and progress
// (if given) called as it runs, from this thread, at most every RowStop::kPollInterval.
GramResult batched_solve_nonneg_qp_gram(InputArray H, FloatingArray C,
                                        std::optional<FloatingArray> X0,
                                        std::optional<double> jitter, std::int32_t max_iter,
                                        double tol, std::optional<ProgressCallable> progress);

// The same with the constraint sum_j x_j = 1 on every row: K must be at least 1.
GramResult batched_solve_nonneg_qp_gram_sum_to_one(InputArray H, FloatingArray C,
                                                   std::optional<FloatingArray> X0,
                                                   std::optional<double> jitter,
                                                   std::int32_t max_iter, double tol,
                                                   std::optional<ProgressCallable> progress);

// The relative ridge that either solver adds to H's diagonal when given no jitter: none where
// the scaled H is safely positive definite, else the default jitter. H's shape is checked; an
// H that cannot be factored gets the jitter, and the solver then refuses it.
double needed_ridge(InputArray H);

}  // namespace tamso
