#pragma once

#include <atomic>
#include <cstdint>

// A build with TAMSO_GRAM_SAFEGUARD_COUNTERS (the test modules) counts how often each safeguard
// of the Gram-space row solve acts, which tells which inputs exercise which safeguard. (Which
// start a row took, each row reports itself: RowPath.) In the shipped build recording is an empty
// inline function and no safeguard is ever forced.
namespace tamso::gram::safeguard_counters {

enum class Event : int {
    dependent_column_refused,      // an entering column nearly dependent on the passive ones
    entering_undone,               // an entering variable whose passive value was not positive
    refactored_after_removals,     // several variables left at once: cheaper to factor afresh
    refactored_after_updates,      // many updates since the factor was built from A
    refactored_for_residual,       // the passive residual was too large for an updated factor
    refined,                       // the passive residual was too large for a fresh factor
    below_noise_floor,             // a positive dual value left out as rounding noise
    cap_reached,                   // the row stopped at its iteration cap
    unresolved_refusal,            // no variable may enter, but a refused one had a positive dual
    stepped_along_null_direction,  // a dependent column entered by a step without curvature
    dual_point_polished,           // the dual's point failed the certificate: the primal ran
    count,                         // not an event: the number of them
};
inline constexpr int kEvents = static_cast<int>(Event::count);

#ifdef TAMSO_GRAM_SAFEGUARD_COUNTERS

// Relaxed atomics: rows on several threads may record at once; only totals are read.
inline std::atomic<std::int64_t> counts[kEvents];

inline void record(Event event) {
    counts[static_cast<int>(event)].fetch_add(1, std::memory_order_relaxed);
}

inline void reset() {
    for (auto& count : counts) {
        count.store(0, std::memory_order_relaxed);
    }
}

// Three safeguards guard against rounding that small problems do not produce on their own; these
// switches make them act on any input, to check that the row still ends optimal. Set between
// calls, only read during one.
inline bool distrust_passive_residual = false;  // every passive residual counts as too large
inline bool undo_first_entering = false;        // each row's first entering variable is undone
inline bool distrust_dual_point = false;        // every dual's point is polished by the primal

inline bool polish_every_dual_point() { return distrust_dual_point; }

// One row's view of the switches: the row's first entering is the one undone.
class ForcedSafeguards {
   public:
    bool undo_entering() {
        const bool first = !entered_once_;
        entered_once_ = true;
        return undo_first_entering && first;
    }
    bool distrust_residual() const { return distrust_passive_residual; }

   private:
    bool entered_once_ = false;
};

#else

inline void record(Event) {}

constexpr bool polish_every_dual_point() { return false; }

struct ForcedSafeguards {
    static constexpr bool undo_entering() { return false; }
    static constexpr bool distrust_residual() { return false; }
};

#endif

}  // namespace tamso::gram::safeguard_counters
