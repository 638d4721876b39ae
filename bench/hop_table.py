#!/usr/bin/env python3
"""Median time of each hop of a held call, from the stamps of platform/base/hop_stamps.h.

Run the processes with the folder /dev/shm/nfx-hops present (e.g. nfx_bench_service_connect
through the interposer), then this script. A call is a feeder's request (hop 1) to its reply
(hop 12) in one thread; the other processes' stamps between them are its hops, so calls are
taken one at a time (the bench connects serially). A held call is one the service answered with
a device request (its verdict) before the host replied; its hops are cut into the steps below,
each given as median and 90th percentile over the held calls. Then the time of each kind of
device request (the service stamps 1000 + the message's type before each), request to answer.

A connect of the system-wide path has no feeder: it is the bench client's connect() (hop 20) to
its return (hop 21) in one thread with no feeder's request between. The queue's reader stamps the
SYN as it reads it (22 leaving, 23 arriving at a local listener), the host's worker as it begins
deciding it (24, 25), after the socket's lookup (26), after its process's (27) and as it asks the
driver (29), and the queue each verdict it hands back to the kernel (28). Such calls get a table
of their own. The bench's listener is local, so each connect's SYN is queued twice: leaving, and
arriving at the listener.

Each feeder's share of the bench client's connect (hops 20 and 21) is given too: the interposer's
request is made in the program's thread; nfxrun's supervisor stamps taking the program's call (30),
answering it (31) and its answer's system call returning (32) in the thread that asks the host.

    bench/hop_table.py [folder]
"""
import os
import struct
import sys

FEEDER_SENDS, READER_HAS, WORKER_STARTS, NOTIFIED, HANDLER_WAKES = 1, 2, 3, 4, 5
SERVICE_SENDS, HOST_HAS, HOST_ANSWERS, SERVICE_HAS = 6, 7, 8, 9
WORKER_REPLIES, FEEDER_HAS = 11, 12
HOST_PUSHES, FETCH_TAKEN_HERE, EVENT_PROCESS_KNOWN = 15, 16, 17
CLIENT_CONNECTS, CLIENT_CONNECTED = 20, 21
QUEUE_HAS_SYN, QUEUE_HAS_OFFER, WORKER_DECIDES_SYN, WORKER_DECIDES_OFFER = 22, 23, 24, 25
SOCKET_FOUND, PROCESS_FOUND, QUEUE_VERDICT, ASKS_DRIVER = 26, 27, 28, 29
SUPERVISOR_HAS, SUPERVISOR_ANSWERS, SUPERVISOR_ANSWERED = 30, 31, 32
MSG_SET_EVENT = 258  # a verdict's device request (protocol/appcontrol/app_messages.h)

UNIT_OF_THREAD = {}  # the unit (last part of the file's name) whose file a thread stamped into


def load(folder):
    stamps = []
    for name in os.listdir(folder):
        data = open(os.path.join(folder, name), "rb").read()
        for hop, thread, ns in struct.iter_unpack("<IIQ", data):
            if ns == 0:
                break
            stamps.append((ns, hop, thread))
            UNIT_OF_THREAD.setdefault(thread, name.rsplit(".", 1)[-1])
    stamps.sort()
    return stamps


def calls_of(stamps):
    calls, open_call = [], {}
    for index, (ns, hop, thread) in enumerate(stamps):
        if hop == FEEDER_SENDS:
            open_call[thread] = index
        elif hop == FEEDER_HAS and thread in open_call:
            calls.append(stamps[open_call.pop(thread):index + 1])
    return calls


def system_calls_of(stamps):
    """The client's connects with no feeder request in them."""
    calls, open_call = [], {}
    for index, (ns, hop, thread) in enumerate(stamps):
        if hop == CLIENT_CONNECTS:
            open_call[thread] = index
        elif hop == FEEDER_SENDS:
            open_call.pop(thread, None)
        elif hop == CLIENT_CONNECTED and thread in open_call:
            calls.append(stamps[open_call.pop(thread):index + 1])
    return calls


def first(call, hop, after=0):
    for i in range(after, len(call)):
        if call[i][1] == hop:
            return i
    return None


def last_before(call, hop, before):
    for i in range(before - 1, -1, -1):
        if call[i][1] == hop:
            return i
    return None


def verdict_sent(call, before):
    """The index of the service's last verdict request (a MSG_SET_EVENT: the channel stamps 1000
    + its type before the request) sent before `before`: its SERVICE_SENDS stamp. A verdict needs
    no reply, so the service's next fetch often goes out before the host has the verdict: the
    last request before the host's release is not always the verdict."""
    typed = last_before(call, 1000 + MSG_SET_EVENT, before)
    if typed is None:
        return None
    sent = first(call, SERVICE_SENDS, typed)
    return sent if sent is not None and sent < before else None


