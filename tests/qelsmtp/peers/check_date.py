#!/usr/bin/python3
"""Checks Date header texts against the instant they must name, independently of the
component: the expected instant comes from the zone database (zoneinfo) for the local time
that was stamped, the named instant from email.utils.parsedate_to_datetime.

    check_date.py CASES
CASES holds lines "ZONE|YYYY-MM-DD HH:MM:SS|Date header text". For each line, prints
"ok|ZONE|LOCAL" or "wrong|ZONE|LOCAL|named <utc>|expected <utc>".
"""
import datetime
import email.utils
import sys
import zoneinfo


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            zone, local, header = line.split("|", 2)
            naive = datetime.datetime.strptime(local, "%Y-%m-%d %H:%M:%S")
            expected = naive.replace(tzinfo=zoneinfo.ZoneInfo(zone)).astimezone(datetime.timezone.utc)
            try:
                named = email.utils.parsedate_to_datetime(header)
            except (TypeError, ValueError) as e:
                print("wrong|%s|%s|unparsable %r (%s)" % (zone, local, header, e))
                continue
            if named.tzinfo is None:
                print("wrong|%s|%s|no zone in %r" % (zone, local, header))
                continue
            named = named.astimezone(datetime.timezone.utc)
            if named == expected:
                print("ok|%s|%s" % (zone, local))
            else:
                print("wrong|%s|%s|named %s|expected %s" % (zone, local, named.isoformat(), expected.isoformat()))


if __name__ == "__main__":
    main()
