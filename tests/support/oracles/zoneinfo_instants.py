# Reads a JSON array of [zone, local date-time] pairs ("2024-03-10T02:30:00")
# on stdin and writes a JSON array of what Python's zoneinfo makes of each:
# milliseconds since the epoch of the earlier instant (fold 0), or null when
# the local time does not exist there (skipped by a clock change).
import datetime
import json
import sys
import zoneinfo

out = []
for zone, local in json.load(sys.stdin):
    z = zoneinfo.ZoneInfo(zone)
    naive = datetime.datetime.fromisoformat(local)
    at = naive.replace(tzinfo=z, fold=0)
    back = at.astimezone(datetime.timezone.utc).astimezone(z).replace(tzinfo=None)
    if back != naive:
        out.append(None)
    else:
        out.append(int(at.timestamp()) * 1000 + at.microsecond // 1000)
json.dump(out, sys.stdout)
