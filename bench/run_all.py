"""Runs every benchmark of the project against asyncio and uvloop in one run
and writes bench/results/results.md (a Markdown table), results.json (the
same rows) and ratios.png (a bar chart of the ratios).

    python bench/run_all.py [--quick] [--only NAME ...] [--out bench/results]
                            [--ft-python PATH]

Each benchmark module has a `collect(argv)` returning result rows (see
harness.row and harness.load_rows). Every job runs in its own process: a
velmora runtime's configuration is fixed per process, and a process
registers one runtime. With --ft-python (a free-threaded interpreter with
velmora installed), the in-process benchmarks run once on this interpreter
and once on that one, and the load benchmarks start their servers on both;
every row names its interpreter. `tools/bench.sh` sets everything up and
runs this.
"""

import argparse
import datetime
import importlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.dirname(BENCH_DIR)
sys.path.insert(0, BENCH_DIR)
from harness import REFERENCES, byte_compile_sources, interpreters, reference  # noqa: E402

# The benchmarks of a run: (name, module, arguments of its collect(),
# arguments added by --quick, where it runs). A module whose collect(argv)
# returns harness.row()s joins the run with one more line here.
#   "each": once on every interpreter, velmora and the loops in one process;
#   "load": once, its servers started on every interpreter (--ft-python is
#           passed on), its load client on this one.
JOBS = [
    ("scheduler", "bench_scheduler", [], ["--runs", "2"], "each"),
    ("events", "bench_events", [], ["--runs", "2", "--waits", "20000"], "each"),
    ("blocking-1", "bench_blocking", ["--threads", "1"], ["--runs", "2"], "each"),
    ("blocking-2", "bench_blocking", ["--threads", "2"], ["--runs", "2"], "each"),
    ("readiness-1", "bench_readiness", ["--threads", "1"],
     ["--runs", "2", "--round-trips", "5000"], "each"),
    ("readiness-2", "bench_readiness", ["--threads", "2"],
     ["--runs", "2", "--round-trips", "5000"], "each"),
    ("readiness-scaling", "bench_readiness_scaling", [],
     ["--rounds", "2", "--runs", "1", "--round-trips", "5000"], "each"),
    # The jobs that carry targets take 7 rounds: on two shared cores one
    # round's ratio moves by 10-20%, and their median needs the numbers.
    ("tcp-echo", "bench_tcp_echo", ["--runs", "7"], ["--runs", "1", "--duration", "1"], "load"),
    ("echo-latency", "bench_tcp_echo", ["--latency", "--runs", "7"],
     ["--runs", "1", "--duration", "1"], "load"),
    ("http", "bench_http", ["--runs", "7"], ["--runs", "1", "--duration", "1"], "load"),
    ("tls-echo", "bench_tls_echo", [], ["--runs", "1", "--duration", "1"], "load"),
    # Counts, not times: what the timed load jobs cannot tell from noise.
    ("instructions", "bench_instructions", [], ["--small", "10", "--large", "30"], "load"),
    ("parallel-cpu", "bench_parallel", [], ["--runs", "1"], "each"),
]
JOB_TIMEOUT = 1800  # seconds: each job stops by itself well before this


def run_job(module, argv, out_path):
    """In the child process: one module's rows, as JSON, to out_path."""
    sys.path.insert(0, BENCH_DIR)
    rows = importlib.import_module(module).collect(argv)
    with open(out_path, "w") as f:
        json.dump(rows, f)


