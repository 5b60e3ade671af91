#!/usr/bin/python3
"""Two devices, one note: two real clients on one local notes service, under Xvfb, driven
through the accessibility bus.

The second client opens a note; the first changes its title and saves. The second then saves
its own edit, which the service refuses as made against an older revision: it asks, and
"Keep both" keeps both edits as two notes. The first client's board shows the second's note
within its reload period, without anyone touching it. Last, a note deleted elsewhere while the
second client edits it: archiving it asks, and "Save as a new note" keeps every edit in a new,
archived note. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_two_devices.py CLIENT SERVICE
"""
import time

from larkpad_e2e import (CLIENT, Service, desktop, fail, find, pyatspi, press, set_text,
                         sign_in, start, text_of, wait_for)

OLD = "Wi-Fi for guests"
FIRST = "Wi-Fi for guests, desk"
SECOND = "Wi-Fi for visitors, laptop"
THIRD = "Wi-Fi for visitors, archived"
CHANGED = "This note was changed on another device after you opened it."
DELETED = "This note was deleted on another device."
# The board looks again every 60 s; the journey allows for a slow machine.
PERIOD_S = 60
SLACK_S = 30

service = Service()
env = desktop(service.origin)


def app_of(proc):
    """The accessibility tree of one client process."""
    desktop_node = pyatspi().Registry.getDesktop(0)
    for i in range(desktop_node.childCount):
        try:
            candidate = desktop_node.getChildAtIndex(i)
            if candidate is not None and candidate.get_process_id() == proc.pid:
                return candidate
        except Exception:
            continue
    return None


def window(title, under):
    return find("dialog", title, under=under) or find("frame", title, under=under)


def card(title, under):
    return find("push button", title, under=under, showing=True)


def editor_of(under):
    return window("Note", under)


def open_editor(title, under):
    press(wait_for(f"the card {title}", lambda: card(title, under))[0])
    return wait_for("the editor", lambda: editor_of(under))[0]


def question(under, text=CHANGED):
    """The box that asks about a note changed (or deleted) elsewhere, as a screen reader meets
    it."""
    for role in ("alert", "dialog"):
        for box in find(role, "Larkpad", under=under):
            if [label for label in find("label", under=box) if label.name == text]:
                return box
    return None


def titles():
    return sorted(note["title"] for note in service.notes())


# --- two clients on one account --------------------------------------------------------------
desk = start([CLIENT], "desk.log", env)
desk_app = wait_for("the first client", lambda: app_of(desk))
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad", desk_app))[0],
        service.email, service.password)
wait_for("the first board", lambda: card(OLD, desk_app))
# The second starts with the session the first stored.
laptop = start([CLIENT], "laptop.log", env)
laptop_app = wait_for("the second client", lambda: app_of(laptop))
wait_for("the second board", lambda: card(OLD, laptop_app))

# --- the second opens the note; the first changes its title meanwhile ----------------------
laptop_editor = open_editor(OLD, laptop_app)
desk_editor = open_editor(OLD, desk_app)
set_text(find("text", "Title", under=desk_editor)[0], FIRST)
press(find("push button", "Save", under=desk_editor)[0])
wait_for("the first editor to close", lambda: not editor_of(desk_app))
wait_for("the first title on the service", lambda: FIRST in titles())

# --- the second saves its own edit: asked, and keeps both -----------------------------------
set_text(find("text", "Title", under=laptop_editor)[0], SECOND)
set_text(find("text", "Labels", under=laptop_editor)[0], "visitors")
press(find("push button", "Save", under=laptop_editor)[0])
box = wait_for("the question about the change elsewhere", lambda: question(laptop_app))
for choice in ("Keep both", "Overwrite", "Back to editing"):
    if not find("push button", choice, under=box):
        fail(f"the question has no button {choice!r}")
if FIRST not in titles() or SECOND in titles():
    fail(f"the service changed before the answer: {titles()}")
press(find("push button", "Keep both", under=box)[0])
wait_for("the second editor to close", lambda: not editor_of(laptop_app))
kept_at = time.monotonic()

# --- both edits are on the service, as two notes -------------------------------------------
wait_for("both notes on the service", lambda: FIRST in titles() and SECOND in titles())
if OLD in titles():
    fail(f"the old title is still on the service: {titles()}")
second = [n for n in service.notes() if n["title"] == SECOND][0]
if second["labels"] != ["visitors"]:
    fail(f"the kept note lost its labels: {second['labels']!r}")
wait_for("both cards on the second board",
         lambda: card(FIRST, laptop_app) and card(SECOND, laptop_app))

# --- the first board shows the second's note by itself --------------------------------------
wait_for("the second's note on the first board", lambda: card(SECOND, desk_app),
         timeout=PERIOD_S + SLACK_S)
shown_after = time.monotonic() - kept_at
if shown_after > PERIOD_S + SLACK_S:
    fail(f"the first board took {shown_after:.0f} s")
if not card(FIRST, desk_app):
    fail("the first board lost its own note")
title_field = find("text", "Search notes", under=desk_app)
if title_field and text_of(title_field[0]):
    fail("the search text changed")

# --- the note is deleted elsewhere while the second edits it: saved as a new note ----------
laptop_editor = open_editor(SECOND, laptop_app)
service.call("DELETE", f"/api/notes/{second['id']}")
set_text(find("text", "Title", under=laptop_editor)[0], THIRD)
press(find("push button", "Archive", under=laptop_editor)[0])
box = wait_for("the question about the note deleted elsewhere",
               lambda: question(laptop_app, DELETED))
for choice in ("Save as a new note", "Back to editing"):
    if not find("push button", choice, under=box):
        fail(f"the question has no button {choice!r}")
press(find("push button", "Save as a new note", under=box)[0])
wait_for("the second editor to close", lambda: not editor_of(laptop_app))
kept = wait_for("the new note on the service",
                lambda: [n for n in service.notes(archived=True) if n["title"] == THIRD])[0]
if kept["labels"] != ["visitors"] or kept["id"] == second["id"]:
    fail(f"the new note is not the edits: {kept!r}")
if SECOND in titles() or THIRD in titles():
    fail(f"the current notes changed: {titles()}")

print(f"PASS: two clients, a change elsewhere asked about, both kept, the first board "
      f"current after {shown_after:.0f} s, a note deleted elsewhere saved as a new one")
