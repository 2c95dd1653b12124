#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Turns the JSON of bench-vs-raw into a Markdown table and a log-log plot.

usage: report.py RESULTS.json OUT.md OUT.png
"""
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

FUNCTIONS = ["GetReferenceKey", "ECSign", "AesEncrypt"]
LIBRARY_NAMES = {
    "GetReferenceKey": "keystore_get_reference_key",
    "ECSign": "keystore_ec_sign",
    "AesEncrypt": "keystore_aes_encrypt",
}
VIEWS = ["held", "not-held"]


def size_label(size):
    for unit, factor in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= factor:
            return f"{size // factor} {unit}"
    return f"{size} B"


def us(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def ratio(run, kind=""):
    """The median over runs of each run's library/raw: paired within a run,
    so that what changes between runs cancels out."""
    return f"{run[f'{kind}ratio']:.3f}"


def load(path):
    """Median of each benchmark, or its one run when it had only one."""
    data = json.loads(Path(path).read_text())
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        runs[b["run_name"]] = b
    return data["context"], runs


def side_by_side(runs):
    """{(function, view, size): run} for the Calls benchmarks."""
    calls = {}
    for name, run in runs.items():
        m = re.match(r"Calls/(\w+)/(held|not-held)/(\d+)", name)
        if m:
            calls[(m.group(1), m.group(2), int(m.group(3)))] = run
    return calls


def throughput(runs):
    """[(label, calls per second)] of the Throughput benchmarks: blocking by
    threads, then asynchronous by calls in flight."""
    blocking, in_flight = {}, {}
    for name, run in runs.items():
        m = re.match(r"Throughput/\w+/blocking/.*threads:(\d+)", name)
        if m:
            blocking[int(m.group(1))] = run["items_per_second"]
        m = re.match(r"Throughput/\w+/async/(\d+)/", name)
        if m:
            in_flight[int(m.group(1))] = run["items_per_second"]
    rows = [(f"blocking, {n} thread{'s' if n > 1 else ''}", v) for n, v in sorted(blocking.items())]
    rows += [(f"async, {n} in flight", v) for n, v in sorted(in_flight.items())]
    return rows


def markdown(context, runs):
    calls = side_by_side(runs)
    sizes = sorted({size for (_, _, size) in calls})
    out = []
    out.append(
        f"Medians of {context.get('num_cpus', '?')} CPUs at "
        f"{context.get('mhz_per_cpu', '?')} MHz, load average "
        f"{', '.join(f'{x:.1f}' for x in context.get('load_avg', []))} at the start "
        f"({context.get('date', '')}). Time per call in µs: the median over runs of each "
        "run's median. Ratio: library/raw, the median over runs of each run's own ratio "
        "(paired within a run, so what changes between runs cancels out). "
        "Library and raw calls run by turns in the same process, over the same "
        "private bus, against an echo service; CPU is the calling process's, "
        "its GDBus worker thread included."
    )
    out.append("")
    out.append(
        "| Function | Payload | held: library | raw | ratio | CPU ratio "
        "| not held: library | raw | ratio |"
    )
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for function in FUNCTIONS:
        for size in sizes:
            held = calls.get((function, "held", size))
            free = calls.get((function, "not-held", size))
            if held is None or free is None:
                continue
            out.append(
                f"| `{LIBRARY_NAMES[function]}` | {size_label(size)} "
                f"| {us(held['library_us'])} | {us(held['raw_us'])} | {ratio(held)} "
                f"| {ratio(held, 'cpu_')} "
                f"| {us(free['library_us'])} | {us(free['raw_us'])} | {ratio(free)} |"
            )

    threads = {}
    for name, run in runs.items():
        m = re.match(r"Threads/\w+/held/\d+/.*threads:(\d+)", name)
        if m:
            threads[int(m.group(1))] = run
    if threads:
        out.append("")
        out.append(
            "Threads, `keystore_get_reference_key` with 32 B, connection held, each thread "
            "making library and raw calls by turns: time per call in µs, and calls per "
            "second of both kinds in all threads."
        )
        out.append("")
        out.append("| Threads | library | raw | ratio | calls/s |")
        out.append("|---:|---:|---:|---:|---:|")
        for count, run in sorted(threads.items()):
            out.append(
                f"| {count} | {us(run['library_us'])} | {us(run['raw_us'])} "
                f"| {ratio(run)} | {run['items_per_second']:,.0f} |"
            )

    rows = throughput(runs)
    if rows:
        out.append("")
        out.append(
            "Throughput, `keystore_get_reference_key` with 32 B, connection held: "
            "calls per second of the blocking library from 1 and 8 threads, and of "
            "libkeystore-async from one thread keeping 1 to 128 calls in flight."
        )
        out.append("")
        out.append("| Calls | calls/s |")
        out.append("|---|---:|")
        for label, value in rows:
            out.append(f"| {label} | {value:,.0f} |")

    out += async_tables(runs)

    first = {}
    for name, run in runs.items():
        m = re.match(r"FirstCall/\w+/(library|raw)/", name)
        if m:
            first[m.group(1)] = run
    if len(first) == 2:
        lib, raw = first["library"]["real_time"], first["raw"]["real_time"]
        out.append("")
        out.append(
            f"First call in a fresh process (`keystore_get_reference_key`, 32 B, "
            f"median of {first['library'].get('repetitions', '?')} processes): "
            f"library {us(lib)} µs, raw {us(raw)} µs, ratio {lib / raw:.3f}. "
            "It includes connecting to the bus."
        )

    for name, run in runs.items():
        if name.startswith("Memory/"):
            out.append("")
            out.append(
                "Memory, `keystore_get_reference_key` with 32 B, connection held: "
                f"RSS {run['rss_after_1000_KiB']:,.0f} KiB after 1 000 calls, "
                f"{run['rss_after_100000_KiB']:,.0f} KiB after 100 000 "
                f"({run['growth_pages']:+.0f} {'page' if abs(run['growth_pages']) == 1 else 'pages'})."
            )
    return "\n".join(out) + "\n"


def async_tables(runs):
    """libkeystore-async against raw g_dbus_connection_call: calls per second
    by payload and calls in flight, heap per call waiting, and a burst."""
    cells, heap, burst = {}, {}, {}
    for name, run in runs.items():
        m = re.match(r"Async/\w+/(\d+)/(\d+)/", name)
        if m:
            cells[(int(m.group(1)), int(m.group(2)))] = run
        m = re.match(r"AsyncHeap/\w+/(\d+)/(\d+)/", name)
        if m:
            heap[(int(m.group(1)), int(m.group(2)))] = run
        m = re.match(r"AsyncBurst/\w+/(library|raw)/", name)
        if m:
            burst[m.group(1)] = run
    out = []
    if cells:
        depths = sorted({d for (_, d) in cells})
        sizes = sorted({s for (s, _) in cells})
        out += [
            "",
            "libkeystore-async against the same calls on GDBus's own asynchronous "
            "`g_dbus_connection_call`, `keystore_ec_sign` with the payload as its data, from "
            "one thread keeping N calls in flight: calls per second (median of the rounds) "
            "and library/raw (median of each round's own ratio; library and raw by turns), "
            "of the time and of the process's CPU per call.",
            "",
            "| N | "
            + " | ".join(f"{size_label(s)}: library | raw | ratio | CPU ratio" for s in sizes)
            + " |",
            "|---:|" + "---:|---:|---:|---:|" * len(sizes),
        ]
        for d in depths:
            row = [f"| {d} "]
            for s in sizes:
                run = cells.get((s, d))
                if run is None:
                    row.append("| | | | ")
                    continue
                row.append(
                    f"| {run['library_calls_per_s']:,.0f} | {run['raw_calls_per_s']:,.0f} "
                    f"| {run['ratio']:.3f} | {run.get('cpu_ratio', 0):.3f} "
                )
            out.append("".join(row) + "|")
    if heap:
        out += [
            "",
            "Heap per call while N calls wait for their answers (the echo service stopped), "
            "in bytes: library against raw.",
            "",
            "| Payload | N | library | raw |",
            "|---|---:|---:|---:|",
        ]
        for (s, d), run in sorted(heap.items()):
            out.append(
                f"| {size_label(s)} | {d} | {run['library_bytes_per_call']:,.0f} "
                f"| {run['raw_bytes_per_call']:,.0f} |"
            )
    if len(burst) == 2:
        lib, raw = burst["library"], burst["raw"]
        out += [
            "",
            "2,000 calls at once (`keystore_ec_sign`, 32 B, a fresh process each, median of "
            f"{lib.get('repetitions', '?')}): drained in {lib['drain_ms']:,.0f} ms with a peak "
            f"RSS of {lib['peak_rss_KiB']:,.0f} KiB and {lib['refused']:.0f} refused; raw "
            f"{raw['drain_ms']:,.0f} ms, {raw['peak_rss_KiB']:,.0f} KiB, "
            f"{raw['refused']:.0f} refused.",
        ]
    return out


def plot(runs, png):
    calls = side_by_side(runs)
    with tempfile.TemporaryDirectory() as tmp:
        plots = {view: [] for view in VIEWS}
        for view in VIEWS:
            for index, function in enumerate(FUNCTIONS):
                points = sorted(
                    (size, run) for (f, v, size), run in calls.items() if f == function and v == view
                )
                if not points:
                    continue
                dat = Path(tmp) / f"{view}-{function}.dat"
                dat.write_text(
                    "".join(f"{size} {run['library_us']} {run['raw_us']}\n" for size, run in points)
                )
                colour = index + 1
                plots[view].append(
                    f"'{dat}' using 1:2 with linespoints lt {colour} dt 1 pt 7 "
                    f"title '{LIBRARY_NAMES[function]}'"
                )
                plots[view].append(
                    f"'{dat}' using 1:3 with linespoints lt {colour} dt 2 pt 6 "
                    f"title '{function} on GDBus'"
                )
        rows = throughput(runs)
        script = [
            f"set terminal pngcairo noenhanced size {1800 if rows else 1200},520 font ',10'",
            f"set output '{png}'",
            f"set multiplot layout 1,{3 if rows else 2}",
            "set logscale xy",
            "set grid",
            "set key top left",
            "set xlabel 'payload (bytes)'",
            "set ylabel 'time per call (µs)'",
            "set format y '%.0f'",
            "set xrange [16:32 * 1024 * 1024]",
            "set xtics ("
            + ", ".join(f"'{size_label(size)}' {size}" for size in sorted({s for (_, _, s) in calls}))
            + ")",
        ]
        for view in VIEWS:
            if not plots[view]:
                continue
            title = "connection held by the caller" if view == "held" else "connection not held"
            script.append(f"set title '{title}'")
            script.append("plot " + ", ".join(plots[view]))
        if rows:
            dat = Path(tmp) / "throughput.dat"
            dat.write_text("".join(f"{i} {value} \"{label}\"\n" for i, (label, value) in enumerate(rows)))
            script += [
                "unset logscale",
                "unset xrange",
                "set yrange [0:*]",
                "set xrange [-0.6:%f]" % (len(rows) - 0.4),
                "set xtics rotate by -30 nomirror",
                "set format y '%.0f'",
                "set xlabel ''",
                "set ylabel 'calls per second'",
                "set title 'keystore_get_reference_key, 32 B: throughput'",
                "set style fill solid 0.6",
                "set boxwidth 0.7",
                f"plot '{dat}' using 1:2:xtic(3) with boxes lt 1 notitle",
            ]
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    context, runs = load(sys.argv[1])
    Path(sys.argv[2]).write_text(markdown(context, runs))
    plot(runs, sys.argv[3])


if __name__ == "__main__":
    main()
