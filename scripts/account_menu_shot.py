#!/usr/bin/python3
"""Takes the picture of the open account menu (see screenshot-account.sh): the real client
under Xvfb, signed in to a fresh local service with the demo account, its window as wide as the
screen so the menu opens inside it. Runs inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 account_menu_shot.py CLIENT SERVICE OUT
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from larkpad_e2e import (CLIENT, desktop, fail, find, pyatspi, sign_in, start,  # noqa: E402
                         wait_for, window, Service)
from gi.repository import GLib  # noqa: E402

out = os.path.abspath(sys.argv[3])
service = Service()
env = desktop(service.origin)
menus = []


def on_showing(event):
    try:
        if event.detail1 and event.source.getRoleName() == "popup menu":
            menus.append(event.source)
    except Exception:
        pass


def menu_shown():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)
    return menus


def extents(node):
    return node.queryComponent().getExtents(pyatspi().DESKTOP_COORDS)


pyatspi().Registry.registerEventListener(on_showing, "object:state-changed:showing")
start([CLIENT], "client.log", env)
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0],
        service.email, service.password)
wait_for("the board", lambda: window("Larkpad"))
board = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Larkpad$"],
                       capture_output=True, text=True, check=True).stdout.split()[0]
subprocess.run(["xdotool", "windowsize", "--sync", board, "1280", "800"], check=True)
button = wait_for("the account", lambda: [b for b in find("push button", "Account", showing=True)
                                           if b.description])[0]
time.sleep(1)  # let the cards settle at the new width
box = extents(button)
subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                str(box.y + box.height // 2), "click", "1"], check=True)
menu = extents(wait_for("the account menu", menu_shown)[0])
time.sleep(0.5)
left = max(0, menu.x + menu.width - 900)
height = menu.y + menu.height + 140
subprocess.run(["/usr/bin/import", "-window", "root", "-crop",
                f"{1280 - left}x{height}+{left}+0", "+repage", out], check=True)
if not os.path.exists(out):
    fail("no picture taken")
print(f"saved {out}")
