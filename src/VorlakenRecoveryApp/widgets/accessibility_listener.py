#!/usr/bin/python3
# Listens on the accessibility bus as a screen reader does, and writes every event that reaches
# it to a file, one JSON object a line:
#   accessibility_listener.py <output file>
# The first line, {"type": "ready"}, says that the listener is registered: programs that start
# afterwards send it all their events. It runs until it is sent SIGTERM.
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


def main():
    output = open(sys.argv[1], "w", buffering=1, encoding="utf-8")
    pyatspi.Registry.registerEventListener(
        lambda event: output.write(json.dumps(describe(event)) + "\n"),
        "object:", "window:", "focus:")
    output.write(json.dumps({"type": "ready"}) + "\n")
    pyatspi.Registry.start()


if __name__ == "__main__":
    main()
