#!/usr/bin/env python3
"""Generates a survey's worth of mailed reports for the survey benchmark:
SERVERS servers reporting for MONTHS months, each report made from one base
report (wendrel's report of the real 1993 headers, say) with every count
scaled by a factor of its own and a few sites of its own, so that every
report has the base's size but its own numbers. Writes one mbox.

  surveygen.py BASE SERVERS MONTHS OUT.mbox [FIRST-MONTH]
"""
import email.policy
import random
import sys
from email.message import EmailMessage
from email.utils import format_datetime
from datetime import datetime, timezone


def frame(line):
    w = line.split(" ")
    return w  # "ZCZC", "begin", section, version, host, level, articles, age


def make(base, host, rnd):
    lines = base.split("\n")
    f = rnd.uniform(0.3, 3.0)
    scale = lambda c: max(1, int(int(c) * f * rnd.uniform(0.8, 1.2)))
    out = []
    articles = None
    for line in lines:
        if line.startswith("ZCZC begin"):
            w = line.split(" ")
            if articles is None:
                articles = max(1, int(int(w[6]) * f))
            w[4] = host
            w[6] = str(articles)
            out.append(" ".join(w))
        elif line.startswith("ZCZC end"):
            out.append(line.split(" ")[0] + " end " + line.split(" ")[2] + " " + host)
        elif "\t" in line:
            c, name = line.split("\t", 1)
            # A few sites of the server's own stand in for base sites.
            if rnd.random() < 0.02:
                name = "local%d.%s" % (rnd.randrange(20), host)
            out.append("%d\t%s" % (scale(c), name))
        elif " H " in line:
            w = line.split(" ")
            for i in range(2, len(w) - 3, 4):
                w[i] = str(scale(w[i]))
            out.append(" ".join(w))
        else:
            out.append(line)
    # A site named twice after the stand-ins would be rejected: keep the first.
    seen, keep, first = set(), [], True
    for line in out:
        if "\t" in line:
            name = line.split("\t", 1)[1]
            if name in seen:
                continue
            seen.add(name)
        keep.append(line)
    return "\n".join(keep)


def main():
    base = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
    servers, months, out = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    year, month = (int(x) for x in (sys.argv[5] if len(sys.argv) > 5 else "2026-01").split("-"))
    rnd = random.Random(1993)
    with open(out, "wb") as f:
        for m in range(months):
            y, mo = year + (month - 1 + m) // 12, (month - 1 + m) % 12 + 1
            for s in range(servers):
                host = "news%04d.survey.example" % s
                msg = EmailMessage()
                msg["From"] = "news@" + host
                msg["To"] = "newsstats@survey.example"
                msg["Subject"] = "netnews traffic"
                when = datetime(y, mo, 1 + s % 27, 3, s % 60, tzinfo=timezone.utc)
                msg["Date"] = format_datetime(when)
                msg["Message-ID"] = "<%d.%d@%s>" % (y, mo, host)
                msg.set_content(make(base, host, rnd), cte="8bit")
                f.write(b"From news@" + host.encode() + b" " + when.strftime("%a %b %d %H:%M:%S %Y").encode() + b"\n")
                body = msg.as_bytes(policy=email.policy.default)
                # mbox quoting of body lines that look like a separator.
                body = body.replace(b"\nFrom ", b"\n>From ")
                f.write(body)
                if not body.endswith(b"\n"):
                    f.write(b"\n")
                f.write(b"\n")


if __name__ == "__main__":
    main()