def run_one(name, module, argv, python, out_dir):
    """Rows of one job run by `python`, or (None, why it failed)."""
    env = {**os.environ, "VELMORA_ALLOW_GIL": "1", "PYTHONUNBUFFERED": "1"}
    tmp = os.path.join(out_dir, f"{name}.json.tmp")
    try:
        proc = subprocess.run([python, __file__, "--job", module, "--job-out", tmp,
                               "--", *argv], env=env, cwd=ROOT_DIR,
                              capture_output=True, text=True, timeout=JOB_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"did not finish within {JOB_TIMEOUT} s"
    if proc.returncode != 0:
        return None, "\n".join(proc.stderr.strip().splitlines()[-15:])
    with open(tmp) as f:
        rows = json.load(f)
    os.remove(tmp)
    return rows, None


def run_jobs(jobs, quick, out_dir, interps):
    rows, failures = [], []
    ft = next((i for i in interps if i.free_threaded and i.path != sys.executable), None)
    for name, module, argv, quick_argv, where in jobs:
        argv = argv + (quick_argv if quick else [])
        if where == "load":
            runs = [(interps[0], argv + (["--ft-python", ft.path] if ft else []), name)]
        else:
            runs = [(i, argv, name if len(interps) == 1 else f"{name} [{i.label}]")
                    for i in interps]
        for interp, job_argv, job_name in runs:
            print(f"== {job_name}: {module} {' '.join(job_argv)}", flush=True)
            start = time.monotonic()
            job_rows, why = run_one(name, module, job_argv, interp.path, out_dir)
            if job_rows is None:
                failures.append((job_name, why))
                print(f"   FAILED:\n{why}", flush=True)
                continue
            if where != "load":
                for r in job_rows:
                    r["python"], r["free_threaded"] = interp.label, interp.free_threaded
            rows += job_rows
            print(f"   {len(job_rows)} rows in {time.monotonic() - start:.0f} s", flush=True)
    return rows, failures


# Report.


def ratio(row, base):
    b = row[base]
    return None if b in (None, 0) else row["velmora"] / b


def fmt_value(v, unit):
    if v is None:
        return "–"
    return f"{v:,.3f}" if unit == "ms" else f"{v:,.0f}"


def fmt_ratio(r):
    return "–" if r is None else f"{r:.2f}"


def environment(interps):
    import velmora

    def version(mod):
        try:
            return importlib.import_module(mod).__version__
        except ImportError:
            return "not installed"

    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT_DIR,
                                capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = "?"
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        wrk = subprocess.run(["wrk", "-v"], capture_output=True, text=True)
        wrk = (wrk.stdout + wrk.stderr).split("\n")[0].split(" [")[0].strip()
    except OSError:
        wrk = "not installed"
    try:
        valgrind = subprocess.run(["valgrind", "--version"], capture_output=True,
                                  text=True).stdout.strip()
    except OSError:
        valgrind = "not installed"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "python": "; ".join(
            f"{platform.python_implementation()} {i.label} "
            f"({'free-threaded' if i.free_threaded else 'default build, GIL enabled'}, "
            f"{os.path.relpath(i.path, ROOT_DIR)})" for i in interps),
        "gil": "disabled (free-threaded)" if all(i.free_threaded for i in interps)
               else "enabled" if not any(i.free_threaded for i in interps)
               else "both builds",
        "cpus": f"{os.cpu_count()} × {cpu}",
        "velmora": f"{velmora.__version__} ({velmora._velmora.__build_profile__}), "
                   f"commit {commit}",
        "uvloop": version("uvloop"),
        "wrk": wrk,
        "valgrind": valgrind,
    }


def split(rows):
    """(in-process rows, load rows): the first compare velmora against each
    loop in one process; the second hold one server each. The instruction
    counts of the servers are in neither (`counts`)."""
    return ([r for r in rows if r.get("kind") not in ("load", "count")],
            [r for r in rows if r.get("kind") == "load"])


def counts(rows):
    """The servers' instructions per request, by workload."""
    return load_groups([r for r in rows if r.get("kind") == "count"])


def load_groups(load):
    """{(benchmark, case): [rows]} in the order of the rows."""
    groups = {}
    for r in load:
        groups.setdefault((r["benchmark"], r["case"]), []).append(r)
    return groups


def server_label(r):
    label = r["server"] if r["threads"] is None else f"{r['server']}, threads={r['threads']}"
    return f"{label} [{r['python']}]" if r.get("python") else label


def same_round_ratios(mine, theirs):
    """The ratios of values measured in the same round (the lists of two
    sides that took turns), or None when they do not pair up. The machine's
    speed drifts between rounds and moves both sides of a round alike, so
    their median is steadier than the ratio of the medians."""
    if not mine or not theirs or len(mine) != len(theirs) or not all(theirs):
        return None
    return [m / t for m, t in zip(mine, theirs)]


