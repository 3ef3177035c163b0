#!/usr/bin/python3
# Drives tey-filter-gui through the accessibility tree (AT-SPI), as a screen reader or a
# person's clicks would: finds an application in the list, blocks it for 2 hours, or presses
# Unblock on the one block, and prints what the window answered. The desktop check runs it as
# alice, in her session, beside a running tey-filter-gui.
#   gui-at-spi-check.py block NAME | unblock
import sys
import time

import pyatspi

TIMEOUT = 60


def wait_for(what, find):
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.3)
    sys.exit(f"gui-at-spi-check: no {what} in the accessibility tree")


def window_app():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "tey-filter-gui":
            return app
    return None


def named(root, role, name=None, prefix=None):
    """The first showing accessible below root with this role, and this name or name's start."""
    def match(node):
        try:
            return node.getRole() == role and \
                (name is None or node.name == name) and \
                (prefix is None or node.name.startswith(prefix)) and \
                node.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:
            return False
    return pyatspi.findDescendant(root, match)


def answer_label(app):
    return wait_for("answer line", lambda: named(app, pyatspi.ROLE_LABEL, prefix="Answer"))


def said(label):
    return label.name[len("Answer: "):] if label.name.startswith("Answer: ") else ""


def press(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("Press", "press", "click", "Switch", "SetFocus"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    sys.exit(f"gui-at-spi-check: {node.name} cannot be pressed (its actions: {names})")


def press_named(node, name):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if name not in names:
        sys.exit(f"gui-at-spi-check: {node.name} cannot {name} (its actions: {names})")
    action.doAction(names.index(name))
    time.sleep(0.3)


def answer_after(app, before):
    """The window's answer line, once it says something new after an action."""
    def changed():
        now = said(answer_label(app))
        return now if now and now != before and "Asking the filter" not in now else None
    return wait_for("answer to the action", changed)


def show_tab(app, title):
    tab = wait_for(f"tab {title}", lambda: named(app, pyatspi.ROLE_PAGE_TAB, title))
    press(tab)
    time.sleep(0.7)


def block(app, name):
    show_tab(app, "Block an application")
    search = wait_for("search field", lambda: named(app, pyatspi.ROLE_TEXT, "Search applications"))
    search.queryEditableText().setTextContents(name.split()[0])
    apps = wait_for("application list",
                    lambda: named(app, pyatspi.ROLE_LIST, "Installed applications"))
    item = wait_for(f"{name} in the list", lambda: pyatspi.findDescendant(
        apps, lambda n: n.name == name or n.name.startswith(name + " (")))
    # Nothing is chosen for the person: they pick the match (unless it is picked already).
    if not item.getState().contains(pyatspi.STATE_SELECTED):
        press_named(item, "Toggle")
    # "Block for": its list opened, "2 hours" picked from it.
    length = wait_for("length choice", lambda: named(app, pyatspi.ROLE_COMBO_BOX))
    press_named(length, "ShowMenu")
    choice = wait_for("2 hours in the length's list", lambda: named(
        length, pyatspi.ROLE_LIST_ITEM, "2 hours"))
    press_named(choice, "Toggle")
    time.sleep(0.5)
    before = said(answer_label(app))
    press(wait_for("Block button",
                   lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, "Block the chosen applications")))
    print(answer_after(app, before))


def unblock(app):
    show_tab(app, "Blocked now")
    before = said(answer_label(app))
    press(wait_for("Unblock button",
                   lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, "Unblock the chosen application")))
    print(answer_after(app, before))


def main():
    app = wait_for("tey-filter-gui", window_app)
    if sys.argv[1:2] == ["block"] and len(sys.argv) == 3:
        block(app, sys.argv[2])
    elif sys.argv[1:] == ["unblock"]:
        unblock(app)
    else:
        sys.exit("usage: gui-at-spi-check.py block NAME | unblock")


main()
