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
TIMEOUT_MS = 26.0  # 1 ms per byte + 25 ms


class Event:
    def __init__(self, call, start, dur, ret, args, rest):
        self.call, self.start, self.dur, self.ret = call, start, dur, ret
        self.end = start + dur
        self.args, self.rest = args, rest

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


def pages(events):
    """Splits the pages of the last PAGES page-ending time-outs into their parts, in ms."""
    # A page ends with the time-out that follows its write answer: a byte, a
    # read that finds nothing, the poll that times out.  (A time-out of an
    # unanswered address command, which is then sent again, does not follow
    # a byte.)
    ends = [i for i, e in enumerate(events)
            if e.timed_out() and i >= 2 and not events[i - 1].got_byte() and events[i - 2].got_byte()]
    if len(ends) < PAGES:
        sys.exit('only %d page time-outs in the trace, expected at least %d' % (len(ends), PAGES))
    ends = ends[-PAGES:]
    rows = []
    for k, end in enumerate(ends):
        write_answer = end - 2
        i = write_answer - 1
        while i >= 0 and not events[i].got_byte():
            i -= 1
        address_answer = i
        if k > 0:
            prev = ends[k - 1]
        else:  # the first page follows the erase command's answer
            i = address_answer - 1
            while i >= 0 and not events[i].got_byte():
                i -= 1
            prev = i
        if address_answer <= prev or prev < 0:
            sys.exit('a page without its two answers in the trace')
        window = events[prev + 1:end]
        # Polls that waited for an answer, and those that waited in vain for
        # an address answer before the command was sent again.
        waits = sum(e.dur for e in window if e.call == 'poll')
        total = (events[end].end - events[prev].end) * 1e3
        row = {
            # From the previous step to the first read for the address answer,
            # and from the address answer to the first read for the write answer.
            'transmission': ((events[prev + 1].start - events[prev].end) +
                             (events[address_answer + 1].start - events[address_answer].end)) * 1e3,
            'reply wait': waits * 1e3,
            'read time-out': events[end].dur * 1e3,
            'total': total,
        }
        row['time-out lateness'] = row['read time-out'] - TIMEOUT_MS
        row['trace/other'] = total - row['transmission'] - row['reply wait'] - row['read time-out']
        rows.append(row)
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = pages(port_events(sys.argv[1]))
    keys = ['transmission', 'reply wait', 'read time-out', 'time-out lateness', 'trace/other', 'total']
    print('Full write, per page, from the strace timeline (%d pages):' % len(rows))
    print('  %-17s %9s %9s %9s %11s' % ('', 'median', 'mean', 'max', 'sum'))
    for k in keys:
        v = [r[k] for r in rows]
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
               'time-out lateness': '#d62728', 'trace/other': '#2ca02c'}
    fig, (top, low) = plt.subplots(2, 1, figsize=(11, 7), sharex=True,
                                   gridspec_kw={'height_ratios': [1, 1.3]})
    bottom = [0.0] * len(rows)
    for k in ['read time-out', 'transmission', 'reply wait', 'trace/other']:
        v = [r[k] for r in rows]
        top.bar(x, v, 1.0, bottom=bottom, color=colours[k], label=k, linewidth=0)
        bottom = [b + y for b, y in zip(bottom, v)]
    top.axhline(26.0, color='black', linewidth=0.8, linestyle='--', label='floor: one 26 ms read time-out')
    top.set_ylabel('ms per page')
    top.set_ylim(0, max(30.0, min(max(bottom) * 1.05, 60.0)))
    top.set_title('chexflash write, 504 pages, simulated board on a pty: where each page\'s time goes')
    top.legend(loc='lower right', fontsize=8, ncol=3)
    bottom = [0.0] * len(rows)
    for k in ['transmission', 'reply wait', 'time-out lateness', 'trace/other']:
        v = [r[k] * 1e3 for r in rows]
        low.bar(x, v, 1.0, bottom=bottom, color=colours[k], label=k, linewidth=0)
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
