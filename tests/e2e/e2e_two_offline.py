#!/usr/bin/python3
"""Two devices editing the same notes while the service is away: two real client processes,
each with a home (settings, local store) of its own, on one account of the real local notes
service, under Xvfb, driven through the accessibility bus.

The service stops; both clients edit the same five notes and save: different fields (the
colour on one, the title on the other), different lines of a text, the same line of a text,
a label added on each side, and a checklist item ticked on one and removed on the other. The
service comes back on its database and port and both windows are activated. Read from the
service itself: every word either side typed is there, in the merged note or, for the same
line, in the one conflicted copy; the rest merged as the merge's rules say; no note is there
twice; one of the two boards said once that a version was kept as a separate note.

With --fast-clock the second client runs a day ahead (faketime): the outcome is the same, as
the merge looks at no clock. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_two_offline.py CLIENT SERVICE [--fast-clock]
"""
import argparse
import time

from larkpad_e2e import (CLIENT, Service, desktop, fail, named, press, set_text, text_of,
                         wait_for)
from offline_board import (CONFLICTED, activate, card, editor_of, find, is_marked, marked_titles,
                           message_box, open_editor)
from two_clients import second_home, start_client

options = argparse.ArgumentParser()
options.add_argument("client")
options.add_argument("service")
options.add_argument("--fast-clock", action="store_true",
                     help="run the second client a day ahead under faketime")
args = options.parse_args()

FIELDS, FIELDS_RENAMED = "Row fields", "Row fields renamed-laptop"
LINES, LINES_BODY = "Row lines", "one\ntwo\nthree\nfour\nfive"
SAME, SAME_BODY = "Row same line", "one\ntwo\nthree"
LABELS = "Row labels"
ITEMS = "Row checklist"
GREEN = "#E7F6E9"
KEPT_AS_COPY = (f"\u201c{SAME}\u201d was also changed on another device. Your version was kept "
                f"as a separate note.")

service = Service()
for note in (
        {"title": FIELDS, "body": "fields body"},
        {"title": LINES, "body": LINES_BODY},
        {"title": SAME, "body": SAME_BODY},
        {"title": LABELS, "body": "labels body", "labels": ["base"]},
        {"title": ITEMS, "checklist": [{"text": t, "done": False}
                                       for t in ("milk", "eggs", "bread")]}):
    service.call("POST", "/api/notes", note)
before = service.notes()
before_archived = service.notes(archived=True)

env = desktop(service.origin)
desk, desk_app = start_client([CLIENT], "desk.log", env, service, ITEMS)
laptop_args = (["faketime", "-f", "+1d", CLIENT] if args.fast_clock else [CLIENT])
laptop, laptop_app = start_client(laptop_args, "laptop.log", second_home(env, "laptop"),
                                  service, ITEMS)
if args.fast_clock:
    with open(f"/proc/{laptop.pid}/maps") as maps:
        if "libfaketime" not in maps.read():
            fail("the second client runs without faketime's library")

# --- the service goes away; both edit the same notes -----------------------------------------
service.stop()


def edit(app, title, change, now_titled=None):
    """Opens the note, lets change fill the editor, saves: offline, the editor closes at once
    and the card is marked."""
    editor = open_editor(title, app)
    change(editor)
    press(find("push button", "Save", under=editor)[0])
    wait_for(f"the editor of {title!r} to close", lambda: not editor_of(app), timeout=10)
    box = message_box(app)
    if box:
        fail(f"saving {title!r} offline warned: {[l.name for l in find('label', under=box)]}")
    shown = now_titled or title
    wait_for(f"the card {shown!r}, marked",
             lambda: [c for c in card(shown, app) if is_marked(c)], timeout=10)


def set_field(name, text):
    return lambda editor: set_text(find("text", name, under=editor)[0], text)


def colour(name):
    def pick(editor):
        swatch = [n for n in named(name, under=editor) if n.getRoleName() != "label"]
        if not swatch:
            fail(f"no swatch {name!r} in the editor")
        press(swatch[0])
    return pick


def item_row(editor, text):
    for field in find("text", "Checklist item", under=editor, showing=True):
        if text_of(field) == text:
            return field.parent
    fail(f"no checklist item {text!r} in the editor")


def tick(text):
    return lambda editor: press(find("check box", "Done", under=item_row(editor, text))[0])


def remove(text):
    return lambda editor: press(find("push button", "Remove item", under=item_row(editor, text))[0])


def both(*changes):
    def run(editor):
        for change in changes:
            change(editor)
    return run


