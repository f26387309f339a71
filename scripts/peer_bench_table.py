#!/usr/bin/env python3
"""The markdown table of scripts/peer-bench from the JSON of its runs.

    peer_bench_table.py RESULTS OUTPUT COMPILE_COMMANDS COMMAND_LINE MACHINE CORES COMPILER
                        REPETITIONS DATE OPENBLAS_CORETYPE PROCESS_COUNT...

RESULTS holds product.json and distributed_np<P>.json (Google Benchmark's JSON output) for each
process count P; a missing distributed file leaves its rows out.
"""
import json
import os
import re
import shlex
import sys

(results, output, compile_commands, command_line, machine, cores, compiler, repetitions, date,
 coretype) = sys.argv[1:11]
process_counts = [int(p) for p in sys.argv[11:]]


def medians(path):
    """Per benchmark run name: its median row, or its only row when it ran once."""
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    rows = {}
    for row in benchmarks:
        name = row["run_name"]
        if row.get("aggregate_name") == "median" or (
                row.get("run_type") == "iteration" and name not in rows):
            rows[name] = row
    return rows


def arguments(name):
    return {key: int(value) for key, value in re.findall(r"(\w+):(\d+)", name)}


def milliseconds(row):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row["time_unit"]]
    return row["real_time"] * scale


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "–"


def figure(value, digits):
    return f"{value:.{digits}f}" if value is not None else "–"


# The library's own flags, as compiled.
flags = "?"
try:
    with open(compile_commands) as f:
        for entry in json.load(f):
            if entry["file"].endswith("src/matrix.cpp"):
                words = shlex.split(entry["command"])[1:]
                kept = [w for w in words if w.startswith("-") and not w.startswith(("-I", "-o"))
                        and w not in ("-c",)]
                flags = " ".join(kept)
except (OSError, ValueError, KeyError):
    pass

lines = []
lines.append(f"Command: `{command_line.strip()}`; median of {repetitions} repetitions. "
             f"Machine: {machine}, {cores} cores; {compiler}; library flags `{flags}`"
             + (f"; OPENBLAS_CORETYPE={coretype}" if coretype else "") + f". Date: {date}.")
lines.append("")

# The dense product.
product = medians(os.path.join(results, "product.json"))
shapes = []
for name in product:
    shape = arguments(name)
    key = (shape["m"], shape["n"], shape["k"])
    if key not in shapes:
        shapes.append(key)
shapes.sort(key=lambda s: (s[0] != s[1] or s[1] != s[2], s[0] * s[1] * s[2]))


def gflops(kind, shape):
    m, n, k = shape
    for name, row in product.items():
        if name.startswith(f"BM_{kind}/m:{m}/n:{n}/k:{k}"):
            return row["FLOP"] / 1e9
    return None


lines.append("Dense product, one core, GFLOP/s (2·m·n·k per second):")
lines.append("")
lines.append("| m × k · k × n | plain loop | library | OpenBLAS dgemm | library / OpenBLAS |")
lines.append("|---|---|---|---|---|")
for shape in shapes:
    m, n, k = shape
    plain, library, dgemm = (gflops(kind, shape) for kind in ("Plain", "Library", "Dgemm"))
    lines.append(f"| {m}×{k} · {k}×{n} | {figure(plain, 2)} | {figure(library, 2)} | "
                 f"{figure(dgemm, 2)} | {ratio(library, dgemm)} |")
lines.append("")

# The distributed product.
lines.append("Distributed product A·Bᵀ of n × n matrices, ms per call (the longest rank, between "
             "barriers). multiplyTransposed gives the whole result to every process; pdgemm "
             "(B transposed, best grid and block size of the run) leaves it distributed:")
lines.append("")

def partials_run(name, n):
    """multiplyTransposed's default order at n; runs from before the order argument have none."""
    prefix = f"BM_MultiplyTransposed/n:{n}/"
    return name.startswith(prefix) and not name.startswith(prefix + "ascending:1/")


# Runs that also timed SumOrder::Ascending get two more columns.
with_orders = any("/ascending:1/" in name
                  for np in process_counts
                  if os.path.exists(os.path.join(results, f"distributed_np{np}.json"))
                  for name in medians(os.path.join(results, f"distributed_np{np}.json")))
if with_orders:
    lines.append("| n | processes | multiplyTransposed | pdgemm | grid, nb | ours / pdgemm | "
                 "SumOrder::Ascending | Ascending / Partials |")
    lines.append("|---|---|---|---|---|---|---|---|")
