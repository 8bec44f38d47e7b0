#!/usr/bin/env python3
"""Seek benchmark driver: trims and preview frames at 590 s of streams without
an index against their MP4 remux, through zelvo-command-host, and bare ffmpeg
doing the plain seek on the same files, round by round; prints the medians,
the ratios and then where the engine's time went.

usage: driver.py HOST RESOURCE_DIR WORK_DIR TIMED_RESOURCE_DIR ROUNDS
                 LABEL STREAM REMUX [LABEL STREAM REMUX ...]

Every measured engine call gets a command host of its own, started and
answering before the clock runs, with a fresh, empty TMPDIR, so that no
preview frame comes from the cache. A trim is timed from the call to the
done event, a frame from the call to its answer; bare ffmpeg from its start
to its exit. The trim with encoded (AAC) sound is run on the first pair only.
TIMED_RESOURCE_DIR holds ffmpeg and ffprobe that log each run into
children.log there.
"""
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST, RES, WORK, TIMED_RES, ROUNDS = sys.argv[1:6]
ROUNDS = int(ROUNDS)
PAIRS = [tuple(sys.argv[i:i + 3]) for i in range(6, len(sys.argv), 3)]
FFMPEG = os.path.join(RES, "ffmpeg", "ffmpeg")
AT, LENGTH = 590, 4
TARGETS = {"trim": 2.0, "frame": 3.0}


class BenchError(Exception):
    pass


