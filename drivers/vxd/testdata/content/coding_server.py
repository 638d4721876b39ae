#!/usr/bin/env python3
"""Serves the files of a folder over HTTP/1.1 as servers commonly send them (live test fixture).

GET /NAME?gzip sends the file gzip-compressed; a client whose Accept-Encoding names gzip gets it
so too; ?chunk=N sends the body in chunks of N bytes (with ?gzip, chunks of the compressed data).
Usage: coding_server.py FOLDER ADDRESS PORT
"""
import gzip
import http.server
import os
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        path = os.path.join(FOLDER, os.path.basename(url.path))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        body = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        if "gzip" in query or "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body, mtime=0)
            self.send_header("Content-Encoding", "gzip")
        chunk = int(query.get("chunk", ["0"])[0] or "0")
        if chunk > 0:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), chunk):
                piece = body[at:at + chunk]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def log_message(self, *args):
        pass


FOLDER = sys.argv[1]
http.server.ThreadingHTTPServer((sys.argv[2], int(sys.argv[3])), Handler).serve_forever()
