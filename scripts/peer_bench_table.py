#!/usr/bin/env python3
"""The markdown table of scripts/peer-bench from the JSON of its runs.

    peer_bench_table.py RESULTS OUTPUT

RESULTS holds run.json (scripts/peer-bench's description of the run: the command, the processor,
the compiler, the repetitions, the date and the process counts), compile_commands.json (the
build's, for the library's flags), product.json and, for each process count P,
distributed_np<P>.json (Google Benchmark's JSON output, the default reduction),
distributed_np<P>_allreduce.json (the same with DISTMATRIX_REDUCTION=allreduce) and
peer_np<P>.json (bench/peer_numpy_mpi4py.py's output); a missing file leaves its rows or columns
out.
"""
import json
import os
import re
import shlex
import sys

results, output = sys.argv[1:3]
with open(os.path.join(results, "run.json")) as f:
    run = json.load(f)
compile_commands = os.path.join(results, "compile_commands.json")
command_line = run["command"]
cpu = run["cpu"]
# The instruction sets that choose the kernel, those missing named too.
isa = [name if flag in cpu["flags"] else f"no {name}"
       for flag, name in (("avx2", "AVX2"), ("fma", "FMA"), ("avx512f", "AVX-512F"))]
machine = f"{cpu['name']} (family {cpu['family']} model {cpu['model']}; {', '.join(isa)})"
cores = run["cores"]
compiler = run["compiler"]
repetitions = run["repetitions"]
date = run["date"]
coretype = run.get("openblas_coretype", "")
process_counts = run["process_counts"]


def report(path):
    """A benchmark program's JSON output. A filter that selects none of its benchmarks leaves the
    output empty: no rows and no context."""
    with open(path) as f:
        text = f.read()
    return json.loads(text) if text.strip() else {"benchmarks": []}


def medians(path):
    """Per benchmark run name: its median row, or its only row when it ran once."""
    benchmarks = report(path)["benchmarks"]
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
        # A source of the library (matrix.cpp where there is one): all of them share the flags.
        entries = [e for e in json.load(f) if re.search(r"/src/[^/]+\.cpp$", e["file"])]
        entries.sort(key=lambda e: not e["file"].endswith("/src/matrix.cpp"))
        for entry in entries[:1]:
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
    if not name.startswith(("BM_Plain/", "BM_Library/", "BM_Dgemm/")):
        continue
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


# The product's kernel and this core's limits, from bench_product's context and limit loops; a run
# without them (an older bench_product) leaves them out.
context = report(os.path.join(results, "product.json")).get("context", {})
unfused = next((row["FLOP"] / 1e9 for name, row in product.items()
                if name.startswith("BM_UnfusedLimit")), None)
fused = next((row["FLOP"] / 1e9 for name, row in product.items()
              if name.startswith("BM_FmaLimit")), None)
if "product_kernel" in context:
    lines.append(f"Kernel: {context['product_kernel']} ({context.get('product_blocking', '?')}; "
                 f"caches {context.get('product_caches', '?')}).")
    lines.append("")
if unfused or fused:
    lines.append(f"This core's limits: {figure(unfused, 1)} GFLOP/s for separate multiplies and "
                 f"adds (the unfused limit), {figure(fused, 1)} for fused multiply-adds.")
    lines.append("")
limit_header = " | library / unfused limit" if unfused else ""
limit_rule = "---|" if unfused else ""


def limit_cell(value):
    return f" {ratio(value, unfused)} |" if unfused else ""


lines.append("Dense product, one core, GFLOP/s (2·m·n·k per second):")
lines.append("")
lines.append("| m × k · k × n | plain loop | library | OpenBLAS dgemm | library / OpenBLAS"
             + limit_header + " |")
lines.append("|---|---|---|---|---|" + limit_rule)
for shape in shapes:
    m, n, k = shape
    plain, library, dgemm = (gflops(kind, shape) for kind in ("Plain", "Library", "Dgemm"))
    lines.append(f"| {m}×{k} · {k}×{n} | {figure(plain, 2)} | {figure(library, 2)} | "
                 f"{figure(dgemm, 2)} | {ratio(library, dgemm)} |" + limit_cell(library))
lines.append("")


def shapes_of(prefix):
    """The (m, n, k) of every benchmark whose name starts with prefix, deepest first."""
    found = {(a["m"], a["n"], a["k"]) for a in (arguments(name) for name in product
                                                if name.startswith(prefix))}
    return sorted(found, key=lambda s: (-s[2], s[0], s[1]))


