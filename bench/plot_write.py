#!/usr/bin/env python3
"""Where the time of a full write goes, page by page.

    plot_write.py WRITE.strace OUT.png

WRITE.strace is chexflash's "write" traced with
    strace -f -ttt -T -e trace=read,poll
(reads and polls only: the one-byte writes are left untraced so that tracing
does not swamp them).  Each page of the pass ends with the read time-out that
follows the bootloader's one-byte answer; walking back from it, the page
splits into:

    transmission   host work and the one-byte writes: the address command
                   (with the page's progress print) and "Dcc" + 260 bytes
    reply wait     polls that wait for the address answer or the write answer
    read time-out  the poll that waits for the write answer's second byte:
                   26 ms, and its lateness (the wake-up after it)
    trace/other    the traced reads themselves and what strace adds to them

Prints a table of medians; the plot needs matplotlib (python3-matplotlib).
"""
import re
import statistics
import sys

LINE = re.compile(r'^(?:\d+\s+)?(?P<t>\d+\.\d+) (?P<call>read|poll)\((?P<args>.*)\) += (?P<ret>-?\d+)'
                  r'(?P<rest>.*?)<(?P<dur>\d+\.\d+)>$')
PAGES = 504
KEYS = ['transmission', 'reply wait', 'read time-out', 'time-out lateness', 'trace/other', 'irregular',
        'total']
TIMEOUT_MS = 26.0  # 1 ms per byte + 25 ms


class Event:
    def __init__(self, call, start, dur, ret, args, rest):
        self.call, self.start, self.dur, self.ret = call, start, dur, ret
        self.end = start + dur
        self.args, self.rest = args, rest
        # What a read got, as strace quotes it: "\r", "T", ...
        self.data = args.split(',', 1)[1].rsplit(',', 1)[0].strip() if call == 'read' else ''

    def got_byte(self):
        return self.call == 'read' and self.ret == 1

    def timed_out(self):
        return self.call == 'poll' and self.ret == 0


def port_events(path):
    """Reads and polls on the serial port's descriptor, in order."""
    events = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line.strip())
            if not m:
                continue
            args = m.group('args')
            if m.group('call') == 'read':
                fd = int(args.split(',', 1)[0])
                want = args.rsplit(',', 1)[1].strip()
                if want != '1':  # the port is read one byte at a time
                    continue
            else:
                fd_m = re.search(r'fd=(\d+)', args)
                if not fd_m:
                    continue
                fd = int(fd_m.group(1))
            events.append((fd, Event(m.group('call'), float(m.group('t')), float(m.group('dur')),
                                     int(m.group('ret')), args, m.group('rest'))))
    if not events:
        sys.exit('no reads or polls in the trace')
    # The port is the descriptor with the most one-byte reads and polls.
    fds = [fd for fd, _ in events]
    port = max(set(fds), key=fds.count)
    return [e for fd, e in events if fd == port]


def ends_page(events, i):
    """A page ends with the time-out that follows its write answer: a byte, a
    read that finds nothing, the poll that times out.  (The time-out of an
    unanswered address command, which is then sent again, follows no byte.)"""
    return events[i].timed_out() and i >= 2 and not events[i - 1].got_byte() and events[i - 2].got_byte()


def split_page(events, prev, end):
    """The parts of the page from after events[prev] to events[end], in ms."""
    window = range(prev + 1, end)
    answers = [i for i in window if events[i].got_byte()]
    extra_timeouts = [i for i in window if events[i].timed_out()]
    total = (events[end].end - events[prev].end) * 1e3
    row = dict.fromkeys(KEYS, 0.0)
    row['total'] = total
    if len(answers) != 2 or extra_timeouts:
        # An answer came late or not at all, or a command was sent again.
        row['irregular'] = total
        return row
    address_answer = answers[0]
    row['transmission'] = ((events[prev + 1].start - events[prev].end) +
                           (events[address_answer + 1].start - events[address_answer].end)) * 1e3
    row['reply wait'] = sum(events[i].dur for i in window if events[i].call == 'poll') * 1e3
    row['read time-out'] = events[end].dur * 1e3
    row['time-out lateness'] = row['read time-out'] - TIMEOUT_MS
    row['trace/other'] = total - row['transmission'] - row['reply wait'] - row['read time-out']
    return row