def steps_of(call):
    """The call's steps in microseconds, or None when it was not held or its hops are missing."""
    reply = first(call, WORKER_REPLIES)
    if reply is None:
        return None
    verdict = verdict_sent(call, reply)
    reader = first(call, READER_HAS)
    worker = first(call, WORKER_STARTS)
    notified = first(call, NOTIFIED, worker or 0)
    if None in (verdict, reader, worker, notified) or not (reader < worker < notified < verdict):
        return None
    acts = min(i for i in (first(call, HANDLER_WAKES, notified), first(call, SERVICE_SENDS, notified))
               if i is not None)
    host_has = first(call, HOST_HAS, verdict)
    if host_has is None or host_has > reply:
        return None
    requests = sum(1 for s in call[acts:verdict] if s[1] == SERVICE_SENDS)
    t = [s[0] / 1000 for s in call]
    # Per event the service handled before the verdict: the process lookup (its fetch's answer
    # to the process known) and the rest of its handling (to the next device request).
    lookup = handling = 0.0
    for i in range(acts, verdict):
        if call[i][1] != EVENT_PROCESS_KNOWN:
            continue
        answered = last_before(call, SERVICE_HAS, i)
        following = next((k for k in range(i + 1, verdict + 1) if call[k][1] >= 1000), None)
        if answered is not None:
            lookup += t[i] - t[answered]
        if following is not None:
            handling += t[following] - t[i]
    return {
        "feeder -> host's feed reader": t[reader] - t[0],
        "feed reader -> worker": t[worker] - t[reader],
        "worker -> first notification": t[notified] - t[worker],
        "notification -> service acts": t[acts] - t[notified],
        "service: fetches and decision": t[verdict] - t[acts],
        "  of which process lookups": lookup,
        "  of which the events' handling": handling,
        "verdict request -> host has it": t[host_has] - t[verdict],
        "host has verdict -> worker replies": t[reply] - t[host_has],
        "worker reply -> feeder has it": t[-1] - t[reply],
        "whole call": t[-1] - t[0],
        "device requests before the verdict": requests,
        "of which answered from pushed events": sum(
            1 for s in call[acts:verdict] if s[1] == FETCH_TAKEN_HERE),
        "events the host pushed": sum(1 for s in call if s[1] == HOST_PUSHES),
    }


def system_steps_of(call):
    """A system-wide connect's steps in microseconds, or None when its hops are missing (a flow
    decided from a verdict kept a moment, or stamps lost)."""
    t = [s[0] / 1000 for s in call]
    syn = first(call, QUEUE_HAS_SYN)
    worker = first(call, WORKER_DECIDES_SYN, syn or 0)
    found = first(call, SOCKET_FOUND, worker or 0)
    owner = first(call, PROCESS_FOUND, found or 0)
    asks = first(call, ASKS_DRIVER, owner or 0)
    notified = first(call, NOTIFIED, asks or 0)
    released = first(call, QUEUE_VERDICT, notified or 0)
    if None in (syn, worker, found, owner, asks, notified, released):
        return None
    verdict = verdict_sent(call, released)
    if verdict is None or verdict < notified:
        return None
    host_has = first(call, HOST_HAS, verdict)
    if host_has is None or host_has > released:
        return None
    acts = min(i for i in (first(call, HANDLER_WAKES, notified), first(call, SERVICE_SENDS, notified))
               if i is not None)
    # The SYN's verdict goes to the kernel from the thread that got the service's answer, and
    # the kernel passes it on to the listener within that call: the offer may be read before
    # the verdict's stamp is followed by anything else.
    offer = first(call, QUEUE_HAS_OFFER, syn + 1)
    steps = {
        "connect() -> queue's reader has the SYN": t[syn] - t[0],
        "reader -> worker decides": t[worker] - t[syn],
        "worker: socket lookup (sock_diag)": t[found] - t[worker],
        "worker: process lookup (/proc)": t[owner] - t[found],
        "worker: to the driver": t[asks] - t[owner],
        "driver asks -> notification": t[notified] - t[asks],
        "notification -> service acts": t[acts] - t[notified],
        "service: fetches and decision": t[verdict] - t[acts],
        "verdict request -> host has it": t[host_has] - t[verdict],
        "host has verdict -> SYN released": t[released] - t[host_has],
    }
    offer_released = first(call, QUEUE_VERDICT, offer) if offer is not None else None
    if offer is not None and offer > released and offer_released is not None:
        # Decided on the reader's thread, or handed to a worker (the first offer to a listener).
        offer_worker = first(call, WORKER_DECIDES_OFFER, offer)
        if offer_worker is not None and offer_worker < offer_released:
            steps["offer: reader -> worker decides"] = t[offer_worker] - t[offer]
        steps.update({
            "SYN released -> reader has the offer": t[offer] - t[released],
            "offer: reader has it -> released": t[offer_released] - t[offer],
            "offer released -> connect() returns": t[-1] - t[offer_released],
        })
    else:
        steps["SYN released -> connect() returns"] = t[-1] - t[released]
    steps["whole connect"] = t[-1] - t[0]
    steps["device requests before the verdict"] = sum(
        1 for s in call[acts:verdict] if s[1] == SERVICE_SENDS)
    return steps


