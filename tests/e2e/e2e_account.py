#!/usr/bin/python3
"""The account menu of the real client under Xvfb, against the real local notes service.

Sign in, see the account of the service in the menu's header, pick accents with the keyboard
alone and as a screen reader does, hearing each swatch's name and which is current, see the
accent again after a restart, then sign out: the service refuses the old token, the process
ends and the new one it started shows the sign-in dialog. A popup menu is no child of the application on the accessibility bus; like a screen
reader, the journey meets it and its widgets through the events they send when they show.
Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_account.py CLIENT SERVICE
"""
import atexit
import os
import re
import subprocess
import urllib.error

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

COLOURS = ("Blue", "Green", "Orange", "Red", "Purple", "Teal", "Slate")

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


def swatch(colour):
    """A swatch as a screen reader meets it: a check box named by its colour, checked while it
    is the current accent."""
    return shown("check box", colour)


def has_state(node, state):
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def current_swatches():
    """The swatches that tell a screen reader they are the current accent."""
    return [colour for colour in COLOURS
            if has_state(swatch(colour), pyatspi().STATE_CHECKED)
            and swatch(colour).description == "Current accent"]


def focused_swatch():
    return next((colour for colour in COLOURS
                 if has_state(swatch(colour), pyatspi().STATE_FOCUSED)), None)


def key(name):
    subprocess.run(["xdotool", "key", name], check=True)


def stored_token():
    return subprocess.run(["secret-tool", "lookup", "server", "Larkpad", "user", "token"],
                          capture_output=True, text=True, env=env).stdout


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
for colour in COLOURS:
    wait_for(f"the {colour} swatch", lambda: swatch(colour))
if current_swatches():
    fail(f"a current accent before any pick: {current_swatches()}")

# The keyboard alone: down the entries to the Theme row, along it, and Return picks.
for _ in range(8):
    if focused_swatch():
        break
    key("Down")
    wait_for("the menu to move", lambda: True)
wait_for("a swatch with the focus", lambda: focused_swatch() == "Blue")
for _ in range(3):
    key("Right")
wait_for("the focus on Red", lambda: focused_swatch() == "Red")
if current_swatches():
    fail("moving along the swatches picked one")
key("Return")
wait_for("Red stored", lambda: accent_setting() == "#C62F22")
wait_for("Red as the current accent", lambda: current_swatches() == ["Red"])
key("Tab")
wait_for("the focus on Purple", lambda: focused_swatch() == "Purple")
key("space")
wait_for("Purple stored", lambda: accent_setting() == "#6D3BD1")
wait_for("Purple as the current accent", lambda: current_swatches() == ["Purple"])

# As a screen reader presses it.
press(swatch("Teal"))
wait_for("the stored accent", lambda: accent_setting() == "#0F8F8F")
wait_for("Teal as the current accent", lambda: current_swatches() == ["Teal"])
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
wait_for("Teal still current after the restart", lambda: current_swatches() == ["Teal"])
old_token = stored_token()
if not old_token:
    fail("no token in the credential store before signing out")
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
try:
    service.call("GET", "/api/me", token=old_token)
    fail("the service still accepts the token after signing out")
except urllib.error.HTTPError as refused:
    if refused.code != 401:
        fail(f"the old token got {refused.code}, not 401")
if accent_setting() != "#0F8F8F":
    fail(f"sign-out changed the accent to {accent_setting()}")

# Signed in again, the accent is still there.
sign_in(dialog, service.email, service.password)
signed_in_board()
wait_colour("#0F8F8F")

print("PASS: account header, accents by keyboard and screen reader, accent across restarts, "
      "sign-out ends the session and restarts at the sign-in dialog")
