#!/usr/bin/python3
"""The real client under Xvfb while the real local notes service goes away mid-session.

With the service stopped, a reload keeps the cached notes under the offline banner, and a
save in the open editor is kept by the client (no warning, the editor closes, the card says
"Not sent yet", the banner counts it); once the service is back and the window is activated, it
is sent and the mark and the count go. A service killed and started again
still holds every change it acknowledged. A client started while the service is down opens on
its cached notes under the banner, searches them, and drops the banner once the service is
back. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_failure.py CLIENT SERVICE
"""
import re
import subprocess

from larkpad_e2e import (CLIENT, Service, desktop, fail, find, named, press, set_text, sign_in,
                         start, wait_for, window)
from offline_board import activate, app_of, banner_count, is_marked, marked_titles

service = Service()
env = desktop(service.origin)

OLD, NEW = "Wi-Fi for guests", "Wi-Fi, written while offline"
OFFLINE = re.compile(r"^Offline: showing your notes as of .*\d.*\.$")


def card(title):
    return find("push button", title, showing=True)


def offline_banner():
    return [label for label in find("label", showing=True) if OFFLINE.match(label.name or "")]


def message_box():
    """A message box, as a screen reader meets it."""
    for role in ("alert", "dialog"):
        for box in find(role, "Larkpad"):
            return box
    return None


client = start([CLIENT], "client.log", env)
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0], service.email,
        service.password)
wait_for("the board", lambda: card(OLD))

# --- a reload while the service is down keeps the cached notes under the banner ------------
service.stop()
archived = named("Archived")[0]
press(archived)
wait_for("the offline banner", offline_banner)
if card(OLD):
    fail("a current note is shown in the archived view")
service.start()
press(archived)
wait_for("the cards again", lambda: card(OLD))
wait_for("the banner to go", lambda: not offline_banner())

# --- a save while the service is down is kept, marked and counted, and sent once it is back -
press(card(OLD)[0])
editor = wait_for("the editor", lambda: window("Note"))[0]
set_text(find("text", "Title", under=editor)[0], NEW)
service.stop(kill=True)
press(find("push button", "Save", under=editor)[0])
wait_for("the editor to close", lambda: not window("Note"))
if message_box():
    fail("the save warned although the client keeps it: "
         f"{[label.name for label in find('label', under=message_box())]}")
app = app_of(client)
wait_for("the saved card, marked", lambda: [c for c in card(NEW) if is_marked(c)])
if card(OLD):
    fail("the card still shows the old title after the save")
wait_for("the banner counting the change", lambda: banner_count(app) == 1)

service.start()
activate(env, client)
wait_for("the mark to go", lambda: not marked_titles(app), timeout=45)
wait_for("the banner to go", lambda: not offline_banner(), timeout=45)
saved = [n for n in service.notes() if n["title"] == NEW]
if len(saved) != 1 or [n for n in service.notes() if n["title"] == OLD]:
    fail(f"the service holds {len(saved)} notes titled {NEW!r}, or still the old title")

# --- what the service acknowledged outlives a kill -----------------------------------------
service.stop(kill=True)
service.start()
if not [n for n in service.notes() if n["title"] == NEW]:
    fail("the acknowledged edit was lost when the service was killed")

# --- restarted while the service is down: the cached notes under the banner ----------------
client.terminate()
client.wait(10)
service.stop()
client = start([CLIENT], "client-offline.log", env)
wait_for("the cached board", lambda: card(NEW))
wait_for("the offline banner", offline_banner)
every = len(find("push button", showing=True))
search = find("text", "Search notes")[0]
set_text(search, NEW.split(",")[1].strip().upper())
wait_for("the search on the cached notes",
         lambda: card(NEW) and len(find("push button", showing=True)) < every)
set_text(search, "")

# --- the service is back: the banner goes (at once when the window is activated) ---------
service.start()
shown = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Larkpad$"],
                       capture_output=True, text=True, env=env).stdout.split()
if shown:
    subprocess.run(["xdotool", "windowfocus", "--sync", shown[0]], env=env, capture_output=True)
wait_for("the banner to go", lambda: not offline_banner(), timeout=45)
wait_for("the live cards", lambda: card(NEW))

print("PASS: offline banner on the cache, a save while offline kept, marked, counted and sent "
      "once back, nothing lost, a restart offline reads the cache")
