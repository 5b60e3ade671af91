"""A save on one client until the other client's board shows it, observed as a screen reader
meets that board: the journey e2e_live and the benchmark bench_live share it."""
import time

from larkpad_e2e import fail, press, set_text, wait_for
from offline_board import card, editor_of, find, open_editor

# How often the other board is looked at; each look walks its tree once.
POLL_S = 0.01


def board_of(app):
    """The scroll area that holds the cards (its accessible name is "Notes")."""
    found = [n for n in find("scroll pane", "Notes", under=app)]
    return found[0] if found else app


def saved_to_shown(writer, reader, old, new, timeout=15):
    """Renames the note old to new in writer's editor and saves; returns the seconds from the
    press on Save until reader's board shows a card titled new, and how long one look at that
    board took (the figure's resolution)."""
    editor = open_editor(old, writer)
    set_text(find("text", "Title", under=editor)[0], new)
    board = board_of(reader)
    save = find("push button", "Save", under=editor)[0]
    started = time.monotonic()
    press(save)
    look = 0.0
    while True:
        before = time.monotonic()
        shown = card(new, board)
        look = time.monotonic() - before
        if shown:
            took = time.monotonic() - started
            break
        if time.monotonic() - started > timeout:
            fail(f"{new!r} not on the other board after {timeout} s")
        time.sleep(POLL_S)
    wait_for("the writer's editor to close", lambda: not editor_of(writer), timeout=10)
    wait_for(f"{new!r} on the writer's board", lambda: card(new, writer), timeout=10)
    return took, look


def percentile(values, share):
    """The value below which share of values lie (nearest rank)."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * share // 1))
    return ordered[int(rank) - 1]


def figures(seconds):
    """"median X ms, p95 Y ms, max Z ms" of a list of seconds."""
    return (f"median {percentile(seconds, 0.5) * 1000:.0f} ms, "
            f"p95 {percentile(seconds, 0.95) * 1000:.0f} ms, max {max(seconds) * 1000:.0f} ms")
