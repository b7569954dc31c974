"""Derived figures, target checks and Markdown tables from the benchmark's measurements."""

LABELS = {
    "tamso": "tamso",
    "scipy-nnls": "SciPy nnls",
    "daqp": "DAQP",
    "quadprog": "quadprog",
    "proxsuite-batch": "ProxSuite batch",
    "scipy-nnls-pool": "SciPy nnls pool",
}


def memory_bound(memory, K):
    """|X| + O(threads K^2): a few K x K matrices of row storage per thread, plus page slack."""
    per_thread = 16 * (K * K + 16 * K) + 65536
    return memory["output_bytes"] + memory["threads"] * per_thread + 4 * 2**20


def derive(point, cores):
    by = {(s["solver"], s["threads"]): s for s in point["solvers"]}
    one, many = by[("tamso", 1)]["us_per_row"], by[("tamso", cores)]["us_per_row"]
    single_process = {
        name: s["us_per_row"]
        for (name, threads), s in by.items()
        if threads == 1 and name != "tamso"
    }
    best = min(single_process, key=single_process.get)
    pool = by[("scipy-nnls-pool", cores)]["us_per_row"]
    K = point["K"]
    row = {
        "workload": point["workload"],
        "K": K,
        "tamso_1_us": one,
        "tamso_all_us": many,
        "efficiency": one / (cores * many),
        "independent_process_efficiency": point["independent_process_efficiency"],
        "vs_scipy_1": by[("scipy-nnls", 1)]["us_per_row"] / one,
        "best_single_process_peer": best,
        "vs_best_single_process_all": single_process[best] / many,
        "vs_scipy_pool_all": pool / many,
        "ratios_1": {name: us / one for name, us in single_process.items()},
        "ratios_all": {
            f"{name}@{threads}": s["us_per_row"] / many
            for (name, threads), s in by.items()
            if name != "tamso"
        },
        "kkt": {f"{name}@{threads}": s["kkt"] for (name, threads), s in by.items()},
        "peak_above_baseline_bytes": point["memory"]["peak_above_baseline_bytes"],
        "memory_bound_bytes": memory_bound(point["memory"], K),
        "single_row_call_us": point["single_row_call_us"],
    }
    row["targets"] = {
        "all cores >= 10x best single-process peer": row["vs_best_single_process_all"] >= 10,
        "all cores ahead of SciPy pool": row["vs_scipy_pool_all"] > 1,
        "one thread ahead of SciPy nnls": row["vs_scipy_1"] > 1,
        "scaling efficiency": row["efficiency"] >= (0.9 if K >= 20 else 0.8),
        "peak memory within bound": row["peak_above_baseline_bytes"] <= row["memory_bound_bytes"],
    }
    if K == 5:
        row["targets"]["1 x 5 call <= 10 us"] = max(point["single_row_call_us"].values()) <= 10
    return row


def table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(line) + " |" for line in lines]
    return "\n".join(out)


def summarise(results):
    cores = results["machine"]["cores"]
    rows = [derive(point, cores) for point in results["points"]]
    peers_1 = [p for p in LABELS if p != "tamso" and any(p in r["ratios_1"] for r in rows)]
    speed = table(
        ["workload", "K", "tamso, 1 thread", f"tamso, {cores} threads", "efficiency"]
        + [f"efficiency of {cores} separate processes"]
        + [f"{LABELS[p]}, 1" for p in peers_1]
        + [f"SciPy nnls pool, {cores}"]
        + ([f"ProxSuite batch, {cores}"] if results["proxsuite_batches"] else []),
        [
            [
                r["workload"],
                str(r["K"]),
                f"{r['tamso_1_us']:.3g}",
                f"{r['tamso_all_us']:.3g}",
                f"{r['efficiency']:.2f}",
                f"{r['independent_process_efficiency']:.2f}",
            ]
            + [f"{r['ratios_1'][p] * r['tamso_1_us']:.3g}" for p in peers_1]
            + [f"{r['ratios_all'][f'scipy-nnls-pool@{cores}'] * r['tamso_all_us']:.3g}"]
            + (
                [f"{r['ratios_all'][f'proxsuite-batch@{cores}'] * r['tamso_all_us']:.3g}"]
                if results["proxsuite_batches"]
                else []
            )
            for r in rows
        ],
    )
    ratios = table(
        [
            "workload",
            "K",
            "1 thread vs SciPy nnls",
            "all cores vs best single-process peer",
            "all cores vs SciPy pool",
            "peak above baseline / bound (MB)",
            "1-row call (µs)",
        ],
        [
            [
                r["workload"],
                str(r["K"]),
                f"{r['vs_scipy_1']:.2f}×",
                f"{r['vs_best_single_process_all']:.1f}× ({LABELS[r['best_single_process_peer']]})",
                f"{r['vs_scipy_pool_all']:.1f}×",
                f"{r['peak_above_baseline_bytes'] / 1e6:.1f} / {r['memory_bound_bytes'] / 1e6:.1f}",
                ", ".join(f"{v:.1f} ({t} thr)" for t, v in r["single_row_call_us"].items()),
            ]
            for r in rows
        ],
    )
    solvers = sorted({key for r in rows for key in r["kkt"]})
    kkt = table(
        ["workload", "K"] + solvers,
        [[r["workload"], str(r["K"])] + [f"{r['kkt'][s]:.1e}" for s in solvers] for r in rows],
    )
    missed = [
        f"{r['workload']} K={r['K']}: {name}"
        + (
            f" ({r['efficiency']:.2f}; separate processes {r['independent_process_efficiency']:.2f})"
            if name == "scaling efficiency"
            else ""
        )
        for r in rows
        for name, met in r["targets"].items()
        if not met
    ]
    text = "\n\n".join(
        [
            f"Microseconds per row ({cores} cores):",
            speed,
            "Ratios (how many times faster tamso is), memory and latency:",
            ratios,
            "Worst optimality violation relative to each row (solver@threads):",
            kkt,
            "Targets missed: " + ("none" if not missed else "\n- " + "\n- ".join(missed)),
        ]
    )
    return {"rows": rows, "text": text}
