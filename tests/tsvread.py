"""Reads wendrel-dump's tables the way its manual page tells a user to.

    tsvread.py csv|pandas SITES LINKS

prints what the tables hold, with every name unescaped back to its bytes
and shown in hex: "site NAME COUNT" and "link RECEIVER SENDER COUNT", one
a line, sorted. Exits 3 when pandas is asked for and not installed.
Fails (a traceback) when a table is not valid UTF-8 or does not parse.
"""

import csv
import re
import sys

# The table's escapes: \\ \t \n \r \" and \xNN.
ESCAPE = re.compile(r'\\(x[0-9A-F]{2}|[\\tnr"])')
SHORT = {"\\": b"\\", "t": b"\t", "n": b"\n", "r": b"\r", '"': b'"'}


def unescape(field):
    out = bytearray()
    at = 0
    for m in ESCAPE.finditer(field):
        out += field[at:m.start()].encode("utf-8")
        e = m.group(1)
        out += bytes([int(e[1:], 16)]) if e[0] == "x" else SHORT[e]
        at = m.end()
    out += field[at:].encode("utf-8")
    return out.hex()


def withcsv(sites, links):
    rows = []
    with open(sites, encoding="utf-8", newline="") as f:
        r = csv.reader(f, delimiter="\t")
        assert next(r) == ["site", "count"]
        rows += ["site %s %d" % (unescape(s), int(c)) for s, c in r]
    with open(links, encoding="utf-8", newline="") as f:
        r = csv.reader(f, delimiter="\t")
        assert next(r) == ["receiver", "sender", "count"]
        rows += ["link %s %s %d" % (unescape(a), unescape(b), int(c)) for a, b, c in r]
    return rows


def withpandas(sites, links):
    try:
        import pandas
    except ImportError:
        sys.exit(3)
    # The manual page's recipe: names stay text ("NA", "null", "007" and
    # "True" are site names, not missing values, numbers or booleans).
    s = pandas.read_csv(sites, sep="\t", keep_default_na=False, dtype={"site": str})
    l = pandas.read_csv(links, sep="\t", keep_default_na=False, dtype={"receiver": str, "sender": str})
    assert list(s.columns) == ["site", "count"] and str(s["count"].dtype) == "int64"
    assert list(l.columns) == ["receiver", "sender", "count"] and str(l["count"].dtype) == "int64"
    rows = ["site %s %d" % (unescape(n), c) for n, c in zip(s["site"], s["count"])]
    rows += ["link %s %s %d" % (unescape(a), unescape(b), c) for a, b, c in zip(l["receiver"], l["sender"], l["count"])]
    return rows


def main():
    how, sites, links = sys.argv[1:4]
    rows = withcsv(sites, links) if how == "csv" else withpandas(sites, links)
    for row in sorted(rows):
        print(row)


main()
