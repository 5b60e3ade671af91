#!/usr/bin/python3
"""The real client in a real window under Xvfb, against the real local notes service.

Driven through the accessibility bus, as a screen reader sees it: sign in through the dialog,
see the demo notes, search, add a note, pin it, switch to the archived view, and start again
with the token kept in the credential store. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_board.py CLIENT SERVICE
"""
import os
import subprocess

from larkpad_e2e import (CLIENT, fail, find, press, set_text, start, wait_for, walk, window,
                         app, desktop, Service)

service = Service()
email, password = service.email, service.password
service_notes = service.notes
env = desktop(service.origin)
home = env["HOME"]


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
card = find("push button", "E2E quick note")[0]
press(find("push button", "Pin", under=card)[0])
wait_for("the pin on the service", lambda: [n for n in service_notes()
                                             if n["title"] == "E2E quick note" and n["pinned"]])
wait_for("the pinned card", lambda: [c for c in find("push button", "E2E quick note", showing=True)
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

# The window carries the application's icon, for the desktop's task bar and switcher.
window_ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Larkpad$"],
                            capture_output=True, text=True, env=env).stdout.split()
icon = subprocess.run(["xprop", "-id", window_ids[0], "_NET_WM_ICON"], capture_output=True,
                      text=True, env=env).stdout if window_ids else ""
if "_NET_WM_ICON(CARDINAL)" not in icon:
    fail(f"the board window has no icon: {icon.strip()[:200]}")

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
