#!/usr/bin/python3
"""Drives the real client from outside for bench_real_path: a real window under Xvfb, the
accessibility bus on, an unlocked keyring, the service at ORIGIN answering at once.

    dbus-run-session -- /usr/bin/python3 real_path.py CLIENT ORIGIN NOTES RUNS [pixels|atspi]

Prints one "name milliseconds" line per figure and run (lines starting with # are notes).
With "pixels" (the default), what the screen shows:
- signin: from the click on "Sign in" (an X input event) until the first card's title is on
  screen as it finally looks. "On screen" is read back from the X server: a calibration run
  learns, through the accessibility bus, where the first card's title and the search field
  are and what the title looks like once painted; timed runs poll those pixels every ~1 ms.
- key: a key ("n", which every card matches) sent to the X server right after the first cards,
  until the search field on screen shows it (its placeholder gone); the board is filtered
  before the field repaints, so this is the whole keystroke as a user sees it.
- keyafter: how long after the first cards that key went out (the idle measuring of card
  heights is under way then at these sizes).
- atspi: a call of an assistive tool (the search field's text) made right after the first cards.
- cpu, guicpu: the processor time the client spent between the click and the first cards, in
  all its threads and in its GUI thread: what the path costs, less at the mercy of other load.
- keylater: Backspace, seconds later, once measuring has finished, until the placeholder shows.

With "atspi", what an assistive tool finds in the accessibility tree, every figure observed
through the bus alone while a listener subscribed to the events a screen reader asks for runs
(so the client sends them, as it does with a screen reader on). One note, halfway down the
list, is the only one with a "q" in it ("Quarterly review"):
- a11y_signin: from the click on "Sign in" until the tree shows the first card's title at its
  place on the board (the deepest accessible at that point, asked of the board's content).
- a11y_one, a11y_clear, a11y_all: a key sent to the X server until the tree shows its result:
  the search field's text and what stands in the first two places of the board: "q" (only
  "Quarterly review" left), BackSpace (every card back), "n" (every card kept). The ones with
  _early come right after the first cards, while the idle work (card building, measuring,
  the search index) is under way, one key after the other in a run, and which key comes first
  changes from run to run; the others once that work has long finished.
- a11y_cpu, a11y_guicpu: processor time from the click to the first cards, as for pixels.
- events: how many events the listener received in the run.

LARKPAD_REAL_PATH_WRAP (words) runs the client under another program, e.g. "perf record -g -o
FILE --"; LARKPAD_REAL_PATH_A11Y=0 starts the client with accessibility off (the fields are then
typed into with X input events at the places calibration learned with it on).
"""
import ctypes
import ctypes.util
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


def listen(count_file):
    """Subscribes to what a screen reader does and counts the events, writing the count to
    count_file now and then: while it runs, the client sends those events."""
    import pyatspi
    from gi.repository import GLib
    received = [0]

    def on_event(event):
        received[0] += 1

    pyatspi.Registry.registerEventListener(
        on_event, "object:children-changed", "object:state-changed", "object:property-change",
        "object:text-changed", "object:text-caret-moved", "object:text-selection-changed",
        "object:selection-changed", "object:active-descendant-changed", "object:value-changed",
        "object:visible-data-changed", "window:activate", "window:deactivate", "window:create",
        "window:destroy", "focus:")

    def write():
        with open(count_file + ".new", "w") as f:
            f.write(str(received[0]))
        os.replace(count_file + ".new", count_file)
        return True

    GLib.timeout_add(200, write)
    pyatspi.Registry.start()


if len(sys.argv) == 3 and sys.argv[1] == "--listen":
    listen(sys.argv[2])
    sys.exit(0)

CLIENT, ORIGIN, NOTES, RUNS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
MODE = sys.argv[5] if len(sys.argv) > 5 else "pixels"
WRAP = shlex.split(os.environ.get("LARKPAD_REAL_PATH_WRAP", ""))
A11Y = os.environ.get("LARKPAD_REAL_PATH_A11Y", "1") != "0"
work = tempfile.mkdtemp(prefix="larkpad-real-path-")
procs = []


