// Test-only program: the updatable Cholesky factor of the passive block against a fresh Eigen
// LLT after random appends and removals and after a fresh factorisation of its own, and both row
// cores (with and without the equality) on their workspace, all with every heap allocation
// forbidden; the core's and the
// certificate's verdict on a NaN dual value; and the core's halt once its loop is stopped. Eigen's
// own allocations are caught by EIGEN_RUNTIME_NO_MALLOC (its check is an assertion, so this program
// is built without NDEBUG); any other one by the replaced operator new below. Prints one line per
// check and a closing count; exits 1 on the first failure.
#include "solver/gram/passive_cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "solver/common/row_loop_control.hpp"
#include "solver/gram/active_set.hpp"
#include "solver/gram/certificate.hpp"
#include "solver/gram/row_stop.hpp"
#include "solver/gram/scaled_matrix.hpp"
#include "solver/gram/simplex/active_set.hpp"
#include "solver/gram/simplex/certificate.hpp"
#include "solver/gram/workspace.hpp"

namespace {

// While set, any operator new is a failure.
bool g_new_forbidden = false;
int g_failures = 0;
int g_checks = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (g_new_forbidden) {
        std::fputs("FAIL: operator new while allocation is forbidden\n", stderr);
        std::abort();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tamso::gram::PassiveCholesky;
using tamso::gram::Workspace;

// Allocation is forbidden for the life of this object, to Eigen and to operator new alike.
// Aligned operator new (the workspace's block) is not replaced; it is only used at
// construction, outside any guard.
class NoAllocation {
   public:
    NoAllocation() {
        Eigen::internal::set_is_malloc_allowed(false);
        g_new_forbidden = true;
    }
    ~NoAllocation() {
        g_new_forbidden = false;
        Eigen::internal::set_is_malloc_allowed(true);
    }
    NoAllocation(const NoAllocation&) = delete;
    NoAllocation& operator=(const NoAllocation&) = delete;
};

void check(bool ok, const char* what, double value = 0.0) {
    ++g_checks;
    if (!ok) {
        ++g_failures;
        std::printf("FAIL: %s (%g)\n", what, value);
    }
}

// A = M'M / n + 0.1 I with a unit diagonal; variable K-1 duplicates variable 0, so that it is
// dependent on it.
Eigen::MatrixXd random_gram(std::int32_t K, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd M(K + 5, K);
    for (Eigen::Index i = 0; i < M.size(); ++i) {
        M.data()[i] = normal(rng);
    }
    M.col(K - 1) = M.col(0);
    Eigen::MatrixXd A = M.transpose() * M / static_cast<double>(K);
    const Eigen::VectorXd d = A.diagonal().cwiseSqrt().cwiseInverse();
    return d.asDiagonal() * A * d.asDiagonal();
}

// The factor's passive set agrees with `passive`, and its R^-1 and least-squares point with
// those of a fresh LLT of A_PP.
void compare_with_llt(const PassiveCholesky& factor, const std::vector<std::int32_t>& passive,
                      const Eigen::MatrixXd& A, const Eigen::VectorXd& b, double* s, double* v) {
    const auto p = static_cast<std::int32_t>(passive.size());
    check(factor.size() == p, "size");
    if (factor.size() != p) {
        return;
    }
    bool same_order = true;
    for (std::int32_t m = 0; m < p; ++m) {
        same_order = same_order && factor.variable(m) == passive[static_cast<std::size_t>(m)];
    }
    check(same_order, "passive variables in insertion order");
    if (p == 0) {
        return;
    }
    Eigen::MatrixXd App(p, p);
    Eigen::VectorXd bp(p);
    for (std::int32_t i = 0; i < p; ++i) {
        bp[i] = b[passive[static_cast<std::size_t>(i)]];
        for (std::int32_t k = 0; k < p; ++k) {
            App(i, k) =
                A(passive[static_cast<std::size_t>(i)], passive[static_cast<std::size_t>(k)]);
        }
    }
    const Eigen::LLT<Eigen::MatrixXd> llt(App);
    const Eigen::MatrixXd U_inverse = llt.matrixU().solve(Eigen::MatrixXd::Identity(p, p));
    // Column i of R^-1 is R^-1 e_i.
    Eigen::MatrixXd R_inverse(p, p);
    for (std::int32_t i = 0; i < p; ++i) {
        for (std::int32_t k = 0; k < p; ++k) {
            v[k] = k == i ? 1.0 : 0.0;
        }
        factor.solve_in_place(v, p);
        R_inverse.col(i) = Eigen::Map<Eigen::VectorXd>(v, p);
    }
    const double factor_error = (R_inverse - U_inverse).norm() / U_inverse.norm();
    check(factor_error <= 1e-10, "R^-1 matches the fresh factor's", factor_error);

    factor.solve(s);
    const Eigen::VectorXd expected = llt.solve(bp);
    const double point_error =
        (Eigen::Map<Eigen::VectorXd>(s, p) - expected).norm() / expected.norm();
    check(point_error <= 1e-10, "least-squares point matches the fresh factor's", point_error);
}

// Random appends, removals at any position and undone appends, each made with allocation
// forbidden, each followed by a comparison with a fresh LLT.
void random_updates(std::int32_t K, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Eigen::MatrixXd A = random_gram(K, rng);
    Eigen::VectorXd b(K);
    std::normal_distribution<double> normal;
    for (std::int32_t j = 0; j < K; ++j) {
        b[j] = normal(rng);
    }
    Workspace workspace(K);
    PassiveCholesky& factor = workspace.factor();
    // The workspace's own vectors serve as the comparison's scratch: the factor does not use
    // them.
    double* const s = workspace.s();
    double* const v = workspace.step();
    std::vector<std::int32_t> passive;
    passive.reserve(static_cast<std::size_t>(K));
    std::vector<char> in(static_cast<std::size_t>(K), 0);
    {
        const NoAllocation guard;
        factor.clear();
    }
    std::int32_t updates = 0;
    for (int step = 0; step < 40 * K; ++step) {
        const int kind = static_cast<int>(rng() % 4);
        const auto p = static_cast<std::int32_t>(passive.size());
        if (kind <= 1 && p < K) {
            std::int32_t j = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(K));
            while (in[static_cast<std::size_t>(j)] != 0) {
                j = (j + 1) % K;
            }
            // Variable K-1 is variable 0 again: refused while 0 is passive, and the other way
            // round.
            const bool dependent =
                (j == K - 1 && in[0] != 0) || (j == 0 && in[static_cast<std::size_t>(K - 1)] != 0);
            bool appended;
            {
                const NoAllocation guard;
                appended = factor.append(A, j, b[j], 256.0 * 2.220446049250313e-16);
            }
            check(appended != dependent, "a column is refused exactly when dependent");
            if (appended) {
                passive.push_back(j);
                in[static_cast<std::size_t>(j)] = 1;
                ++updates;
                if (kind == 1) {
                    const NoAllocation guard;
                    factor.remove_last();
                }
                if (kind == 1) {
                    passive.pop_back();
                    in[static_cast<std::size_t>(j)] = 0;
                    --updates;
                }
            }
        } else if (kind == 2 && p > 0) {
            const auto position = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(p));
            {
                const NoAllocation guard;
                factor.remove(position);
            }
            in[static_cast<std::size_t>(passive[static_cast<std::size_t>(position)])] = 0;
            passive.erase(passive.begin() + position);
            ++updates;
        } else if (kind == 3 && rng() % 8 == 0) {
            {
                const NoAllocation guard;
                factor.clear();
                factor.mark_built();
            }
            passive.clear();
            in.assign(in.size(), 0);
            updates = 0;
        }
        check(factor.updates_since_built() == updates, "updates since built");
        compare_with_llt(factor, passive, A, b, s, v);
    }
    std::printf("random updates, K = %d: checked\n", K);
}