def targets(rows, env):
    """The issue's targets, judged from the rows: CPU per request and
    throughput against the reference server, readiness ping-pong at 2
    threads against 1, the parallel speed-up of pure-Python work. Where both
    sides took turns round by round, the verdict is the median of the
    same-round ratios; the ratio of the medians is shown beside it."""
    inproc, load = split(rows)
    lines = []

    def velmora(group, threads, ft):
        return next((r for r in group if r["server"] == "velmora" and r["threads"] == threads
                     and r.get("free_threaded", False) == ft), None)

    def verdict(ok):
        return "**met**" if ok else "**NOT met**"

    def judged(mine, theirs, of_medians, ok):
        """(whether the target is met, how the ratio judged is described).
        Paired rounds are judged by the median of their ratios; the count
        of rounds that met it on their own and the range show how settled
        that verdict is."""
        paired = same_round_ratios(mine, theirs)
        if paired is None:
            return ok(of_medians), f"{fmt_ratio(of_medians)}x"
        median = statistics.median(paired)
        met = sum(1 for x in paired if ok(x))
        return ok(median), (f"{fmt_ratio(median)}x, median of the same-round ratios, "
                            f"{met} of {len(paired)} rounds met it, "
                            f"{fmt_ratio(min(paired))}x to {fmt_ratio(max(paired))}x; "
                            f"{fmt_ratio(of_medians)}x of the medians")

    any_ft = any(r.get("free_threaded") for r in rows)
    for (bench, _), group in load_groups(load).items():
        ref = reference(group)
        if ref is None:
            continue
        refname = f"{ref['server']} [{ref.get('python', '')}]"
        one = velmora(group, 1, False) or velmora(group, 1, True)
        two = velmora(group, 2, True)
        if bench in ("tcp echo", "http"):
            for r, limit in ((one, 1.0), (two, 1.2)):
                if r is None or r["cpu_us"] is None or not ref["cpu_us"]:
                    continue
                ok, how = judged(r.get("cpu_runs"), ref.get("cpu_runs"),
                                 r["cpu_us"] / ref["cpu_us"], lambda x, limit=limit: x <= limit)
                lines.append(f"- {bench}: velmora threads={r['threads']} [{r['python']}] server "
                             f"CPU per request at most {limit:g}x {refname}'s: "
                             f"{verdict(ok)} ({r['cpu_us']:.1f} µs against "
                             f"{ref['cpu_us']:.1f} µs; {how}).")
            if two is None and not any_ft:
                lines.append(f"- {bench}: velmora threads=2 on a free-threaded build: "
                             "**not measured** (no free-threaded interpreter in this run).")
        if bench != "tcp echo" and one is not None:
            ok, how = judged(one.get("runs"), ref.get("runs"), one["value"] / ref["value"],
                             lambda x: x >= 1)
            lines.append(f"- {bench}: velmora threads=1 [{one['python']}] throughput at least "
                         f"{refname}'s: {verdict(ok)} ({how}).")
    pythons = {r.get("python") for r in inproc}
    for py in sorted(p for p in pythons if p is not None):
        def by_threads(bench, py=py):
            return {r["threads"]: r for r in inproc
                    if r["benchmark"] == bench and r.get("python") == py
                    and (bench != "readiness" or "coroutines" in r["case"])}

        scaling = by_threads("readiness scaling")
        ping = scaling if 1 in scaling and 2 in scaling else by_threads("readiness")
        if 1 in ping and 2 in ping:
            ok, how = judged(ping[2].get("runs"), ping[1].get("runs"),
                             ping[2]["velmora"] / ping[1]["velmora"], lambda x: x >= 1)
            lines.append(f"- readiness ping-pong (coroutines) [{py}]: threads=2 no slower than "
                         f"threads=1: {verdict(ok)} ({how}).")
        par = by_threads("parallel cpu")
        if 1 in par and 2 in par and any(r.get("free_threaded") for r in par.values()):
            x = par[1]["velmora"] / par[2]["velmora"]
            lines.append(f"- parallel CPU work [{py}]: speed-up with 2 threads at least 1.8x: "
                         f"{verdict(x >= 1.8)} ({fmt_ratio(x)}x; needs two idle cores).")
    lines.append("- On this machine a ratio within about ±10% of 1 is inside the run-to-run "
                 "spread of the load benchmarks (see every run above): rerun before "
                 "reading a verdict that close as settled.")
    return lines