def note(text):
    print("#", text, flush=True)


def figure(name, ms):
    print(name, f"{ms:.1f}", flush=True)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(what, probe, timeout=60, every=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(every)
    raise TimeoutError(f"timed out waiting for {what}")


# --- display and keyring -------------------------------------------------------------------
def start_xvfb():
    for number in range(400 + os.getpid() % 50, 700):
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        # A black root (-br): nothing on the bare screen looks like a painted card.
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-br",
                                 "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        for _ in range(50):
            if xvfb.poll() is not None:
                break
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return f":{number}"
            time.sleep(0.1)
    raise RuntimeError("no display for Xvfb")


display = start_xvfb()
home = os.path.join(work, "home")
os.makedirs(home, mode=0o700)
env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="xcb",
           TESSELO_API=ORIGIN, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
# Calibration always runs with accessibility on; the timed runs as asked.
timed_env = dict(env)
if not A11Y:
    del timed_env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"]
os.environ.update(DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home)
subprocess.run(["dbus-update-activation-environment", f"DISPLAY={display}", f"HOME={home}",
                f"XDG_RUNTIME_DIR={home}"], check=True, capture_output=True)
subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
               input=b"bench-keyring-pw", env=env, check=True, capture_output=True)


# --- X: pixels read back, and input sent as a user's --------------------------------------
class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                          ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                          ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                      ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_ulong]

dpy = wait_for("the display", lambda: x11.XOpenDisplay(display.encode()))
root = x11.XDefaultRootWindow(dpy)


def grab(rect):
    """The pixels of rect (x, y, w, h) on screen, one 32-bit value each."""
    x, y, w, h = rect
    image = x11.XGetImage(dpy, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        return None
    img = image.contents
    rows = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    x11.XFree(img.data)
    x11.XFree(image)
    pixels = []
    view = memoryview(rows).cast("I")
    per_line = img.bytes_per_line // 4
    for row in range(h):
        pixels.extend(p & 0xFFFFFF for p in view[row * per_line:row * per_line + w])
    return pixels


def same_share(a, b):
    return sum(1 for p, q in zip(a, b) if p == q) / max(1, len(a))


def changed(a, b):
    return sum(1 for p, q in zip(a, b) if p != q)


def click(x, y):
    """Moves the pointer to (x, y) and presses the first button; returns when it is released."""
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    xtst.XTestFakeButtonEvent(dpy, 1, 1, 0)
    x11.XSync(dpy, 0)
    time.sleep(0.05)
    xtst.XTestFakeButtonEvent(dpy, 1, 0, 0)
    x11.XSync(dpy, 0)


def key(name):
    code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(name.encode()))
    xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
    xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
    x11.XSync(dpy, 0)


def cpu_ns(pid):
    """Processor time of every thread of pid so far, and of its main thread, in ns."""
    total, main = 0, 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            total += ns
            if tid == str(pid):
                main = ns
    except (OSError, ValueError):
        pass
    return total, main


def focus_window(title):
    """Gives the keyboard to the top-most window titled title, as a window manager would when
    it opens; there is none here."""
    root_out, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.c_void_p(), ctypes.c_uint()
    x11.XQueryTree(dpy, root, ctypes.byref(root_out), ctypes.byref(parent),
                   ctypes.byref(children), ctypes.byref(count))
    ids = ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))
    found = None
    for i in range(count.value):
        name = ctypes.c_char_p()
        if x11.XFetchName(dpy, ids[i], ctypes.byref(name)) and name.value == title.encode():
            found = ids[i]
    if children:
        x11.XFree(children)
    if found:
        x11.XSetInputFocus(dpy, found, 2, 0)  # RevertToParent, CurrentTime
        x11.XSync(dpy, 0)
    return found


