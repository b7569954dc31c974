"""Derived figures and Markdown tables from the benchmark's measurements.

The first table is the README's: the median µs per row of each solver, bold where one of ours
is ahead of SciPy's nnls on one thread or of the SciPy pool on all cores, and each of ours'
scaling t1 / (T tT). A solver skipped at a point shows as "–" and its reason is listed below
the tables.
"""

LABELS = {
    "tamso": "tamso",
    "tamso-gram": "tamso Gram",
    "scipy-nnls": "SciPy nnls",
    "daqp": "DAQP",
    "quadprog": "quadprog",
    "proxsuite-batch": "ProxSuite batch",
    "scipy-nnls-pool": "SciPy nnls pool",
}
WORKLOAD_LABELS = {"nmf": "NMF-like", "dense": "dense PSD", "rank-deficient": "rank-deficient"}
OURS = ("tamso", "tamso-gram")
ONE_THREAD_PEERS = ("scipy-nnls", "daqp", "quadprog")
ALL_CORE_PEERS = ("proxsuite-batch", "scipy-nnls-pool")


def derive(point, cores):
    """The figures of one point that the tables use; None where not measured."""
    us = {f"{s['solver']}@{s['threads']}": s["us_per_row"] for s in point["solvers"]}
    row = {
        "workload": point["workload"],
        "K": point["K"],
        "us_per_row": us,
        "kkt": {f"{s['solver']}@{s['threads']}": s["kkt"] for s in point["solvers"]},
        "skipped": {
            f"{s['solver']}@{s['threads']}": s.get("skipped")
            or "refused: " + "; ".join(s["refused"])
            for s in point["skipped"]
        },
        "ours": {},
    }
    for name in OURS:
        one, many = us.get(f"{name}@1"), us.get(f"{name}@{cores}")
        if one is None or many is None:
            continue
        memory = point["memory"].get(name)
        row["ours"][name] = {
            "1_us": one,
            "all_us": many,
            "efficiency": one / (cores * many),
            "vs_1": {p: us[f"{p}@1"] / one for p in ONE_THREAD_PEERS if f"{p}@1" in us},
            "vs_all": {
                p: us[f"{p}@{cores}"] / many for p in ALL_CORE_PEERS if f"{p}@{cores}" in us
            },
            "peak_above_baseline_bytes": memory["peak_above_baseline_bytes"] if memory else None,
            "output_bytes": memory["output_bytes"] if memory else None,
        }
    return row


def table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(line) + " |" for line in lines]
    return "\n".join(out)


def _us(value, bold=False):
    if value is None:
        return "–"
    text = f"{value:.3g}"
    return f"**{text}**" if bold else text


def _times(value):
    return "–" if value is None else f"{value:.2f}×"


def speed_table(rows, cores):
    """The README's table: µs per row, and each of ours' scaling."""
    present = {key for r in rows for key in r["us_per_row"]}
    ours = [name for name in OURS if any(name in r["ours"] for r in rows)]
    peers_1 = [p for p in ONE_THREAD_PEERS if f"{p}@1" in present]
    peers_all = [p for p in ALL_CORE_PEERS if f"{p}@{cores}" in present]
    header = ["workload", "K"]
    for name in ours:
        header += [f"{LABELS[name]}, 1 thread", f"{LABELS[name]}, {cores} threads"]
        header += [f"{LABELS[name]} scaling"]
    header += [f"{LABELS[p]}, 1" for p in peers_1] + [f"{LABELS[p]}, {cores}" for p in peers_all]
    lines = []
    for r in rows:
        us = r["us_per_row"]
        line = [WORKLOAD_LABELS.get(r["workload"], r["workload"]), str(r["K"])]
        for name in ours:
            mine = r["ours"].get(name)
            if mine is None:
                line += ["–", "–", "–"]
                continue
            line += [
                _us(mine["1_us"], (mine["vs_1"].get("scipy-nnls") or 0) > 1),
                _us(mine["all_us"], (mine["vs_all"].get("scipy-nnls-pool") or 0) > 1),
                f"{mine['efficiency']:.2f}",
            ]
        line += [_us(us.get(f"{p}@1")) for p in peers_1]
        line += [_us(us.get(f"{p}@{cores}")) for p in peers_all]
        lines.append(line)
    return table(header, lines)


