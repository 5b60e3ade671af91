#!/usr/bin/python3
"""Thousands of notes in the real service, searched in the real window while the board is still
being built: keys typed as the first cards appear, changed and cleared before the search index
is complete, a search whose only match is among the last notes of the list, accents, case,
the sharp s and an emoji; then restarts from the cache with keys typed while the cached and the
live lists come and the view is switched. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_many_notes.py CLIENT SERVICE
"""
import concurrent.futures
import time

from larkpad_e2e import (CLIENT, app, desktop, fail, find, press, set_text, start, wait_for,
                         walk, window, Service)

COUNT = 6000
SPECIAL = "Crème Brûlée Straße 😀"

service = Service()


def add(i):
    title, body = (SPECIAL, "MÜLLER") if i == 7 else (f"Seed {i:05d}", f"body {i}")
    service.call("POST", "/api/notes", {"title": title, "body": body})


with concurrent.futures.ThreadPoolExecutor(8) as pool:
    list(pool.map(add, range(COUNT)))
listed = [n["title"] for n in service.notes()]
seeds = [t for t in listed if t.startswith("Seed ")]
if len(seeds) != COUNT - 1:
    fail(f"seeded {len(seeds)} notes of {COUNT - 1}")
last, middle = seeds[-1], seeds[len(seeds) // 2]
env = desktop(service.origin)


def shown():
    board = window("Larkpad")
    if not board:
        return []
    return sorted(label.name for label in find("label", under=board[0], showing=True)
                  if label.name.startswith("Seed ") or label.name == SPECIAL)


def expect(what, titles, timeout=20):
    deadline = time.monotonic() + timeout
    got = shown()
    while got != titles and time.monotonic() < deadline:
        time.sleep(0.2)
        got = shown()
    if got != titles:
        fail(f"{what}: the board shows {got[:12]}, not {titles[:12]}")


def no_match_message():
    board = window("Larkpad")[0]
    return [label for label in find("label", under=board, showing=True)
            if label.name == "No notes match your search."]


# --- sign in and type while the first cards appear ---------------------------------------
client = start([CLIENT], "client.log", env)
dialog = wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0]
fields = {f.name: f for f in find("text", under=dialog) + find("password text", under=dialog)}
set_text(fields["Work email"], service.email)
set_text(fields["Password"], service.password)
press(find("push button", "Sign in", under=dialog)[0])
search = wait_for("the search field", lambda: find("text", "Search notes"))[0]
wait_for("the first cards", shown)
for text in ["S", "Se", "See", "", "x", "", last[:6], last]:
    set_text(search, text)
expect("a search whose only match is among the last notes", [last])

for text, titles in [("creme", [SPECIAL]), ("STRASSE", [SPECIAL]), ("muller", [SPECIAL]),
                     ("😀", [SPECIAL]), (middle.upper(), [middle]), ("zzzz", [])]:
    set_text(search, text)
    expect(f"search {text!r}", titles)
if not wait_for("the message for no match", no_match_message, timeout=10):
    fail("no message for a search that finds nothing")

# --- restarts from the cache, typing while the cached and the live lists come -----------
tens = sorted(f"Seed {i:05d}" for i in range(10, 20))
for attempt in ["typed, cleared, typed again", "view switched, then typed"]:
    client.terminate()
    client.wait(10)
    client = start([CLIENT], "client.log", env)
    search = wait_for("the search field", lambda: find("text", "Search notes"), timeout=60)[0]
    wait_for("the cached cards", shown, timeout=60)
    if attempt.startswith("view"):
        # The view switch clears the search; the keys come while the long list reloads.
        archived = [n for n in walk(app()) if n.name == "Archived"][0]
        press(archived)
        press(archived)
        typed = ["seed", "seed 0", "seed 0001"]
    else:
        typed = ["s", "se", "", "seed 0001"]
    for text in typed:
        set_text(search, text)
    expect(attempt, tens)
    if client.poll() is not None:
        fail(f"the client ended: {attempt}")
print("e2e_many_notes: OK")
