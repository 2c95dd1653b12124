#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The libkeystore developers
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Turns the JSON of bench-vs-raw, one file for each bus, into Markdown
tables and a log-log plot (of the first file).

usage: report.py [--label TEXT] OUT.md OUT.png RESULTS.json [RESULTS.json...]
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
    by payload and calls in flight, and heap per call waiting."""
    cells, heap = {}, {}
    for name, run in runs.items():
        m = re.match(r"Async/\w+/(\d+)/(\d+)/", name)
        if m:
            cells[(int(m.group(1)), int(m.group(2)))] = run
        m = re.match(r"AsyncHeap/\w+/(\d+)/(\d+)/", name)
        if m:
            heap[(int(m.group(1)), int(m.group(2)))] = run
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
            "of the time and of the process's CPU per call, and the CPU per call in µs "
            "(median of the rounds), library and raw.",
            "",
            "| N | "
            + " | ".join(
                f"{size_label(s)}: library | raw | ratio | CPU ratio | CPU µs: library | raw"
                for s in sizes
            )
            + " |",
            "|---:|" + "---:|---:|---:|---:|---:|---:|" * len(sizes),
        ]
        for d in depths:
            row = [f"| {d} "]
            for s in sizes:
                run = cells.get((s, d))
                if run is None:
                    row.append("| | | | | | ")
                    continue
                row.append(
                    f"| {run['library_calls_per_s']:,.0f} | {run['raw_calls_per_s']:,.0f} "
                    f"| {run['ratio']:.3f} | {run.get('cpu_ratio', 0):.3f} "
                    f"| {run.get('library_cpu_us_per_call', 0):.1f} "
                    f"| {run.get('raw_cpu_us_per_call', 0):.1f} "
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


def find(runs, pattern):
    """{match groups: run} of the runs whose name matches `pattern`."""
    found = {}
    for name, run in runs.items():
        m = re.match(pattern, name)
        if m:
            found[m.groups()] = run
    return found


def num(value, digits=0):
    if value is None:
        return ""
    return f"{value:,.{digits}f}"


def summary(label, loaded):
    """The figures to compare before and after, each bus in its own column."""
    buses = [context.get("bus", f"run {i + 1}") for i, (context, _) in enumerate(loaded)]
    all_runs = [runs for _, runs in loaded]
    out = []
    if label:
        out += [f"## {label}", ""]
    first = loaded[0][0]
    out.append(
        f"{first.get('num_cpus', '?')} CPUs, shared with other work; load average "
        + "; ".join(
            f"{c.get('bus', '?')}: {', '.join(f'{x:.1f}' for x in c.get('load_avg', []))} at the start "
            f"({c.get('date', '')})"
            for c, _ in loaded
        )
        + f". {first.get('rounds', '?')} paired rounds (library and raw by turns, in an order "
        "that turns round); each ratio is the median of the rounds' own ratios."
    )
    head = "| | " + " | ".join(buses) + " |"
    rule = "|---|" + "---:|" * len(buses)

    def rows(title, cells):
        """cells: [(row label, function of runs -> text)]"""
        nonlocal out
        out += ["", title, "", head, rule]
        for row_label, cell in cells:
            out.append(f"| {row_label} | " + " | ".join(cell(r) for r in all_runs) + " |")

    def get(runs, pattern, key, digits=3):
        found = find(runs, pattern)
        if not found:
            return ""
        value = next(iter(found.values())).get(key)
        return num(value, digits)

    # libkeystore-async against raw, calls per second.
    cells = []
    for size in (32, 64 << 10, 1 << 20):
        for depth in (1, 8, 32, 128):
            pattern = rf"Async/ECSign/{size}/{depth}/"
            cells.append(
                (
                    f"N = {depth}, {size_label(size)}",
                    lambda r, p=pattern: (
                        f"{get(r, p, 'ratio')} (CPU {get(r, p, 'cpu_ratio')}; "
                        f"{get(r, p, 'library_cpu_us_per_call', 1)} / "
                        f"{get(r, p, 'raw_cpu_us_per_call', 1)} µs)"
                        if find(r, p)
                        else ""
                    ),
                )
            )
    rows(
        "**libkeystore-async / raw GDBus**, `keystore_ec_sign`, one thread keeping N calls in "
        "flight: calls per second, library/raw, with CPU per call "
        "library/raw and in µs library / raw (the process's, GDBus's worker included).",
        cells,
    )

    # Instructions.
    cells = []
    for size in (32, 64 << 10):
        for depth in (1, 32):
            pattern = rf"Instructions/ECSign/{size}/{depth}/"

            def cell(r, p=pattern):
                found = find(r, p)
                if not found:
                    return ""
                run = next(iter(found.values()))
                lc, rc = run["library_calling_thread_instr_per_call"], run["raw_calling_thread_instr_per_call"]
                la, ra = run["library_all_threads_instr_per_call"], run["raw_all_threads_instr_per_call"]
                return (
                    f"calling thread {lc / 1e3:,.1f} K / {rc / 1e3:,.1f} K ({lc / rc - 1:+.1%}); "
                    f"all threads {la / 1e3:,.1f} K / {ra / 1e3:,.1f} K ({la / ra - 1:+.1%})"
                )

            cells.append((f"N = {depth}, {size_label(size)}", cell))
    if any(find(r, r"Instructions/") for r in all_runs):
        rows(
            "**Instructions per call** (callgrind, on dbus-daemon only: the difference between 1,200 "
            "and 200 calls), "
            "library / raw.",
            cells,
        )

    # Heap per call.
    cells = []
    for size in (32, 64 << 10, 1 << 20):

        def in_flight(r, s=size):
            found = find(r, rf"AsyncHeap/ECSign/{s}/64/")
            if not found:
                return ""
            run = next(iter(found.values()))
            return f"{num(run['library_bytes_per_call'])} / {num(run['raw_bytes_per_call'])}"

        def queued(r, s=size):
            a, b = find(r, rf"AsyncHeap/ECSign/{s}/64/"), find(r, rf"AsyncHeap/ECSign/{s}/128/")
            if not a or not b:
                return ""
            a, b = next(iter(a.values())), next(iter(b.values()))
            lib = (128 * b["library_bytes_per_call"] - 64 * a["library_bytes_per_call"]) / 64
            raw = (128 * b["raw_bytes_per_call"] - 64 * a["raw_bytes_per_call"]) / 64
            return f"{num(lib)} / {num(raw)}"

        cells.append((f"{size_label(size)}, each of 64 in flight", in_flight))
        cells.append((f"{size_label(size)}, each of 64 more (queued)", queued))
    rows(
        "**Heap per call**, bytes, library / raw (malloc's arena and its mmapped chunks), the "
        "service stopped: 64 calls started, and the 64 beyond those of 128 started (the "
        "library queues them; raw sends them).",
        cells,
    )

    # Bursts.
    def burst(pattern, client, what):
        def cell(r):
            found = find(r, pattern)
            if not found:
                return ""
            run = next(iter(found.values()))
            if f"{client}_drain_ms" not in run:
                return ""
            text = {
                "drain": lambda: f"{num(run[f'{client}_drain_ms'])} ms",
                "refused": lambda: f"{num(run[f'{client}_refused'])} (most {num(run[f'{client}_refused_max'])})",
                "rss": lambda: f"{num(run[f'{client}_peak_rss_KiB'])} KiB",
                "cpu": lambda: f"{num(run[f'{client}_cpu_us_per_call'], 1)} µs",
                "ratio": lambda: (
                    f"{num(run.get(f'{client}_drain_ratio'), 3)} (CPU {num(run.get(f'{client}_cpu_ratio'), 3)})"
                ),
            }[what]()
            return text

        return cell

    b2000 = r"AsyncBurst/ECSign/2000/iter"
    cells = [
        ("library: drain time", burst(b2000, "library", "drain")),
        ("raw, window of 64: drain time", burst(b2000, "raw64", "drain")),
        ("library / raw window of 64: drain time (CPU)", burst(b2000, "library", "ratio")),
        ("raw without a window: drain time", burst(b2000, "raw", "drain")),
        ("refused: library", burst(b2000, "library", "refused")),
        ("refused: raw, window of 64", burst(b2000, "raw64", "refused")),
        ("refused: raw without a window", burst(b2000, "raw", "refused")),
        ("peak RSS: library", burst(b2000, "library", "rss")),
        ("peak RSS: raw, window of 64", burst(b2000, "raw64", "rss")),
        ("peak RSS: raw without a window", burst(b2000, "raw", "rss")),
        ("CPU per call: library", burst(b2000, "library", "cpu")),
        ("CPU per call: raw, window of 64", burst(b2000, "raw64", "cpu")),
    ]
    rows(
        "**2,000 calls at once**, `keystore_ec_sign`, 32 B, a fresh process each, medians "
        "(library/raw: against the raw client with its window of 64).",
        cells,
    )
    for delay in (0, 5):
        pattern = rf"AsyncBurst/ECSign/2000/blocking:100/delay_ms:{delay}/"
        cells = [
            ("library: drain time", burst(pattern, "library", "drain")),
            ("raw, window of 64: drain time", burst(pattern, "raw64", "drain")),
            ("library / raw: drain time (CPU)", burst(pattern, "library", "ratio")),
            ("refused: library", burst(pattern, "library", "refused")),
            ("refused: raw, window of 64", burst(pattern, "raw64", "refused")),
        ]
        when = "at once" if delay == 0 else f"each call {delay} ms after it came"
        rows(
            f"**2,000 calls at once beside 100 threads in blocking calls** that the service "
            f"holds, the service answering {when}. Refused: median of "
            "the rounds, and the most in one round.",
            cells,
        )
    b20000 = r"AsyncBurst/ECSign/20000/cancellables/"
    cells = []
    for client, text in (
        ("library", "library, no cancellable"),
        ("library_each", "library, a cancellable each"),
        ("library_shared", "library, one shared cancellable"),
        ("raw64", "raw window of 64, no cancellable"),
        ("raw64_each", "raw window of 64, a cancellable each"),
        ("raw64_shared", "raw window of 64, one shared"),
    ):
        cells.append((f"{text}: drain time", burst(b20000, client, "drain")))
        cells.append((f"{text}: CPU per call", burst(b20000, client, "cpu")))
        if client != "raw64":
            against = "raw window of 64" if client == "library" else (
                "the library without" if client.startswith("library") else "raw without")
            cells.append((f"{text}: drain time (CPU) against {against}", burst(b20000, client, "ratio")))
        cells.append((f"{text}: peak RSS", burst(b20000, client, "rss")))
    rows(
        "**20,000 calls at once**, `keystore_ec_sign`, 32 B, a fresh process each "
        f"(rounds: {first.get('rounds', '?')} / 4, rounded up), medians.",
        cells,
    )

    # The kit.
    cells = []
    for size in (32, 1 << 20):
        pattern = rf"Kit/ECSign/{size}/"
        cells.append(
            (
                f"{size_label(size)}: keystore-mock / echo service, calls/s",
                lambda r, p=pattern: (
                    f"{get(r, p, 'mock_calls_per_s', 0)} / {get(r, p, 'echo_calls_per_s', 0)} "
                    f"= {get(r, p, 'ratio')}"
                    if find(r, p)
                    else ""
                ),
            )
        )
        cells.append(
            (
                f"{size_label(size)}: keystore-mock / registered object, calls/s",
                lambda r, p=pattern: (
                    f"{get(r, p, 'mock_calls_per_s', 0)} / {get(r, p, 'object_calls_per_s', 0)} "
                    f"= {get(r, p, 'object_ratio')}"
                    if find(r, p) and "object_calls_per_s" in next(iter(find(r, p).values()))
                    else ""
                ),
            )
        )
    cells.append(
        (
            "keystore-mock's RSS over 1,000 calls of 1 MiB: at start / peak / at end",
            lambda r: (
                f"{get(r, 'KitMemory/', 'mock_rss_start_KiB', 0)} / "
                f"{get(r, 'KitMemory/', 'mock_peak_rss_KiB', 0)} / "
                f"{get(r, 'KitMemory/', 'mock_rss_end_KiB', 0)} KiB"
                if find(r, "KitMemory/")
                else ""
            ),
        )
    )
    rows(
        "**The kit**: keystore-mock against the echo service (answers from GDBus's worker "
        "thread) and against the plainest GDBus service (the echo service with `--object`: "
        "an object registered with the methods, answered in the main loop), on the same bus, "
        "by turns, a raw client keeping 8 ECSign calls in flight, a fresh mock each round.",
        cells,
    )
    return out


def main():
    args = sys.argv[1:]
    label = ""
    if len(args) >= 2 and args[0] == "--label":
        label, args = args[1], args[2:]
    if len(args) < 3:
        sys.exit(__doc__)
    md, png, jsons = args[0], args[1], args[2:]
    # Files of the same bus are one run: a later file's benchmarks replace
    # an earlier's of the same name.
    loaded = []
    for context, runs in (load(path) for path in jsons):
        for earlier_context, earlier_runs in loaded:
            if earlier_context.get("bus") == context.get("bus"):
                earlier_runs.update(runs)
                break
        else:
            loaded.append((context, runs))
    out = summary(label, loaded)
    for context, runs in loaded:
        out += ["", f"### Details on {context.get('bus', '?')}", "", markdown(context, runs)]
    Path(md).write_text("\n".join(out).rstrip("\n") + "\n")
    plot(loaded[0][1], png)


if __name__ == "__main__":
    main()
