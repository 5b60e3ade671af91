#!/usr/bin/python3
"""Drives bench_live: two real clients (each with a home of its own) on one account, under
Xvfb, accessibility on; a note renamed and saved on one, until the other's board shows the new
title in its accessibility tree (never asked of the service). Saves go in turn from each side.

    dbus-run-session -- /usr/bin/python3 live.py CLIENT SERVICE loopback|postgres [--saves N]
        [--pg-cluster SCRIPT]

loopback: one service process on a SQLite file. postgres: a throwaway PostgreSQL cluster
(scripts/pg-cluster.sh), two service processes on one database, each client on its own
process, so each change reaches the other client's feed through the database's wake-up.
Prints one "name milliseconds" line per save, then a summary; checks nothing.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from larkpad_e2e import SERVICE, Service, desktop, procs, start, wait_for, work  # noqa: E402
from live_board import figures, percentile, saved_to_shown  # noqa: E402
from two_clients import second_home, start_client  # noqa: E402

options = argparse.ArgumentParser()
options.add_argument("client")
options.add_argument("service")
options.add_argument("mode", choices=("loopback", "postgres"))
options.add_argument("--saves", type=int, default=20)
options.add_argument("--pg-cluster", default=os.path.join(HERE, "..", "..", "scripts",
                                                          "pg-cluster.sh"))
args = options.parse_args()

TITLE = "Live note"


class PostgresServices(Service):
    """Two service processes on one database of a throwaway cluster; origin is the first's,
    other_origin the second's."""

    def __init__(self):
        self.cluster = os.path.join(work, "pg")
        port = subprocess.run([args.pg_cluster, "start", self.cluster], capture_output=True,
                              text=True, check=True).stdout.strip().splitlines()[-1]
        subprocess.run(["/usr/lib/postgresql/15/bin/createdb", "-h", "127.0.0.1", "-p", port,
                        "-U", "larkpad", "-E", "UTF8", "live"], check=True)
        self.db = f"postgresql://larkpad@127.0.0.1:{port}/live"
        demo = subprocess.run([SERVICE, "make-demo", "--db", self.db], capture_output=True,
                              text=True, check=True).stdout
        self.email = re.search(r"^email: (.*)$", demo, re.M).group(1)
        self.password = re.search(r"^password: (.*)$", demo, re.M).group(1)
        self.origin = self.serve("service-a.log")
        self.other_origin = self.serve("service-b.log")
        self.token = self.call("POST", "/api/auth/native-login",
                               {"email": self.email, "password": self.password})["token"]

    def serve(self, log):
        start([SERVICE, "serve", "--db", self.db, "--listen", "127.0.0.1:0"], log)
        path = os.path.join(work, log)
        port = wait_for(f"the service of {log}", lambda: re.findall(
            r"^listening on 127\.0\.0\.1:(\d+)$", open(path).read(), re.M))[0]
        return f"http://127.0.0.1:{port}"

    def stop_cluster(self):
        subprocess.run([args.pg_cluster, "stop", self.cluster], capture_output=True)


service = PostgresServices() if args.mode == "postgres" else Service()
try:
    service.call("POST", "/api/notes",
                 {"title": TITLE, "body": "renamed on one, seen on the other"})
    env = desktop(service.origin)
    desk, desk_app = start_client([args.client], "desk.log", env, service, TITLE)
    laptop_env = second_home(env, "laptop")
    if args.mode == "postgres":
        laptop_env["TESSELO_API"] = service.other_origin
    laptop, laptop_app = start_client([args.client], "laptop.log", laptop_env, service, TITLE)

    took, looks, title = [], [], TITLE
    for i in range(args.saves):
        writer, reader = (desk_app, laptop_app) if i % 2 == 0 else (laptop_app, desk_app)
        new = f"{TITLE} {i + 1}"
        seconds, look = saved_to_shown(writer, reader, title, new)
        took.append(seconds)
        looks.append(look)
        title = new
        print(f"save {seconds * 1000:.1f}", flush=True)
    print(f"p95 {percentile(took, 0.95) * 1000:.1f}")
    print(f"median {percentile(took, 0.5) * 1000:.1f}")
    print(f"max {max(took) * 1000:.1f}")
    print(f"look {percentile(looks, 0.5) * 1000:.1f}")
    print(f"# {args.mode}: {figures(took)}", flush=True)
finally:
    if isinstance(service, PostgresServices):
        # The clients and services end before the database they use.
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)
        service.stop_cluster()
