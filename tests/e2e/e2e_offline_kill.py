#!/usr/bin/python3
"""SIGKILL at random moments while the real client saves offline, under Xvfb, against the real
local notes service, driven through the accessibility bus.

Each round starts the client with the service down, adds notes in the composer or edits
titles in the editor, and kills the client with SIGKILL a random while after pressing the last
button; or, as its last change, types an edit into the editor and is killed while the editor is
still open. What the board showed as saved before a kill (the card with its new title) must be
on the next start's board, marked and counted, and in the end on the service exactly once; what
it did not show yet may be there or not, but never twice. A start after a kill in the editor
may ask to restore the edits (and must, when the kill came well after the draft interval): it
is answered Restore or Discard at random, and restored edits saved must reach the service like
any other. At the end the service comes back,
the client starts and sends, and the service is read directly. Run inside its own D-Bus
session:

    dbus-run-session -- /usr/bin/python3 e2e_offline_kill.py CLIENT SERVICE \\
        [--rounds N] [--start S]

The random start is printed; --start with it replays the same rounds, choices and delays.
"""
import argparse
import random
import sys
import threading
import time

import re

from larkpad_e2e import (CLIENT, Service, desktop, fail, press, set_text, sign_in, start, text_of,
                         wait_for)
from offline_board import (CONFLICTED, add_note, app_of, banner, banner_count, card, cards,
                           editor_of, find, is_marked, marked_titles, message_box, open_editor,
                           type_keys, window)

options = argparse.ArgumentParser()
options.add_argument("client")
options.add_argument("service")
options.add_argument("--rounds", type=int, default=20)
options.add_argument("--start", type=int, default=None)
args = options.parse_args()
random_start = args.start if args.start is not None else random.randrange(1 << 31)
print(f"random start {random_start} (replay: --rounds {args.rounds} --start {random_start})",
      flush=True)
rng = random.Random(random_start)

EDITED = " edited"
# The kill comes this long at most after the last press: from before the change is kept to
# well after it is shown.
LONGEST_DELAY_S = 0.8
# A kill while the editor is open comes this long at most after the last key; one at least
# ASKS_AFTER_S after it finds the edits kept (the draft interval is 2 s).
LONGEST_TYPING_DELAY_S = 3.5
ASKS_AFTER_S = 3.0
# How long a start is watched for the question when it need not ask.
MAY_ASK_S = 2
RESTORE_QUESTION = re.compile("^Larkpad closed while you were editing \u201c(.*)\u201d\\. "
                              "Restore your edits\\?$")


class Tracked:
    """One note the rounds changed: added by them, or a note of the demo account whose title
    they edited. must: the board showed it (so it was kept); edited_must: likewise its edit."""

    def __init__(self, title, added):
        self.title = title
        self.added = added
        self.must = not added
        self.edit_tried = False
        self.edited_must = False

    def names(self):
        return (self.title, self.title + EDITED)


service = Service()
env = desktop(service.origin)
demo_titles = [n["title"] for n in service.notes() if n["title"]]
tracked = {}  # title as added (or as in the demo account) -> Tracked


def shown_saved(change):
    """Whether the board shows change as done: its card under the new title, no editor."""
    kind, note = change
    if kind == "add":
        return bool(card(note.title, app))
    if kind == "typing":
        return False  # killed with the editor open: never saved
    return not editor_of(app) and bool(card(note.title + EDITED, app))


def record(change):
    kind, note = change
    if kind == "add":
        note.must = True
    else:
        note.edited_must = True


def check_board_after_start(round_no, touched):
    """What the last round showed before the kill is on the board again (at its top, as the
    latest changes), marked; the banner counts every note that waits. A change not seen before
    the kill but on the board now was kept: it must reach the service too."""
    wait_for("the offline banner", lambda: banner(app) is not None)
    board = dict(cards(app))
    for note in touched:
        present = {name for name in note.names() if name in board}
        if note.added and not note.must and present:
            note.must = True
        if note.edit_tried and not note.edited_must and note.title + EDITED in present:
            note.edited_must = True
        if note.must and not present:
            fail(f"round {round_no}: {note.title!r}, shown as saved, is not on the board")
        if note.edited_must and note.title + EDITED not in present:
            fail(f"round {round_no}: the edit of {note.title!r}, shown as saved, is gone")
        if len(present) > 1:
            fail(f"round {round_no}: both {sorted(present)} are on the board")
        for name in present:
            if (note.added or name != note.title) and not board[name]:
                fail(f"round {round_no}: {name!r} is not marked as not sent")
    waiting = sum(n.must if n.added else n.edited_must for n in tracked.values())
    wait_for(f"the banner counting {waiting} notes", lambda: banner_count(app) == waiting,
             timeout=10)


