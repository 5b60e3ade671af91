#!/usr/bin/python3
"""Writing while the service is away, in the real client under Xvfb against the real local
notes service, driven through the accessibility bus.

With the service stopped (its database kept): a note added, one edited and saved, one
archived, one deleted and one pinned. Each is done at once (the composer empties, the editor
closes, no warning), the cards that remain carry "Not sent yet", and the offline banner counts
the notes that wait. The client is killed with SIGKILL and started again, still offline: the
board comes from its local store with the same marks. The service comes back on the same
database and port, the window is activated, and the client sends what waited: read from the
service itself, every change is there exactly once, and the marks and the banner are gone. Run
inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_offline.py CLIENT SERVICE
"""
import time

from larkpad_e2e import (CLIENT, Service, desktop, fail, find, named, press, set_text, sign_in,
                         start, wait_for)
from offline_board import (CONFLICTED, activate, add_note, app_of, banner, banner_count, card,
                           composer_empty, editor_of, is_marked, marked_titles, message_box,
                           open_editor, window)

ADDED, ADDED_BODY = "Packing list, written offline", "Charger\nPassport"
EDITED_OLD, EDITED = "Wi-Fi for guests", "Wi-Fi for guests, changed offline"
ARCHIVED = "Recipe: lentil soup"
DELETED = "Book list"
PINNED = "Groceries"
# Nothing waits for the network: a refused connection is known at once. This only bounds how
# long a busy machine may take to show what was done.
AT_ONCE_S = 10

service = Service()
env = desktop(service.origin)
before = {n["title"]: n for n in service.notes()}
before_archived = {n["title"]: n for n in service.notes(archived=True)}
for title in (EDITED_OLD, ARCHIVED, DELETED, PINNED):
    if title not in before:
        fail(f"the demo account has no current note {title!r}")
if before[PINNED]["pinned"]:
    fail(f"{PINNED!r} is pinned already")


def no_warning(app, what):
    box = message_box(app)
    if box:
        texts = [label.name for label in find("label", under=box)]
        fail(f"{what} warned while offline: {texts}")


def done_at_once(what, probe, app):
    started = time.monotonic()
    wait_for(what, probe, timeout=AT_ONCE_S)
    no_warning(app, what)
    return time.monotonic() - started


client = start([CLIENT], "client.log", env)
app = wait_for("the client", lambda: app_of(client))
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad", app))[0],
        service.email, service.password)
wait_for("the board", lambda: card(EDITED_OLD, app))
if marked_titles(app):
    fail(f"cards marked before anything was done: {marked_titles(app)}")

# --- the service goes away; the changes are kept and marked --------------------------------
service.stop()
took = {}

title_field = add_note(ADDED, ADDED_BODY, app)
took["add"] = done_at_once("the composer to empty", lambda: composer_empty(title_field), app)
wait_for("the added card, marked", lambda: [c for c in card(ADDED, app) if is_marked(c)])

editor = open_editor(EDITED_OLD, app)
set_text(find("text", "Title", under=editor)[0], EDITED)
press(find("push button", "Save", under=editor)[0])
took["save"] = done_at_once("the editor to close after Save", lambda: not editor_of(app), app)
wait_for("the edited card, marked", lambda: [c for c in card(EDITED, app) if is_marked(c)])

editor = open_editor(ARCHIVED, app)
press(find("push button", "Archive", under=editor)[0])
took["archive"] = done_at_once("the editor to close after Archive", lambda: not editor_of(app),
                               app)
wait_for("the archived card to leave the board", lambda: not card(ARCHIVED, app))

editor = open_editor(DELETED, app)
press(find("push button", "Delete", under=editor)[0])
question = wait_for("the question before deleting",
                    lambda: message_box(app, "Delete this note?"))
press(find("push button", "Yes", under=question)[0])
took["delete"] = done_at_once("the editor to close after Delete", lambda: not editor_of(app),
                              app)
wait_for("the deleted card to leave the board", lambda: not card(DELETED, app))