def write_markdown(rows, failures, env, path, quick):
    inproc, load = split(rows)
    out = ["# velmora benchmarks", "",
           "Generated by `tools/bench.sh` (bench/run_all.py); every baseline was measured "
           "on the same machine in the same run. Values are medians of several runs"
           + (" (**--quick run: few, short runs**)" if quick else "") + ".", ""]
    out += [f"- {k}: {v}" for k, v in env.items()]
    if inproc:
        out += ["", "## In one process", "",
                "Ratios are velmora's value divided by the baseline's. For rates (…/s) higher "
                "is better, so a ratio above 1 means velmora is ahead; for `ms` rows (timer "
                "lateness) lower is better, so a ratio below 1 means velmora is ahead. "
                "`threads` is velmora's worker-thread count; the baselines are single-threaded "
                "event loops (to_thread uses the same pool size on both sides).",
                "",
                "| benchmark | case | python | velmora | asyncio | uvloop | velmora/asyncio "
                "| velmora/uvloop | unit | threads |",
                "|---|---|---|--:|--:|--:|--:|--:|---|--:|"]
        for r in inproc:
            unit = r["unit"] if r["higher_is_better"] else f"{r['unit']} (lower is better)"
            out.append(f"| {r['benchmark']} | {r['case']} | {r.get('python', '')} "
                       f"| {fmt_value(r['velmora'], r['unit'])} "
                       f"| {fmt_value(r['asyncio'], r['unit'])} "
                       f"| {fmt_value(r['uvloop'], r['unit'])} "
                       f"| {fmt_ratio(ratio(r, 'asyncio'))} | {fmt_ratio(ratio(r, 'uvloop'))} "
                       f"| {unit} | {r['threads']} |")
        turns = [r for r in inproc if r.get("runs")]
        if turns:
            out += ["", "Rounds of the cases that take turns in fresh processes (compare "
                    "values of the same round):", ""]
            out += [f"- {r['benchmark']}, threads={r['threads']} [{r.get('python', '')}] "
                    f"({r['unit']}): " + ", ".join(fmt_value(v, r["unit"]) for v in r["runs"])
                    for r in turns]
    if load:
        out += ["", "## Servers under load", "",
                "Each server runs in its own process, driven by a separate load client (an "
                "asyncio+uvloop client for echo, wrk for http) on the same two cores. "
                "`streams` servers use asyncio's streams, `protocol` servers an "
                "asyncio.Protocol that writes from data_received (each loop's fastest form). "
                "`CPU/request` is the server process's user plus system time (every thread) "
                "over a run divided by the requests or messages it served: lower is better; "
                "`user` is its user-space part alone, the server's own work (the system part "
                "is mostly the TCP stack, for the same system calls in every server). "
                "Ratios divide by the reference's value (the first of "
                + ", ".join(f"`{s.label}`" for s in REFERENCES) + " in the run, in bold).", "",
                "| benchmark | case | server | python | threads | rate | rate / reference "
                "| unit | CPU/request (µs) | CPU / reference | user (µs) | user / reference |",
                "|---|---|---|---|--:|--:|--:|---|--:|--:|--:|--:|"]
        for (bench, case), group in load_groups(load).items():
            ref = reference(group)
            for r in group:
                x = None if ref is None else r["value"] / ref["value"]
                c = (None if ref is None or not ref["cpu_us"] or r["cpu_us"] is None
                     else r["cpu_us"] / ref["cpu_us"])
                cpu = "–" if r["cpu_us"] is None else f"{r['cpu_us']:.1f}"
                user, ref_user = r.get("user_us"), None if ref is None else ref.get("user_us")
                u = None if not ref_user or user is None else user / ref_user
                name = f"**{r['server']}**" if r is ref else r["server"]
                out.append(f"| {bench} | {case} | {name} | {r.get('python', '')} "
                           f"| {r['threads'] or '–'} "
                           f"| {fmt_value(r['value'], r['unit'])} | {fmt_ratio(x)} "
                           f"| {r['unit']} | {cpu} | {fmt_ratio(c)} "
                           f"| {'–' if user is None else f'{user:.1f}'} | {fmt_ratio(u)} |")
        out += ["", "### Every run", "",
                "The runs take turns among the servers; the machine's speed drifts "
                "between runs, so compare values of the same round.", ""]
        for r in load:
            out.append(f"- {r['benchmark']}, {server_label(r)} ({r['unit']}; µs CPU/request; "
                       "µs user CPU/request): "
                       + ", ".join(fmt_value(v, r["unit"]) for v in r["runs"]) + "; "
                       + ", ".join(f"{c:.1f}" for c in r.get("cpu_runs", [])) + "; "
                       + ", ".join(f"{c:.1f}" for c in r.get("user_runs", [])))
    counted = counts(rows)
    if counted:
        out += ["", "## Work per request, counted", "",
                "User-space instructions per request, echoed message or ping-pong round "
                "trip, every thread of the process counted by valgrind's callgrind "
                "(bench/bench_instructions.py): the difference between a long run and a "
                "short one (the counts are in the case), so start-up and connection set-up "
                "cancel out. A count hardly moves with the machine's speed (runs of a "
                "single-threaded server agree within about 2%; with two workers valgrind's "
                "thread scheduling splits the work and runs differ by up to 20%), so it "
                "settles what the timed rounds above cannot (for the ping-pong, whether a "
                "second worker adds work). It leaves out the kernel's "
                "side of the system calls and what costs time without instructions (cache "
                "misses, contended atomics, waiting for a wake-up). Ratios divide by the "
                "reference's count (in bold; for the ping-pong, 1 worker's on the same "
                "interpreter): lower is better.", "",
                "| benchmark | case | server | python | threads | instructions | "
                "/ reference |",
                "|---|---|---|---|--:|--:|--:|"]
        for (bench, case), group in counted.items():
            for r in group:
                # Without a peer server (the ping-pong), against 1 worker.
                ref = reference(group) or next(
                    (o for o in group if o["threads"] == 1 and o["python"] == r["python"]), None)
                x = None if ref is None else r["value"] / ref["value"]
                name = f"**{r['server']}**" if r is ref else r["server"]
                out.append(f"| {bench} | {case} | {name} | {r.get('python', '')} "
                           f"| {r['threads'] or '–'} | {r['value']:,.0f} | {fmt_ratio(x)} |")
    out += ["", "## Targets", ""] + targets(rows, env)
    if failures:
        out += ["", "## Failed benchmarks", ""]
        for name, why in failures:
            out += [f"- `{name}`:", "", "```", why, "```"]
    out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out))