def center(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


# --- the accessibility bus ------------------------------------------------------------------
def atspi():
    import pyatspi
    return pyatspi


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
    desktop = atspi().Registry.getDesktop(0)
    for i in range(desktop.childCount):
        candidate = desktop.getChildAtIndex(i)
        if candidate is not None and candidate.name in ("larkpad", "Larkpad"):
            return candidate
    return None


def find(role, name=None, under=None):
    found = []
    for node in walk(under or app()):
        try:
            if node.getRoleName() == role and (name is None or node.name == name):
                found.append(node)
        except Exception:
            continue
    return found


def extents(node):
    e = node.queryComponent().getExtents(atspi().DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def index_path(node):
    """The child indexes from the main window down to node."""
    path = []
    while node is not None and not (node.getRoleName() == "frame" and node.name == "Larkpad"):
        path.append(node.getIndexInParent())
        node = node.parent
    return list(reversed(path))


def window_objects(paths):
    """The main window's objects at paths, or None while there is no such window yet."""
    try:
        frame = app()
        if frame is None:
            return None
        for i in range(frame.childCount):
            window = frame.getChildAtIndex(i)
            if window is None or window.name != "Larkpad":
                continue
            found = {}
            for name, path in paths.items():
                node = window
                for index in path:
                    node = node.getChildAtIndex(index)
                found[name] = node
            return found if all(found.values()) else None
    except Exception:
        return None
    return None


def name_at(node, point):
    """The name of the deepest accessible at point (desktop coordinates) under node."""
    try:
        found = node.queryComponent().getAccessibleAtPoint(point[0], point[1],
                                                            atspi().DESKTOP_COORDS)
        return found.name if found is not None else None
    except Exception:
        return None


def text_of(node):
    try:
        return node.queryText().getText(0, -1)
    except Exception:
        return None


def window_id(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def start_client(client_env=env):
    subprocess.run(["secret-tool", "clear", "server", "Larkpad"], capture_output=True)
    shutil.rmtree(os.path.join(home, ".local", "share", "Larkpad"), ignore_errors=True)
    proc = subprocess.Popen(WRAP + [CLIENT], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "client.log"), "ab"), env=client_env)
    procs.append(proc)
    return proc


# --- calibration: where things are, and what the first card's title looks like --------------
def calibrate():
    proc = start_client()
    dialog = wait_for("the sign-in dialog", lambda: find("dialog", "Sign in - Larkpad"))[0]
    fields = {f.name: f for f in find("text", under=dialog) + find("password text", under=dialog)}
    places = {"email": extents(fields["Work email"]), "password": extents(fields["Password"]),
              "button": extents(find("push button", "Sign in", under=dialog)[0])}
    fields["Work email"].queryEditableText().setTextContents("bench@example.org")
    fields["Password"].queryEditableText().setTextContents("bench-password")
    click(*center(places["button"]))
    card = wait_for("the first card", lambda: find("push button", "Note 0"))[0]
    title = [n for n in find("label", "Note 0", under=card)][0]
    places["title"] = extents(title)
    places["search"] = extents(find("text", "Search notes")[0])
    # For the accessibility figures: where the board's content and the search field stand in
    # the window's tree, and a point in each of the first two cards' titles.
    second = find("label", "Note 1", under=find("push button", "Note 1")[0])[0]
    places["paths"] = {"grid": index_path(card.parent), "search":
                       index_path(find("text", "Search notes")[0])}
    places["slots"] = [center(extents(title)), center(extents(second))]
    # Once measuring is long over, the title is as it stays.
    time.sleep(3 + NOTES / 4000)
    places["look"] = grab(places["title"])
    note(f"places: { {k: v for k, v in places.items() if k not in ('look', 'paths')} }")
    focus_window("Larkpad")
    time.sleep(0.3)
    search = find("text", "Search notes")[0]
    if not search.getState().contains(atspi().STATE_FOCUSED):
        note("the search field has no focus when the window opens; keys go elsewhere")
    key("n")
    time.sleep(0.5)
    text = search.queryText()
    if text.getText(0, text.characterCount) != "n":
        note("a key typed at the window did not reach the search field")
    stop(proc)
    return places


def type_first_key(places, shown):
    """Types "n" into the search field (which has the focus when the window opens: the pointer
    rests over the window, and X gives the keys to the window under it) and waits until the
    field on screen shows it."""
    x, y, w, h = places["search"]
    placeholder = (x + w // 3, y + 2, w // 2, h - 4)  # right of the caret and the first letter
    idle = grab(placeholder)
    focus_window("Larkpad")
    key("n")
    sent = time.monotonic()
    while time.monotonic() < sent + 30:
        if changed(grab(placeholder), idle) > 10:
            break
        time.sleep(0.001)
    if shown is not None:
        figure("keyafter", (sent - shown) * 1000)
        figure("key", (time.monotonic() - sent) * 1000)


def measure_run(places, first_key):
    proc = start_client(timed_env)
    if A11Y:
        dialog = wait_for("the sign-in dialog", lambda: find("dialog", "Sign in - Larkpad"))[0]
        fields = {f.name: f for f in find("text", under=dialog) +
                  find("password text", under=dialog)}
        fields["Work email"].queryEditableText().setTextContents("bench@example.org")
        fields["Password"].queryEditableText().setTextContents("bench-password")
    else:
        wait_for("the sign-in dialog", lambda: window_id("Sign in - Larkpad"), every=0.1)
        time.sleep(0.5)
        if app() is not None:
            note("the client is on the accessibility bus although it was started without")
        for place, text in (("email", "bench@example.org"), ("password", "bench-password")):
            click(*center(places[place]))
            subprocess.run(["xdotool", "type", "--delay", "0", text], check=True)
    time.sleep(0.3)
    before = grab(places["title"])
    look = places["look"]
    cpu_before = cpu_ns(proc.pid)
    click(*center(places["button"]))
    clicked = time.monotonic()
    deadline = clicked + 60
    while time.monotonic() < deadline:
        now = grab(places["title"])
        if now and now != before and same_share(now, look) > 0.97:
            break
        time.sleep(0.001)
    else:
        note("the first cards never showed")
        stop(proc)
        return
    shown = time.monotonic()
    cpu_after = cpu_ns(proc.pid)
    figure("signin", (shown - clicked) * 1000)
    if not WRAP:
        figure("cpu", (cpu_after[0] - cpu_before[0]) / 1e6)
        figure("guicpu", (cpu_after[1] - cpu_before[1]) / 1e6)
    # For lining up a profile taken with perf record -k CLOCK_MONOTONIC.
    note(f"clicked at {clicked:.6f}, first cards at {shown:.6f} (monotonic)")

    # Right after the first cards: in even runs a key into the search field, in odd ones a call
    # of an assistive tool; each finds the program as the first cards leave it.
    if first_key:
        type_first_key(places, shown)
    elif A11Y:
        frame = app()
        asked = time.monotonic()
        window = frame.getChildAtIndex(0)
        window.queryComponent().getExtents(atspi().DESKTOP_COORDS)
        figure("atspi", (time.monotonic() - asked) * 1000)

    time.sleep(3 + NOTES / 4000)
    if not first_key:
        type_first_key(places, None)
    x, y, w, h = places["search"]
    placeholder = (x + w // 3, y + 2, w // 2, h - 4)
    typed = grab(placeholder)
    key("BackSpace")
    sent = time.monotonic()
    while time.monotonic() < sent + 30:
        if changed(grab(placeholder), typed) > 10:
            break
        time.sleep(0.001)
    figure("keylater", (time.monotonic() - sent) * 1000)
    stop(proc)


# --- what an assistive tool finds ------------------------------------------------------------
# The search field's text and the names in the first two places of the board after each key.
EXPECTED = {"q": ("q", "Quarterly review", None), "BackSpace": ("", "Note 0", "Note 1"),
            "n": ("n", "Note 0", "Note 1")}
KIND = {"q": "a11y_one", "BackSpace": "a11y_clear", "n": "a11y_all"}


def start_listener():
    count_file = os.path.join(work, "events")
    listener = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "--listen",
                                 count_file], stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "listener.log"), "ab"))
    procs.append(listener)
    wait_for("the listener", lambda: os.path.exists(count_file))

    def count():
        try:
            with open(count_file) as f:
                return int(f.read() or 0)
        except (OSError, ValueError):
            return 0
    return count


