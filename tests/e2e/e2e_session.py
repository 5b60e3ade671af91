#!/usr/bin/python3
"""Sign-in waits and an expired session in the real client, under Xvfb, against the real local
notes service.

First a service that takes the sign-in and never answers: Escape on the waiting dialog ends the
program at once, with exit code 0. Then a session revoked on the service while the editor holds
an edit: Save asks for the password in place, with the e-mail filled in, and once signed in the
edit is saved, nothing lost. Run inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 e2e_session.py CLIENT SERVICE
"""
import socket
import subprocess
import time

from larkpad_e2e import (CLIENT, SERVICE, Service, desktop, fail, find, press, set_text, sign_in,
                         start, text_of, wait_for, window)

service = Service()
env = desktop(service.origin)

OLD, NEW = "Wi-Fi for guests", "Wi-Fi, saved after signing in again"


def card(title):
    return find("push button", title, showing=True)


# --- a silent service: Escape while signing in ends the program ------------------------------
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(8)
client = start([CLIENT], "silent-client.log",
               dict(env, TESSELO_API=f"http://127.0.0.1:{silent.getsockname()[1]}"))
dialog = wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0]
sign_in(dialog, service.email, service.password)
wait_for("the waiting state", lambda: [label for label in find("label", under=dialog)
                                       if label.name == "Signing in..."])
wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                      "^Sign in - Larkpad$"], capture_output=True, text=True, env=env).stdout.split()
if not wid:
    fail("no window for the sign-in dialog")
subprocess.run(["xdotool", "windowfocus", "--sync", wid[0], "key", "Escape"], check=True, env=env)
began = time.monotonic()
try:
    code = client.wait(10)
except subprocess.TimeoutExpired:
    fail("the program still runs 10 s after Escape on the waiting sign-in")
if code != 0:
    fail(f"a cancelled sign-in ended with exit code {code}")
print(f"the program ended {time.monotonic() - began:.1f} s after Escape")
silent.close()

# --- a session revoked while the editor holds an edit --------------------------------------
client = start([CLIENT], "client.log", env)
sign_in(wait_for("the sign-in dialog", lambda: window("Sign in - Larkpad"))[0], service.email,
        service.password)
press(wait_for("the card", lambda: card(OLD))[0])
editor = wait_for("the editor", lambda: window("Note"))[0]
set_text(find("text", "Title", under=editor)[0], NEW)

subprocess.run([SERVICE, "revoke", "--db", service.db, "--email", service.email], check=True,
               capture_output=True)
press(find("push button", "Save", under=editor)[0])

again = wait_for("the sign-in asked for in place", lambda: window("Sign in - Larkpad"))[0]
email = find("text", "Work email", under=again)
if not email or text_of(email[0]) != service.email:
    fail(f"the sign-in did not show the account's e-mail: {[text_of(e) for e in email]}")
if not window("Note"):
    fail("the editor closed when the session expired")
set_text(find("password text", "Password", under=again)[0], service.password)
press(find("push button", "Sign in", under=again)[0])
wait_for("the editor to close", lambda: not window("Note"))

# The journey's own token went with the revocation.
service.token = service.call("POST", "/api/auth/native-login",
                             {"email": service.email, "password": service.password})["token"]
if not [n for n in service.notes() if n["title"] == NEW]:
    fail("the edit made before the session expired was not saved")
wait_for("the saved card", lambda: card(NEW))

print("PASS: Escape ends a waiting sign-in; an expired session is renewed in place, edit kept")
