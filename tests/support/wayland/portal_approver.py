#!/usr/bin/python3
# Answers the GNOME portal backend's "Remote desktop" / "Screen Share" dialogs the way a
# person would, through the accessibility tree (no screen coordinates): switches on "Allow
# remote interaction" (off by default; without it Start grants no devices), picks the first
# monitor when none is picked, then presses Share.  Runs until killed.
# usage: portal_approver.py [--no-input | --cancel]
#   --no-input leaves remote interaction off; --cancel presses Cancel, as a person who declines
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

allow_input = "--no-input" not in sys.argv
decline = "--cancel" in sys.argv
DIALOG_TITLES = ("Remote desktop", "Screen Share")
PORTAL_APP = "xdg-desktop-portal-gnome"


def log(*parts):
    print(*parts, flush=True)


def descendants(node, depth=0):
    if node is None or depth > 20:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            yield from descendants(node.get_child_at_index(i), depth + 1)
        except GLib.Error:
            continue


def do_action(node, name):
    actions = node.get_action_iface()
    for i in range(actions.get_n_actions() if actions else 0):
        if actions.get_action_name(i) == name:
            return actions.do_action(i)
    return False


def has_state(node, state):
    return node.get_state_set().contains(state)


def answer(dialog):
    """One pass over a dialog; True once Share (or with --cancel, Cancel) was pressed."""
    nodes = list(descendants(dialog))
    if decline:
        return press(nodes, "Cancel")
    if allow_input:
        for n in nodes:
            if (n.get_role() == Atspi.Role.CHECK_BOX and "remote interaction" in (n.get_name() or "")
                    and not has_state(n, Atspi.StateType.CHECKED)):
                do_action(n, "toggle")
                log("switched on:", n.get_name())
                return False  # look again once the dialog has redrawn
    for n in nodes:
        if n.get_role() != Atspi.Role.LIST:
            continue
        rows = [n.get_child_at_index(i) for i in range(n.get_child_count())]
        rows = [r for r in rows if r is not None and r.get_role() == Atspi.Role.LIST_ITEM]
        # The device toggles sit in a list too; only the monitor list needs a selection.
        if not rows or any("remote interaction" in (r.get_name() or "") for r in rows):
            continue
        selection = n.get_selection_iface()
        if selection and selection.get_n_selected_children() == 0:
            selection.select_child(0)
            log("picked:", rows[0].get_name())
            return False
    return press(nodes, "Share")


def press(nodes, label):
    """Clicks the button named `label` once it is sensitive; True when it was clicked."""
    for n in nodes:
        if n.get_role() == Atspi.Role.PUSH_BUTTON and label in (n.get_name() or ""):
            if not has_state(n, Atspi.StateType.SENSITIVE):
                return False
            do_action(n, "click")
            log("pressed:", n.get_name())
            return True
    return False


def open_dialogs():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != PORTAL_APP:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_name() in DIALOG_TITLES:
                yield frame


# Reaching the desktop proves the accessibility bus is up; the rig waits for this line.
Atspi.get_desktop(0).get_child_count()
log("approver ready", "(declining)" if decline else
    "(with remote interaction)" if allow_input else "(without remote interaction)")
answered = []  # dialogs already answered but still closing
while True:
    try:
        still_open = []
        for dialog in open_dialogs():
            if any(dialog == a for a in answered):
                still_open.append(dialog)
                continue
            log("dialog:", dialog.get_name())
            if answer(dialog):
                still_open.append(dialog)
        answered = still_open
    except GLib.Error as e:  # applications come and go while the tree is walked
        log("accessibility:", e.message)
    time.sleep(0.2)
