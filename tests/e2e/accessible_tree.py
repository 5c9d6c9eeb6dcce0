#!/usr/bin/python3
"""Walks the accessible tree of one window of the client on the AT-SPI bus and prints a line per
control: its role, its name and whether it is one a person operates. Exits 1 when an operated
control has no name or no role, or when the window is not found in time.

    accessible_tree.py APPLICATION WINDOW_TITLE
"""
import sys
import time

import pyatspi

# Roles of the controls a person operates; each needs a name a screen reader can say.
OPERATED = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER,
    pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
    pyatspi.ROLE_TABLE, pyatspi.ROLE_MENU_BAR, pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_ITEM,
    pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_PAGE_TAB_LIST, pyatspi.ROLE_LINK,
}
# Children of views that the view itself names (rows, cells, headers): not walked.
VIEWS = {pyatspi.ROLE_LIST, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
         pyatspi.ROLE_TABLE}


def find_window(application, title, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None or app.name != application:
                continue
            for window in app:
                if window is not None and window.name == title and \
                        window.getState().contains(pyatspi.STATE_SHOWING):
                    return window
        time.sleep(0.2)
    return None


def walk(node, depth, out):
    role = node.getRole()
    out.append((depth, role, node.getRoleName(), node.name or "",
                node.description or "", node.getState().contains(pyatspi.STATE_SHOWING)))
    if role in VIEWS:
        return
    for child in node:
        if child is not None:
            walk(child, depth + 1, out)


def main():
    application, title = sys.argv[1], sys.argv[2]
    window = find_window(application, title)
    if window is None:
        print(f"no showing window \"{title}\" of {application} on the accessibility bus")
        return 1
    controls = []
    walk(window, 0, controls)
    unnamed = 0
    operated = 0
    for depth, role, role_name, name, description, showing in controls:
        is_operated = role in OPERATED and showing
        missing = is_operated and (not name.strip() or role in (pyatspi.ROLE_UNKNOWN,
                                                                 pyatspi.ROLE_INVALID))
        operated += is_operated
        unnamed += missing
        print(f"{'  ' * depth}{role_name} \"{name}\"" + (f" ({description})" if description else "")
              + (" <- no name" if missing else ""))
    print(f"window \"{title}\": {operated} operated controls, {unnamed} without a name")
    return 1 if unnamed else 0


if __name__ == "__main__":
    sys.exit(main())
