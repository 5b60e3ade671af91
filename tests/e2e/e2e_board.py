#!/usr/bin/python3
"""The real client in a real window under Xvfb, against the real local notes service.

Driven through the accessibility bus, as a screen reader sees it: sign in through the dialog,
see the demo notes, search, add a note, pin it, switch to the archived view, and start again
with the token kept in the credential store. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_board.py CLIENT SERVICE
"""
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

CLIENT, SERVICE = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="larkpad-e2e-")
procs = []


@atexit.register
def stop_everything():
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
    shutil.rmtree(work, ignore_errors=True)


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    for name in ("client.log", "service.log", "xvfb.log"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            print(f"--- {name}", file=sys.stderr)
            print(open(path, errors="replace").read()[-4000:], file=sys.stderr)
    sys.exit(1)


def wait_for(what, probe, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    fail(f"timed out waiting for {what}")


def start(args, log, env=None):
    proc = subprocess.Popen(args, stdout=open(os.path.join(work, log), "ab"),
                            stderr=subprocess.STDOUT, env=env)
    procs.append(proc)
    return proc


# --- the service, with the demo account -------------------------------------------------
db = os.path.join(work, "notes.db")
demo_output = subprocess.run([SERVICE, "seed-demo", "--db", db], capture_output=True, text=True,
                        check=True).stdout
email = re.search(r"^email: (.*)$", demo_output, re.M).group(1)
password = re.search(r"^password: (.*)$", demo_output, re.M).group(1)
start([SERVICE, "serve", "--db", db, "--listen", "127.0.0.1:0"], "service.log")
port = wait_for("the service", lambda: re.findall(
    r"^listening on 127\.0\.0\.1:(\d+)$", open(os.path.join(work, "service.log")).read(), re.M))[0]
api = f"http://127.0.0.1:{port}"


def call(method, path, body=None, token=None):
    request = urllib.request.Request(api + path, method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request) as reply:
        return json.loads(reply.read() or b"{}")


# Our own look at the account, beside the client's.
own_token = call("POST", "/api/auth/native-login", {"email": email, "password": password})["token"]


def service_notes(archived=False):
    return call("GET", f"/api/notes?archived={'true' if archived else 'false'}",
                token=own_token)["notes"]


# --- display, keyring, accessibility ---------------------------------------------------
# The first display number that is free, and an Xvfb that stays up on it.
def start_xvfb():
    for number in range(100 + os.getpid() % 50, 400):
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "xvfb.log"), "ab"))
        procs.append(xvfb)
        for _ in range(50):
            if xvfb.poll() is not None:
                break  # taken meanwhile; try the next one
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return f":{number}"
            time.sleep(0.1)
    fail("no display for Xvfb")


display = start_xvfb()
home = os.path.join(work, "home")
os.makedirs(home, mode=0o700)
env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home,
           QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
           TESSELO_API=api)
os.environ.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home)
def display_answers():
    probe = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("xdotool:", probe.stderr.strip(), file=sys.stderr)
    return probe.returncode == 0


wait_for("Xvfb", display_answers)
subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
               input=b"e2e-keyring-pw", env=env, check=True, capture_output=True)

import pyatspi  # noqa: E402  (needs the session bus set up above)


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        try:
            yield from walk(node.getChildAtIndex(i), depth + 1)
        except Exception:
            continue


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        candidate = desktop.getChildAtIndex(i)
        if candidate is not None and candidate.name in ("larkpad", "Larkpad"):
            return candidate
    return None


def find(role, name=None, under=None, showing=False):
    root = under or app()
    found = []
    for node in walk(root):
        try:
            if node.getRoleName() != role or (name is not None and node.name != name):
                continue
            if showing and not node.getState().contains(pyatspi.STATE_SHOWING):
                continue
            found.append(node)
        except Exception:
            continue
    return found


def window(title):
    return find("dialog", title) or find("frame", title)


def set_text(field, text):
    field.queryEditableText().setTextContents(text)


def press(button):
    button.queryAction().doAction(0)