# The local products of multiplyTransposed, and every kernel side by side.
local = shapes_of("BM_LocalProduct/")
if local:
    lines.append("Local product of multiplyTransposed (A times Bᵀ read in place), one core, "
                 "GFLOP/s; OpenBLAS dgemm with B transposed:")
    lines.append("")
    lines.append("| m × k · k × n | library | OpenBLAS dgemm | library / OpenBLAS"
                 + limit_header + " |")
    lines.append("|---|---|---|---|" + limit_rule)
    for shape in local:
        m, n, k = shape
        library, dgemm = gflops("LocalProduct", shape), gflops("LocalDgemm", shape)
        lines.append(f"| {m}×{k} · {k}×{n} | {figure(library, 2)} | {figure(dgemm, 2)} | "
                     f"{ratio(library, dgemm)} |" + limit_cell(library))
    lines.append("")
kernels = sorted({name.split("/")[0][len("BM_Kernel_"):] for name in product
                  if name.startswith("BM_Kernel_")})
if kernels:
    lines.append("Each kernel this processor runs, with its own blocking, GFLOP/s:")
    lines.append("")
    lines.append("| m × k · k × n | " + " | ".join(kernels) + " |")
    lines.append("|---|" + "---|" * len(kernels))
    for m, n, k in shapes_of("BM_Kernel_"):
        lines.append(f"| {m}×{k} · {k}×{n} | "
                     + " | ".join(figure(gflops(f"Kernel_{kernel}", (m, n, k)), 2)
                                  for kernel in kernels) + " |")
    lines.append("")

# The distributed product.
def run_ms(runs, prefix):
    """The median time of the first run whose name starts with prefix, and its label. Runs of
    SumOrder::Ascending (ascending:1) count only when prefix names them."""
    for name, row in runs.items():
        if name.startswith(prefix) and ("/ascending:1/" in prefix or "/ascending:1/" not in name):
            return milliseconds(row), row.get("label", "")
    return None, ""


# Runs that also timed SumOrder::Ascending get two more columns.
with_orders = any("/ascending:1/" in name
                  for np in process_counts
                  if os.path.exists(os.path.join(results, f"distributed_np{np}.json"))
                  for name in medians(os.path.join(results, f"distributed_np{np}.json")))


lines.append("Distributed product A·Bᵀ of n × n matrices, ms per call (the longest rank, between "
             "barriers). multiplyTransposed gives the whole result to every process: `shared` "
             "sums the partial products in rank order through a shared window, `allreduce` is "
             "DISTMATRIX_REDUCTION=allreduce (one MPI_Allreduce); `returning` makes a fresh result "
             "per call, `in place` writes into a kept one. numpy + mpi4py is the same product "
             "with OpenBLAS on one thread per rank and MPI_Allreduce. pdgemm (B transposed, best "
             "grid and block size of the run) leaves its result distributed:")
lines.append("")
lines.append("| n | processes | shared, returning | shared, in place | allreduce, returning | "
             "allreduce, in place | numpy + mpi4py | pdgemm | grid, nb | shared / pdgemm | "
             "shared / numpy |" + (" SumOrder::Ascending | Ascending / Partials |"
                                   if with_orders else ""))
