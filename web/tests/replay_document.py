"""Builds the replay page's JSON document from a recording (.vrec), its map
and, optionally, a debug side-channel file, and writes the self-contained
HTML file from the page template. The page's tests and benchmark use it to
make their inputs; it follows the replay document format of web/README.md
field by field.

    replay_document.py TEMPLATE MAP VREC OUT.html [--debug FILE] [--map-path TEXT]
"""

import argparse
import json
import re

PLACEHOLDER = "{{VELSORK_REPLAY_JSON}}"
HOME_RADIUS = 5.0
OUTCOMES = {
    "S": "reached home",
    "C": "crashed into crater",
    "K": "killed by Martian",
}
TIME_LIMIT = "time limit exceeded"


def unescape(text):
    """Undoes the recording's byte escapes (backslash, \\n, \\xHH)."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
        elif text[i + 1] == "\\":
            out.append("\\")
            i += 2
        elif text[i + 1] == "n":
            out.append("\n")
            i += 2
        elif text[i + 1] in "xX":
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        else:
            raise ValueError(f"unknown escape in {text!r}")
    return "".join(out)


def read_recording(text):
    """(map path, [(micros, 'S' or 'C', bytes)], ends with an end record)."""
    lines = text.split("\n")
    if lines[0] != "velsork-recording 1" or not lines[1].startswith("map "):
        raise ValueError("not a velsork recording")
    map_path = unescape(lines[1][4:])
    records = []
    complete = False
    for line in lines[2:]:
        if not line:
            continue
        micros, rest = line.split(" ", 1)
        if rest == "end":
            complete = True
            break
        source, payload = rest.split(" ", 1)
        records.append((int(micros), source, unescape(payload)))
    return map_path, records, complete


def world_of(map_doc):
    vehicle = map_doc["vehicleParams"]
    objects = [{"kind": "h", "x": 0.0, "y": 0.0, "r": HOME_RADIUS}]
    objects += [{"kind": "c", "x": c["x"], "y": c["y"], "r": c["r"]} for c in map_doc["craters"]]
    objects += [{"kind": "b", "x": b["x"], "y": b["y"], "r": b["r"]} for b in map_doc["boulders"]]
    return {
        "size": map_doc["size"],
        "timeLimit": map_doc["timeLimit"],
        "vehicle": {k: vehicle[k] for k in ("frontView", "rearView", "maxSpeed", "turn", "hardTurn")},
        "objects": objects,
        "runs": [{"x": r["vehicle"]["x"], "y": r["vehicle"]["y"], "dir": r["vehicle"]["dir"], "speed": 0.0}
                 for r in map_doc["runs"]],
    }


def group_key(kind, x, y, r):
    return f"{kind} {x:.3f} {y:.3f} {r:.3f}"


def parse_time(field):
    return -int(field[1:]) if field.startswith("~") else int(field)


def telemetry_frame(message, object_index, wall_us):
    fields = message.rstrip(";").split()
    frame = {
        "t": parse_time(fields[1]), "control": fields[2],
        "x": float(fields[3]), "y": float(fields[4]), "dir": float(fields[5]), "speed": float(fields[6]),
        "seen": [], "martians": [], "messages": [], "commands": "", "wallUs": wall_us,
    }
    rest = fields[7:]
    i = 0
    while i < len(rest):
        kind = rest[i]
        values = [float(v) for v in rest[i + 1:i + (5 if kind == "m" else 4)]]
        if kind == "m":
            frame["martians"].append(values)
            i += 5
        else:
            frame["seen"].append(object_index[group_key(kind, *values)])
            i += 4
    return frame


def build_document(map_doc, recording_text, debug_records=(), map_path=None):
    recorded_path, records, complete = read_recording(recording_text)
    world = world_of(map_doc)
    object_index = {}
    for i, o in enumerate(world["objects"]):
        object_index.setdefault(group_key(o["kind"], o["x"], o["y"], o["r"]), i)

    runs = []
    run = None
    waiting = []     # server messages not yet in a frame
    commands = ""    # controller bytes since the previous frame
    previous_letter = ""
    for micros, source, payload in records:
        if source == "C":
            commands += payload
            continue
        for message in re.findall(r"[^;]*;", payload):
            letter = message[0]
            waiting.append(message)
            if letter == "T":
                frame = telemetry_frame(message, object_index, micros)
                if run is None:
                    run = {"run": len(runs) + 1, "outcome": None, "score": None, "endMs": 0,
                           "frames": [], "events": [], "debug": []}
                    runs.append(run)
                frame["messages"], waiting = waiting, []
                frame["commands"], commands = commands, ""
                run["frames"].append(frame)
                run["endMs"] = frame["t"]
            elif letter in "BCKSE" and run is not None:
                fields = message.rstrip(";").split()
                t = parse_time(fields[1])
                run["events"].append({"t": t, "letter": letter, "frame": len(run["frames"]) - 1})
                if letter == "E":
                    run["outcome"] = OUTCOMES.get(previous_letter, TIME_LIMIT)
                    run["score"] = parse_time(fields[2])
                    run["endMs"] = t
                    run = None
                    waiting = []
                    commands = ""
            previous_letter = letter

    for record in sorted(debug_records, key=lambda r: r["t"]):
        if 1 <= record["run"] <= len(runs):
            entry = {k: v for k, v in record.items() if k != "run"}
            runs[record["run"] - 1]["debug"].append(entry)

    return {
        "format": "velsork-replay 1",
        "mapPath": recorded_path if map_path is None else map_path,
        "endsEarly": not complete,
        "world": world,
        "runs": runs,
    }


def embed(template, document):
    """The template with the document in its data element, escaped so that no
    text of the recording can end the element."""
    text = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    if template.count(PLACEHOLDER) != 1:
        raise ValueError("the template must hold the placeholder exactly once")
    return template.replace(PLACEHOLDER, text)


def read_debug(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("template")
    parser.add_argument("map")
    parser.add_argument("vrec")
    parser.add_argument("out")
    parser.add_argument("--debug")
    parser.add_argument("--map-path")
    args = parser.parse_args()
    with open(args.map, encoding="utf-8") as f:
        map_doc = json.load(f)
    with open(args.vrec, encoding="utf-8") as f:
        recording = f.read()
    debug = read_debug(args.debug) if args.debug else []
    document = build_document(map_doc, recording, debug, args.map_path)
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(embed(template, document))


if __name__ == "__main__":
    main()
