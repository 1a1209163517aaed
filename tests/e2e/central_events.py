"""The events central.py records, read back by the scenarios of both guests
(end-to-end and service): one JSON object per line, {"t": seconds, "ev":
name, ...}. A line still being written, or cut off, is left out."""
import json


def read_events(path, ev=None):
    """The events in path so far, only those named ev if given; none before
    the file exists."""
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    out = []
    for line in text.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if ev is None or e.get("ev") == ev:
            out.append(e)
    return out