def card_titles():
    board = window("Larkpad")
    if not board:
        return []
    return sorted(label.name for label in find("label", under=board[0], showing=True)
                  if label.name in titles)


titles = {n["title"] for n in service_notes() if n["title"]} | {"E2E quick note"}

# --- first start: sign in through the dialog --------------------------------------------
client = start([CLIENT], "client.log", env)
dialog = wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0]
fields = find("text", under=dialog) + find("password text", under=dialog)
by_name = {f.name: f for f in fields}
if "Work email" not in by_name or "Password" not in by_name:
    fail(f"sign-in fields not found by name: {sorted(by_name)}")
set_text(by_name["Work email"], "  " + email + " ")
set_text(by_name["Password"], "wrong-password")
press(find("push button", "Sign in", under=dialog)[0])
wait_for("the refusal", lambda: [l for l in find("label", under=dialog) if "password" in l.name.lower()
                                 or "incorrect" in l.name.lower() or "wrong" in l.name.lower()])
set_text(by_name["Password"], password)
press(find("push button", "Sign in", under=dialog)[0])

wait_for("the board", lambda: window("Larkpad"))
shown = wait_for("the demo cards", card_titles)
current = {n["title"] for n in service_notes() if n["title"]}
if set(shown) != current:
    fail(f"board shows {shown}, service holds {sorted(current)}")

# Search filters on each keystroke, without asking the service.
search = find("text", "Search notes")[0]
set_text(search, "GROCER")
wait_for("the search result", lambda: card_titles() == ["Groceries"])
set_text(search, "")
wait_for("all cards again", lambda: set(card_titles()) == current)

# Quick add: the note reaches the service and the board.
set_text(find("text", "Title")[0], "  E2E quick note ")
set_text(find("text", "Note text")[0], "written by the end-to-end test\n")
press(find("push button", "Add note")[0])
wait_for("the new card", lambda: "E2E quick note" in card_titles())
added = [n for n in service_notes() if n["title"] == "E2E quick note"]
if len(added) != 1 or added[0]["body"] != "written by the end-to-end test":
    fail(f"service holds {added}")

# Pin it from its card: the service has the flag, and the card says so.
card = [c for c in find("panel", "E2E quick note") + find("frame", "E2E quick note")][0]
press(find("push button", "Pin", under=card)[0])
wait_for("the pin on the service", lambda: [n for n in service_notes()
                                             if n["title"] == "E2E quick note" and n["pinned"]])
wait_for("the pinned card", lambda: [c for c in find("panel", "E2E quick note", showing=True)
                                      + find("frame", "E2E quick note", showing=True)
                                      if find("push button", "Pinned", under=c)])

# The archived view lists what the service archived, and hides the composer.
archived = {n["title"] for n in service_notes(archived=True) if n["title"]}
titles |= archived
archived_button = [n for n in walk(app()) if n.name == "Archived"]
if not archived_button:
    fail("no Archived button")
press(archived_button[0])
wait_for("the archived cards", lambda: set(card_titles()) == archived)
if find("push button", "Add note", showing=True):
    fail("the composer shows in the archived view")

client.terminate()
client.wait(10)

# --- second start: the token from the credential store skips the dialog -----------------
client = start([CLIENT], "client.log", env)
wait_for("the board without signing in", lambda: window("Larkpad"))
if window("Sign in - Larkpad"):
    fail("the sign-in dialog opened although a token was stored")
wait_for("the cards after restart", lambda: "E2E quick note" in card_titles())
stored = subprocess.run(["secret-tool", "search", "--all", "server", "Larkpad"],
                        capture_output=True, text=True, env=env)
if "user = token" not in stored.stdout + stored.stderr:
    fail("no token entry in the credential store")
for root, _, files in os.walk(os.path.join(home, ".config")):
    for f in files:
        if "token" in open(os.path.join(root, f), errors="ignore").read():
            fail(f"a token setting was written to {os.path.join(root, f)}")

print("PASS: sign-in, board, search, quick add, pin, archived view, stored session")
