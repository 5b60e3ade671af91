"""What the offline journeys share: one client process's board as a screen reader meets it (its
cards, the "Not sent yet" mark, the offline banner), the composer and the editor, and the
window's activation that makes a client look for the service again."""
import re
import subprocess
import time

from larkpad_e2e import app, fail, press, pyatspi, set_text, text_of, wait_for

NOT_SENT = "Not sent yet"
# "Offline: showing your notes as of 14:02. 3 changes will be sent when the service is back."
BANNER = re.compile(r"^Offline: showing your notes as of (.+?)\."
                    r"(?: (\d+) changes? will be sent when the service is back\.)?$")
CONFLICTED = "(conflicted copy)"


def walk(node, depth=0):
    """The tree under node, without what lies inside a button below it: a card's texts are
    its name and description already, and a board of many cards is walked many times."""
    if node is None or depth > 40:
        return
    yield node
    if depth > 0 and node.getRoleName() == "push button":
        return
    for i in range(node.childCount):
        try:
            yield from walk(node.getChildAtIndex(i), depth + 1)
        except Exception:
            continue


def find(role, name=None, under=None, showing=False):
    found = []
    for node in walk(under or app()):
        try:
            if node.getRoleName() != role or (name is not None and node.name != name):
                continue
            if showing and not node.getState().contains(pyatspi().STATE_SHOWING):
                continue
            found.append(node)
        except Exception:
            continue
    return found


def app_of(proc):
    """The accessibility tree of one client process (a killed one may linger in the registry
    for a moment under the same name)."""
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


def cards(under):
    """Every card that exists (the board makes only those near its view), in one walk of the
    tree, top to bottom and left to right: [(title, marked)]."""
    found = []
    for node in find("push button", under=under, showing=True):
        try:
            if node.parent.getRoleName() == "dialog":
                continue  # a message box's or the editor's button
            box = node.queryComponent().getExtents(pyatspi().DESKTOP_COORDS)
            found.append(((box.y, box.x), node.name, is_marked(node)))
        except Exception:
            continue
    return [(name, marked) for _, name, marked in sorted(found)]


def is_marked(node):
    try:
        return node.description == NOT_SENT
    except Exception:
        return False


def marked_titles(under):
    """The titles of the cards that carry the mark."""
    return sorted(node.name for node in find("push button", under=under, showing=True)
                  if is_marked(node))


def banner(under):
    """The offline banner's text, or None while it is hidden."""
    for label in find("label", under=under, showing=True):
        if BANNER.match(label.name or ""):
            return label.name
    return None


def banner_count(under):
    """How many changes the banner says are waiting (0 when it names none), or None."""
    text = banner(under)
    if text is None:
        return None
    count = BANNER.match(text).group(2)
    return int(count) if count else 0


def message_box(under, text=None):
    """A message box (with text, when given) as a screen reader meets it."""
    for role in ("alert", "dialog"):
        for box in find(role, "Larkpad", under=under):
            if text is None or [label for label in find("label", under=box)
                                if label.name == text]:
                return box
    return None


def composer_fields(under):
    """The composer's title and text fields (the only ones showing while no editor is open)."""
    titles = find("text", "Title", under=under, showing=True)
    bodies = find("text", "Note text", under=under, showing=True)
    if len(titles) != 1 or len(bodies) != 1:
        fail(f"{len(titles)} title and {len(bodies)} text fields showing, not the composer's")
    return titles[0], bodies[0]


def add_note(title, body, under):
    """Types a note into the composer and presses "Add note"; returns the title field."""
    title_field, body_field = composer_fields(under)
    set_text(title_field, title)
    set_text(body_field, body)
    press(find("push button", "Add note", under=under, showing=True)[0])
    return title_field


def composer_empty(title_field):
    try:
        return text_of(title_field) == ""
    except Exception:
        return False


def editor_of(under):
    return window("Note", under)


def open_editor(title, under):
    press(wait_for(f"the card {title}", lambda: card(title, under))[0])
    return wait_for("the editor", lambda: editor_of(under))[0]


def client_window(env, proc):
    # --all: xdotool matches any one of the criteria otherwise, and with two clients on the
    # display the first window named Larkpad would be taken, whichever process it is of.
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--all", "--pid",
                            str(proc.pid), "--name", "^Larkpad$"],
                           capture_output=True, text=True, env=env, timeout=30).stdout.split()
    if not found:
        fail("the client's window is not on the display")
    return found[0]


def activate(env, proc):
    """Takes the keyboard focus from the client's window and gives it back: the window becomes
    active again, as when the user comes back to it. (There is no window manager: the X focus
    is all there is.)"""
    wid = client_window(env, proc)
    subprocess.run(["xdotool", "windowfocus", "--sync", "0"], env=env, capture_output=True)
    # The client deactivates its window a moment after the focus leaves it.
    time.sleep(0.3)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, capture_output=True)


def type_keys(env, proc, title, field, text):
    """Types text at the end of field as a person would: the keyboard focus on the client's
    window titled title, the field focused, the caret at its end, and each key through the X
    server (text set through the accessibility bus sends no keys)."""
    found = subprocess.run(["xdotool", "search", "--sync", "--all", "--onlyvisible", "--pid",
                            str(proc.pid), "--name", f"^{re.escape(title)}$"],
                           capture_output=True, text=True, env=env, timeout=30).stdout.split()
    if not found:
        fail(f"no window {title!r} of the client on the display")
    subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], env=env, capture_output=True)
    before = text_of(field)
    field.queryComponent().grabFocus()
    wait_for(f"the focus in {field.name!r}",
             lambda: field.getState().contains(pyatspi().STATE_FOCUSED), timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+End"], env=env,
                   capture_output=True, check=True)
    for index, line in enumerate(text.split("\n")):
        if index:
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=env,
                           capture_output=True, check=True)
        if line:
            subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "15", line],
                           env=env, capture_output=True, check=True)
    deadline = time.monotonic() + 10
    while text_of(field) != before + text:
        if time.monotonic() > deadline:
            fail(f"{field.name!r} holds {text_of(field)!r} after typing {text!r} into "
                 f"{before!r}")
        time.sleep(0.1)
