#!/usr/bin/python3
"""Live: two real clients, each with a home of its own, on one account of the real local
notes service (which answers the change feed), under Xvfb, driven and observed through the
accessibility bus. A note renamed and saved on one client comes to the other's board by
itself, with no one touching the other, well before any periodic reload could bring it (15 s
against 60): ten saves, in turn from each side; every figure and the 95th percentile are
printed beside the goal of 1 s, which bench_live measures. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_live.py CLIENT SERVICE [--saves N]
"""
import argparse

from larkpad_e2e import CLIENT, Service, desktop, fail
from live_board import figures, percentile, saved_to_shown
from offline_board import card, message_box
from two_clients import second_home, start_client

options = argparse.ArgumentParser()
options.add_argument("client")
options.add_argument("service")
options.add_argument("--saves", type=int, default=10)
args = options.parse_args()

GOAL_S = 1.0
TITLE = "Live note"

service = Service()
service.call("POST", "/api/notes", {"title": TITLE, "body": "renamed on one, seen on the other"})
env = desktop(service.origin)
desk, desk_app = start_client([CLIENT], "desk.log", env, service, TITLE)
laptop, laptop_app = start_client([CLIENT], "laptop.log", second_home(env, "laptop"), service,
                                  TITLE)

took, looks = [], []
title = TITLE
for i in range(args.saves):
    writer, reader = (desk_app, laptop_app) if i % 2 == 0 else (laptop_app, desk_app)
    new = f"{TITLE} {i + 1}"
    seconds, look = saved_to_shown(writer, reader, title, new)
    took.append(seconds)
    looks.append(look)
    title = new
    print(f"save {i + 1} ({'first' if i % 2 == 0 else 'second'} to "
          f"{'second' if i % 2 == 0 else 'first'}): {seconds * 1000:.0f} ms", flush=True)

for app in (desk_app, laptop_app):
    if message_box(app):
        fail("a client showed a message")
    if card(TITLE, app):
        fail("a board still shows the first title")
titles = [n["title"] for n in service.notes()]
if titles.count(title) != 1 or any(t.startswith(TITLE) and t != title for t in titles):
    fail(f"the service holds {sorted(t for t in titles if t.startswith(TITLE))}")

summary = (f"{len(took)} saves, a save on one on the other's board: {figures(took)} (goal "
           f"p95 {GOAL_S * 1000:.0f} ms); one look at the other board took "
           f"{percentile(looks, 0.5) * 1000:.0f} ms (median)")
print("PASS:", summary)