def restore_question():
    """The question about edits a kill left in the editor: (box, the title it names)."""
    box = message_box(app)
    for label in find("label", under=box) if box else []:
        found = RESTORE_QUESTION.match(label.name or "")
        if found:
            return box, found.group(1)
    return None


def answer_question(round_no, must):
    """Answers the question about edits a kill left in the editor, Restore or Discard at
    random; restored edits are saved (kept here while the service is down)."""
    deadline = time.monotonic() + (30 if must else MAY_ASK_S)
    asked = None
    while not asked and time.monotonic() < deadline:
        asked = restore_question()
        if not asked:
            time.sleep(0.1)
    if not asked:
        if must:
            fail(f"round {round_no}: no question about the edits typed before the kill")
        return None
    box, title = asked
    notes = [n for n in tracked.values() if n.title + EDITED == title]
    if len(notes) != 1 or not notes[0].edit_tried:
        fail(f"round {round_no}: asked about edits of {title!r}, which nobody typed")
    note = notes[0]
    restore = rng.random() < 0.5
    print(f"round {round_no}: asked to restore the edits of {note.title!r}: "
          f"{'Restore' if restore else 'Discard'}", flush=True)
    press(find("push button", "Restore" if restore else "Discard", under=box)[0])
    wait_for("the question to close", lambda: not restore_question())
    if not restore:
        if editor_of(app):
            fail(f"round {round_no}: Discard opened the editor")
        return "Discard"
    editor = wait_for("the editor with the restored edits", lambda: editor_of(app))[0]
    shown = text_of(find("text", "Title", under=editor)[0])
    if shown != title:
        fail(f"round {round_no}: the restored editor shows the title {shown!r}, not {title!r}")
    press(find("push button", "Save", under=editor)[0])
    wait_for("the editor to close", lambda: not editor_of(app), timeout=10)
    wait_for("the restored edit's card, marked",
             lambda: [c for c in card(title, app) if is_marked(c)], timeout=10)
    note.edited_must = True
    waiting = sum(n.must if n.added else n.edited_must for n in tracked.values())
    wait_for(f"the banner counting {waiting} notes", lambda: banner_count(app) == waiting,
             timeout=10)
    return "Restore"


def make_change(round_no, index, last):
    """Starts one change; returns it once its button is pressed (or, for edits typed in the
    editor and left there, once they are typed)."""
    # Only cards near the top: a few notes added before the editor opens never push them out
    # of the board's view.
    near_top = [name for name, _ in cards(app)[:6]]
    candidates = [n for n in tracked.values()
                  if n.must and not n.edit_tried and n.title in near_top]
    candidates += [Tracked(t, added=False) for t in demo_titles
                   if t not in tracked and t in near_top]
    if candidates and rng.random() < 0.4:
        note = rng.choice(sorted(candidates, key=lambda n: n.title))
        tracked.setdefault(note.title, note)
        note.edit_tried = True
        editor = open_editor(note.title, app)
        if last and rng.random() < 0.4:
            type_keys(env, client, "Note", find("text", "Title", under=editor)[0], EDITED)
            return ("typing", note)
        set_text(find("text", "Title", under=editor)[0], note.title + EDITED)
        press(find("push button", "Save", under=editor)[0])
        return ("edit", note)
    title = f"Kill round {round_no}.{index} #{rng.randrange(10000):04d}"
    note = tracked[title] = Tracked(title, added=True)
    add_note(title, f"Written offline in round {round_no}.", app)
    return ("add", note)