def ratio_table(rows):
    lines = []
    for r in rows:
        for name, mine in r["ours"].items():
            memory = (
                "–"
                if mine["peak_above_baseline_bytes"] is None
                else f"{mine['peak_above_baseline_bytes'] / 1e6:.1f}"
                f" (|X| {mine['output_bytes'] / 1e6:.1f})"
            )
            lines.append(
                [r["workload"], str(r["K"]), LABELS[name]]
                + [_times(mine["vs_1"].get(p)) for p in ONE_THREAD_PEERS]
                + [_times(mine["vs_all"].get(p)) for p in ALL_CORE_PEERS]
                + [memory]
            )
    return table(
        ["workload", "K", "solver"]
        + [f"1 thread vs {LABELS[p]}" for p in ONE_THREAD_PEERS]
        + [f"all cores vs {LABELS[p]}" for p in ALL_CORE_PEERS]
        + ["peak above baseline, all cores (MB)"],
        lines,
    )


def provenance_line(provenance):
    """One line on what the run measured: the commit, each module's build, the libraries."""
    tree = provenance["source_tree"]
    parts = [
        f"commit {tree['commit'][:12]}" + (" (with local changes)" if tree["dirty"] is True else "")
    ]
    for module in provenance["modules"]:
        cache = module["cmake_cache"]
        build = (
            "build unknown"
            if cache == "unknown"
            else f"{module['compiler']}, {cache['CMAKE_BUILD_TYPE']}"
            f" ({cache.get('CMAKE_CXX_FLAGS_' + cache['CMAKE_BUILD_TYPE'].upper(), '')}"
            f"{' ' + cache['CMAKE_CXX_FLAGS'] if cache['CMAKE_CXX_FLAGS'] else ''}),"
            f" TAMSO_NATIVE_ARCH={cache['TAMSO_NATIVE_ARCH']}, Eigen {module['eigen']}"
        )
        parts.append(f"{module['module']}: {build}")
    versions = provenance["versions"]
    parts.append(f"NumPy {versions['numpy']}, SciPy {versions['scipy']}")
    return "; ".join(parts)


def summarise(results):
    cores = results["machine"]["cores"]
    rows = [derive(point, cores) for point in results["points"]]
    solvers = sorted({key for r in rows for key in r["kkt"]})
    kkt = table(
        ["workload", "K", *solvers],
        [
            [r["workload"], str(r["K"])]
            + [f"{r['kkt'][s]:.1e}" if s in r["kkt"] else "–" for s in solvers]
            for r in rows
        ],
    )
    latency = [
        f"- {p['workload']} K={p['K']}: {LABELS[c['solver']]} on {c['threads']} thread(s):"
        f" {c['us_per_call']:.2f} µs"
        for p in results["points"]
        for c in p["one_row_call"]
    ]
    skipped = [
        f"- {r['workload']} K={r['K']}: {key}: {reason}"
        for r in rows
        for key, reason in r["skipped"].items()
    ]
    machine = results["machine"]
    text = "\n\n".join(
        [
            provenance_line(results["provenance"]),
            f"Median microseconds per row ({cores} cores, {machine['cpu_model']}; load average"
            f" {machine['load_average_1min_before']:.1f} before, "
            f"{machine['load_average_1min_after']:.1f} after):",
            speed_table(rows, cores),
            "How many times faster than each peer, and peak memory of a large call:",
            ratio_table(rows),
            "Worst optimality violation relative to each row (solver@threads):",
            kkt,
            "A call of one row (median):\n" + "\n".join(latency),
            "Skipped: " + ("none" if not skipped else "\n" + "\n".join(skipped)),
        ]
    )
    return {"rows": rows, "text": text}