started = time.monotonic()
press(find("push button", "Pin", under=card(PINNED, app)[0])[0])
wait_for("the pinned card, marked", lambda: [
    c for c in card(PINNED, app) if is_marked(c) and find("push button", "Pinned", under=c)
], timeout=AT_ONCE_S)
no_warning(app, "the pin")
took["pin"] = time.monotonic() - started

WAITING = 5
wait_for(f"the banner counting {WAITING} changes", lambda: banner_count(app) == WAITING)
SHOWN_MARKED = sorted([ADDED, EDITED, PINNED])
if marked_titles(app) != SHOWN_MARKED:
    fail(f"marked cards {marked_titles(app)}, expected {SHOWN_MARKED}")

# The archived note is marked in its own view.
press(named("Archived")[0])
wait_for("the archived card, marked", lambda: [c for c in card(ARCHIVED, app) if is_marked(c)])
press(named("Archived")[0])
wait_for("the current view again", lambda: card(EDITED, app))

# --- killed and started again, still offline: the same board from the local store ---------
client.kill()
client.wait(10)
client = start([CLIENT], "client-offline.log", env)
app = wait_for("the client again", lambda: app_of(client))
wait_for("the board from the local store", lambda: card(EDITED, app) and card(ADDED, app))
wait_for("the marks again", lambda: marked_titles(app) == SHOWN_MARKED)
wait_for(f"the banner counting {WAITING} changes again", lambda: banner_count(app) == WAITING)
for gone in (EDITED_OLD, ARCHIVED, DELETED):
    if card(gone, app):
        fail(f"the card {gone!r} is back after the restart")

# --- the service comes back; activating the window sends what waited ---------------------
service.start()
back_at = time.monotonic()
activate(env, client)
wait_for("the marks to go", lambda: not marked_titles(app), timeout=45)
wait_for("the banner to go", lambda: banner(app) is None, timeout=45)
sent_after = time.monotonic() - back_at

# --- read from the service itself: every change once ---------------------------------------
current = service.notes()
archived = service.notes(archived=True)
titles = [n["title"] for n in current]
archived_titles = [n["title"] for n in archived]
for title, where, expected in ((ADDED, titles, 1), (EDITED, titles, 1), (EDITED_OLD, titles, 0),
                               (PINNED, titles, 1), (ARCHIVED, titles, 0),
                               (ARCHIVED, archived_titles, 1), (DELETED, titles, 0),
                               (DELETED, archived_titles, 0)):
    if where.count(title) != expected:
        fail(f"{title!r} is on the service {where.count(title)} times, expected {expected}: "
             f"{sorted(titles)} / archived {sorted(archived_titles)}")
if [t for t in titles + archived_titles if CONFLICTED in t]:
    fail(f"a conflicted copy was made: {sorted(titles + archived_titles)}")
if len(current) != len(before) - 1 or len(archived) != len(before_archived) + 1:
    fail(f"{len(current)} current and {len(archived)} archived notes on the service, expected "
         f"{len(before) - 1} and {len(before_archived) + 1}")
added = [n for n in current if n["title"] == ADDED][0]
if added["body"] != ADDED_BODY:
    fail(f"the added note's text is {added['body']!r}")
edited = [n for n in current if n["title"] == EDITED][0]
if edited["id"] != before[EDITED_OLD]["id"] or edited["body"] != before[EDITED_OLD]["body"]:
    fail(f"the edit did not land on its note: {edited!r}")
if not [n for n in current if n["title"] == PINNED][0]["pinned"]:
    fail(f"{PINNED!r} is not pinned on the service")
moved = [n for n in archived if n["title"] == ARCHIVED][0]
if moved["id"] != before[ARCHIVED]["id"]:
    fail("the archived note is another note than the one archived")
if any(n["id"] == before[DELETED]["id"] for n in current + archived):
    fail("the deleted note is still on the service")
wait_for("the board to match the service", lambda: card(ADDED, app) and card(EDITED, app))

print("PASS: five offline changes done at once (" +
      ", ".join(f"{what} {s:.1f} s" for what, s in took.items()) +
      f"), marked and counted, kept across a SIGKILL, each on the service once "
      f"{sent_after:.1f} s after it came back")
