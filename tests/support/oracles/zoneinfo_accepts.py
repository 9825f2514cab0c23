# Reads a JSON array of time-zone names on stdin and writes a JSON array of
# booleans: whether Python's zoneinfo opens each one.
import json
import sys
import zoneinfo

out = []
for name in json.load(sys.stdin):
    try:
        zoneinfo.ZoneInfo(name)
        out.append(True)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        out.append(False)
json.dump(out, sys.stdout)
