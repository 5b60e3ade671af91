#!/usr/bin/python3
"""Drafts across a SIGKILL, in the real client under Xvfb against the real local notes service,
typed through the keyboard and driven through the accessibility bus.

- Edits typed into the editor and left for longer than the draft interval survive a kill: the
  next start asks "Restore your edits?" with the note's title, Restore opens the editor with
  them, and Save puts them on the service.
- The same when the note's title was changed on the service after the kill: Save merges, and
  the service holds both changes.
- Text typed into the composer is back in the composer at the next start, without a question.
- Discard drops the edits: the service keeps the note as it was, and the start after asks
  nothing.

Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_drafts.py CLIENT SERVICE
"""
import time

from larkpad_e2e import CLIENT, Service, desktop, fail, press, sign_in, start, text_of, wait_for
from offline_board import (CONFLICTED, app_of, card, composer_fields, editor_of, find,
                           message_box, open_editor, type_keys, window)

# Longer than the draft interval (2 s), with room for a busy machine.
DRAFT_WAIT_S = 3
# How long a start that has drafts to offer may take to ask, once the board shows.
QUESTION_S = 3

RESTORED, RESTORED_ADD = "Wi-Fi for guests", "\nPassword is on the fridge."
MERGED, MERGED_ADD = "Recipe: lentil soup", "\nServe with lemon wedges."
MERGED_TITLE = "Recipe: red lentil soup"
DISCARDED, DISCARDED_ADD = "Ideas", "\nA walk after lunch."
COMPOSED_TITLE, COMPOSED_BODY = "Typed before the kill", "Still here after it."

began = time.monotonic()
service = Service()
env = desktop(service.origin)
notes = {n["title"]: n for n in service.notes()}
for title in (RESTORED, MERGED, DISCARDED):
    if title not in notes:
        fail(f"the demo account has no current note {title!r}")
runs = 0


def start_client():
    global runs
    runs += 1
    proc = start([CLIENT], f"client-{runs}.log", env)
    return proc, wait_for("the client", lambda: app_of(proc))


def restart(proc, first_card):
    """Kills the client with SIGKILL and starts it again; returns it once its board shows."""
    proc.kill()
    proc.wait(10)
    proc, app = start_client()
    wait_for("the board", lambda: card(first_card, app))
    return proc, app


def question(title):
    return "Larkpad closed while you were editing \u201c%s\u201d. Restore your edits?" % title


def answer(app, title, button):
    box = wait_for(f"the question about {title!r}", lambda: message_box(app, question(title)),
                   timeout=15)
    press(find("push button", button, under=box)[0])
    wait_for("the question to close", lambda: not message_box(app))


def no_question(app, what):
    deadline = time.monotonic() + QUESTION_S
    while time.monotonic() < deadline:
        box = message_box(app)
        if box:
            texts = [label.name for label in find("label", under=box)]
            fail(f"{what}: the start asked {texts}")
        time.sleep(0.2)


def type_in_editor(proc, app, title, added):
    editor = open_editor(title, app)
    body = find("text", "Note text", under=editor)[0]
    type_keys(env, proc, "Note", body, added)
    time.sleep(DRAFT_WAIT_S)


def on_service(note_id):
    every = service.notes() + service.notes(archived=True)
    found = [n for n in every if n["id"] == note_id]
    return found[0] if found else None


def save_restored(app, title, expected_body):
    """The editor that Restore opened shows the edits; Save sends them."""
    editor = wait_for("the editor with the restored edits", lambda: editor_of(app))[0]
    shown = text_of(find("text", "Note text", under=editor)[0])
    if shown != expected_body:
        fail(f"the restored editor of {title!r} shows {shown!r}, expected {expected_body!r}")
    press(find("push button", "Save", under=editor)[0])
    wait_for("the editor to close", lambda: not editor_of(app))


client, app = start_client()
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad", app))[0],
        service.email, service.password)
wait_for("the board", lambda: card(RESTORED, app))
timings = {}

# --- edits typed in the editor, killed, restored and saved ---------------------------------
step = time.monotonic()
type_in_editor(client, app, RESTORED, RESTORED_ADD)
client, app = restart(client, RESTORED)
answer(app, RESTORED, "Restore")
expected = notes[RESTORED]["body"] + RESTORED_ADD
save_restored(app, RESTORED, expected)
wait_for("the restored edits on the service",
         lambda: on_service(notes[RESTORED]["id"])["body"] == expected)
timings["restore"] = time.monotonic() - step

# --- the note changed on the service after the kill: Save merges both ---------------------
step = time.monotonic()
type_in_editor(client, app, MERGED, MERGED_ADD)
client.kill()
client.wait(10)
service.call("PUT", f"/api/notes/{notes[MERGED]['id']}", {"title": MERGED_TITLE})
client, app = start_client()
answer(app, MERGED, "Restore")
expected = notes[MERGED]["body"] + MERGED_ADD
save_restored(app, MERGED, expected)


def merged():
    note = on_service(notes[MERGED]["id"])
    return note["title"] == MERGED_TITLE and note["body"] == expected


deadline = time.monotonic() + 30
while not merged():
    if time.monotonic() > deadline:
        note = on_service(notes[MERGED]["id"])
        fail(f"the service holds the title {note['title']!r} and the text {note['body']!r}, "
             f"expected {MERGED_TITLE!r} and {expected!r}")
    time.sleep(0.5)
every = service.notes() + service.notes(archived=True)
if [n["title"] for n in every if CONFLICTED in n["title"]]:
    fail(f"a conflicted copy was made: {sorted(n['title'] for n in every)}")
wait_for("the merged card", lambda: card(MERGED_TITLE, app))
timings["merge"] = time.monotonic() - step

# --- the composer's text is back at the next start, without a question --------------------
step = time.monotonic()
title_field, body_field = composer_fields(app)
type_keys(env, client, "Larkpad", title_field, COMPOSED_TITLE)
type_keys(env, client, "Larkpad", body_field, COMPOSED_BODY)
time.sleep(DRAFT_WAIT_S)
client, app = restart(client, RESTORED)
title_field, body_field = composer_fields(app)
wait_for("the composer's text again", lambda: text_of(title_field) == COMPOSED_TITLE)
if text_of(body_field) != COMPOSED_BODY:
    fail(f"the composer's text is {text_of(body_field)!r}, expected {COMPOSED_BODY!r}")
no_question(app, "after a kill with text in the composer")
if [n for n in service.notes() if n["title"] == COMPOSED_TITLE]:
    fail("the composer's text was added as a note although nobody pressed Add note")
timings["composer"] = time.monotonic() - step

# --- Discard: the note stays as it was, and the next start asks nothing -------------------
step = time.monotonic()
type_in_editor(client, app, DISCARDED, DISCARDED_ADD)
client, app = restart(client, RESTORED)
answer(app, DISCARDED, "Discard")
if editor_of(app):
    fail("Discard opened the editor")
client, app = restart(client, RESTORED)
wait_for("the composer's text again", lambda: text_of(composer_fields(app)[0]) ==
         COMPOSED_TITLE)
no_question(app, "after Discard")
if on_service(notes[DISCARDED]["id"])["body"] != notes[DISCARDED]["body"]:
    fail(f"the discarded edits of {DISCARDED!r} reached the service")
timings["discard"] = time.monotonic() - step

print("PASS: restored edits saved, merged with a change made meanwhile, the composer's text "
      "back without a question, discarded edits asked about once (" +
      ", ".join(f"{what} {s:.1f} s" for what, s in timings.items()) +
      f"); {time.monotonic() - began:.0f} s in all")
