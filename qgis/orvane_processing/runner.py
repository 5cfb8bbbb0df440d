"""Running one program: its messages and progress passed on as they come,
and a cancel that stops it with everything it started.

Nothing here imports QGIS; `report` is any object with the methods of
Report below.
"""

import codecs
import os
import re
import selectors
import signal
import subprocess
import time

# The programs write progress to a log as "0..5..10..", ending "100" and a
# line break.
_OPEN_PROGRESS = re.compile(r"^(?:\d+\.\.)+\d*$")
_CLOSED_PROGRESS = re.compile(r"^(?:\d+\.\.)*\d+$")

# After SIGTERM the programs remove what they had begun to write; one that
# takes longer than this is killed.
TERMINATE_GRACE_SECONDS = 30


class Report:
    """What the runner tells its caller; the provider maps it to QGIS."""

    def canceled(self):
        return False

    def progress(self, percent):
        pass

    def message(self, line):
        pass

    def output(self, line):
        pass


class Result:
    def __init__(self, status, errors, canceled):
        self.status = status  # exit status; negative: ended by that signal
        self.errors = errors  # the lines of standard error starting "ERROR:"
        self.canceled = canceled


class _ErrorStream:
    """Splits standard error into messages and progress."""

    def __init__(self, report):
        self.report = report
        self.pending = ""
        self.errors = []
        self.lines = []
        self.shown = None

    def _progress(self, text, closed):
        numbers = text.split("..")
        if not closed:
            numbers = numbers[:-1]  # the last one may still be growing
        numbers = [n for n in numbers if n]
        if numbers and numbers[-1] != self.shown:
            self.shown = numbers[-1]
            self.report.progress(int(numbers[-1]))

    def feed(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            if _CLOSED_PROGRESS.match(line):
                self._progress(line, True)
                continue
            # A message can follow a progress line left open.
            head = re.match(r"^(?:\d+\.\.)+", line)
            if head:
                self._progress(head.group(0), True)
                line = line[head.end():]
                if not line:
                    continue
            if line.startswith("ERROR:"):
                self.errors.append(line)
            self.lines.append(line)
            self.report.message(line)
        if _OPEN_PROGRESS.match(self.pending):
            self._progress(self.pending, False)

    def close(self):
        if self.pending:
            self.feed("\n")


def _signal_group(process, sig):
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass


def run(arguments, cwd, env, report):
    """Runs `arguments` in its own process group; returns a Result."""
    process = subprocess.Popen(arguments, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    errors = _ErrorStream(report)
    out_pending = ""
    # A character may be split between two reads.
    decoders = {"out": codecs.getincrementaldecoder("utf-8")("replace"),
                "err": codecs.getincrementaldecoder("utf-8")("replace")}
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ, "out")
    selector.register(process.stderr, selectors.EVENT_READ, "err")
    open_streams = 2
    canceled = False
    deadline = None
    try:
        while open_streams:
            if not canceled and report.canceled():
                canceled = True
                _signal_group(process, signal.SIGTERM)
                deadline = time.monotonic() + TERMINATE_GRACE_SECONDS
            if deadline is not None and time.monotonic() > deadline:
                _signal_group(process, signal.SIGKILL)
                deadline = None
            for key, _ in selector.select(timeout=0.1):
                data = os.read(key.fileobj.fileno(), 65536)
                if not data:
                    selector.unregister(key.fileobj)
                    open_streams -= 1
                    continue
                text = decoders[key.data].decode(data)
                if key.data == "err":
                    errors.feed(text)
                else:
                    out_pending += text
                    while "\n" in out_pending:
                        line, out_pending = out_pending.split("\n", 1)
                        report.output(line)
        # Both streams closed: the program, and anything that kept them,
        # has ended or is about to.
        while True:
            try:
                status = process.wait(timeout=0.1)
                break
            except subprocess.TimeoutExpired:
                if not canceled and report.canceled():
                    canceled = True
                    _signal_group(process, signal.SIGTERM)
    except BaseException:
        _signal_group(process, signal.SIGKILL)
        process.wait()
        raise
    finally:
        selector.close()
        process.stdout.close()
        process.stderr.close()
    errors.close()
    if out_pending:
        report.output(out_pending)
    return Result(status, errors.errors, canceled)
