#!/usr/bin/python3
"""scripts/bench_figures.py: the FIGURE lines it reads, the targets it judges, the anchors it resolves and
the spread that makes bench.sh run a program again."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import bench_figures as bf  # noqa: E402


def add(path, program, run, output, status="0", loads=("1.0", "2.0")):
    stdin = sys.stdin
    sys.stdin = io.StringIO(output)
    try:
        bf.add(path, program, str(run), loads[0], loads[1], status)
    finally:
        sys.stdin = stdin


class Verdicts(unittest.TestCase):
    def test_targets(self):
        cases = [
            # target, value, ratio, verdict
            ("<5", 4.9, None, "yes"),
            ("<5", 5.0, None, "no"),
            ("<=5", 5.0, None, "yes"),
            (">2000", 2000.0, None, "no"),
            (">=2000", 2000.0, None, "yes"),
            (">=0.9x", 100.0, 0.95, "yes"),
            (">=0.9x", 100.0, 0.85, "no"),
            ("<=1.3x", 1.0, 1.31, "no"),
            (">=0.9x", 100.0, None, "-"),  # no anchor: a ratio target cannot be judged
            ("-", 1.0, None, "-"),
            ("about 5", 1.0, None, "-"),
            ("<5", None, None, "-"),  # a failed figure
        ]
        for target, value, ratio, want in cases:
            with self.subTest(target=target, value=value, ratio=ratio):
                self.assertEqual(bf.verdict(target, value, ratio), want)


class Collecting(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.tsv = os.path.join(self.dir.name, "figures.tsv")

    def tearDown(self):
        self.dir.cleanup()

    def table(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bf.table(self.tsv, 0.2)
        return {cells[0]: cells for cells in (line.split() for line in out.getvalue().splitlines()[1:]) if cells}

    def test_a_line_keeps_its_target_and_the_human_output_is_ignored(self):
        add(self.tsv, "bench_download", 1,
            "round 1: curl 2.00 s\nFIGURE name=download.rate value=450 unit=MB/s anchor=500 target=>=0.9x\n")
        rows = bf.read(self.tsv)
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["target"], ">=0.9x")
        self.assertEqual(rows[0]["load_after"], "2.0")
        row = self.table()["download.rate"]
        # figure value unit anchor ratio target met load runs spread
        self.assertEqual(row[1:8], ["450", "MB/s", "500", "0.9", ">=0.9x", "yes", "2.0"])

    def test_an_anchor_named_by_another_program_is_its_median(self):
        add(self.tsv, "anchor_empty_window", 1, "FIGURE name=empty_window.shown_ms value=100 unit=ms anchor=- target=-\n")
        add(self.tsv, "anchor_empty_window", 2, "FIGURE name=empty_window.shown_ms value=300 unit=ms anchor=- target=-\n")
        add(self.tsv, "bench_startup", 1,
            "FIGURE name=startup.window_shown value=400 unit=ms anchor=@empty_window.shown_ms target=<=2x\n")
        row = self.table()["startup.window_shown"]
        self.assertEqual(row[3:7], ["200", "2", "<=2x", "yes"])

    def test_failures_have_rows_of_their_own(self):
        add(self.tsv, "bench_a", 1, "FIGURE-ERROR name=a:BM_X message=rig_did_not_start\n", status="1")
        add(self.tsv, "bench_b", 1, "nothing machine-readable\n")
        add(self.tsv, "bench_c", 1, "FIGURE name=c.x value=1 unit=ms anchor=- target=-\n", status="134")
        values = {r["name"]: r["value"] for r in bf.read(self.tsv)}
        self.assertEqual(values, {"a:BM_X": "error:rig_did_not_start", "bench_a:exit": "exit_1",
                                  "bench_b:exit": "no-figures", "c.x": "1", "bench_c:exit": "exit_134"})

    def test_a_wide_spread_asks_for_another_run(self):
        cases = [
            # values of one figure over the runs, whether another run is due
            (["100", "130"], True),
            (["100", "110"], False),
            (["100"], False),
            (["0", "0"], False),
            (["100", "nan"], False),  # a figure without a number is no reason to repeat
        ]
        for values, wide in cases:
            with self.subTest(values=values):
                open(self.tsv, "w").close()
                for run, v in enumerate(values, 1):
                    add(self.tsv, "bench_x", run, f"FIGURE name=x.y value={v} unit=ms anchor=- target=-\n")
                add(self.tsv, "bench_other", 1, "FIGURE name=o.p value=1 unit=ms anchor=- target=-\n")
                add(self.tsv, "bench_other", 2, "FIGURE name=o.p value=9 unit=ms anchor=- target=-\n")
                self.assertEqual(bf.wide(self.tsv, "bench_x", 0.2) == 0, wide)


if __name__ == "__main__":
    unittest.main()
