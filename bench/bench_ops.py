"""Everyday operations through the package API, velmora against asyncio on
its default loop and on uvloop (when installed), at threads=1 and 2.

    .venv/bin/python bench/bench_ops.py [--rounds 5] [--threads 1,2] [--quick]
        [--md bench/results/ops.md] [--json bench/results/ops.json]

Every measurement runs in a fresh process (velmora's runtime is configured
once per process) and reports the process's CPU time for the operation, so
that a loaded machine's waiting time does not count; implementations are
alternated round by round and the table gives medians. A ratio above 1
means velmora used less CPU than the peer.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import sysconfig
import time

N = {
    "sleep0": 200_000,
    "timeout": 200_000,
    "lock": 200_000,
    "gather": 100_000,
    "spawn": 100_000,
    "event_pingpong": 50_000,
    "queue_pingpong": 50_000,
    "memory": 1_000_000,
}
LABELS = {
    "sleep0": "await sleep(0)",
    "timeout": "empty async with timeout(60)",
    "lock": "uncontended async with Lock()",
    "gather": "gather of 100,000 trivial coroutines",
    "spawn": "spawn+await of 100,000 trivial coroutines",
    "event_pingpong": "Event ping-pong (round trips)",
    "queue_pingpong": "Queue ping-pong (round trips)",
    "memory": "memory of 1,000,000 spawned-and-finished tasks",
}
# Target ratio (peer CPU / velmora CPU) at threads=1.
TARGET = {"gather": 3.0, "spawn": 3.0}


# --- the operations, written once against an API object ----------------------

class API:
    """What the operations use of a library: asyncio and velmora give the
    same names, only spawning and running differ."""

    NAMES = ("sleep", "timeout", "Lock", "Event", "Queue", "gather")

    def __init__(self, module, spawn, run):
        for name in self.NAMES:
            setattr(self, name, getattr(module, name))
        self.spawn = spawn
        self.run = run  # run(coro, threads)


def make_api(impl):
    if impl == "velmora":
        import velmora

        return API(velmora, velmora.spawn,
                   lambda coro, threads: velmora.run(coro, threads=threads, allow_gil=True))
    import asyncio

    if impl == "uvloop":
        import uvloop

        return API(asyncio, asyncio.ensure_future, lambda coro, threads: uvloop.run(coro))
    return API(asyncio, asyncio.ensure_future, lambda coro, threads: asyncio.run(coro))


async def op_sleep0(api, n):
    sleep = api.sleep
    for _ in range(n):
        await sleep(0)


async def op_timeout(api, n):
    timeout = api.timeout
    for _ in range(n):
        async with timeout(60):
            pass


async def op_lock(api, n):
    lock = api.Lock()
    for _ in range(n):
        async with lock:
            pass


async def trivial():
    return 1


async def op_gather(api, n):
    results = await api.gather(*[trivial() for _ in range(n)])
    assert len(results) == n


async def op_spawn(api, n):
    spawn = api.spawn
    tasks = [spawn(trivial()) for _ in range(n)]
    for t in tasks:
        await t


async def op_event_pingpong(api, n):
    ping, pong = api.Event(), api.Event()

    async def other():
        for _ in range(n):
            await ping.wait()
            ping.clear()
            pong.set()

    task = api.spawn(other())
    for _ in range(n):
        ping.set()
        await pong.wait()
        pong.clear()
    await task


async def op_queue_pingpong(api, n):
    there, back = api.Queue(), api.Queue()

    async def other():
        for _ in range(n):
            await back.put(await there.get())

    task = api.spawn(other())
    for i in range(n):
        await there.put(i)
        await back.get()
    await task


async def op_memory(api, n):
    await op_spawn(api, n)


OPS = {
    "sleep0": op_sleep0, "timeout": op_timeout, "lock": op_lock, "gather": op_gather,
    "spawn": op_spawn, "event_pingpong": op_event_pingpong,
    "queue_pingpong": op_queue_pingpong, "memory": op_memory,
}


def child(impl, op, threads, n):
    """Runs one measurement in this (fresh) process and prints it as JSON."""
    api = make_api(impl)

    async def measured():
        cpu, wall = time.process_time(), time.perf_counter()
        await OPS[op](api, n)
        return time.process_time() - cpu, time.perf_counter() - wall

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    cpu, wall = api.run(measured(), threads)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"cpu": cpu, "wall": wall, "rss_kib": after - before}))


# --- the parent: alternate, take medians, write the table --------------------

def peers():
    out = ["asyncio"]
    try:
        import uvloop  # noqa: F401

        out.append("uvloop")
    except ImportError:
        pass
    return out


def measure(impl, op, threads, n, timeout=600):
    proc = subprocess.run([sys.executable, __file__, "--child", impl, op, str(threads), str(n)],
                          capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, VELMORA_ALLOW_GIL="1"))
    if proc.returncode != 0:
        raise RuntimeError(f"{impl} {op} threads={threads} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=4, metavar=("IMPL", "OP", "THREADS", "N"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--ops", default=",".join(OPS))
    parser.add_argument("--quick", action="store_true", help="a tenth of the counts, 3 rounds")
    parser.add_argument("--md", help="write the table as Markdown to this file")
    parser.add_argument("--json", help="write the raw medians as JSON to this file")
    parser.add_argument("--render", metavar="JSON", help="only print the table of a saved run")
    args = parser.parse_args()
    if args.render:
        with open(args.render) as f:
            saved = json.load(f)
        keys = saved["results"]
        ops = [op for op in OPS if any(k.startswith(op + "|") for k in keys)]
        impls = ["velmora"] + [i for i in ("asyncio", "uvloop") if f"{ops[0]}|{i}|1" in keys]
        threads_list = sorted({int(k.rsplit("|", 1)[1]) for k in keys if "|velmora|" in k})
        print(render(keys, ops, impls, threads_list, saved["build"], saved["rounds"], 1,
                     saved["python"].split()[0]))
        return
    if args.child:
        impl, op, threads, n = args.child
        child(impl, op, int(threads), int(n))
        return

    rounds = 3 if args.quick else args.rounds
    scale = 10 if args.quick else 1
    threads_list = [int(t) for t in args.threads.split(",")]
    ops = args.ops.split(",")
    impls = ["velmora"] + peers()
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "default (GIL)"
    results = {}
    for op in ops:
        n = max(1, N[op] // scale)
        samples = {(impl, t): [] for impl in impls for t in threads_list}
        for r in range(rounds):
            # Alternate: each round measures every implementation once, in a
            # rotated order, so a slow spell of the machine hits all of them.
            order = [(impl, t) for t in threads_list for impl in impls]
            order = order[r % len(order):] + order[:r % len(order)]
            for impl, t in order:
                if impl != "velmora" and t != threads_list[0]:
                    continue  # the peers have no worker threads
                samples[(impl, t)].append(measure(impl, op, t, n))
        for (impl, t), s in samples.items():
            if not s:
                continue
            key = "rss_kib" if op == "memory" else "cpu"
            results[f"{op}|{impl}|{t}"] = {
                "n": n, "median": statistics.median(x[key] for x in s),
                "wall": statistics.median(x["wall"] for x in s), "samples": [x[key] for x in s]}
        print(f"{op}: " + ", ".join(f"{k.split('|', 1)[1]}={v['median']:.4g}"
                                    for k, v in results.items() if k.startswith(op + "|")),
              file=sys.stderr, flush=True)

    table = render(results, ops, impls, threads_list, build, rounds, scale)
    print(table)
    if args.md:
        with open(args.md, "w") as f:
            f.write(table)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"build": build, "python": sys.version, "rounds": rounds,
                       "results": results}, f, indent=1)


def render(results, ops, impls, threads_list, build, rounds, scale, version=None):
    peer_names = [i for i in impls if i != "velmora"]
    version = version or sys.version.split()[0]
    lines = [f"### Everyday operations, {build} build, Python {version}", "",
             f"Median of {rounds} alternated runs, each in a fresh process; CPU time of the "
             f"process (memory: peak RSS growth).{' Counts divided by %d.' % scale if scale > 1 else ''}",
             "Ratio = peer / velmora (above 1: velmora cheaper).", ""]
    head = "| operation | " + " | ".join(f"velmora t={t}" for t in threads_list)
    head += " | " + " | ".join(peer_names)
    head += " | " + " | ".join(f"vs {p} t={t}" for p in peer_names for t in threads_list)
    if len(threads_list) > 1:
        head += f" | t={threads_list[-1]} / t={threads_list[0]}"
    head += " | target |"
    lines += [head, "|" + "---|" * (head.count("|") - 1)]
    for op in ops:
        mem = op == "memory"

        def fmt(v):
            return f"{v / 1024:.0f} MiB" if mem else f"{v * 1000:.1f} ms"

        ours = {t: results.get(f"{op}|velmora|{t}", {}).get("median") for t in threads_list}
        base = {p: results.get(f"{op}|{p}|{threads_list[0]}", {}).get("median")
                for p in peer_names}
        row = f"| {LABELS[op]} | " + " | ".join(fmt(ours[t]) if ours[t] else "-"
                                               for t in threads_list)
        row += " | " + " | ".join(fmt(base[p]) if base[p] else "-" for p in peer_names)
        row += " | " + " | ".join(f"{base[p] / ours[t]:.2f}x" if base[p] and ours[t] else "-"
                                  for p in peer_names for t in threads_list)
        t1 = ours[threads_list[0]]
        if len(threads_list) > 1:
            tn = ours[threads_list[-1]]
            row += f" | {tn / t1:.2f}" if t1 and tn else " | -"
        row += " | " + target_verdict(op, ours, base, threads_list, build) + " |"
        lines.append(row)
    lines.append("")
    return "\n".join(lines)


def target_verdict(op, ours, base, threads_list, build):
    """Targets: at threads=1 at least asyncio's speed (gather/spawn 3x); no
    more memory than asyncio; on the free-threaded build, threads=2 at most
    1.5x the threads=1 cost."""
    t1 = ours.get(1)
    asyncio_cost = base.get("asyncio")
    if not t1 or not asyncio_cost:
        return "-"
    need = 1.0 if op == "memory" else TARGET.get(op, 1.0)
    verdicts = []
    ok = asyncio_cost / t1 >= need
    verdicts.append(f"{'met' if ok else 'NOT met'} (>= {need:g}x asyncio)")
    if op != "memory" and 2 in ours and ours[2] and build == "free-threaded":
        ok2 = ours[2] / t1 <= 1.5
        verdicts.append(f"t=2 {'met' if ok2 else 'NOT met'} (<= 1.5x)")
    return "; ".join(verdicts)


if __name__ == "__main__":
    main()