lines.append("|---|---|---|---|---|---|---|---|---|---|---|" + ("---|---|" if with_orders else ""))
order_rows = []
parts_rows = []
targets = {}
fallback = []
paths = []
gram_rows = []
first_rows = []
for np in process_counts:
    path = os.path.join(results, f"distributed_np{np}.json")
    if not os.path.exists(path):
        continue
    runs = medians(path)
    allreduce_path = os.path.join(results, f"distributed_np{np}_allreduce.json")
    allreduce_runs = medians(allreduce_path) if os.path.exists(allreduce_path) else {}
    peer_path = os.path.join(results, f"peer_np{np}.json")
    peer = {}
    if os.path.exists(peer_path):
        with open(peer_path) as f:
            peer_run = json.load(f)
        peer = {int(n): ms for n, ms in peer_run["sizes"].items()}
        for kind in ("gram", "wide_gram"):
            peer.update({("gram", key): ms for key, ms in peer_run.get(kind, {}).items()})
    sizes = sorted({arguments(name)["n"] for name in runs
                    if name.startswith(("BM_Multiply", "BM_Pdgemm"))})
    for n in sizes:
        shared, label = run_ms(runs, f"BM_MultiplyTransposed/n:{n}/")
        if label == "allreduce":
            fallback.append((n, np, label))
        elif label:
            paths.append(f"n = {n} on {np}: {label}")
        shared_kept, _ = run_ms(runs, f"BM_MultiplyTransposedInPlace/n:{n}/")
        plain, _ = run_ms(allreduce_runs, f"BM_MultiplyTransposed/n:{n}/")
        plain_kept, _ = run_ms(allreduce_runs, f"BM_MultiplyTransposedInPlace/n:{n}/")
        best = None
        for name, row in runs.items():
            if name.startswith(f"BM_Pdgemm/n:{n}/"):
                if best is None or milliseconds(row) < best[0]:
                    a = arguments(name)
                    best = (milliseconds(row), f"{a['grid_rows']}×{np // a['grid_rows']}, "
                            f"{a['nb']}")
        pdgemm, grid = best if best else (None, "–")
        numpy_ms = peer.get(n)
        ascending, _ = run_ms(runs, f"BM_MultiplyTransposed/n:{n}/ascending:1/")
        orders = f" {figure(ascending, 1)} | {ratio(ascending, shared)} |" if with_orders else ""
        lines.append(f"| {n} | {np} | {figure(shared, 1)} | {figure(shared_kept, 1)} | "
                     f"{figure(plain, 1)} | {figure(plain_kept, 1)} | {figure(numpy_ms, 1)} | "
                     f"{figure(pdgemm, 1)} | {grid} | {ratio(shared, pdgemm)} | "
                     f"{ratio(shared, numpy_ms)} |" + orders)
        if n == 2048:
            targets[np] = (shared, pdgemm, numpy_ms)
    pair = next((row for name, row in runs.items() if name.startswith("BM_SumOrders/n:2048/")),
                None)
    if pair is not None and "ascending_over_partials" in pair:
        order_rows.append((np, pair))
    for name, row in runs.items():
        if name.startswith("BM_Gram/"):
            a = arguments(name)
            rows, cols = a.get("n", a.get("rows")), a["cols"]
            key = str(rows) if rows == cols else f"{rows}x{cols}"
            plain_product = (run_ms(runs, f"BM_MultiplyTransposed/n:{rows}/")[0]
                             if rows == cols else None)
            gram_rows.append((np, rows, cols, milliseconds(row), row.get("label", ""),
                              plain_product, peer.get(("gram", key))))
        elif name.startswith("BM_FirstCall/") and "first_ms" in row:
            first_rows.append((np, arguments(name)["n"], row["first_ms"], row["steady_ms"],
                               row.get("label", "")))
    parts = {}
    for name, row in runs.items():
        if not name.startswith(("BM_Multiply", "BM_Pdgemm", "BM_SumOrders", "BM_Gram",
                                "BM_FirstCall")):
            parts[name.split("/")[0][3:]] = (arguments(name)["n"], milliseconds(row))
    if parts:
        n = next(iter(parts.values()))[0]
        shared, _ = run_ms(runs, f"BM_MultiplyTransposed/n:{n}/")
        plain, _ = run_ms(allreduce_runs, f"BM_MultiplyTransposed/n:{n}/")
        parts_rows.append((np, n, shared, plain, parts))
lines.append("")
for n, np, label in fallback:
    lines.append(f"At n = {n} on {np} processes the default run took the {label} path.")
if fallback:
    lines.append("")
if any(path.endswith(": rows") for path in paths):
    lines.append("The `shared` columns are the default path, which a library with the rows split "
                 "takes where the shape pays; the path of each run (productPath: `rows` splits the "
                 "result, not the sum, on one node, `shared` sums the partials in rank order): "
                 + "; ".join(paths) + ".")
    lines.append("")

