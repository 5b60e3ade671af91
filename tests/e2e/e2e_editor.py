#!/usr/bin/python3
"""The note editor in the real client, under Xvfb, against the real local notes service.

Driven through the accessibility bus, as a screen reader user would: open a card, change its
title, colour, labels and turn its text into a checklist, save, and find the change on the
service and on the card; then archive it and find it under Archived. Run inside its own D-Bus
session:

    dbus-run-session -- /usr/bin/python3 e2e_editor.py CLIENT SERVICE [--shot EDITOR.png]

With --shot it also saves a picture of the editor as it stands before saving.
"""
import subprocess
import sys

from larkpad_e2e import (CLIENT, Service, desktop, fail, find, named, press, set_text, sign_in,
                         start, text_of, wait_for, window)

shot = sys.argv[sys.argv.index("--shot") + 1] if "--shot" in sys.argv else None

service = Service()
env = desktop(service.origin)
SWITCHED = "Shopping, switched"
service.call("POST", "/api/notes", {"title": SWITCHED, "body": "milk\n\n  eggs\u00a0x\n"})

OLD, NEW = "Wi-Fi for guests", "Wi-Fi for visitors"


def card(title, showing=True):
    return find("push button", title, showing=showing)


def open_editor(title):
    press(wait_for(f"the card {title}", lambda: card(title))[0])
    return wait_for("the editor", lambda: window("Note"))[0]


def one(role, name, under):
    found = find(role, name, under=under)
    if len(found) != 1:
        fail(f"{len(found)} {role} named {name!r} in the editor")
    return found[0]


client = start([CLIENT], "client.log", env)
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0], service.email,
        service.password)
wait_for("the board", lambda: window("Larkpad"))

# --- open a text note and edit everything ------------------------------------------------
editor = open_editor(OLD)
title = one("text", "Title", editor)
if text_of(title) != OLD:
    fail(f"the editor opened with the title {text_of(title)!r}")
set_text(title, NEW)
press(one("check box", "Green", editor))
set_text(one("text", "Labels", editor), " office,, guests ")

# Into checklist mode: one empty row appears; a second one comes from "+ Add item".
press(one("check box", "Checklist", editor))
row = wait_for("the first row", lambda: find("text", "Checklist item", under=editor,
                                             showing=True))
set_text(row[0], "  Print the code ")
press(one("push button", "+ Add item", editor))
rows = wait_for("the second row", lambda: [
    r for r in [find("text", "Checklist item", under=editor, showing=True)] if len(r) == 2])[0]
set_text(rows[1], "Tell reception")
press(find("check box", "Done", under=editor, showing=True)[0])

if shot:
    wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Note$"],
                         capture_output=True, text=True, env=env).stdout.split()
    if not wid:
        fail("no editor window for the screenshot")
    subprocess.run(["/usr/bin/import", "-window", wid[0], shot], check=True, env=env)

press(one("push button", "Save", editor))
wait_for("the editor to close", lambda: not window("Note"))

# --- the change is on the service and on the card ----------------------------------------
saved = wait_for("the saved note", lambda: [n for n in service.notes() if n["title"] == NEW])
note = saved[0]
expected = {"color": "#E7F6E9", "labels": ["office", "guests"], "body": "",
            "checklist": [{"text": "Print the code", "done": True},
                          {"text": "Tell reception", "done": False}]}
for key, value in expected.items():
    if note.get(key) != value:
        fail(f"service holds {key} = {note.get(key)!r}, expected {value!r}")
if [n for n in service.notes() if n["title"] == OLD]:
    fail("the old title is still on the service")
shown = wait_for("the edited card", lambda: card(NEW))[0]
texts = {label.name for label in find("label", under=shown)}
for text in ("☑ Print the code", "☐ Tell reception", "🏷 office · guests"):
    if text not in texts:
        fail(f"the card does not show {text!r}: {sorted(texts)}")

# --- archive it: gone from the board, listed under Archived --------------------------------
editor = open_editor(NEW)
press(one("push button", "Archive", editor))
wait_for("the editor to close", lambda: not window("Note"))
wait_for("the card to leave the board", lambda: not card(NEW))
if not [n for n in service.notes(archived=True) if n["title"] == NEW]:
    fail("the service does not list the note as archived")
press(named("Archived")[0])
wait_for("the card under Archived", lambda: card(NEW))
editor = open_editor(NEW)
one("push button", "Unarchive", editor)
press(one("push button", "Cancel", editor))
wait_for("the editor to close", lambda: not window("Note"))

# --- the mode switch moves the text into items and back, and the service keeps it -------------
press(named("Archived")[0])
def switch_and_save(expected_body, expected_items):
    editor = open_editor(SWITCHED)
    press(one("check box", "Checklist", editor))
    press(one("push button", "Save", editor))
    wait_for("the editor to close", lambda: not window("Note"))
    note = wait_for("the switched note", lambda: [
        n for n in service.notes() if n["title"] == SWITCHED and n["body"] == expected_body
        and n["checklist"] == expected_items])[0]
    return note


switch_and_save("", [{"text": "milk", "done": False}, {"text": "eggs\u00a0x", "done": False}])
wait_for("the items on the card", lambda: [label for label in find("label", under=card(SWITCHED)[0])
                                           if label.name == "☐ eggs\u00a0x"])
switch_and_save("milk\neggs\u00a0x", [])

print("PASS: open, edit title, colour, labels and checklist, save, archive, switch modes")
