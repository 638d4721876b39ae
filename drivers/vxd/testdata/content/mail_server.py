#!/usr/bin/env python3
"""A mailbox of one message served over POP3 and IMAP (capture fixture).

Usage: mail_server.py ADDRESS POP3_PORT IMAP_PORT MESSAGE_FILE
Any user name and password are accepted; the mailbox holds the message file as message 1
(UID 1). Just enough of each protocol for curl to log in, fetch the message and quit.
"""
import socketserver
import sys
import threading


def lines(rfile):
    while True:
        line = rfile.readline(4096)
        if not line:
            return
        yield line.rstrip(b"\r\n").decode("ascii", "replace")


class Pop3(socketserver.StreamRequestHandler):
    def handle(self):
        out = self.wfile
        out.write(b"+OK test mailbox ready\r\n")
        for line in lines(self.rfile):
            command = line.split(" ")[0].upper()
            if command == "CAPA":
                out.write(b"+OK\r\nUSER\r\nUIDL\r\n.\r\n")
            elif command in ("USER", "PASS", "NOOP"):
                out.write(b"+OK\r\n")
            elif command == "STAT":
                out.write(b"+OK 1 %d\r\n" % len(MESSAGE))
            elif command == "LIST":
                out.write(b"+OK 1 messages\r\n1 %d\r\n.\r\n" % len(MESSAGE))
            elif command == "RETR" and line.split(" ")[1:] == ["1"]:
                stuffed = b"\r\n".join(
                    b"." + l if l.startswith(b".") else l for l in MESSAGE.split(b"\r\n"))
                out.write(b"+OK %d octets\r\n" % len(MESSAGE) + stuffed + b".\r\n")
            elif command == "QUIT":
                out.write(b"+OK bye\r\n")
                return
            else:
                out.write(b"-ERR unknown command or message\r\n")


class Imap(socketserver.StreamRequestHandler):
    def handle(self):
        out = self.wfile
        out.write(b"* OK [CAPABILITY IMAP4rev1] test mailbox ready\r\n")
        for line in lines(self.rfile):
            words = line.split(" ")
            tag = words[0].encode()
            command = " ".join(words[1:3]).upper()
            if command.startswith("CAPABILITY"):
                out.write(b"* CAPABILITY IMAP4rev1\r\n" + tag + b" OK done\r\n")
            elif command.startswith("LOGIN"):
                out.write(tag + b" OK logged in\r\n")
            elif command.startswith("SELECT") or command.startswith("EXAMINE"):
                out.write(b"* 1 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1] UIDs valid\r\n"
                          b"* OK [UIDNEXT 2] next\r\n" + tag + b" OK [READ-WRITE] done\r\n")
            elif command.startswith("UID FETCH") or command.startswith("FETCH"):
                out.write(b"* 1 FETCH (UID 1 BODY[] {%d}\r\n" % len(MESSAGE) + MESSAGE +
                          b")\r\n" + tag + b" OK FETCH completed\r\n")
            elif command.startswith("LOGOUT"):
                out.write(b"* BYE\r\n" + tag + b" OK bye\r\n")
                return
            else:
                out.write(tag + b" BAD unknown command\r\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


address, pop3_port, imap_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(sys.argv[4], "rb") as f:
    MESSAGE = f.read()
imap = Server((address, imap_port), Imap)
threading.Thread(target=imap.serve_forever, daemon=True).start()
Server((address, pop3_port), Pop3).serve_forever()
