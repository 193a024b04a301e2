#!/usr/bin/python3
"""Reads a running program through AT-SPI, as a screen reader does.

    atspi_walk.py APP tree          prints the accessible tree of APP, a node a line:
                                    indent, [role] 'name'
    atspi_walk.py APP press NAME    does the first action (press, click) of the first
                                    visible node named NAME

Waits up to 20 s for APP (and for NAME) to appear; exits 1 when it does not.
"""
import sys
import time

import pyatspi

PATIENCE_SECONDS = 20
# Lists of 100,000 files must not make the walk endless: children past this are left out.
CHILDREN_SHOWN = 50


def find_app(name):
    deadline = time.monotonic() + PATIENCE_SECONDS
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def walk(node, depth, visit):
    if node is None:
        return
    visit(node, depth)
    for index in range(min(node.childCount, CHILDREN_SHOWN)):
        walk(node.getChildAtIndex(index), depth + 1, visit)


def tree(app):
    walk(app, 0, lambda node, depth: print(
        "  " * depth + "[" + node.getRoleName() + "] " + repr(node.name)))
    return 0


def press(app, name):
    deadline = time.monotonic() + PATIENCE_SECONDS
    while time.monotonic() < deadline:
        found = []

        def visit(node, _depth):
            if node.name == name and node.getState().contains(pyatspi.STATE_SHOWING):
                found.append(node)

        walk(app, 0, visit)
        for node in found:
            action = node.queryAction()
            if action.nActions > 0:
                action.doAction(0)
                print("pressed [" + node.getRoleName() + "] " + repr(name))
                return 0
        time.sleep(0.2)
    print("nothing to press named " + repr(name), file=sys.stderr)
    return 1


def main(argv):
    if len(argv) < 3 or argv[2] not in ("tree", "press") or (argv[2] == "press") != (len(argv) == 4):
        print(__doc__, file=sys.stderr)
        return 2
    app = find_app(argv[1])
    if app is None:
        print("no application named " + repr(argv[1]) + " on the accessibility bus",
              file=sys.stderr)
        return 1
    return tree(app) if argv[2] == "tree" else press(app, argv[3])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