def feeder_steps_of(call, stamps, at):
    """A feeder's call seen from the program's connect (the bench client's hops 20 and 21 around
    it): nfxrun's supervisor takes the call (30) and answers it (31) in the thread that asks the
    host. `at` is the index of the call's first stamp in stamps. None when its hops are missing."""
    thread = call[0][2]
    sent, replied = at, at + len(call) - 1  # the feeder's request and its reply
    steps = {}
    if UNIT_OF_THREAD.get(thread) == "nfxrun":
        took = next((i for i in range(sent - 1, max(sent - 400, -1), -1)
                     if stamps[i][2] == thread and stamps[i][1] == SUPERVISOR_HAS), None)
        answered = next((i for i in range(replied + 1, min(replied + 400, len(stamps)))
                         if stamps[i][2] == thread and stamps[i][1] == SUPERVISOR_ANSWERS), None)
        if took is None or answered is None:
            return None
        names = ("supervisor has it", "supervisor answers")
        inner = [("supervisor has it -> feeder sends", took, sent),
                 ("feeder has reply -> supervisor answers", replied, answered)]
        sent_answer = next((i for i in range(answered + 1, min(answered + 400, len(stamps)))
                            if stamps[i][2] == thread and stamps[i][1] == SUPERVISOR_ANSWERED),
                           None)
        if sent_answer is not None:
            inner.append(("supervisor: answer's system call", answered, sent_answer))
        first, last = took, answered
    else:
        names = ("feeder sends", "feeder has reply")
        inner = []
        first, last = sent, replied
    # The client's last connect before the call, unless it returned before the call (a close's
    # report, made after the connect).
    connects = next((i for i in range(first - 1, max(first - 400, -1), -1)
                     if stamps[i][1] in (CLIENT_CONNECTS, CLIENT_CONNECTED)), None)
    returns = next((i for i in range(last + 1, min(last + 400, len(stamps)))
                    if stamps[i][1] == CLIENT_CONNECTED), None)
    if connects is None or returns is None or stamps[connects][1] != CLIENT_CONNECTS:
        return None
    t = lambda i: stamps[i][0] / 1000
    steps[f"program's connect -> {names[0]}"] = t(first) - t(connects)
    for name, begin, end in inner:
        steps[name] = t(end) - t(begin)
    steps["feeder: whole call"] = t(replied) - t(sent)
    steps[f"{names[1]} -> connect returns"] = t(returns) - t(last)
    steps["whole connect"] = t(returns) - t(connects)
    return steps


def print_table(rows):
    names = list(rows[0])
    for row in rows[1:]:
        names += [n for n in row if n not in names]
    for name in names:
        values = sorted(r[name] for r in rows if name in r)
        if len(values) < len(rows):
            name = f"{name} ({len(values)})"
        print(f"{name:38} median {values[len(values) // 2]:8.1f}"
              f"  p90 {values[len(values) * 9 // 10]:8.1f}")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/dev/shm/nfx-hops"
    stamps = load(folder)
    system = system_calls_of(stamps)
    decided = [s for s in (system_steps_of(c) for c in system) if s is not None]
    if decided:
        print(f"system-wide path: {len(system)} connects without a feeder,"
              f" {len(decided)} decided by the service")
        print_table(decided)
    calls = calls_of(stamps)
    held = [s for s in (steps_of(c) for c in calls) if s is not None]
    print(f"{len(calls)} calls, {len(held)} held for a verdict")
    if not held:
        return
    print_table(held)
    # Each feeder's own share, over every call (held or not) that the bench client's stamps
    # enclose.
    index_of = {}
    for index, stamp in enumerate(stamps):
        index_of.setdefault(stamp, index)
    for unit in ("preload", "nfxrun"):
        rows = [r for r in (feeder_steps_of(c, stamps, index_of[c[0]]) for c in calls
                            if UNIT_OF_THREAD.get(c[0][2]) == unit) if r is not None]
        if rows:
            print(f"{unit}: {len(rows)} calls seen from the program's connect")
            print_table(rows)
    # The device requests themselves, over every call.
    stamps = [s for c in calls for s in c]
    trips = [b[0] - a[0] for a, b in zip(stamps, stamps[1:])
             if a[1] == SERVICE_SENDS and b[1] == HOST_HAS]
    backs = [b[0] - a[0] for a, b in zip(stamps, stamps[1:])
             if a[1] == HOST_ANSWERS and b[1] == SERVICE_HAS]
    kinds = {}
    for index, (ns, hop, thread) in enumerate(stamps):
        if hop < 1000:
            continue
        for later in stamps[index + 1:index + 400]:
            if later[2] == thread and later[1] == SERVICE_HAS:
                kinds.setdefault(hop - 1000, []).append((later[0] - ns) / 1000)
                break
    for kind, values in sorted(kinds.items(), key=lambda kv: -len(kv[1]))[:3]:
        values.sort()
        print(f"device request of type {kind}: {len(values)}, median {values[len(values) // 2]:.1f}"
              f" us, p90 {values[len(values) * 9 // 10]:.1f} us")
    if trips and backs:
        trips.sort()
        backs.sort()
        print(f"a device request reaches the host in {trips[len(trips) // 2] / 1000:.1f} us,"
              f" its answer the service in {backs[len(backs) // 2] / 1000:.1f} us (medians)")


main()
