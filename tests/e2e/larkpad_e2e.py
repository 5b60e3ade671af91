"""What the end-to-end journeys share: a real local notes service with the demo account, an
Xvfb display, an unlocked keyring in the D-Bus session that the journey runs in, the client
started in a real window, and the accessibility bus to find and drive its widgets.

A journey runs inside its own D-Bus session:

    dbus-run-session -- /usr/bin/python3 JOURNEY.py CLIENT SERVICE
"""
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

CLIENT, SERVICE = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="larkpad-e2e-")
procs = []


@atexit.register
def stop_everything():
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
    shutil.rmtree(work, ignore_errors=True)


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    for name in sorted(os.listdir(work)):
        path = os.path.join(work, name)
        if name.endswith(".log") and os.path.isfile(path):
            print(f"--- {name}", file=sys.stderr)
            print(open(path, errors="replace").read()[-4000:], file=sys.stderr)
    sys.exit(1)


def wait_for(what, probe, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    fail(f"timed out waiting for {what}")


def start(args, log, env=None):
    proc = subprocess.Popen(args, stdout=open(os.path.join(work, log), "ab"),
                            stderr=subprocess.STDOUT, env=env)
    procs.append(proc)
    return proc


# --- the service, with the demo account -------------------------------------------------
class Service:
    """larkpad-service on a free loopback port with the demo account, and our own token for
    looking at the account beside the client."""

    def __init__(self):
        self.db = os.path.join(work, "notes.db")
        demo = subprocess.run([SERVICE, "make-demo", "--db", self.db], capture_output=True,
                              text=True, check=True).stdout
        self.email = re.search(r"^email: (.*)$", demo, re.M).group(1)
        self.password = re.search(r"^password: (.*)$", demo, re.M).group(1)
        self.start()
        self.token = self.call("POST", "/api/auth/native-login",
                               {"email": self.email, "password": self.password})["token"]

    def start(self):
        log = os.path.join(work, "service.log")
        already = open(log).read().count("listening on") if os.path.exists(log) else 0
        self.proc = start([SERVICE, "serve", "--db", self.db, "--listen",
                           f"127.0.0.1:{getattr(self, 'port', 0)}"], "service.log")
        ports = wait_for("the service", lambda: re.findall(
            r"^listening on 127\.0\.0\.1:(\d+)$", open(log).read(), re.M)[already:])
        self.port = int(ports[0])
        self.origin = f"http://127.0.0.1:{self.port}"

    def stop(self, kill=False):
        """Ends the service: politely, or with SIGKILL as a crash or power cut would."""
        if kill:
            self.proc.kill()
        else:
            self.proc.terminate()
        self.proc.wait(10)

    def call(self, method, path, body=None, token=None):
        request = urllib.request.Request(
            self.origin + path, method=method,
            data=json.dumps(body).encode() if body is not None else None)
        request.add_header("Content-Type", "application/json")
        if token or getattr(self, "token", None):
            request.add_header("Authorization", "Bearer " + (token or self.token))
        with urllib.request.urlopen(request) as reply:
            return json.loads(reply.read() or b"{}")

    def notes(self, archived=False):
        return self.call("GET", f"/api/notes?archived={'true' if archived else 'false'}")["notes"]


# --- display, keyring, accessibility ---------------------------------------------------
def start_xvfb():
    """The first display number that is free, and an Xvfb that stays up on it."""
    for number in range(100 + os.getpid() % 50, 400):
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        # -noreset: by default the server resets when its last client leaves (the probe that
        # checks it answers), and a client connecting during that reset on a busy machine is
        # refused.
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "xvfb.log"), "ab"))
        procs.append(xvfb)
        for _ in range(50):
            if xvfb.poll() is not None:
                break  # taken meanwhile; try the next one
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return f":{number}"
            time.sleep(0.1)
    fail("no display for Xvfb")


def display_answers():
    probe = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("xdotool:", probe.stderr.strip(), file=sys.stderr)
    return probe.returncode == 0


def desktop(api):
    """Xvfb, a fresh home and an unlocked keyring; returns the client's environment."""
    display = start_xvfb()
    home = os.path.join(work, "home")
    os.makedirs(home, mode=0o700)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home,
               QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", TESSELO_API=api)
    os.environ.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home)
    # The accessibility bus is started by this session's D-Bus daemon, which otherwise puts its
    # socket under the invoking user's home, shared with journeys that run at the same time.
    subprocess.run(["dbus-update-activation-environment", f"DISPLAY={display}", f"HOME={home}",
                    f"XDG_RUNTIME_DIR={home}"], check=True, capture_output=True)
    wait_for("Xvfb", display_answers)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=b"e2e-keyring-pw", env=env, check=True, capture_output=True)
    return env


def pyatspi():
    import pyatspi as module  # needs the session bus that desktop() set up
    return module


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        try:
            yield from walk(node.getChildAtIndex(i), depth + 1)
        except Exception:
            continue


def app():
    desktop_node = pyatspi().Registry.getDesktop(0)
    for i in range(desktop_node.childCount):
        candidate = desktop_node.getChildAtIndex(i)
        if candidate is not None and candidate.name in ("larkpad", "Larkpad"):
            return candidate
    return None


def find(role, name=None, under=None, showing=False):
    root = under or app()
    found = []
    for node in walk(root):
        try:
            if node.getRoleName() != role or (name is not None and node.name != name):
                continue
            if showing and not node.getState().contains(pyatspi().STATE_SHOWING):
                continue
            found.append(node)
        except Exception:
            continue
    return found


def named(name, under=None, showing=False):
    """Every node with this accessible name, whatever its role."""
    found = []
    for node in walk(under or app()):
        try:
            if node.name == name and (not showing or node.getState().contains(
                    pyatspi().STATE_SHOWING)):
                found.append(node)
        except Exception:
            continue
    return found


def window(title):
    return find("dialog", title) or find("frame", title)


def set_text(field, text):
    field.queryEditableText().setTextContents(text)


def text_of(field):
    text = field.queryText()
    return text.getText(0, text.characterCount)


def press(node):
    node.queryAction().doAction(0)


def sign_in(dialog, email, password):
    fields = find("text", under=dialog) + find("password text", under=dialog)
    by_name = {f.name: f for f in fields}
    if "Work email" not in by_name or "Password" not in by_name:
        fail(f"sign-in fields not found by name: {sorted(by_name)}")
    set_text(by_name["Work email"], email)
    set_text(by_name["Password"], password)
    press(find("push button", "Sign in", under=dialog)[0])
