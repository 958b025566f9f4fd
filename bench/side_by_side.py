#!/usr/bin/env python3
"""The packet-path benchmarks of the working tree against a base commit, side
by side in one run.

Builds the base commit in its own worktree and build directory beside the
working tree's (build-base/<commit>-src and build-base/<commit>), builds the
benchmarks of both (RelWithDebInfo, as scripts/card.sh builds), then runs
both sides' benchmarks alternately, several rounds, and prints each side's
median of every figure and the ratio working tree / base.

Each benchmark process runs pinned with taskset, in these modes:
  pair  the process on two cores: the road's host threads run on two
        cores, as on an idle host;
  one   the process on one core: every hand-over between the threads is a
        sleep and a switch;
  float (--float) the pair of cores with the threads left to the host
        scheduler (PKTPATH_PIN=0): not repeatable, for comparison.
In the pair mode pktpath_bench itself keeps the manager on the first core
and every thread the card starts on the second.  Both sides run the working
tree's pktpath_bench source (copied into the base's worktree), so the loop,
checks and pinning are the same and only the kernel under them differs.

  bench/side_by_side.py [--base 2d08d2f] [--rounds 5] [--cores 12,13 --one-core 14]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROADS = [("rx", "BM_ReceiveRoad"), ("tx", "BM_TransmitRoad")]
SIZES = [64, 1500, 9216]
TARGETS = ["pktpath_bench", "netpunt_bench"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def configure_and_build(src, build, args):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        run(["taskset", "-c", args.build_cores, "cmake", "-S", src, "-B", build, "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], stdout=subprocess.DEVNULL)
    run(["taskset", "-c", args.build_cores, "ninja", "-C", build, f"-j{args.jobs}"] + TARGETS,
        stdout=subprocess.DEVNULL if not args.verbose else None)


# The packet-path benchmark's own sources: the base is measured by the
# working tree's program (built against the base's kernel), so both sides
# run the same loop, checks and thread pinning.  (netpunt_bench runs on one
# thread and is each side's own.)
BENCH_SOURCES = ["pktpath_bench.cpp", "host_news.h"]


def overlay_bench(src):
    for f in BENCH_SOURCES:
        mine = open(os.path.join(TOP, "bench", f)).read()
        path = os.path.join(src, "bench", f)
        if not os.path.exists(path) or open(path).read() != mine:
            with open(path, "w") as out:
                out.write(mine)


def base_tree(commit):
    sha = run(["git", "-C", TOP, "rev-parse", "--short", commit], capture_output=True,
              text=True).stdout.strip()
    src = os.path.join(TOP, "build-base", sha + "-src")
    if not os.path.isdir(src):
        os.makedirs(os.path.dirname(src), exist_ok=True)
        run(["git", "-C", TOP, "worktree", "add", "--detach", src, sha], stdout=subprocess.DEVNULL)
    return src, os.path.join(TOP, "build-base", sha)


def bench_json(binary, cores, filt, min_time, env=None):
    out = run(["taskset", "-c", cores, binary, f"--benchmark_filter={filt}",
               f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
              capture_output=True, text=True, env=dict(os.environ, **(env or {}))).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{binary}: {b['name']}: {b.get('error_message')}")
        res[b["name"]] = b
    return res


def one_round(build, cores, min_time, env):
    """One run of every figure of one side: {figure name: value}."""
    figs = {}
    bin_dir = os.path.join(build, "bin")
    pk = bench_json(os.path.join(bin_dir, "pktpath_bench"), cores,
                    "BM_(Receive|Transmit)Road/(" + "|".join(map(str, SIZES)) + ")/", min_time, env)
    for tag, name in ROADS:
        for s in SIZES:
            b = pk[f"{name}/{s}/real_time"]
            figs[f"{tag} {s:>4} B road Mpkt/cpu-s"] = b["road_pkts_per_cpu_s"] / 1e6
            figs[f"{tag} {s:>4} B wall Mpkt/s"] = b["pkts_per_s"] / 1e6
            if b["kmalloc_per_pkt"] != 0:
                sys.exit(f"{build}: {name}/{s} allocated per packet")
    np_ = bench_json(os.path.join(bin_dir, "netpunt_bench"), cores, "BM_PuntedUdpToClosedPort", min_time)
    figs["punt  64 B Mpkt/cpu-s"] = np_["BM_PuntedUdpToClosedPort"]["pkts_per_cpu_s"] / 1e6
    return figs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", default="2d08d2f", help="the commit to compare with")
    ap.add_argument("--work-build", default=os.path.join(TOP, "build"),
                    help="the working tree's build directory")
    ap.add_argument("--rounds", type=int, default=5, help="alternations of the two sides")
    ap.add_argument("--cores", default="12,13", help="the two cores of the pair mode")
    ap.add_argument("--one-core", default="14", help="the core of the one-core mode ('' to skip)")
    ap.add_argument("--float", action="store_true",
                    help="also the pair of cores with pktpath's threads unpinned (PKTPATH_PIN=0)")
    ap.add_argument("--build-cores", default="0-11")
    ap.add_argument("-j", "--jobs", type=int, default=5)
    ap.add_argument("--min-time", default="0.5", help="--benchmark_min_time of each figure (s)")
    ap.add_argument("--no-build", action="store_true", help="run what is built")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()

    base_src, base_build = base_tree(args.base)
    if not args.no_build:
        overlay_bench(base_src)
        configure_and_build(TOP, args.work_build, args)
        configure_and_build(base_src, base_build, args)
    sides = {"work": args.work_build, "base": base_build}
    modes = [("pair", args.cores, {})]
    if args.float:
        modes.append(("float", args.cores, {"PKTPATH_PIN": "0"}))
    if args.one_core:
        modes.append(("one", args.one_core, {}))
    got = {(m, s): [] for m, _, _ in modes for s in sides}
    for r in range(args.rounds):
        for m, cores, env in modes:
            # Alternate which side goes first, so neither always runs on a
            # host warmed (or heated) by the other.
            order = ["work", "base"] if r % 2 == 0 else ["base", "work"]
            for s in order:
                got[(m, s)].append(one_round(sides[s], cores, args.min_time, env))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    print(f"working tree {args.work_build} vs base {args.base}; medians of {args.rounds} rounds "
          f"(min, max in brackets)")
    for m, cores, env in modes:
        print(f"\n[{m}: taskset -c {cores}{''.join(' ' + k + '=' + v for k, v in env.items())}]")
        print(f"{'figure':28} {'work':>22} {'base':>22} {'ratio':>7}")
        for fig in got[(m, "work")][0]:
            cols = []
            for s in ("work", "base"):
                v = [g[fig] for g in got[(m, s)]]
                cols.append((statistics.median(v), min(v), max(v)))
            ratio = cols[0][0] / cols[1][0] if cols[1][0] else float("nan")
            cells = [f"{md:7.3f} [{lo:6.3f},{hi:6.3f}]" for md, lo, hi in cols]
            print(f"{fig:28} {cells[0]:>22} {cells[1]:>22} {ratio:6.2f}x")


if __name__ == "__main__":
    main()