if gram_rows:
    lines.append("Gram products A·Aᵀ, other being A itself (one triangle computed and mirrored), "
                 "ms per call, returning form; numpy + mpi4py is `a @ a.T` (a symmetric rank-k "
                 "update in the BLAS) and MPI_Allreduce:")
    lines.append("")
    lines.append("| A | processes | path | Gram | A·Bᵀ | Gram / A·Bᵀ | numpy + mpi4py | "
                 "Gram / numpy |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for np, rows, cols, ms, label, plain_product, numpy_ms in sorted(gram_rows):
        lines.append(f"| {rows}×{cols} | {np} | {label or '–'} | {figure(ms, 1)} | "
                     f"{figure(plain_product, 1)} | {ratio(ms, plain_product)} | "
                     f"{figure(numpy_ms, 1)} | {ratio(ms, numpy_ms)} |")
    lines.append("")

if first_rows:
    lines.append("The first product on a fresh communicator (its node communicators and windows "
                 "are set up) against the next one, A·Bᵀ of n × n, ms, medians:")
    lines.append("")
    lines.append("| n | processes | path | first call | next call | first / next |")
    lines.append("|---|---|---|---|---|---|")
    for np, n, first, steady, label in sorted(first_rows):
        lines.append(f"| {n} | {np} | {label or '–'} | {first:.1f} | {steady:.1f} | "
                     f"{ratio(first, steady)} |")
    lines.append("")

if parts_rows:
    names = ["LocalProduct", "WindowSum", "CopyOut", "Allreduce", "FreshBuffer"]
    lines.append("Where the time of multiplyTransposed goes, ms, each part timed alone: the local "
                 "product of the blocks; on the shared path the sum of each process's share over "
                 "the window's segments with the barriers around it (WindowSum) and every "
                 "process's copy of the sum into its result (CopyOut); on the allreduce path "
                 "MPI_Allreduce of n² doubles between warm buffers; and the page faults of one "
                 "fresh n² buffer. The returning form makes one fresh buffer on the shared path "
                 "(the result) and two on the allreduce path (the local product too):")
    lines.append("")
    lines.append("| n | processes | shared | " + " | ".join(names) +
                 " | shared sum | allreduce | allreduce sum | reduction, shared / allreduce |")
    lines.append("|---|---|---|" + "---|" * (len(names) + 4))
    for np, n, shared, plain, parts in parts_rows:
        value = {name: parts.get(name, (n, None))[1] for name in names}

        def total(weights):
            known = [w * value[k] for k, w in weights.items() if value[k] is not None]
            return sum(known) if known else None

        shared_sum = total({"LocalProduct": 1, "WindowSum": 1, "CopyOut": 1, "FreshBuffer": 1})
        plain_sum = total({"LocalProduct": 1, "Allreduce": 1, "FreshBuffer": 2})
        reduction = None
        if value["WindowSum"] is not None and value["CopyOut"] is not None:
            reduction = value["WindowSum"] + value["CopyOut"]
            if np > 1 and value["Allreduce"]:
                targets.setdefault(("reduction", np), (reduction, value["Allreduce"]))
        lines.append(f"| {n} | {np} | {figure(shared, 1)} | "
                     + " | ".join(figure(value[k], 1) for k in names)
                     + f" | {figure(shared_sum, 1)} | {figure(plain, 1)} | {figure(plain_sum, 1)} | "
                     f"{ratio(reduction, value['Allreduce']) if np > 1 else '–'} |")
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

# The targets at n = 2048.
checks = []
for np, limit in ((4, 1 / 3), (8, 1 / 3)):
    if ("reduction", np) in targets:
        ours, plain = targets[("reduction", np)]
        checks.append(f"the reduction (WindowSum + CopyOut) at most 1/3 of MPI_Allreduce's time "
                      f"on {np} processes: {ours / plain:.2f} "
                      f"({'met' if ours / plain <= limit else 'not met'})")
for np, limit in ((4, 0.8), (8, 1.0)):
    if np in targets and targets[np][0] and targets[np][1]:
        r = targets[np][0] / targets[np][1]
        checks.append(f"multiplyTransposed at most {limit} times the best pdgemm on {np} "
                      f"processes: {r:.2f} ({'met' if r <= limit else 'not met'})")
for np in (4, 8):
    if np in targets and targets[np][0] and targets[np][2]:
        r = targets[np][0] / targets[np][2]
        checks.append(f"multiplyTransposed faster than numpy + mpi4py on {np} processes: "
                      f"{r:.2f} of its time ({'met' if r < 1 else 'not met'})")
if checks:
    lines.append("Targets at n = 2048 (multiplyTransposed in its returning form, shared path):")
    lines.append("")
    lines.extend(f"- {c}" for c in checks)
    lines.append("")

with open(output, "w") as f:
    f.write("\n".join(lines))
print(f"Wrote {output}", file=sys.stderr)
