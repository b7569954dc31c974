#pragma once

#include <cstdint>
#include <limits>

// The constants of the active-set steps that both cores share (with and without the equality
// on the sum): rounding thresholds as multiples of the float64 epsilon, and the limits of the
// loop's repairs and of the factor's updates.
namespace tamso::gram::active_set_thresholds {

inline constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// An entering column whose component independent of the passive ones has d^2 <= this * A_jj is
// refused: above the rounding of A_jj - r'r (about p eps) and below any jitter the caller adds
// (1e-10), so that a jittered problem never loses a variable it needs.
inline constexpr double kDependence = 256.0 * kEpsilon;
// A dual value counts only above this much of the size of the terms it is made of: below, it
// is rounding, and letting it in could make a variable enter and leave forever.
inline constexpr double kNoiseFloor = 32.0 * kEpsilon;
// A passive residual above this much of its terms' size means the factor has drifted (or the
// passive block is ill-conditioned): the factor is rebuilt, or the point refined once.
inline constexpr double kResidual = 64.0 * kEpsilon;
// Updates, as a multiple of K, after which the factor is rebuilt from A before it drifts.
inline constexpr std::int32_t kUpdatesPerRebuild = 2;
// Repairs of an inaccurate passive point before the loop gives it up to the certificate: a
// rebuild and two refinements cover the cancellation that weights of many decades bring to
// the problem with the equality.
inline constexpr std::int32_t kRepairs = 3;
// Variables leave by rotations while their price, this many times (p - m)^2 for position m of
// p, stays within r^3 for factoring the r that remain afresh.
inline constexpr double kRotationCost = 18.0;

}  // namespace tamso::gram::active_set_thresholds
