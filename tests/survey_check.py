#!/usr/bin/env python3
"""Checks wendrel-survey's TSV tables against the reports themselves,
ranked here the simple way (Python's csv module reads the tables).

  survey_check.py rank TSV REPORT...      the sites of one month's reports
  survey_check.py links TSV REPORT...     the links of them
  survey_check.py trend TSV MONTH=REPORT,REPORT... ...

Each REPORT is a report file, the latest of its server in the month. The
score of a site is the sum of count / articles over the reports that list
it, each share kept to the nearest billionth, as the survey defines it;
the exact sum must be within a millionth of it. Prints what differs and
exits 1, or exits 0.
"""
import csv
import sys
from fractions import Fraction

UNIT = 10**9


def readreport(path):
    text = open(path, "rb").read().decode("utf-8", "surrogateescape")
    sites, links, articles, section, current = {}, {}, None, 0, None
    for line in text.split("\n"):
        if line.startswith("ZCZC begin"):
            section += 1
            articles = int(line.split(" ")[6])
            continue
        if line.startswith("ZCZC ") or not line:
            continue
        if section == 1:
            count, name = line.split("\t", 1)
            sites[name] = int(count)
        else:
            w = line.rstrip(" ").split(" ")
            for i in range(2, len(w), 4):
                links[(w[0], w[i + 2])] = int(w[i])
    return articles, sites, links


def ranking(reports, which):
    sums = {}
    for articles, sites, links in reports:
        for key, count in (sites if which == "sites" else links).items():
            s = sums.setdefault(key, [0, Fraction(0), 0, 0])
            s[0] += (count * UNIT + articles // 2) // articles
            s[1] += Fraction(count, articles)
            s[2] += 1
            s[3] += count

    def name(key):
        parts = key if isinstance(key, tuple) else (key,)
        return tuple(p.encode("utf-8", "surrogateescape") for p in parts)

    order = sorted(sums, key=lambda k: (-sums[k][0], -sums[k][2], name(k)))
    return order, sums


def unescape(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == "\\" and i + 1 < len(s):
            out.append({"\\": "\\", "t": "\t", "n": "\n", "r": "\r", '"': '"'}[s[i + 1]])
            i += 2
        else:
            out.append(s[i])
            i += 1
    return "".join(out)


def readtsv(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    return rows[0], rows[1:]


def check(row, key, sums, errors, what):
    total, exact, servers, articles = sums[key]
    score = row["score"]
    if abs(float(score) - float(exact)) > 1e-6 or score != "%d.%09d" % divmod(total, UNIT):
        errors.append("%s: score %s, reports say %s (%.9f)" % (what, score, total, float(exact)))
    if int(row["servers"]) != servers or ("articles" in row and int(row["articles"]) != articles):
        errors.append("%s: servers %s articles %s, reports say %d %d" %
                      (what, row["servers"], row.get("articles"), servers, articles))


def main():
    verb, tsv = sys.argv[1], sys.argv[2]
    head, rows = readtsv(tsv)
    errors = []
    if verb in ("rank", "links"):
        want = ["rank", "score", "servers", "articles"] + (["site"] if verb == "rank" else ["from", "to"])
        if head != want:
            errors.append("header %r, not %r" % (head, want))
        order, sums = ranking([readreport(p) for p in sys.argv[3:]], "sites" if verb == "rank" else "links")
        if len(rows) != len(order):
            errors.append("%d rows, the reports have %d" % (len(rows), len(order)))
        for i, (r, key) in enumerate(zip(rows, order)):
            row = dict(zip(head, r))
            got = unescape(row["site"]) if verb == "rank" else (unescape(row["from"]), unescape(row["to"]))
            if int(row["rank"]) != i + 1 or got != key:
                errors.append("row %d: rank %s %r, the reports rank %r there" % (i + 1, row["rank"], got, key))
            elif got in sums:
                check(row, got, sums, errors, repr(got))
    elif verb == "trend":
        months = {}
        for arg in sys.argv[3:]:
            month, files = arg.split("=", 1)
            months[month] = ranking([readreport(p) for p in files.split(",") if p], "sites")
        if head != ["month", "rank", "score", "servers", "site"]:
            errors.append("header %r" % head)
        for r in rows:
            row = dict(zip(head, r))
            site = unescape(row["site"])
            order, sums = months.get(row["month"], ([], {}))
            if site not in sums:
                if row["rank"] != "" or row["servers"] != "0" or row["score"] != "0.000000000":
                    errors.append("%s %s: not ranked, yet %r" % (row["month"], site, r))
                continue
            if int(row["rank"]) != order.index(site) + 1:
                errors.append("%s %s: rank %s, the reports rank it %d" % (row["month"], site, row["rank"],
                                                                       order.index(site) + 1))
            check(row, site, sums, errors, row["month"] + " " + site)
        if not rows:
            errors.append("no row")
    for e in errors[:20]:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
