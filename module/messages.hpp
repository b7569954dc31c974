#pragma once

namespace tamso::messages {

// The sentences of the errors that the call frames raise for malformed input, written once for
// both modules. _tamso_gram hands them to the package, which raises them too (its shape errors
// going on with the shapes received), and to tamso.testing.
inline constexpr const char* kHShape = "H must be a square 2D array";
inline constexpr const char* kKTooLarge = "H is too large: K must be less than 2**31";
inline constexpr const char* kCShape = "C must be (n_rows, K) matching H's K";
inline constexpr const char* kTooManyRows = "C has too many rows: n_rows must be less than 2**31";
inline constexpr const char* kX0Shape = "X0 must have the same shape as C";
inline constexpr const char* kSumToOneEmpty = "sum_to_one needs at least one variable";
inline constexpr const char* kNotPsd = "batched_solve_nonneg_qp: H is not PSD even after jitter";
inline constexpr const char* kGramNotPsd =
    "batched_solve_nonneg_qp_gram: H is not PSD even after jitter";

}  // namespace tamso::messages
