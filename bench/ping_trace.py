#!/usr/bin/env python3
"""Where one ping's round trip goes, step by step, from a kernel trace of ping and the engine.

Reads a text trace (the tracefs `trace` file) taken with the events sched_waking, sched_switch,
net_dev_xmit, tlb_flush and raw_syscalls (the syscalls of `ping` and `engine` only), over pings
10 ms apart; bench/ping_trace.sh takes it. A round trip is ping's sendto to the end of the
recvmsg that returns the answer. Through the daemon it is cut into the steps below, each given as median and
quartiles over the round trips that show it; the plain pair's round trips give the total only
(the answer comes back inside ping's own send).

Steps through the daemon:
  ping's send          sendto entered .. the engine thread woken (the frame reached the daemon)
  engine wake-up       woken .. switched in on a processor
  address space        switched in .. the processor's TLB flushed for the engine's address space
                       (where the switch flushed it: loading another process's page tables)
  switch-in (kernel)   .. its epoll_wait returns
  switch-in (user)     epoll_wait returned .. the first recvmmsg entered
  read                 the request's recvmmsg
  engine + queue       recvmmsg returned .. sendmmsg entered
  far kernel answers   sendmmsg entered .. the answer leaves the far namespace
  send returns         .. sendmmsg returns
  look + read answer   .. the answer's recvmmsg returns
  engine + queue       .. the answer's sendmmsg entered
  answer delivered     .. ping woken
  ping wake-up         woken .. switched in
  ping's receive       switched in .. recvmsg returns
What the engine's processor ran before the switch-in (idle, ping, a thread of the daemon, a kernel
thread, another process) is counted too: it decides what the switch-in costs on a virtual machine.
Then, for every switch-in of ping and of the engine after a sleep, the time until the thread's
next syscall returns, by what the processor ran before it.

    bench/ping_trace.py TRACE daemon|plain
"""
import re
import statistics
import sys

LINE = re.compile(r"^\s*(.+?)-(\d+)\s+\[(\d+)\]\s+\S+\s+([\d.]+):\s+(\w+):\s*(.*)$")
SENDTO, RECVMSG, EPOLL_WAIT, RECVMMSG, SENDMMSG = 44, 47, 232, 299, 307


def load(path):
    events = []
    with open(path, errors="replace") as trace:
        for line in trace:
            match = LINE.match(line)
            if match:
                comm, _, cpu, stamp, name, rest = match.groups()
                events.append((float(stamp) * 1e6, comm, int(cpu), name, rest))
    return events


def syscall(event, kind, number):
    return event[3] == kind and event[4].startswith("NR %d " % number)


def returned(event, number):
    """A syscall's exit with a result above 0."""
    if event[3] != "sys_exit" or not event[4].startswith("NR %d = " % number):
        return False
    return int(event[4].rsplit("= ", 1)[1]) > 0


def round_trips(events):
    trips, current = [], None
    for event in events:
        if event[1] == "ping" and syscall(event, "sys_enter", SENDTO):
            current = [event]
        elif current is not None:
            current.append(event)
            if event[1] == "ping" and returned(event, RECVMSG):
                trips.append(current)
                current = None
    return trips


def processor_before(switch):
    prev = re.search(r"prev_comm=(\S+)", switch[4]).group(1)
    if prev.startswith("swapper"):
        return "idle"
    if prev.startswith(("kworker", "ksoftirqd", "rcu", "migration")):
        return "a kernel thread"
    if prev in ("engine", "nfxdrvsd") or prev.endswith(":send"):
        return "the daemon"
    if prev == "ping":
        return "ping"
    return "another process"