def pages(events):
    """Splits the write pass into pages."""
    # The pass starts after the entry's last probe, whose answer "AVR3BOOT" is
    # shorter than asked and ends with a time-out; then come the answers to
    # the address of page 503 and to the erase command.
    probes = [i for i in range(len(events)) if ends_page(events, i) and events[i - 2].data == '"T"']
    if not probes:
        sys.exit('no bootloader probe in the trace')
    prev = probes[-1]
    for _ in range(2):
        prev += 1
        while prev < len(events) and not events[prev].got_byte():
            prev += 1
    if prev >= len(events):
        sys.exit('no erase command in the trace')
    rows = []
    for i in range(prev + 1, len(events)):
        if ends_page(events, i):
            rows.append(split_page(events, prev, i))
            prev = i
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = pages(port_events(sys.argv[1]))
    regular = [r for r in rows if r['irregular'] == 0]
    print('Full write, per page, from the strace timeline (%d pages; %d with an answer late, missing or'
          ' sent for twice, left out of the table):' % (len(rows), len(rows) - len(regular)))
    if len(rows) != PAGES:
        print('  (%d page ends found, not %d: a late answer can fill a reply and spare a time-out)' % (len(rows), PAGES))
    print('  %-17s %9s %9s %9s %11s' % ('', 'median', 'mean', 'max', 'sum'))
    for k in KEYS:
        if k == 'irregular':
            continue
        v = [r[k] for r in regular]
        print('  %-17s %9.3f %9.3f %9.3f %11.1f  ms' % (k, statistics.median(v), statistics.mean(v), max(v), sum(v)))
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        print('(matplotlib not found: no plot)')
        return
    x = list(range(len(rows)))
    colours = {'transmission': '#1f77b4', 'reply wait': '#ff7f0e', 'read time-out': '#9e9e9e',
               'time-out lateness': '#d62728', 'trace/other': '#2ca02c', 'irregular': '#7b2d8e'}
    names = {'irregular': 'page with a late or missing answer'}
    fig, (top, low) = plt.subplots(2, 1, figsize=(11, 7), sharex=True,
                                   gridspec_kw={'height_ratios': [1, 1.3]})
    bottom = [0.0] * len(rows)
    for k in ['read time-out', 'transmission', 'reply wait', 'trace/other', 'irregular']:
        v = [r[k] for r in rows]
        top.bar(x, v, 1.0, bottom=bottom, color=colours[k], label=names.get(k, k), linewidth=0)
        bottom = [b + y for b, y in zip(bottom, v)]
    top.axhline(26.0, color='black', linewidth=0.8, linestyle='--', label='floor: one 26 ms read time-out')
    top.set_ylabel('ms per page')
    top.set_ylim(0, max(30.0, min(max(bottom) * 1.05, 60.0)))
    top.set_title('chexflash write, %d pages, simulated board on a pty: where each page\'s time goes' % len(rows))
    top.legend(loc='lower right', fontsize=8, ncol=3)
    bottom = [0.0] * len(rows)
    for k in ['transmission', 'reply wait', 'time-out lateness', 'trace/other', 'irregular']:
        v = [(r[k] - (TIMEOUT_MS if k == 'irregular' and r[k] else 0)) * 1e3 for r in rows]
        low.bar(x, v, 1.0, bottom=bottom, color=colours[k], label=names.get(k, k), linewidth=0)
        bottom = [b + y for b, y in zip(bottom, v)]
    low.set_ylabel('us per page beyond the 26 ms')
    # Typical pages fill the panel; the few pages a busy machine delays run off its top.
    low.set_ylim(0, max(1000.0, statistics.median(bottom) * 3))
    low.set_xlabel('page')
    low.legend(loc='upper right', fontsize=8, ncol=4)
    fig.text(0.01, 0.005, 'strace adds its own cost to every traced read and poll ("trace/other"); '
             'the timed runs are not traced.', fontsize=7)
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    fig.savefig(sys.argv[2], dpi=110)
    print('plot written to %s' % sys.argv[2])


if __name__ == '__main__':
    main()
