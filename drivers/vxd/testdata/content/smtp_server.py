#!/usr/bin/env python3
"""Accepts every message on the given address and port and keeps nothing (capture fixture)."""
import sys
import time

from aiosmtpd.controller import Controller


class Sink:
    async def handle_DATA(self, server, session, envelope):
        return "250 OK"


controller = Controller(Sink(), hostname=sys.argv[1], port=int(sys.argv[2]))
controller.start()
while True:
    time.sleep(3600)
