#!/usr/bin/python3
# Listens on the accessibility bus as a screen reader does, and writes every event and every key
# that reaches it to a file, one JSON object a line:
#   accessibility_listener.py <output file>
# The first line, {"type": "ready"}, says that the listener is registered: programs that start
# afterwards send it all their events and keys. A key is {"type": "keystroke", "text": ...,
# "pressed": ..., "id": ..., "code": ...}, with the text the program sent for it, its X keysym and
# its code on the keyboard. It runs until it is sent SIGTERM.
#
# With --keep-under, it keeps keys as a screen reader keeps its commands, and the program never
# gets them back: every key from the press of a key whose X keysym is one of the list (its
# modifier) to the release of that same key, the modifier's own press and release among them:
#   accessibility_listener.py --keep-under <keysym>,<keysym>... <output file>
#
# With --state, it prints once what a screen reader finds of each window now, as a JSON array:
#   [{"application": ..., "window": ..., "active": ..., "focused": [{"role": ..., "name": ...}]}]
#
# With --extents, it prints where on the screen the first object of that role and name shows now,
# as a screen reader (or a person's pointer) finds it, as a JSON array [x, y, width, height]; or
# nothing, when there is none:
#   accessibility_listener.py --extents "<role>: <name>"
import json
import sys

import pyatspi


def describe(event):
    source = event.source
    record = {"type": event.type, "detail1": event.detail1, "detail2": event.detail2}
    # A text change carries the text; a property change the object it changed.
    if isinstance(event.any_data, str):
        record["text"] = event.any_data
    try:
        record["role"] = source.getRoleName()
        record["name"] = source.name or ""
        record["description"] = source.description or ""
    except Exception:  # The source may be gone by now.
        pass
    return record


def describe_key(event):
    return {"type": "keystroke", "text": event.event_string,
            "pressed": event.type == pyatspi.KEY_PRESSED_EVENT,
            "id": event.id, "code": event.hw_code}


def listen(path, modifiers):
    output = open(path, "w", buffering=1, encoding="utf-8")
    pyatspi.Registry.registerEventListener(
        lambda event: output.write(json.dumps(describe(event)) + "\n"),
        "object:", "window:", "focus:")

    # The codes on the keyboard of the modifiers held now: a modifier's release may name another
    # keysym than its press did.
    held = set()

    def on_key(event):
        output.write(json.dumps(describe_key(event)) + "\n")
        pressed = event.type == pyatspi.KEY_PRESSED_EVENT
        if pressed and event.id in modifiers:
            held.add(event.hw_code)
        kept = bool(held)
        if not pressed:
            held.discard(event.hw_code)
        # Without modifiers, heard and never kept: the program goes on with the key.
        return kept

    pyatspi.Registry.registerKeystrokeListener(
        on_key, mask=range(256),
        kind=(pyatspi.KEY_PRESSED_EVENT, pyatspi.KEY_RELEASED_EVENT))
    output.write(json.dumps({"type": "ready"}) + "\n")
    pyatspi.Registry.start()


def focused_under(node, found, depth=0):
    try:
        states = node.getState().getStates()
        if pyatspi.STATE_FOCUSED in states:
            found.append({"role": node.getRoleName(), "name": node.name or ""})
        children = list(node) if depth < 40 else []
    except Exception:  # Gone while it was looked at.
        return
    for child in children:
        if child is not None:
            focused_under(child, found, depth + 1)


def state():
    windows = []
    for application in pyatspi.Registry.getDesktop(0):
        if application is None:
            continue
        for window in application:
            if window is None:
                continue
            focused = []
            focused_under(window, focused)
            windows.append({
                "application": application.name or "",
                "window": window.name or "",
                "active": pyatspi.STATE_ACTIVE in window.getState().getStates(),
                "focused": focused,
            })
    print(json.dumps(windows))


def found_under(node, role, name, depth=0):
    try:
        if node.getRoleName() == role and (node.name or "") == name:
            return node
        children = list(node) if depth < 40 else []
    except Exception:  # Gone while it was looked at.
        return None
    for child in children:
        if child is not None:
            found = found_under(child, role, name, depth + 1)
            if found is not None:
                return found
    return None


def extents(role_and_name):
    role, _, name = role_and_name.partition(": ")
    for application in pyatspi.Registry.getDesktop(0):
        if application is None:
            continue
        found = found_under(application, role, name)
        if found is not None:
            box = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print(json.dumps([box.x, box.y, box.width, box.height]))
            return


def main():
    if sys.argv[1] == "--state":
        state()
    elif sys.argv[1] == "--extents":
        extents(sys.argv[2])
    elif sys.argv[1] == "--keep-under":
        listen(sys.argv[3], {int(keysym) for keysym in sys.argv[2].split(",")})
    else:
        listen(sys.argv[1], set())


if __name__ == "__main__":
    main()