def chart_panels(rows):
    """(title, rows, bars) per panel; a bar is (legend, colour, row -> ratio)."""
    inproc, load = split(rows)
    # Rows without a baseline (the parallel speed-up) have no ratio to draw.
    inproc = [r for r in inproc if r["asyncio"] is not None or r["uvloop"] is not None]
    vs = [(f"vs {b}", c, lambda r, b=b: ratio(r, b))
          for b, c in (("asyncio", "#4c72b0"), ("uvloop", "#dd8452"))]
    panels = [("throughput: velmora / baseline (above 1: velmora ahead)",
               [r for r in inproc if r["higher_is_better"]], vs),
              ("timer lateness: velmora / baseline (below 1: velmora ahead)",
               [r for r in inproc if not r["higher_is_better"]], vs)]
    shown, refs = [], {}
    for key, group in load_groups(load).items():
        ref = reference(group)
        if ref is not None:
            refs[key] = ref
            shown += [r for r in group if r is not ref]
    def cpu_ratio(r):
        ref = refs[(r["benchmark"], r["case"])]
        return None if r["cpu_us"] is None or not ref["cpu_us"] else ref["cpu_us"] / r["cpu_us"]

    panels.append(("servers under load against the reference server (above 1: ahead)", shown,
                   [("rate / reference's", "#55a868",
                     lambda r: r["value"] / refs[(r["benchmark"], r["case"])]["value"]),
                    ("reference's CPU per request / this server's", "#8172b3", cpu_ratio)]))
    return [p for p in panels if p[1]]


def chart_label(r):
    if r.get("kind") == "load":
        return f"{r['benchmark']}: {server_label(r)}"
    py = f", {r['python']}" if r.get("python") else ""
    return f"{r['benchmark']}: {r['case']} [threads={r['threads']}{py}]"


