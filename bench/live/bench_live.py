#!/usr/bin/python3
"""bench_live: two real clients on one account, a save on one until the other's board shows it
(observed through the other client's accessibility tree), p95 over the saves against a limit of
1 s: on one service on the loopback (SQLite), and on two service processes over one PostgreSQL
database with each client on its own process. Each setup runs in a D-Bus session of its own
(live.py). Prints figures; checks nothing.

    bench_live.py CLIENT SERVICE [--saves N] [loopback|postgres ...]
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT_MS = 1000
NAMES = {"loopback": "two clients, one service (SQLite, loopback)",
         "postgres": "two clients, two service processes on one PostgreSQL database"}

options = argparse.ArgumentParser()
options.add_argument("client")
options.add_argument("service")
options.add_argument("--saves", type=int, default=20)
options.add_argument("modes", nargs="*", default=["loopback", "postgres"])
args = options.parse_args()


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


print(f"A save on one client until the other's board shows it, {args.saves} saves each "
      f"(load average {load()})")
for mode in args.modes:
    run = subprocess.run(["dbus-run-session", "--", "/usr/bin/python3",
                          os.path.join(HERE, "live.py"), args.client, args.service, mode,
                          "--saves", str(args.saves)], capture_output=True, text=True)
    figures = {}
    for line in run.stdout.splitlines():
        words = line.split()
        if len(words) == 2 and not line.startswith("#"):
            figures.setdefault(words[0], []).append(float(words[1]))
    if run.returncode != 0 or "p95" not in figures:
        print(f"  {NAMES[mode]}: the run failed")
        print("    " + "\n    ".join((run.stderr or run.stdout).strip().splitlines()[-15:]))
        continue
    p95 = figures["p95"][0]
    print(f"  {NAMES[mode]}: p95 {p95:.0f} ms (limit {LIMIT_MS}), median "
          f"{figures['median'][0]:.0f} ms, max {figures['max'][0]:.0f} ms"
          f"{'' if p95 <= LIMIT_MS else '  OVER THE LIMIT'}")
    print(f"    every save, ms: {' '.join(f'{v:.0f}' for v in figures['save'])}")
    print(f"    one look at the other board's tree (the figures' resolution): median "
          f"{figures['look'][0]:.0f} ms")
print(f"(load average afterwards {load()})")
sys.exit(0)
