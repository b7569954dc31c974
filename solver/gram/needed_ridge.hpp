#pragma once

#include <cstdint>
#include <optional>

#include "solver/gram/scaled_problem.hpp"

namespace tamso::gram {

// The scaled problem with the ridge it needs, for a caller who asks for no more: A = D H D as it
// is where it is positive definite with a smallest eigenvalue of at least jitter, else
// A + jitter I; and that ridge (0 or jitter). No problem where even A + jitter I cannot be
// factored (or H cannot be positive semi-definite), with the ridge jitter.
struct RidgedProblem {
    std::optional<ScaledProblem> problem;
    double ridge;
};

RidgedProblem problem_with_needed_ridge(const double* H, std::int32_t K, double jitter);

}  // namespace tamso::gram