// A fresh factorisation of a random ordered subset of n variables, against a fresh LLT, for
// sizes that fill the panel of four rows exactly and that do not. When both variable 0 and its
// duplicate K-1 are listed, the later of the two is refused and reported, and the factor is
// the one of the rest; appends and removals then carry on from it.
void fresh_factor(std::int32_t K, std::int32_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Eigen::MatrixXd A = random_gram(K, rng);
    Eigen::VectorXd b(K);
    std::normal_distribution<double> normal;
    for (std::int32_t j = 0; j < K; ++j) {
        b[j] = normal(rng);
    }
    std::vector<std::int32_t> order(static_cast<std::size_t>(K));
    for (std::int32_t j = 0; j < K; ++j) {
        order[static_cast<std::size_t>(j)] = j;
    }
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(static_cast<std::size_t>(n));
    std::vector<std::int32_t> expected;
    std::int32_t expected_refusal = -1;
    bool seen_pair = false;
    for (const std::int32_t j : order) {
        if (j == 0 || j == K - 1) {
            if (seen_pair) {
                expected_refusal = j;
                continue;
            }
            seen_pair = true;
        }
        expected.push_back(j);
    }
    Workspace workspace(K);
    PassiveCholesky& factor = workspace.factor();
    double* const s = workspace.s();
    double* const v = workspace.step();
    std::int32_t refused = -1;
    std::int32_t n_refused = 0;
    {
        const NoAllocation guard;
        // A factor in use beforehand: the fresh one must not depend on it.
        factor.clear();
        for (std::int32_t j = 1; j < K / 2; ++j) {
            factor.append(A, j, b[j], 256.0 * 2.220446049250313e-16);
        }
        factor.factor_afresh(A, order.data(), n, b.data(), 256.0 * 2.220446049250313e-16,
                             [&](std::int32_t j) {
                                 refused = j;
                                 ++n_refused;
                             });
    }
    check(n_refused == (expected_refusal >= 0 ? 1 : 0) && refused == expected_refusal,
          "a fresh factor refuses exactly the dependent column", refused);
    check(factor.updates_since_built() == 0, "a fresh factor counts as built");
    compare_with_llt(factor, expected, A, b, s, v);
    // The fresh factor takes updates like any other.
    for (int step = 0; step < 6 && !expected.empty(); ++step) {
        const auto position =
            static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(expected.size()));
        {
            const NoAllocation guard;
            factor.remove(position);
        }
        expected.erase(expected.begin() + position);
        compare_with_llt(factor, expected, A, b, s, v);
    }
}