class Host:
    """One command host; a reader thread stamps every output line."""

    def __init__(self, resource_dir, tmpdir):
        env = dict(os.environ, TMPDIR=tmpdir)
        self.p = subprocess.Popen([HOST, "--resource-dir", resource_dir, "--exe-dir", ""],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.q = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        # An unknown command is answered at once: the host is up and reading.
        _, id_ = self.call("bench_ready")
        self.reply(id_)

    def _read(self):
        for line in self.p.stdout:
            now = time.perf_counter()
            if b'"event":"conversion://log"' in line or b'"event":"conversion://progress"' in line:
                continue
            self.q.put((now, json.loads(line)))
        self.q.put((time.perf_counter(), None))

    def call(self, cmd, args=None):
        self.next_id += 1
        msg = {"id": self.next_id, "cmd": cmd, "args": args or {}}
        t = time.perf_counter()
        self.p.stdin.write((json.dumps(msg) + "\n").encode())
        self.p.stdin.flush()
        return t, self.next_id

    def wait(self, pred, timeout=900):
        until = time.perf_counter() + timeout
        while True:
            try:
                t, msg = self.q.get(timeout=max(0.1, until - time.perf_counter()))
            except queue.Empty:
                raise BenchError("no answer from the command host in %d s" % timeout) from None
            if msg is None:
                raise BenchError("the command host ended (exit status %s)" % self.p.poll())
            if pred(msg):
                return t, msg

    def reply(self, id_):
        return self.wait(lambda m: m.get("id") == id_)

    def event(self, *names):
        return self.wait(lambda m: m.get("event") in names)

    def close(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def name(path):
    return os.path.basename(path)


def engine_trim(res, inp, acodec, scratch):
    out = os.path.join(scratch, "trim.mkv")
    req = {"input_path": inp, "output_path": out, "container": "mkv", "hw": "none",
           "vcodec": "h264", "acodec": acodec,
           "trim_start_seconds": AT, "trim_end_seconds": AT + LENGTH}
    host = Host(res, scratch)
    try:
        t0, id_ = host.call("start_conversion", {"request": req})
        _, rep = host.reply(id_)
        if "ok" not in rep:
            raise BenchError("start_conversion of %s refused: %s" % (name(inp), rep.get("err", rep)))
        t1, end = host.event("conversion://done", "conversion://error")
    finally:
        host.close()
    if end["event"] != "conversion://done":
        raise BenchError("trim of %s failed: %s" % (name(inp), end.get("payload")))
    if not os.path.isfile(out) or os.path.getsize(out) == 0:
        raise BenchError("trim of %s reported done, but %s is missing or empty" % (name(inp), out))
    return t1 - t0


def engine_frame(res, inp, scratch):
    host = Host(res, scratch)
    try:
        t0, id_ = host.call("trim_snapshot", {"inputPath": inp, "timestampSeconds": AT})
        t1, rep = host.reply(id_)
    finally:
        host.close()
    path = rep.get("ok")
    if not isinstance(path, str):
        raise BenchError("trim_snapshot of %s failed: %s" % (name(inp), rep.get("err", rep)))
    try:
        with open(path, "rb") as f:
            head = f.read(3)
    except OSError as e:
        raise BenchError("trim_snapshot of %s answered %s, which cannot be read: %s" %
                         (name(inp), path, e)) from None
    if head != b"\xff\xd8\xff":
        raise BenchError("trim_snapshot of %s answered %s, which is not a JPEG" % (name(inp), path))
    return t1 - t0


def bare(argv, out):
    t = time.perf_counter()
    run = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    t = time.perf_counter() - t
    if run.returncode != 0 or not os.path.isfile(out) or os.path.getsize(out) == 0:
        raise BenchError("bare ffmpeg failed (exit status %d): %s\n%s" %
                         (run.returncode, " ".join(argv), run.stderr.decode(errors="replace")[-2000:]))
    return t


def bare_trim(inp, acodec, scratch):
    out = os.path.join(scratch, "trim.mkv")
    audio = ["-c:a", "copy"] if acodec == "copy" else ["-c:a", "aac", "-b:a", "192k"]
    return bare([FFMPEG, "-y", "-hide_banner", "-nostats", "-ss", str(AT), "-i", inp, "-t", str(LENGTH),
                 "-c:v", "libx264", "-preset", "medium", "-crf", "22"] + audio + [out], out)


def bare_frame(inp, scratch):
    out = os.path.join(scratch, "frame.jpg")
    return bare([FFMPEG, "-y", "-hide_banner", "-loglevel", "error", "-ss", str(AT), "-i", inp,
                 "-frames:v", "1", "-vf", "scale='min(960,iw)':-2", "-q:v", "4", out], out)


def measured(fn, *args):
    """One call in a scratch folder of its own, removed afterwards."""
    scratch = tempfile.mkdtemp(prefix="call-", dir=WORK)
    try:
        return fn(*args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


class Figure:
    """The four sides of one figure: the engine and bare ffmpeg, each on the
    stream and on its remux."""

    def __init__(self, label, kind, what, stream, remux, acodec=None):
        self.label, self.kind, self.what = label, kind, what
        self.stream, self.remux = stream, remux
        if kind == "trim":
            self.sides = {
                "engine stream": lambda: measured(engine_trim, RES, stream, acodec),
                "engine remux": lambda: measured(engine_trim, RES, remux, acodec),
                "bare stream": lambda: measured(bare_trim, stream, acodec),
                "bare remux": lambda: measured(bare_trim, remux, acodec),
            }
        else:
            self.sides = {
                "engine stream": lambda: measured(engine_frame, RES, stream),
                "engine remux": lambda: measured(engine_frame, RES, remux),
                "bare stream": lambda: measured(bare_frame, stream),
                "bare remux": lambda: measured(bare_frame, remux),
            }
        self.acodec = acodec
        self.times = {side: [] for side in self.sides}

    def run_round(self, i):
        # The order turns round each round, so that a drift of the machine
        # hits every side alike.
        order = list(self.sides)
        for side in (order if i % 2 == 0 else order[::-1]):
            self.times[side].append(self.sides[side]())

    def engine_call(self, res, inp):
        """One more engine call on inp through the resource folder res."""
        if self.kind == "trim":
            return measured(engine_trim, res, inp, self.acodec)
        return measured(engine_frame, res, inp)


def med(xs):
    return statistics.median(xs)


def table(figures):
    ts, mp4 = "TS/PS", "MP4"
    rows = [("engine %s / engine %s" % (ts, mp4), "engine stream", "engine remux", True),
            ("engine %s / bare ffmpeg %s" % (ts, ts), "engine stream", "bare stream", False),
            ("engine %s / bare ffmpeg %s" % (mp4, mp4), "engine remux", "bare remux", False),
            ("bare ffmpeg %s / bare ffmpeg %s" % (ts, mp4), "bare stream", "bare remux", False)]
    print()
    print("%d rounds, medians; A/B: median of the rounds' ratios. Each engine call has a command" % ROUNDS)
    print("host of its own and a fresh TMPDIR; a trim is timed from the call to the done event,")
    print("a frame to the answer, bare ffmpeg from its start to its exit.")
    print("%-44s %9s %9s %8s  %s" % ("figure", "A (s)", "B (s)", "A/B", "target"))
    missed = []
    for f in figures:
        print("%s: %s" % (f.label, f.what))
        for title, a, b, targeted in rows:
            ta, tb = f.times[a], f.times[b]
            ratio = med([x / y for x, y in zip(ta, tb)])
            note = ""
            if targeted:
                goal = TARGETS[f.kind]
                note = "<= %g, %s" % (goal, "met" if ratio <= goal else "missed by %.1fx" % (ratio / goal))
                if ratio > goal:
                    missed.append(f)
            print("  %-42s %9.3f %9.3f %8.2f  %s" % (title, med(ta), med(tb), ratio, note))
    return missed


KINDS = (("tool checks", lambda tool, a: tool == "ffmpeg"
          and set(a) <= {"-hide_banner", "-version", "-hwaccels", "-encoders"}),
         ("duration probe", lambda tool, a: tool == "ffprobe" and "format=duration" in a),
         ("packet listing", lambda tool, a: tool == "ffprobe" and "-read_intervals" in a),
         ("stream probe", lambda tool, a: tool == "ffprobe"),
         ("key frame check", lambda tool, a: tool == "ffmpeg" and "framecrc" in a),
         ("conversion pass", lambda tool, a: tool == "ffmpeg" and "-progress" in a),
         ("frame render", lambda tool, a: tool == "ffmpeg" and a[-1:] and a[-1].endswith(".jpg")))


def kind_of(tool, args):
    for kind, match in KINDS:
        if match(tool, args):
            return kind
    return tool + " (other)"


def read_point(args):
    """Where a run reads its input from: the -ss before its -i."""
    i = args.index("-i") if "-i" in args else len(args)
    seeks = [args[j + 1] for j in range(i) if args[j] == "-ss" and j + 1 < i]
    return "-ss %s" % seeks[-1] if seeks else "the file's start"


def breakdown(figures):
    """Each figure's engine call once more, through ffmpeg and ffprobe that
    log their runs: the child processes by kind, with their time."""
    log = os.path.join(TIMED_RES, "children.log")
    print()
    print("Where the engine's time goes: one more call of each, its ffmpeg and ffprobe runs")
    print("timed by a wrapper (kind: runs, seconds in all)")
    from_start = []
    for f in figures:
        print("%s: %s" % (f.label, f.what))
        for side, inp in (("TS/PS", f.stream), ("MP4", f.remux)):
            if os.path.exists(log):
                os.remove(log)
            total = f.engine_call(TIMED_RES, inp)
            sums, counts, reads = {}, {}, []
            with open(log) as lines:
                for line in lines:
                    tool, start, end, _rc, joined = line.rstrip("\n").split("\t", 4)
                    args = joined.split("\t")
                    kind = kind_of(tool, args)
                    sums[kind] = sums.get(kind, 0.0) + float(end) - float(start)
                    counts[kind] = counts.get(kind, 0) + 1
                    if kind in ("conversion pass", "frame render"):
                        reads.append(read_point(args))
            parts = ["%s %dx %.2f" % (k, counts[k], sums[k]) for k in sums]
            print("  %-6s %6.2f s: %s" % (side, total, ", ".join(parts)))
            print("  %-6s %8s  read from %s" % ("", "", " then ".join(reads) or "-"))
            if counts.get("key frame check") and "the file's start" in reads:
                from_start.append("%s, %s" % (f.label, f.what))
    if from_start:
        print()
        print("no key frame check was met, so the pass read the file from its start: " +
              "; ".join(from_start))


def main():
    figures = []
    for n, (label, stream, remux) in enumerate(PAIRS):
        figures.append(Figure(label, "trim", "trim %d-%d s, audio copied" % (AT, AT + LENGTH),
                              stream, remux, "copy"))
        if n == 0:
            figures.append(Figure(label, "trim", "trim %d-%d s, AAC sound" % (AT, AT + LENGTH),
                                  stream, remux, "aac"))
        figures.append(Figure(label, "frame", "preview frame at %d s" % AT, stream, remux))
    started = time.perf_counter()
    for i in range(ROUNDS):
        for f in figures:
            f.run_round(i)
        print("round %d of %d done, %.0f s so far" % (i + 1, ROUNDS, time.perf_counter() - started),
              file=sys.stderr, flush=True)
    missed = table(figures)
    breakdown(figures)
    if missed:
        print()
        print("targets missed: " + "; ".join("%s, %s" % (f.label, f.what) for f in missed))


try:
    main()
except BenchError as e:
    print("error: %s" % e, file=sys.stderr)
    sys.exit(1)
