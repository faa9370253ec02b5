#!/usr/bin/env python3
"""Builds real mail around wendrel reports for the survey's tests, with
Python's email and mailbox packages.

  survey_mail.py message OUT [options] REPORT...
      one message; each REPORT file is a text/plain body (the first) or
      part (the others), in the transfer encoding asked for
  survey_mail.py each PREFIX REPORT...
      a message per REPORT file, PREFIX0.eml, PREFIX1.eml, ..., in
      quoted-printable and base64 by turns
  survey_mail.py mbox OUT MESSAGE...       an mbox of message files
  survey_mail.py maildir DIR MESSAGE...    a Maildir (new/) of them
  survey_mail.py pgpmime OUT REPORT --gnupg HOME --key FPR [options]
      one PGP/MIME signed message (RFC 3156): the report as a text/plain
      part, in quoted-printable, signed by gpg --detach-sign --armor over
      the part's bytes with CRLF line ends; --tamper FROM TO changes the
      signed part after signing, --append FILE puts an unsigned part after
      the signed one
"""
import argparse
import email.policy
import mailbox
import subprocess
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart


def message(args):
    m = EmailMessage()
    m["From"] = args.sender
    m["To"] = "newsstats@survey.example"
    m["Subject"] = "netnews traffic"
    if args.date:
        m["Date"] = args.date
    if args.id:
        m["Message-ID"] = "<%s>" % args.id
    reports = [open(r, encoding="utf-8", errors="surrogateescape").read() for r in args.reports]
    body = reports[0]
    if args.note:
        body = "The report of this month.\n\n" + body + "\n-- \nThe news admin\n"
    m.set_content(body, cte=args.cte)
    for r in reports[1:]:
        part = EmailMessage()
        part.set_content(r, cte=args.cte)
        if not m.is_multipart():
            m.make_mixed()
        m.attach(part)
    if args.signature:
        if not m.is_multipart():
            m.make_mixed()
        sig = EmailMessage()
        sig.set_content("-- \nThe news admin\nhttps://news.example/\n")
        m.attach(sig)
        html = EmailMessage()
        html.set_content("<p>ZCZC begin tarnivo in HTML is not a report</p>", subtype="html")
        m.attach(html)
    policy = email.policy.SMTP if args.crlf else email.policy.default
    with open(args.out, "wb") as f:
        f.write(m.as_bytes(policy=policy))


def each(args):
    for i, r in enumerate(args.reports):
        m = EmailMessage()
        m["From"] = "news@server%d.example" % i
        m["To"] = "newsstats@survey.example"
        m["Subject"] = "netnews traffic"
        m.set_content(open(r, encoding="utf-8", errors="surrogateescape").read(),
                      cte="base64" if i % 2 else "quoted-printable")
        with open("%s%d.eml" % (args.prefix, i), "wb") as f:
            f.write(m.as_bytes(policy=email.policy.default))


def readmessage(path):
    with open(path, "rb") as f:
        return email.message_from_binary_file(f, policy=email.policy.default)


def mbox(args):
    box = mailbox.mbox(args.out)
    box.lock()
    for p in args.messages:
        box.add(readmessage(p))
    box.flush()
    box.unlock()


def maildir(args):
    box = mailbox.Maildir(args.out, create=True)
    for p in args.messages:
        box.add(readmessage(p))


def pgpmime(args):
    text = open(args.report, encoding="utf-8", errors="surrogateescape").read()
    inner = EmailMessage()
    inner.set_content(text, cte="quoted-printable")
    del inner["MIME-Version"]
    # What is signed is the part exactly as it goes out, with CRLF line ends.
    signed = inner.as_bytes(policy=email.policy.SMTP)
    sig = subprocess.run(["gpg", "--homedir", args.gnupg, "--batch", "--yes", "--detach-sign", "--armor",
                          "--local-user", args.key, "--output", "-"],
                         input=signed, stdout=subprocess.PIPE, check=True).stdout
    mp = MIMEMultipart("signed", micalg="pgp-sha512", protocol="application/pgp-signature")
    mp.attach(email.message_from_bytes(signed, policy=email.policy.SMTP))
    sigpart = MIMEApplication(sig, "pgp-signature", _encoder=lambda p: None, name="signature.asc")
    del sigpart["MIME-Version"]
    mp.attach(sigpart)
    top = mp
    if args.append:
        top = MIMEMultipart("mixed")
        top.attach(mp)
        extra = EmailMessage()
        extra.set_content(open(args.append, encoding="utf-8", errors="surrogateescape").read())
        del extra["MIME-Version"]
        top.attach(extra)
    top["From"] = args.sender
    top["To"] = "newsstats@survey.example"
    top["Subject"] = "netnews traffic"
    if args.date:
        top["Date"] = args.date
    out = top.as_bytes(policy=email.policy.SMTP)
    if signed not in out:
        sys.exit("survey_mail.py: the signed part did not go out as it was signed")
    if args.tamper:
        changed = signed.replace(args.tamper[0].encode(), args.tamper[1].encode(), 1)
        if changed == signed:
            sys.exit("survey_mail.py: nothing to tamper with")
        out = out.replace(signed, changed)
    with open(args.out, "wb") as f:
        f.write(out)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="verb", required=True)
    m = sub.add_parser("message")
    m.add_argument("out")
    m.add_argument("reports", nargs="+")
    m.add_argument("--cte", default="7bit", choices=["7bit", "8bit", "quoted-printable", "base64"])
    m.add_argument("--crlf", action="store_true")
    m.add_argument("--signature", action="store_true")
    m.add_argument("--note", action="store_true")
    m.add_argument("--date", default="")
    m.add_argument("--id", default="")
    m.add_argument("--sender", default="news@server.example")
    e = sub.add_parser("each")
    e.add_argument("prefix")
    e.add_argument("reports", nargs="+")
    b = sub.add_parser("mbox")
    b.add_argument("out")
    b.add_argument("messages", nargs="+")
    d = sub.add_parser("maildir")
    d.add_argument("out")
    d.add_argument("messages", nargs="+")
    g = sub.add_parser("pgpmime")
    g.add_argument("out")
    g.add_argument("report")
    g.add_argument("--gnupg", required=True)
    g.add_argument("--key", required=True)
    g.add_argument("--tamper", nargs=2)
    g.add_argument("--append", default="")
    g.add_argument("--date", default="")
    g.add_argument("--sender", default="news@server.example")
    args = ap.parse_args()
    {"message": message, "each": each, "mbox": mbox, "maildir": maildir, "pgpmime": pgpmime}[args.verb](args)


if __name__ == "__main__":
    sys.exit(main())
