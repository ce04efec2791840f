"""Run a long call in a child interpreter, send it SIGINT, and check that it raises KeyboardInterrupt
promptly and that the same process then runs a small call correctly."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

# Ctrl-C must be answered within this many seconds; the sanitizer build runs every loop several times
# slower, so it gets more.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
ANSWER_SECONDS = 3.0 if UNDER_SANITIZER else 1.0

CHILD = """
import sys, time
import numpy as np
{setup}
print("ready", flush=True)
started = time.monotonic()
try:
{long_call}
    print("finished", time.monotonic() - started, flush=True)
    sys.exit(3)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
{after}
print("ok", flush=True)
"""


class _Lines:
    """The child's standard output line by line, read from the pipe itself: a buffered reader could take
    two lines at once and leave the second where a wait for the pipe never sees it."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buffer = b""

    def next(self, deadline):
        """The next line, "" at the end of output, or None at the deadline."""
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.fd], [], [], remaining)[0]:
                return None
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return ""
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode().strip()


def assert_interruptible(setup, long_call, after="", delay=0.5, timeout=60.0):
    """`setup` prepares data (imports included), `long_call` runs for much longer than `delay` seconds,
    `after` runs a small call in the same process and asserts its result."""
    code = CHILD.format(
        setup=textwrap.dedent(setup),
        long_call=textwrap.indent(textwrap.dedent(long_call), "    "),
        after=textwrap.dedent(after),
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = _Lines(proc.stdout)
    try:
        line = lines.next(time.monotonic() + timeout)
        assert line == "ready", f"child did not start: {line!r}; stderr: {proc.stderr.read().decode() if line == '' else ''}"
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = lines.next(sent + max(10.0, 5 * ANSWER_SECONDS))
        assert line is not None, "the call ignored SIGINT"
        assert line != "", f"the child ended without answering: {proc.stderr.read().decode()}"
        assert not line.startswith("finished"), f"the call ended before the signal ({line}); make it longer"
        word, stamp = line.split()
        assert word == "interrupted", line
        assert float(stamp) - sent < ANSWER_SECONDS, f"KeyboardInterrupt came {float(stamp) - sent:.2f} s after SIGINT"
        line = lines.next(time.monotonic() + timeout)
        _, err = proc.communicate(timeout=timeout)
        err = err.decode()
        assert line == "ok" and proc.returncode == 0, f"the call after the interrupt failed: {line!r}\n{err}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
