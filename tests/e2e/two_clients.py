"""What the journeys with two clients share: a second client process with a home of its own (so
its own settings and its own local store; the credential store of the D-Bus session is the
one both find), started signed in, and its board found by its process."""
import os

from larkpad_e2e import fail, sign_in, start, wait_for
from offline_board import app_of, card, window


def second_home(env, name):
    """The environment of a client whose files live under a home of its own."""
    home = os.path.join(os.path.dirname(env["HOME"]), name)
    os.makedirs(home, mode=0o700, exist_ok=True)
    return dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"))


class Child:
    """The program a launcher (faketime) started, for what looks a client up by its process:
    its accessibility tree, its window. Ends with the launcher."""

    def __init__(self, launcher):
        self.launcher = launcher
        self.pid = wait_for("the program the launcher started", lambda: child_of(launcher.pid))

    def poll(self):
        return self.launcher.poll()


def child_of(pid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    # "PID (COMMAND) STATE PPID ...": the command may hold spaces.
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        return int(entry)
            except (OSError, IndexError, ValueError):
                continue
    return None


def start_client(args, log, env, service, first_title):
    """A client process on the board: signed in with the stored token, or through the sign-in
    dialog when it asks. args may start with a launcher such as faketime. Returns (process, its
    accessibility tree)."""
    proc = start(args, log, env)
    if os.path.basename(args[0]) == "faketime":
        proc = Child(proc)
    app = wait_for(f"the client of {log}", lambda: app_of(proc))

    def board_or_sign_in():
        if card(first_title, app):
            return "board"
        if window("Sign in - Larkpad", app):
            return "sign-in"
        return None

    if wait_for(f"the board or sign-in of {log}", board_or_sign_in) == "sign-in":
        sign_in(window("Sign in - Larkpad", app)[0], service.email, service.password)
    wait_for(f"the board of {log}", lambda: card(first_title, app))
    if proc.poll() is not None:
        fail(f"the client of {log} ended")
    return proc, app