def settle(change, seconds):
    """Watches the board until it shows change as saved, at most seconds; records it if so."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if shown_saved(change):
            record(change)
            return True
        time.sleep(0.02)
    return False


def kill_during(change, delay):
    """Kills the client delay seconds after now, whatever the board does meanwhile, and
    watches the board until then: True when it showed change as saved before the kill. A look
    that ended after the kill may have seen the board after it, so it does not count."""
    killed_at = []

    def kill():
        killed_at.append(time.monotonic())
        client.kill()

    timer = threading.Timer(delay, kill)
    timer.start()
    shown = False
    while not killed_at and not shown:
        try:
            seen = shown_saved(change)
        except Exception:
            seen = False
        shown = seen and not killed_at
        if not seen:
            time.sleep(0.01)
    timer.join()
    client.wait(10)
    if shown:
        record(change)
    return shown


# --- signed in once, then the service goes away --------------------------------------------
began = time.monotonic()
client = start([CLIENT], "client.log", env)
app = wait_for("the client", lambda: app_of(client))
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad", app))[0],
        service.email, service.password)
wait_for("the board", lambda: card(demo_titles[0], app))
# The first round begins in this client, which finds the service gone on its first change.
service.stop()

kills = {"before shown": 0, "after shown": 0, "while typing": 0}
answers = {"Restore": 0, "Discard": 0}
touched = []
last_kind, must_ask = None, False
for round_no in range(1, args.rounds + 1):
    round_began = time.monotonic()
    if round_no > 1:
        client = start([CLIENT], f"client-{round_no}.log", env)
        app = wait_for("the client", lambda: app_of(client))
        check_board_after_start(round_no, touched)
        if last_kind in ("edit", "typing"):
            answered = answer_question(round_no, must_ask)
            if answered:
                answers[answered] += 1
    touched = []
    count = rng.randint(1, 3)
    for index in range(1, count + 1):
        change = make_change(round_no, index, index == count)
        touched.append(change[1])
        if index < count:
            if not settle(change, 10):
                fail(f"round {round_no}: {change[0]} of {change[1].title!r} not shown as saved")
            continue
        last_kind = change[0]
        if last_kind == "typing":
            delay = rng.uniform(0, LONGEST_TYPING_DELAY_S)
            must_ask = delay >= ASKS_AFTER_S
            kill_during(change, delay)
            kills["while typing"] += 1
            print(f"round {round_no}: {count} changes, killed {delay:.1f} s after the last "
                  f"was typed in the editor, {time.monotonic() - round_began:.1f} s", flush=True)
            continue
        must_ask = False
        shown = kill_during(change, rng.uniform(0, LONGEST_DELAY_S))
        kills["after shown" if shown else "before shown"] += 1
        print(f"round {round_no}: {count} changes, killed "
              f"{'after' if shown else 'before'} the last ({change[0]}) was shown, "
              f"{time.monotonic() - round_began:.1f} s", flush=True)

# --- the service comes back; a client starts and sends ------------------------------------
service.start()
client = start([CLIENT], "client-final.log", env)
app = wait_for("the client", lambda: app_of(client))


def everything_shown_sent():
    current = [n["title"] for n in service.notes()]
    return all((not n.must or n.title in current or n.title + EDITED in current) and
               (not n.edited_must or n.title + EDITED in current) for n in tracked.values())


wait_for("the changes shown as saved on the service", everything_shown_sent, timeout=90)
# What waits is at the top of the board, as the latest changes: no mark is left there.
wait_for("the marks to go", lambda: not marked_titles(app), timeout=30)
wait_for("the banner to go", lambda: banner(app) is None, timeout=30)

current = [n["title"] for n in service.notes()]
every = current + [n["title"] for n in service.notes(archived=True)]
if [t for t in every if CONFLICTED in t]:
    fail(f"a conflicted copy was made: {sorted(every)}")
known = {name for note in tracked.values() for name in note.names()} | set(demo_titles)
if [t for t in current if t and t not in known]:
    fail(f"notes nobody made: {sorted(set(current) - known)}")
for note in tracked.values():
    plain, edited = (current.count(name) for name in note.names())
    if plain + edited > 1:
        fail(f"{note.title!r} is on the service {plain + edited} times: plain {plain}, "
             f"edited {edited}")
    if note.must and plain + edited != 1:
        fail(f"{note.title!r}, shown as saved, is not on the service")
    if note.edited_must and edited != 1:
        fail(f"the edit of {note.title!r}, shown as saved, is not on the service")
    if not note.edit_tried and edited:
        fail(f"{note.title!r} is edited on the service, which nobody did")

shown = sum(n.added and n.must for n in tracked.values())
edits = sum(n.edited_must for n in tracked.values())
print(f"PASS: {args.rounds} rounds killed ({kills['before shown']} before and "
      f"{kills['after shown']} after the last change was shown, {kills['while typing']} while "
      f"typing in the editor; edits restored {answers['Restore']} times, discarded "
      f"{answers['Discard']} times); {shown} notes and {edits} edits "
      f"shown as saved, each on the service once; {time.monotonic() - began:.0f} s "
      f"(random start {random_start})")
sys.stdout.flush()
