#!/usr/bin/python3
"""The account menu of the real client under Xvfb, against the real local notes service.

Sign in, see the account of the service in the menu's header, pick an accent and see it again
after a restart, then sign out: the process ends and the new one it started shows the sign-in
dialog. A popup menu is no child of the application on the accessibility bus; like a screen
reader, the journey meets it and its widgets through the events they send when they show.
Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_account.py CLIENT SERVICE
"""
import atexit
import os
import re
import subprocess

from larkpad_e2e import (CLIENT, app, desktop, fail, find, press, pyatspi, sign_in, start,
                         wait_for, walk, window, Service)
from gi.repository import GLib

service = Service()
env = desktop(service.origin)
home = env["HOME"]
account = service.call("GET", "/api/me")
name, email = account["user"]["name"], account["user"]["email"]
plan = account["plan_label"] + ("  \u00b7  Tesselo included"
                                if account.get("tesselo", {}).get("included") else "")

# --- what shows on screen, as the accessibility events announce it ---------------------
showing = {}


def on_showing(event):
    try:
        if event.detail1:
            showing[(event.source.getRoleName(), event.source.name)] = event.source
    except Exception:
        pass


pyatspi().Registry.registerEventListener(on_showing, "object:state-changed:showing")


def shown(role, name):
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)
    return showing.get((role, name))


def extents(node):
    return node.queryComponent().getExtents(pyatspi().DESKTOP_COORDS)


def account_button():
    return wait_for("the account button", lambda: find("push button", "Account", showing=True))[0]


def open_menu():
    showing.clear()
    box = extents(account_button())
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                    str(box.y + box.height // 2), "click", "1"], check=True)
    return wait_for("the account menu", lambda: shown("popup menu", "Account"))


def close_menu():
    subprocess.run(["xdotool", "key", "Escape"], check=True)


def button_colour():
    """The colour of the account button's circle, above its initials."""
    box = extents(account_button())
    pixel = subprocess.run(["/usr/bin/import", "-window", "root", "-crop",
                            f"1x1+{box.x + box.width // 2}+{box.y + 3}", "-depth", "8", "txt:-"],
                           capture_output=True, text=True, check=True).stdout
    return re.search(r"#([0-9A-F]{6})", pixel).group(0)


def wait_colour(hex_colour):
    wait_for(f"the account button in {hex_colour}", lambda: button_colour() == hex_colour)


def accent_setting():
    path = os.path.join(home, ".config", "Tesselo", "Notes.conf")
    if not os.path.exists(path):
        return None
    found = re.search(r"^accent=(.*)$", open(path).read(), re.M)
    return found.group(1) if found else None


def token_stored():
    stored = subprocess.run(["secret-tool", "search", "--all", "server", "Larkpad"],
                            capture_output=True, text=True, env=env)
    return "user = token" in stored.stdout + stored.stderr


def signed_in_board():
    wait_for("the board", lambda: window("Larkpad"))
    wait_for("the account in the button's description",
             lambda: account_button().description == name)




@atexit.register
def stop_successors():
    """Sign-out starts a client detached from this journey: end the ones with this home."""
    client_exe = os.path.realpath(CLIENT)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != client_exe:
                continue
            environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            if f"HOME={home}".encode() in environ:
                os.kill(int(pid), 15)
        except OSError:
            continue


# --- first start: sign in, see the account, pick an accent ------------------------------
client = start([CLIENT], "client.log", env)
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0],
        service.email, service.password)
signed_in_board()
wait_colour("#2F6FED")
if accent_setting() is not None:
    fail("an accent was stored before any pick")

menu = open_menu()
for role, text in (("label", name), ("label", email), ("label", plan)):
    wait_for(f"the header line {text!r}", lambda: shown(role, text))
entries = [node.name for node in walk(menu) if node.getRoleName() == "menu item"]
for entry in ("Profile settings", "Check for updates", "Sign out"):
    if entry not in entries:
        fail(f"no menu entry {entry!r} among {entries}")
for colour in ("Blue", "Green", "Orange", "Red", "Purple", "Teal", "Slate"):
    wait_for(f"the {colour} swatch", lambda: shown("push button", colour))
press(shown("push button", "Teal"))
wait_for("the stored accent", lambda: accent_setting() == "#0F8F8F")
close_menu()
wait_colour("#0F8F8F")

client.terminate()
client.wait(10)

# --- second start: the accent is read back ----------------------------------------------
client = start([CLIENT], "client.log", env)
signed_in_board()
wait_colour("#0F8F8F")

# --- sign out: this process ends, a new one asks to sign in -----------------------------
menu = open_menu()
sign_out = [node for node in walk(menu)
            if node.getRoleName() == "menu item" and node.name == "Sign out"]
if not sign_out:
    fail("no Sign out entry")
try:
    press(sign_out[0])
except Exception:
    pass  # the client may quit before it answers
try:
    code = client.wait(15)
except subprocess.TimeoutExpired:
    fail("the client did not quit after signing out")
if code != 0:
    fail(f"the client quit with code {code} after signing out")

dialog = wait_for("the sign-in dialog of the new process", lambda: window("Sign in - Larkpad"))[0]
successor = app().get_process_id()
if successor == client.pid:
    fail("the sign-in dialog belongs to the old process")


if os.readlink(f"/proc/{successor}/exe") != os.path.realpath(CLIENT):
    fail(f"the new process runs {os.readlink(f'/proc/{successor}/exe')}")
if token_stored():
    fail("the token is still in the credential store after signing out")
if accent_setting() != "#0F8F8F":
    fail(f"sign-out changed the accent to {accent_setting()}")

# Signed in again, the accent is still there.
sign_in(dialog, service.email, service.password)
signed_in_board()
wait_colour("#0F8F8F")

print("PASS: account header, accent across restarts, sign-out restarts at the sign-in dialog")