def write_chart(rows, env, path):
    """Draws the ratios into `path`; False when no row has one."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    groups = chart_panels(rows)
    if not groups:  # a run of the counts alone has no ratios to draw
        return False
    heights = [len(g) for _, g, _ in groups]
    fig, axes = plt.subplots(len(groups), 1, squeeze=False,
                             figsize=(13, 1.2 + 0.42 * sum(heights) + 1.2 * len(groups)),
                             gridspec_kw={"height_ratios": heights})
    for ax, (title, group, bars) in zip(axes[:, 0], groups):
        labels = [chart_label(r) for r in group]
        ys = range(len(group))
        bar = 0.76 / len(bars)
        values = []
        for k, (legend, colour, fn) in enumerate(bars):
            vals = [fn(r) for r in group]
            values += [v for v in vals if v is not None]
            pos = [y - 0.38 + bar / 2 + k * bar for y in ys]
            ax.barh([p for p, v in zip(pos, vals) if v is not None],
                    [v for v in vals if v is not None], height=bar, color=colour, label=legend)
            for p, v in zip(pos, vals):
                if v is not None:
                    ax.text(v * 1.03, p, f"{v:.2f}", va="center", fontsize=7)
        ax.axvline(1.0, color="black", linewidth=1)
        ax.set_xscale("log")
        ax.set_yticks(list(ys))
        ax.set_yticklabels(labels, fontsize=8)
        ax.invert_yaxis()
        ax.set_title(title, fontsize=10)
        ax.grid(axis="x", which="both", alpha=0.3)
        lo, hi = min(values + [1]), max(values + [1])
        ax.set_xlim(lo / 1.5, hi * 1.6)
        ticks = [t for t in (0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50)
                 if lo / 1.5 <= t <= hi * 1.6]
        ax.set_xticks(ticks)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.legend(loc="lower right", fontsize=8)
    fig.suptitle(f"velmora vs asyncio and uvloop — {env['python']}, "
                 f"{env['cpus'].split(' × ')[0]} CPUs (log scale)", fontsize=9)
    fig.tight_layout(rect=(0, 0, 1, 0.965))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="few, short runs (a smoke test)")
    parser.add_argument("--only", nargs="*", help="job names to run: " +
                        ", ".join(j[0] for j in JOBS))
    parser.add_argument("--out", default=os.path.join(BENCH_DIR, "results"))
    parser.add_argument("--ft-python", help="a free-threaded interpreter with velmora "
                        "installed: every benchmark runs on it too")
    parser.add_argument("--replot", action="store_true",
                        help="rewrite results.md and ratios.png from results.json, measuring "
                             "nothing")
    parser.add_argument("--job", help=argparse.SUPPRESS)
    parser.add_argument("--job-out", help=argparse.SUPPRESS)
    parser.add_argument("job_args", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.job:
        run_job(args.job, args.job_args, args.job_out)
        return

    jobs = [j for j in JOBS if not args.only or j[0] in args.only]
    unknown = set(args.only or ()) - {j[0] for j in JOBS}
    if unknown:
        parser.error(f"unknown jobs: {', '.join(sorted(unknown))}")
    os.makedirs(args.out, exist_ok=True)
    if args.replot:
        with open(os.path.join(args.out, "results.json")) as f:
            saved = json.load(f)
        env, rows, failures = saved["environment"], saved["rows"], saved["failures"]
        args.quick = saved["quick"]
    else:
        interps = interpreters(args.ft_python)
        env = environment(interps)
        byte_compile_sources()
        rows, failures = run_jobs(jobs, args.quick, args.out, interps)
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump({"environment": env, "quick": args.quick, "rows": rows,
                       "failures": failures}, f, indent=1)
    md = os.path.join(args.out, "results.md")
    write_markdown(rows, failures, env, md, args.quick)
    chart = os.path.join(args.out, "ratios.png")
    drawn = bool(rows) and write_chart(rows, env, chart)
    print(f"wrote {md}" + (f" and {chart}" if drawn else ""))
    if failures:
        print(f"{len(failures)} benchmark(s) failed: {', '.join(n for n, _ in failures)}",
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