def seen(objects, places, expected):
    text, first, second = expected
    return (text_of(objects["search"]) == text and
            name_at(objects["grid"], places["slots"][0]) == first and
            name_at(objects["grid"], places["slots"][1]) == second)


def timed_key(pid, objects, places, name, suffix):
    """Sends key name and waits until the tree shows its result; records it under suffix
    unless suffix is None, with the client's GUI-thread processor time meanwhile in a note."""
    focus_window("Larkpad")
    cpu_before = cpu_ns(pid)[1]
    key(name)
    sent = time.monotonic()
    polls = 0
    while not seen(objects, places, EXPECTED[name]):
        polls += 1
        if time.monotonic() > sent + 20:
            note(f"the tree never showed the result of {name}")
            return
    done = time.monotonic()
    if suffix is not None:
        figure(KIND[name] + suffix, (done - sent) * 1000)
        note(f"{KIND[name] + suffix}: sent at {sent:.6f}, GUI thread "
             f"{(cpu_ns(pid)[1] - cpu_before) / 1e6:.1f} ms, {polls} polls before")


def measure_atspi_run(places, events, run):
    proc = start_client(timed_env)
    events_before = events()
    dialog = wait_for("the sign-in dialog", lambda: find("dialog", "Sign in - Larkpad"))[0]
    fields = {f.name: f for f in find("text", under=dialog) + find("password text", under=dialog)}
    fields["Work email"].queryEditableText().setTextContents("bench@example.org")
    fields["Password"].queryEditableText().setTextContents("bench-password")
    time.sleep(0.3)
    cpu_before = cpu_ns(proc.pid)
    click(*center(places["button"]))
    clicked = time.monotonic()
    objects = None
    while time.monotonic() < clicked + 60:
        objects = objects or window_objects(places["paths"])
        if objects and name_at(objects["grid"], places["slots"][0]) == "Note 0":
            break
    else:
        note("the first cards never showed in the tree")
        stop(proc)
        return
    shown = time.monotonic()
    cpu_after = cpu_ns(proc.pid)
    figure("a11y_signin", (shown - clicked) * 1000)
    if not WRAP:
        figure("a11y_cpu", (cpu_after[0] - cpu_before[0]) / 1e6)
        figure("a11y_guicpu", (cpu_after[1] - cpu_before[1]) / 1e6)
    note(f"clicked at {clicked:.6f}, first cards in the tree at {shown:.6f} (monotonic)")

    # Right after the first cards, one key after the other; which comes first changes.
    keys = ["q", "BackSpace", "n"] if run % 2 == 0 else ["n", "BackSpace", "q", "BackSpace"]
    for i, name in enumerate(keys):
        # BackSpace after "n" changes no card: not one of the figures.
        counted = not (name == "BackSpace" and i > 0 and keys[i - 1] == "n")
        timed_key(proc.pid, objects, places, name, "_early" if counted else None)
    time.sleep(3 + NOTES / 4000)
    if keys[-1] == "n":
        timed_key(proc.pid, objects, places, "BackSpace", None)
    for name in ["q", "BackSpace", "n"]:
        timed_key(proc.pid, objects, places, name, "")
    figure("events", events() - events_before)
    stop(proc)


try:
    note(f"{NOTES} notes: calibrating")
    places = calibrate()
    if MODE == "atspi":
        events = start_listener()
        for run in range(RUNS):
            measure_atspi_run(places, events, run)
    else:
        for run in range(RUNS):
            measure_run(places, run % 2 == 0)
except Exception as error:  # a failed run says so and the others still report
    note(f"driver failed: {error!r}")
    try:
        note(open(os.path.join(work, "client.log"), errors="replace").read()[-1500:])
    except OSError:
        pass
finally:
    for p in reversed(procs):
        stop(p)
    shutil.rmtree(work, ignore_errors=True)
