"""The QGIS provider's runner, without QGIS: progress and messages read from
a program's standard error as they come, and a cancel that stops the
program with everything it started."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qgis"))
sys.dont_write_bytecode = True
from orvane_processing import runner  # noqa: E402


class Recorder(runner.Report):
    def __init__(self, cancel_after=None):
        self.percents, self.messages, self.outputs = [], [], []
        self.cancel_after = cancel_after

    def canceled(self):
        return self.cancel_after is not None and len(self.percents) >= self.cancel_after

    def progress(self, percent):
        self.percents.append(percent)

    def message(self, line):
        self.messages.append(line)

    def output(self, line):
        self.outputs.append(line)


def run(script, report):
    return runner.run(["bash", "-c", script], tempfile.gettempdir(), None, report)


class RunnerTest(unittest.TestCase):
    def test_progress_messages_and_errors_are_told_apart(self):
        report = Recorder()
        result = run("printf 'table\\n'; exec 1>&2; printf 'Reading maps\\n0..'; sleep 0.2; printf '5..10..';"
                     "sleep 0.2; printf '100\\nWARNING: a warning\\n40..ERROR: it failed\\n'; exit 3", report)
        # Reads may join what was written apart: the order holds, not every step.
        self.assertEqual(report.percents[-2:], [100, 40])
        self.assertLessEqual(set(report.percents), {0, 5, 10, 100, 40})
        self.assertEqual(report.percents, sorted(report.percents[:-1]) + [40])
        self.assertEqual(report.messages, ["Reading maps", "WARNING: a warning", "ERROR: it failed"])
        self.assertEqual(report.outputs, ["table"])
        self.assertEqual((result.status, result.canceled, result.errors), (3, False, ["ERROR: it failed"]))

    def test_a_character_split_between_reads_is_kept_whole(self):
        report = Recorder()
        run("exec 1>&2; printf 'ERROR: map <\\303'; sleep 0.2; printf '\\247> missing\\n'; exit 1", report)
        self.assertEqual(report.messages, ["ERROR: map <\u00e7> missing"])

    def test_cancel_stops_the_program_and_what_it_started(self):
        marker = tempfile.mktemp()
        report = Recorder(cancel_after=1)
        started = time.monotonic()
        # The child would write the marker after 3 s unless stopped with its parent.
        result = run("(sleep 3; touch {}) & exec 1>&2; printf '0..'; sleep 30".format(marker), report)
        self.assertTrue(result.canceled)
        self.assertLess(result.status, 0)  # ended by a signal
        self.assertLess(time.monotonic() - started, 10)
        time.sleep(4)
        self.assertFalse(os.path.exists(marker), "a process the program started outlived the cancel")


if __name__ == "__main__":
    unittest.main()
