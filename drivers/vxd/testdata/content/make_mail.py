#!/usr/bin/env python3
"""Writes the test messages: one attachment each, named in a different header form."""
import sys

FORMS = {
    "quoted": 'Content-Type: application/octet-stream; name="setup.exe"\r\n'
              'Content-Disposition: attachment; filename="setup.exe"\r\n',
    "unquoted": "Content-Type: application/octet-stream; name=setup.exe\r\n"
                "Content-Disposition: attachment; filename=setup.exe\r\n",
    "upper": 'Content-Type: application/octet-stream; NAME="SETUP.EXE"\r\n'
             'Content-Disposition: attachment; FILENAME="SETUP.EXE"\r\n',
    "extended": "Content-Type: application/octet-stream\r\n"
                "Content-Disposition: attachment; filename*=UTF-8''setup.exe\r\n",
}


def message(form):
    body = "".join("line %03d of the attached program text\r\n" % i for i in range(60))
    return ("From: alice@example.test\r\nTo: bob@example.test\r\nSubject: %s attachment\r\n"
            "MIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="=_frontier_42"\r\n\r\n'
            "This is a multi-part message.\r\n"
            "--=_frontier_42\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            "Here is the program you asked for.\r\n"
            "--=_frontier_42\r\n%sContent-Transfer-Encoding: 7bit\r\n\r\n%s"
            "--=_frontier_42--\r\n" % (form, FORMS[form], body))


sys.stdout.write(message(sys.argv[1]))
