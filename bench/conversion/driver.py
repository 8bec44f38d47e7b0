#!/usr/bin/env python3
"""Conversion benchmark driver: talks to zelvo-command-host and runs the same
ffmpeg work bare, side by side, and prints the figures.

usage: driver.py HOST RESOURCE_DIR WORK_DIR INPUT_720P LONG_INPUT LINES_RESOURCE_DIR LINES_INPUT ROUNDS
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

HOST, RES, WORK, INPUT, LONG_INPUT, LINES_RES, LINES_INPUT, ROUNDS = sys.argv[1:9]
ROUNDS = int(ROUNDS)
FFMPEG = os.path.join(RES, "ffmpeg", "ffmpeg")
FFPROBE = os.path.join(RES, "ffmpeg", "ffprobe")


class Host:
    """One command host; a reader thread stamps every output line."""

    def __init__(self, resource_dir):
        self.p = subprocess.Popen([HOST, "--resource-dir", resource_dir, "--exe-dir", ""],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.q = queue.Queue()
        self.logs = 0
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            now = time.perf_counter()
            # Log lines are only counted, so that reading them costs little.
            if b'"event":"conversion://log"' in line:
                self.logs += 1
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

    def wait(self, pred, timeout=600):
        until = time.perf_counter() + timeout
        while True:
            t, msg = self.q.get(timeout=max(0.1, until - time.perf_counter()))
            if msg is None:
                raise RuntimeError("command host ended")
            if pred(msg):
                return t, msg

    def reply(self, id_):
        return self.wait(lambda m: m.get("id") == id_)

    def event(self, *names):
        return self.wait(lambda m: m.get("event") in names)

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def request(inp, out, **extra):
    r = {"input_path": inp, "output_path": out, "container": out.rsplit(".", 1)[1],
         "hw": "none", "vcodec": "h264", "acodec": "aac"}
    r.update(extra)
    return {"request": r}


def timed(argv, **kw):
    t = time.perf_counter()
    subprocess.run(argv, check=False, **kw)
    return time.perf_counter() - t


def bare_pass(argv):
    """ffmpeg with the same arguments, its progress read through a pipe."""
    t = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    lines = [0]

    def drain():
        for _ in p.stderr:
            lines[0] += 1
    th = threading.Thread(target=drain)
    th.start()
    for _ in p.stdout:
        pass
    p.wait()
    th.join()
    return time.perf_counter() - t, lines[0], p.returncode


def bare_preparation(inp):
    null = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    t = time.perf_counter()
    subprocess.run([FFMPEG, "-version"], **null)
    subprocess.run([FFMPEG, "-hide_banner", "-hwaccels"], **null)
    subprocess.run([FFMPEG, "-hide_banner", "-encoders"], **null)
    subprocess.run([FFPROBE, "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", inp], **null)
    return time.perf_counter() - t


def med(xs):
    return statistics.median(xs)


def conversion_figures():
    out = os.path.join(WORK, "out.mp4")
    args = [FFMPEG, "-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i", INPUT,
            "-c:v", "libx264", "-preset", "medium", "-crf", "22", "-c:a", "aac", "-b:a", "192k", out]
    host_prep, host_pass, host_total, bare_p, bare_prep = [], [], [], [], []
    host = Host(RES)
    for i in range(ROUNDS):
        # Alternate the order of the two sides, so that drift in the machine
        # hits both alike.
        for side in (("bare", "host") if i % 2 == 0 else ("host", "bare")):
            if side == "bare":
                bare_prep.append(bare_preparation(INPUT))
                bare_p.append(bare_pass(args)[0])
                continue
            t0, id_ = host.call("start_conversion", request(INPUT, out))
            t1, rep = host.reply(id_)
            assert "ok" in rep, rep
            t2, end = host.event("conversion://done", "conversion://error")
            assert end["event"] == "conversion://done", end
            host_prep.append(t1 - t0)
            host_pass.append(t2 - t1)
            host_total.append(t2 - t0)
    host.close()
    print("10 s 1280x720 to MP4 (libx264 medium crf 22, AAC), %d rounds, medians:" % ROUNDS)
    print("  host, start command to done event : %.3f s" % med(host_total))
    print("  host preparation (start's answer) : %.3f s" % med(host_prep))
    print("  bare preparation (4 runs in turn) : %.3f s   ratio %.3f" %
          (med(bare_prep), med(host_prep) / med(bare_prep)))
    print("  host pass (answer to done)        : %.3f s" % med(host_pass))
    print("  bare ffmpeg, same arguments       : %.3f s   ratio %.4f (goal <= 1.02)" %
          (med(bare_p), med(host_pass) / med(bare_p)))


def cancel_figures():
    out = os.path.join(WORK, "cancel.mp4")
    delays = []
    host = Host(RES)
    for _ in range(max(5, ROUNDS)):
        _, id_ = host.call("start_conversion", request(LONG_INPUT, out))
        host.reply(id_)
        host.event("conversion://progress")
        time.sleep(0.3)
        t0, cid = host.call("cancel_conversion")
        t1, end = host.event("conversion://done", "conversion://error")
        assert end["event"] == "conversion://error", end
        delays.append(t1 - t0)
    host.close()
    print("cancel_conversion to the error event: median %.1f ms, max %.1f ms (goal < 100 ms)" %
          (med(delays) * 1000, max(delays) * 1000))


def lines_figures():
    """A wrapper ffmpeg that logs every frame (showinfo), bare and through the host."""
    wrapper = os.path.join(LINES_RES, "ffmpeg", "ffmpeg")
    out = os.path.join(WORK, "lines.mp4")
    args = [wrapper, "-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i", LINES_INPUT,
            "-c:v", "libx264", "-preset", "medium", "-crf", "22", "-c:a", "aac", "-b:a", "192k", out]
    bare_t, host_t, host_lines = [], [], []
    bare_lines = 0
    for i in range(ROUNDS):
        for side in (("bare", "host") if i % 2 == 0 else ("host", "bare")):
            if side == "bare":
                t, bare_lines, rc = bare_pass(args)
                assert rc == 0
                bare_t.append(t)
                continue
            host = Host(LINES_RES)
            _, id_ = host.call("start_conversion", request(LINES_INPUT, out))
            t1, rep = host.reply(id_)
            assert "ok" in rep, rep
            t2, end = host.event("conversion://done", "conversion://error")
            assert end["event"] == "conversion://done", end
            host.close()  # the host writes every queued line before it exits
            host_t.append(t2 - t1)
            host_lines.append(host.logs)
    print("ffmpeg writing %d error-output lines, %d rounds, medians:" % (bare_lines, ROUNDS))
    print("  bare ffmpeg (stderr drained)      : %.3f s" % med(bare_t))
    print("  host pass (answer to done)        : %.3f s   ratio %.4f (goal <= 1.05)" %
          (med(host_t), med(host_t) / med(bare_t)))
    print("  log events forwarded              : min %d of %d" % (min(host_lines), bare_lines))


conversion_figures()
cancel_figures()
lines_figures()