def steps_through_daemon(trip):
    """(step, microseconds) pairs of one round trip, in order, as far as they are found."""
    marks = [("start", trip[0][0])]
    before = None

    def find(test):
        after = marks[-1][1]
        for event in trip:
            if event[0] >= after and test(event):
                return event
        return None

    plan = [
        ("ping's send", lambda e: e[3] == "sched_waking" and "comm=engine " in e[4]),
        ("engine wake-up", lambda e: e[3] == "sched_switch" and "next_comm=engine " in e[4]),
        ("switch-in (kernel)", lambda e: e[1] == "engine" and returned(e, EPOLL_WAIT)),
        ("switch-in (user)", lambda e: e[1] == "engine" and syscall(e, "sys_enter", RECVMMSG)),
        ("read", lambda e: e[1] == "engine" and syscall(e, "sys_exit", RECVMMSG)),
        ("engine + queue", lambda e: e[1] == "engine" and syscall(e, "sys_enter", SENDMMSG)),
        ("far kernel answers", lambda e: e[1] == "engine" and e[3] == "net_dev_xmit"),
        ("send returns", lambda e: e[1] == "engine" and syscall(e, "sys_exit", SENDMMSG)),
        ("look + read answer", lambda e: e[1] == "engine" and returned(e, RECVMMSG)),
        ("engine + queue ", lambda e: e[1] == "engine" and syscall(e, "sys_enter", SENDMMSG)),
        ("answer delivered", lambda e: e[3] == "sched_waking" and "comm=ping " in e[4]),
        ("ping wake-up", lambda e: e[3] == "sched_switch" and "next_comm=ping " in e[4]),
        ("ping's receive", lambda e: e[1] == "ping" and returned(e, RECVMSG)),
    ]
    for step, test in plan:
        event = find(test)
        if event is None:
            break
        if step == "engine wake-up":
            before = processor_before(event)
            marks.append((step, event[0]))
            flush = find(lambda e, cpu=event[2]: e[2] == cpu and e[3] == "tlb_flush" and
                         "task switch" in e[4])
            ready = find(lambda e: e[1] == "engine" and e[3] == "sys_exit")
            if flush is not None and ready is not None and flush[0] <= ready[0]:
                marks.append(("address space", flush[0]))
            continue
        marks.append((step, event[0]))
    steps = [(b[0], b[1] - a[1]) for a, b in zip(marks, marks[1:])]
    return steps, before


def switch_in_costs(events):
    """{(thread, what ran before): [microseconds from switch-in to the next syscall's return]},
    over the switch-ins of ping and the engine after a sleep (not after giving way)."""
    costs, slept = {}, {}
    for i, event in enumerate(events):
        if event[3] != "sched_switch":
            continue
        left = re.search(r"prev_comm=(\S+) .*prev_state=(\S+)", event[4])
        slept[left.group(1)] = left.group(2).startswith(("S", "D"))
        thread = re.search(r"next_comm=(\S+)", event[4]).group(1)
        if thread not in ("ping", "engine") or not slept.get(thread, False):
            continue
        for later in events[i + 1:i + 2000]:
            if later[2] == event[2] and later[1] == thread and later[3] == "sys_exit":
                costs.setdefault((thread, processor_before(event)), []).append(later[0] - event[0])
                break
            if later[2] == event[2] and later[3] == "sched_switch":
                break  # switched out first
    return costs


def quartiles(values):
    values = sorted(values)
    return (statistics.median(values), values[len(values) // 4], values[len(values) * 3 // 4])


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("daemon", "plain"):
        sys.exit(__doc__)
    events = load(sys.argv[1])
    trips = round_trips(events)
    if not trips:
        sys.exit("ping_trace: no round trip in the trace")
    totals = [trip[-1][0] - trip[0][0] for trip in trips]
    print("%s: %d round trips, median %.1f us (p25 %.1f, p75 %.1f)" %
          ((sys.argv[2], len(trips)) + quartiles(totals)))
    costs = switch_in_costs(events)
    for (thread, before), values in sorted(costs.items()):
        print("  %s switched in after %s: %d times, to its syscall's return %.1f us median" %
              (thread, before, len(values), statistics.median(values)))
    if sys.argv[2] == "plain":
        return
    table, order, before = {}, [], {}
    for trip in trips:
        steps, prev = steps_through_daemon(trip)
        if prev is not None:
            before[prev] = before.get(prev, 0) + 1
        for step, micros in steps:
            if step not in table:
                table[step] = []
                order.append(step)
            table[step].append(micros)
    print("%-20s %5s %9s %9s %9s" % ("step", "trips", "median", "p25", "p75"))
    for step in order:
        print("%-20s %5d %9.1f %9.1f %9.1f" % ((step.strip(), len(table[step])) +
                                               quartiles(table[step])))
    print("the engine's processor ran before its switch-in: " +
          ", ".join("%s %d" % item for item in sorted(before.items())))


if __name__ == "__main__":
    main()
