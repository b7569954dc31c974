"""The benchmark's plot: time per row against K, one panel per workload, one line per solver."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from report import LABELS


def plot_results(results, path):
    workloads = list(dict.fromkeys(point["workload"] for point in results["points"]))
    figure, axes = plt.subplots(
        1, len(workloads), figsize=(5 * len(workloads), 4.2), sharey=True, squeeze=False
    )
    for axis, workload in zip(axes[0], workloads, strict=True):
        points = [p for p in results["points"] if p["workload"] == workload]
        lines = {}
        for point in points:
            for s in point["solvers"]:
                label = f"{LABELS[s['solver']]}, {s['threads']} thread{'s' * (s['threads'] > 1)}"
                lines.setdefault(label, []).append((point["K"], s["us_per_row"]))
        for label, values in lines.items():
            K, us = zip(*sorted(values), strict=True)
            style = "-" if label.startswith("tamso") else "--"
            axis.plot(K, us, style, marker="o", label=label, linewidth=2 if style == "-" else 1)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xticks(sorted({p["K"] for p in points}))
        axis.get_xaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
        axis.set_title(workload)
        axis.set_xlabel("K (variables per problem)")
        axis.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("µs per row (lower is better)")
    axes[0][-1].legend(fontsize=7, loc="upper left")
    figure.suptitle(f"Non-negative QP batches on {results['machine']['cores']} cores")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