started = time.monotonic()
# Different fields.
edit(desk_app, FIELDS, colour("Green"))
edit(laptop_app, FIELDS, set_field("Title", FIELDS_RENAMED), FIELDS_RENAMED)
# Different lines of one text (the first and the last: neither overlaps nor touches the other).
edit(desk_app, LINES, set_field("Note text", "one desk-apple\ntwo\nthree\nfour\nfive"))
edit(laptop_app, LINES, set_field("Note text", "one\ntwo\nthree\nfour\nfive laptop-pear"))
# The same line.
edit(desk_app, SAME, set_field("Note text", "one\ntwo desk-kiwi\nthree"))
edit(laptop_app, SAME, set_field("Note text", "one\ntwo laptop-plum\nthree"))
# A label added on each side.
edit(desk_app, LABELS, set_field("Labels", "base, desk-label"))
edit(laptop_app, LABELS, set_field("Labels", "base, laptop-label"))
# An item ticked on one side (with another) and removed on the other.
edit(desk_app, ITEMS, both(tick("eggs"), tick("milk")))
edit(laptop_app, ITEMS, remove("eggs"))
edited_in = time.monotonic() - started
for app, name in ((desk_app, "first"), (laptop_app, "second")):
    if len(marked_titles(app)) != 5:
        fail(f"the {name} client marks {marked_titles(app)}")

# --- the service comes back; both windows are activated ------------------------------------
service.start()
back_at = time.monotonic()
activate(env, desk)
wait_for("the first client's marks to go", lambda: not marked_titles(desk_app), timeout=45)
first_sent = time.monotonic() - back_at
activate(env, laptop)
wait_for("the second client's marks to go", lambda: not marked_titles(laptop_app), timeout=45)
sent_after = time.monotonic() - back_at

# --- read from the service itself ----------------------------------------------------------
current = service.notes()
archived = service.notes(archived=True)
titles = sorted(n["title"] for n in current)
by_title = {n["title"]: n for n in current}
copy_title = f"{SAME} {CONFLICTED}"
expected_titles = sorted([n["title"] for n in before if n["title"] != FIELDS] +
                         [FIELDS_RENAMED, copy_title])
if titles != expected_titles:
    fail(f"the notes on the service are {titles}, expected {expected_titles}")
if len(archived) != len(before_archived):
    fail(f"{len(archived)} archived notes, expected {len(before_archived)}")
ids = {n["title"]: n["id"] for n in before}

fields = by_title[FIELDS_RENAMED]
if fields["id"] != ids[FIELDS] or fields["color"].upper() != GREEN:
    fail(f"different fields did not merge: {fields!r}")
lines = by_title[LINES]
if lines["body"] != "one desk-apple\ntwo\nthree\nfour\nfive laptop-pear":
    fail(f"different lines did not merge: {lines['body']!r}")
same, copy = by_title[SAME], by_title[copy_title]
if same["id"] != ids[SAME]:
    fail("the note changed on both sides is another note")
kept = sorted([same["body"], copy["body"]])
if kept != ["one\ntwo desk-kiwi\nthree", "one\ntwo laptop-plum\nthree"]:
    fail(f"the same line: the note and its copy hold {kept!r}")
labels = by_title[LABELS]
if sorted(labels["labels"]) != ["base", "desk-label", "laptop-label"]:
    fail(f"labels did not merge as sets: {labels['labels']!r}")
items = by_title[ITEMS]["checklist"]
if items != [{"text": "milk", "done": True}, {"text": "bread", "done": False}]:
    fail(f"the checklist did not merge by item: {items!r}")

# Every word typed, somewhere on the service.
everything = " ".join(f"{n['title']} {n['body']} {' '.join(n['labels'])} "
                      f"{' '.join(i['text'] for i in n['checklist'])}" for n in current)
for word in ("renamed-laptop", "desk-apple", "laptop-pear", "desk-kiwi", "laptop-plum",
             "desk-label", "laptop-label"):
    if everything.count(word) != 1:
        fail(f"{word!r} is on the service {everything.count(word)} times")

# --- the boards: the copy shown on both, the notice said once ------------------------------
for app, name in ((desk_app, "first"), (laptop_app, "second")):
    wait_for(f"the conflicted copy and the merged title on the {name} board",
             lambda: card(copy_title, app) and card(FIELDS_RENAMED, app), timeout=15)
notices = [box for app in (desk_app, laptop_app)
           for box in [message_box(app, KEPT_AS_COPY)] if box]
if len(notices) != 1:
    fail(f"the notice of the kept copy shown {len(notices)} times")
for app in (desk_app, laptop_app):
    if len(find("label", KEPT_AS_COPY, under=app)) > 1:
        fail("one board says twice that the copy was kept")

clock = "the second client a day ahead, " if args.fast_clock else ""
print(f"PASS: two clients ({clock}five notes edited on both offline in {edited_in:.1f} s): "
      f"fields, lines and labels merged, a tick and a removal merged by item, the same line "
      f"kept as one conflicted copy, every word on the service once, "
      f"{first_sent:.1f} and {sent_after:.1f} s from the service's return to each sent")