void fresh_factors() {
    const std::int32_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 17, 31, 33, 64, 101};
    std::uint64_t seed = 100;
    for (const std::int32_t n : sizes) {
        for (int repeat = 0; repeat < 8; ++repeat) {
            const std::int32_t K = std::max<std::int32_t>(n + repeat % 3, 2);
            fresh_factor(K, n, ++seed);
        }
    }
    std::printf("fresh factors: checked\n");
}

// A random symmetric matrix with eigenvalues from 1 down to smallest_eigenvalue, evenly in the
// logarithm, scaled to a unit diagonal plus the default jitter.
Eigen::MatrixXd scaled_random_matrix(std::int32_t K, double smallest_eigenvalue,
                                     std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd M(K, K);
    for (Eigen::Index i = 0; i < M.size(); ++i) {
        M.data()[i] = normal(rng);
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(M);
    const Eigen::MatrixXd Q = qr.householderQ();
    Eigen::VectorXd eigenvalues(K);
    for (std::int32_t j = 0; j < K; ++j) {
        eigenvalues[j] = std::pow(smallest_eigenvalue, static_cast<double>(j) / (K - 1));
    }
    Eigen::MatrixXd A = Q * eigenvalues.asDiagonal() * Q.transpose();
    const Eigen::VectorXd d = A.diagonal().cwiseSqrt().cwiseInverse();
    A = d.asDiagonal() * A * d.asDiagonal();
    A = (A + A.transpose()) / 2.0;
    A.diagonal().setOnes();
    A.diagonal().array() += 1e-10;
    return A;
}

// A row's b, scaled to max |b_j| = 1, and a start x0 of normal entries.
void draw_row(std::mt19937_64& rng, Eigen::VectorXd& b, Eigen::VectorXd& x0) {
    std::normal_distribution<double> normal;
    for (Eigen::Index j = 0; j < b.size(); ++j) {
        b[j] = normal(rng);
        x0[j] = normal(rng);
    }
    b /= b.cwiseAbs().maxCoeff();
}

// The row core on its workspace: rows cold and warm, on a well-conditioned and on a nearly
// singular A, solved with allocation forbidden and certified optimal.
void row_core(std::int32_t K, double smallest_eigenvalue, bool unconstrained_start,
              std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Eigen::MatrixXd A = scaled_random_matrix(K, smallest_eigenvalue, rng);
    const Eigen::LLT<Eigen::MatrixXd> llt(A);
    const tamso::gram::ScaledMatrix shared{K, A, llt.matrixU(), unconstrained_start};

    Workspace workspace(K);
    tamso::common::RowLoopControl control;
    tamso::gram::RowStop never(control, nullptr);
    Eigen::VectorXd b(K);
    Eigen::VectorXd x0(K);
    Eigen::VectorXd y(K);
    Eigen::VectorXd scratch(3 * K);
    int converged = 0;
    const int rows = 40;
    for (int row = 0; row < rows; ++row) {
        draw_row(rng, b, x0);
        tamso::gram::RowOutcome outcome;
        {
            const NoAllocation guard;
            outcome =
                tamso::gram::solve_active_set(shared, b.data(), row % 2 == 0 ? nullptr : x0.data(),
                                              10 * K, workspace, never, y.data());
        }
        if (outcome.end == tamso::gram::RowEnd::converged) {
            ++converged;
            const double violation =
                tamso::gram::certificate_violation(A, b.data(), y.data(), scratch.data());
            check(violation <= 1e-9, "a converged row meets the optimality conditions", violation);
        }
    }
    check(converged >= rows / 2, "most rows converge in the core", converged);
    std::printf("row core, K = %d, smallest eigenvalue %g: %d of %d rows converged\n", K,
                smallest_eigenvalue, converged, rows);
}

// The row core with the equality d'y = 1 on its workspace, as row_core: rows cold (from the
// support of the minimiser without the bounds, or from the best vertex) and warm, with the
// factor updated and factored afresh at every removal, certified with the multiplier.
void simplex_row_core(std::int32_t K, double smallest_eigenvalue, bool unconstrained_start,
                      std::uint64_t seed) {
    using tamso::gram::simplex::FactorUse;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> weight(0.2, 1.0);
    const Eigen::MatrixXd A = scaled_random_matrix(K, smallest_eigenvalue, rng);
    const Eigen::LLT<Eigen::MatrixXd> llt(A);
    Eigen::VectorXd d(K);
    for (std::int32_t j = 0; j < K; ++j) {
        d[j] = weight(rng);
    }
    d /= d.maxCoeff();
    const tamso::gram::ScaledMatrix shared{K, A, llt.matrixU(), unconstrained_start};
    const tamso::gram::simplex::Problem problem{
        tamso::gram::ScaledProblem{shared, Eigen::VectorXd::Ones(K),
                                   std::vector<std::uint8_t>(static_cast<std::size_t>(K), 0),
                                   std::nullopt},
        shared, 1.0, d, llt.solve(d)};

    Workspace workspace(K);
    tamso::common::RowLoopControl control;
    tamso::gram::RowStop never(control, nullptr);
    Eigen::VectorXd b(K);
    Eigen::VectorXd x0(K);
    Eigen::VectorXd y(K);
    Eigen::VectorXd scratch(2 * K);
    int converged = 0;
    const int rows = 40;
    for (int row = 0; row < rows; ++row) {
        draw_row(rng, b, x0);
        const tamso::gram::simplex::Row problem_row{b.data(), false, 0.0,
                                                    row % 2 == 0 ? nullptr : x0.data(), false};
        const FactorUse use = row % 4 < 2 ? FactorUse::updated : FactorUse::refactored;
        tamso::gram::RowOutcome outcome;
        double z = 0.0;
        {
            const NoAllocation guard;
            outcome = tamso::gram::simplex::solve_active_set(problem, problem_row, 10 * K, use,
                                                             workspace, never, y.data(), &z);
        }
        if (outcome.end == tamso::gram::RowEnd::converged) {
            ++converged;
            const double violation = tamso::gram::simplex::certificate_violation(
                A, d.data(), b.data(), false, 0.0, y.data(), z, scratch.data());
            check(violation <= 1e-9, "a converged row with the equality meets its conditions",
                  violation);
        }
    }
    check(converged >= rows / 2, "most rows with the equality converge in the core", converged);
    std::printf(
        "row core with the equality, K = %d, smallest eigenvalue %g: %d of %d rows "
        "converged\n",
        K, smallest_eigenvalue, converged, rows);
}

// The certificate's slow, obvious twin: each g_j and its size summed along row j of A in
// ascending k, zero entries of y included.
double certificate_by_rows(const Eigen::MatrixXd& A, const double* b, const double* y) {
    const Eigen::Index K = A.cols();
    for (Eigen::Index k = 0; k < K; ++k) {
        if (!(y[k] >= 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
    }
    double worst = 0.0;
    for (Eigen::Index j = 0; j < K; ++j) {
        double sum = 0.0;
        double size = 0.0;
        for (Eigen::Index k = 0; k < K; ++k) {
            sum += A(j, k) * y[k];
            size += std::abs(A(j, k) * y[k]);
        }
        const double g = 2.0 * (sum - b[j]);
        const double violation = y[j] > 0.0 ? std::abs(g) : (g >= 0.0 ? 0.0 : -g);
        if (violation == 0.0) {
            continue;
        }
        const double relative = violation / (2.0 * std::abs(b[j]) + 2.0 * size);
        if (std::isnan(relative)) {
            return std::numeric_limits<double>::infinity();
        }
        worst = std::max(worst, relative);
    }
    return worst;
}

// The certificate gives its twin's bits, at optimal points and at points that are not, with y
// zero (+0 and -0) on about half its entries, and +inf for a NaN in y or in b.
void certificate_against_its_twin() {
    std::mt19937_64 rng(10);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 3);
    for (const std::int32_t K : {1, 2, 7, 30}) {
        const Eigen::MatrixXd A =
            scaled_random_matrix(std::max(K, 2), 1e-3, rng).topLeftCorner(K, K);
        const Eigen::LLT<Eigen::MatrixXd> llt(A);
        const tamso::gram::ScaledMatrix shared{K, A, llt.matrixU(), true};
        Workspace workspace(K);
        tamso::common::RowLoopControl control;
        tamso::gram::RowStop never(control, nullptr);
        Eigen::VectorXd b(K);
        Eigen::VectorXd x0(K);
        Eigen::VectorXd y(K);
        Eigen::VectorXd scratch(3 * K);
        for (int row = 0; row < 200; ++row) {
            draw_row(rng, b, x0);
            if (row % 2 == 0) {
                tamso::gram::solve_active_set(shared, b.data(), nullptr, 10 * K, workspace, never,
                                              y.data());
            } else {
                for (std::int32_t j = 0; j < K; ++j) {
                    const int kind = pick(rng);
                    y[j] = kind == 0 ? 0.0 : kind == 1 ? -0.0 : std::abs(normal(rng));
                }
            }
            if (row % 50 == 49) {
                (row % 100 == 49 ? y : b)[K / 2] = std::nan("");
            }
            const double fast =
                tamso::gram::certificate_violation(A, b.data(), y.data(), scratch.data());
            const double slow = certificate_by_rows(A, b.data(), y.data());
            check(fast == slow || (std::isinf(fast) && std::isinf(slow)),
                  "the certificate gives its twin's bits", fast - slow);
            if (row % 50 == 49) {
                check(std::isinf(fast), "a NaN in y or b violates the certificate", fast);
            }
        }
    }
    std::printf("certificate against its twin: checked\n");
}

// A NaN in b makes a dual value NaN: neither the core nor the certificate may call that row
// optimal.
void nan_is_never_optimal() {
    const std::int32_t K = 3;
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(K, K);
    const tamso::gram::ScaledMatrix shared{K, A, A, true};
    Workspace workspace(K);
    tamso::common::RowLoopControl control;
    tamso::gram::RowStop never(control, nullptr);
    const double b[K] = {1.0, std::nan(""), -0.5};
    const double zeros[K] = {0.0, 0.0, 0.0};
    double y[K];
    const tamso::gram::RowOutcome outcome =
        tamso::gram::solve_active_set(shared, b, nullptr, 10, workspace, never, y);
    check(outcome.end != tamso::gram::RowEnd::converged, "a NaN dual value is not converged");
    double scratch[3 * K];
    check(std::isinf(tamso::gram::certificate_violation(A, b, zeros, scratch)),
          "a NaN gradient at a zero variable violates the certificate");
    std::printf("NaN dual values: checked\n");
}

// Once the loop is stopped, the core takes no further step: the row ends at its first one.
void a_stopped_loop_stops_the_core() {
    const std::int32_t K = 4;
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(K, K);
    const tamso::gram::ScaledMatrix shared{K, A, A, false};
    Workspace workspace(K);
    tamso::common::RowLoopControl control;
    control.stop();
    tamso::gram::RowStop stop(control, nullptr);
    const double b[K] = {1.0, 0.5, -0.5, 0.25};
    double y[K];
    const tamso::gram::RowOutcome outcome =
        tamso::gram::solve_active_set(shared, b, nullptr, 10, workspace, stop, y);
    check(outcome.end == tamso::gram::RowEnd::stopped && outcome.iterations == 0,
          "a stopped loop stops the core before its first step", outcome.iterations);
    std::printf("stopped loop: checked\n");
}

}  // namespace

int main() {
    {
        // The guard must catch Eigen's allocations in this build, or the checks below prove
        // nothing.
        check(Eigen::internal::is_malloc_allowed(), "allocation allowed outside the guard");
        const NoAllocation guard;
        check(!Eigen::internal::is_malloc_allowed(), "the guard forbids Eigen's allocations");
    }
    random_updates(7, 1);
    random_updates(30, 2);
    random_updates(64, 3);
    fresh_factors();
    row_core(40, 0.1, true, 4);
    row_core(80, 1e-12, false, 5);
    row_core(120, 1e-6, true, 6);
    simplex_row_core(40, 0.1, true, 7);
    simplex_row_core(80, 1e-12, false, 8);
    simplex_row_core(120, 1e-6, true, 9);
    certificate_against_its_twin();
    nan_is_never_optimal();
    a_stopped_loop_stops_the_core();
    std::printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
