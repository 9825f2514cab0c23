# Reads a JSON array of SKILL.md texts on stdin and writes, for each, what
# PyYAML's safe_load makes of its front matter (the lines between the first
# two "---" lines): the object of its keys, a value that is not a string
# written as {"not_text": its repr}, or {"error": why} when it does not load.
import json
import sys

import yaml


def plain(v):
    return v if isinstance(v, str) else {"not_text": repr(v)}


out = []
for text in json.load(sys.stdin):
    lines = text.split("\n")
    try:
        end = lines.index("---", 1)
        loaded = yaml.safe_load("\n".join(lines[1:end]))
        out.append({k: plain(v) for k, v in loaded.items()})
    except Exception as e:
        out.append({"error": type(e).__name__})
json.dump(out, sys.stdout)