else:
    lines.append("| n | processes | multiplyTransposed | pdgemm | grid, nb | ours / pdgemm |")
    lines.append("|---|---|---|---|---|---|")
parts_rows = []
order_rows = []
target = None
for np in process_counts:
    path = os.path.join(results, f"distributed_np{np}.json")
    if not os.path.exists(path):
        continue
    runs = medians(path)
    sizes = sorted({arguments(name)["n"] for name in runs
                    if name.startswith(("BM_Multiply", "BM_Pdgemm"))})
    for n in sizes:
        ours = next((milliseconds(row) for name, row in runs.items() if partials_run(name, n)),
                    None)
        ascending = next((milliseconds(row) for name, row in runs.items()
                          if name.startswith(f"BM_MultiplyTransposed/n:{n}/ascending:1/")), None)
        best = None
        for name, row in runs.items():
            if name.startswith(f"BM_Pdgemm/n:{n}/"):
                if best is None or milliseconds(row) < best[0]:
                    a = arguments(name)
                    best = (milliseconds(row), f"{a['grid_rows']}×{np // a['grid_rows']}, "
                            f"{a['nb']}")
        pdgemm, grid = best if best else (None, "–")
        orders = f" {figure(ascending, 1)} | {ratio(ascending, ours)} |" if with_orders else ""
        lines.append(f"| {n} | {np} | {figure(ours, 1)} | {figure(pdgemm, 1)} | {grid} | "
                     f"{ratio(ours, pdgemm)} |" + orders)
        if n == 2048 and np == 4 and ours and pdgemm:
            target = ours / pdgemm
    pair = next((row for name, row in runs.items() if name.startswith("BM_SumOrders/n:2048/")),
                None)
    if pair is not None and "ascending_over_partials" in pair:
        order_rows.append((np, pair))
    parts = {}
    for name, row in runs.items():
        if not name.startswith(("BM_Multiply", "BM_Pdgemm", "BM_SumOrders")):
            parts[name.split("/")[0][3:]] = (arguments(name)["n"], milliseconds(row))
    if parts:
        n = next(iter(parts.values()))[0]
        total = next((milliseconds(row) for name, row in runs.items() if partials_run(name, n)),
                     None)
        parts_rows.append((np, n, total, parts))
lines.append("")
if target is not None:
    lines.append(f"Target: multiplyTransposed at most 1.3 times pdgemm's time at n = 2048 on 4 "
                 f"processes. This run: {target:.2f} ({'met' if target <= 1.3 else 'not met'}).")
    lines.append("")

if order_rows:
    lines.append("Both orders alternating call by call (BM_SumOrders, n = 2048), medians of the "
                 "calls, ms:")
    lines.append("")
    lines.append("| processes | Partials | Ascending | Ascending / Partials |")
    lines.append("|---|---|---|---|")
    for np, row in order_rows:
        lines.append(f"| {np} | {row['partials_ms']:.1f} | {row['ascending_ms']:.1f} | "
                     f"{row['ascending_over_partials']:.2f} |")
    lines.append("")

if parts_rows:
    names = ["LocalProduct", "Allreduce", "FreshBuffer"]
    # multiplyTransposed makes two fresh n² buffers: the local product and the result.
    weights = {"LocalProduct": 1, "Allreduce": 1, "FreshBuffer": 2}
    lines.append("Where the time of multiplyTransposed goes, ms, each part timed alone: the "
                 "local product of the blocks, MPI_Allreduce of n² doubles between warm buffers, "
                 "and the page faults of one fresh n² buffer (a call makes two: the local product "
                 "and the result, so the sum counts it twice):")
    lines.append("")
    lines.append("| n | processes | multiplyTransposed | " + " | ".join(names) + " | sum |")
    lines.append("|---|---|---|" + "---|" * (len(names) + 1))
    for np, n, total, parts in parts_rows:
        values = [parts.get(name, (n, None))[1] for name in names]
        known = [weights[name] * v for name, v in zip(names, values) if v is not None]
        lines.append(f"| {n} | {np} | {figure(total, 1)} | "
                     + " | ".join(figure(v, 1) for v in values)
                     + f" | {figure(sum(known) if known else None, 1)} |")
    lines.append("")

with open(output, "w") as f:
    f.write("\n".join(lines))
print(f"Wrote {output}", file=sys.stderr)
