"""Runs hostile calls in child processes with an address-space limit and a time limit.

A child runs a batch of calls and reports each one before ("S i") and after ("R i outcome") it runs, so
the parent knows which call was running when a child dies or stops answering. When a batch dies or
times out, its calls up to that point are re-run one per process to find the call that fails alone.

Outcome of a call: a return, or TypeError / ValueError / OverflowError / MemoryError, passes; a signal,
a time-out, an exit, or any other exception (including the library's internal error, which derives from
BaseException) fails.

Run as a script with --child to be a child process.
"""
import json
import os
import resource
import selectors
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOWED = ("TypeError", "ValueError", "OverflowError", "MemoryError")


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


# ------------------------------------------------------------------------------------------ child


def child_main():
    sys.path.insert(0, HERE)
    import importlib

    import calls
    import variants

    cache = {}
    modules = {}

    def function(c):
        if c.module not in modules:
            modules[c.module] = importlib.import_module("vozo_ortavel." + c.module)
        return getattr(modules[c.module], c.name)

    out = sys.stdout
    jobs = json.loads(sys.stdin.readline())
    for ci, vi in jobs:
        c = calls.CALLS[ci]
        if ci not in cache:
            cache[ci] = variants.variants(c)
        label, make = cache[ci][vi]
        out.write(f"S {ci} {vi}\n")
        out.flush()
        t0 = time.monotonic()
        try:
            kwargs = make()
            function(c)(**kwargs)
            outcome = "return"
        except BaseException as e:  # noqa: B036 - the internal error derives from BaseException
            if isinstance(e, (KeyboardInterrupt, SystemExit)):
                raise
            text = str(e).replace("\n", " ")[:300]
            outcome = f"{type(e).__name__}: {text}"
        out.write(f"R {ci} {vi} {time.monotonic() - t0:.3f} {outcome}\n")
        out.flush()


# ------------------------------------------------------------------------------------------ parent


class Settings:
    def __init__(self, jobs, timeout, memory_bytes, batch_size):
        self.jobs, self.timeout, self.memory_bytes, self.batch_size = jobs, timeout, memory_bytes, batch_size


def _limits(memory_bytes, cpu):
    def apply():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if memory_bytes:
            resource.setrlimit(resource.RLIMIT_AS, (memory_bytes, memory_bytes))
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
    return apply


class _Child:
    def __init__(self, jobs, settings, cpu):
        env = dict(os.environ)
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        env.setdefault("OMP_NUM_THREADS", "1")
        if under_sanitizer():
            # No address-space limit under the sanitizer (it reserves terabytes); it refuses large
            # requests itself, and any refused request aborts the child.
            mb = settings.memory_bytes // 2**20
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), f"max_allocation_size_mb={mb}"]))
        self.jobs = [tuple(j) for j in jobs]
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "harness.py"), "--child"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.stderr, env=env,
            preexec_fn=_limits(None if under_sanitizer() else settings.memory_bytes, cpu))
        self.proc.stdin.write((json.dumps(self.jobs) + "\n").encode())
        self.proc.stdin.close()
        self.buffer = b""
        self.running = None  # (ci, vi) of the call in progress
        self.started = time.monotonic()
        self.results = {}
        self.cpu = cpu


def _crash_report(ch):
    """The sanitizer's or the runtime's first report line of a child that died, if any."""
    ch.stderr.seek(0)
    lines = ch.stderr.read().decode(errors="replace").splitlines()
    ch.stderr.close()
    for marker in ("ERROR: AddressSanitizer", "runtime error", "SUMMARY:", "terminate called", "Fatal Python error"):
        for line in lines:
            if marker in line:
                return ": " + line.strip()[:300]
    return ""


def _classify(outcome):
    if outcome == "return":
        return None
    kind = outcome.split(":", 1)[0]
    return None if kind in ALLOWED else outcome


def run_batches(batches, settings, progress=None, locate=True, durations=None):
    """Run the batches; returns {(ci, vi): failure text} and the number of calls run. `durations`, when
    given, receives the seconds each call took."""
    durations = {} if durations is None else durations
    cpus = sorted(os.sched_getaffinity(0))
    free_cpus = list(cpus[: max(1, settings.jobs)]) if len(cpus) >= settings.jobs else [None] * settings.jobs
    pending = [[tuple(j) for j in b] for b in batches if b]
    failures = {}
    reruns = []
    sel = selectors.DefaultSelector()
    live = []
    done_calls = 0

    def start(batch, cpu):
        ch = _Child(batch, settings, cpu)
        sel.register(ch.proc.stdout, selectors.EVENT_READ, ch)
        live.append(ch)

    def finish(ch, problem):
        nonlocal done_calls
        sel.unregister(ch.proc.stdout)
        live.remove(ch)
        free_cpus.append(ch.cpu)
        done_calls += len(ch.results)
        for key, outcome in ch.results.items():
            bad = _classify(outcome)
            if bad:
                failures[key] = bad
        if problem is not None:
            key = ch.running
            position = ch.jobs.index(key) if key in ch.jobs else len(ch.results)
            reruns.append((ch.jobs[: position + 1], key, problem))
            rest = ch.jobs[position + 1:]
            if rest:
                pending.append(rest)

    while pending or live:
        while pending and free_cpus:
            start(pending.pop(0), free_cpus.pop(0))
        events = sel.select(timeout=0.5)
        for sk, _ in events:
            ch = sk.data
            chunk = os.read(sk.fileobj.fileno(), 65536)
            if not chunk:
                rc = ch.proc.wait()
                problem = None
                if rc != 0 and ch.running is None and ch.jobs:
                    ch.running = ch.jobs[-1]
                    ch.results.pop(ch.running, None)
                if ch.running is not None:
                    problem = (f"killed by signal {-rc}" if rc < 0 else f"exit status {rc}") + _crash_report(ch)
                else:
                    ch.stderr.close()
                finish(ch, problem)
                continue
            ch.buffer += chunk
            *lines, ch.buffer = ch.buffer.split(b"\n")
            for line in lines:
                parts = line.decode(errors="replace").split(" ", 4)
                key = (int(parts[1]), int(parts[2]))
                if parts[0] == "S":
                    ch.running = key
                    ch.started = time.monotonic()
                else:
                    ch.results[key] = parts[4] if len(parts) > 4 else ""
                    durations[key] = float(parts[3])
                    ch.running = None
        now = time.monotonic()
        for ch in list(live):
            if ch.running is not None and now - ch.started > settings.timeout:
                ch.proc.kill()
                ch.proc.wait()
                ch.stderr.close()
                finish(ch, f"time-out after {settings.timeout:g} s")
        if progress:
            progress(done_calls)
    sel.close()

    # Locate each batch-level failure. A time-out belongs to the call that was running. A crash is
    # re-run alone; when it passes alone, the batch's earlier calls are re-run one per process to find
    # the call that leaves damage behind.
    crashes = []
    for prefix, key, problem in reruns:
        if not locate or problem.startswith("time-out"):
            failures[key] = problem
        else:
            crashes.append((prefix, key, problem))
    if crashes:
        alone, _ = run_batches([[key] for _, key, _ in crashes], settings, locate=False)
        failures.update(alone)
        rest = [(prefix, key, problem) for prefix, key, problem in crashes if key not in alone]
        if rest:
            jobs = sorted({job for prefix, _, _ in rest for job in prefix})
            alone, _ = run_batches([[job] for job in jobs], settings, locate=False)
            failures.update(alone)
            for prefix, key, problem in rest:
                if not any(job in alone for job in prefix):
                    failures[key] = f"{problem} (only after earlier calls of its batch)"
    return failures, done_calls


# ------------------------------------------------------------------------------------------ campaign


def settings_from_env():
    env = os.environ
    jobs = int(env.get("ORTAVEL_FUZZ_JOBS", min(6, len(os.sched_getaffinity(0)))))
    # The time limit marks a hang: the caps keep every accepted call well under a minute on one core
    # (the sanitizer build runs a few times slower).
    timeout = float(env.get("ORTAVEL_FUZZ_TIMEOUT", "120" if under_sanitizer() else "60"))
    return Settings(jobs=jobs, timeout=timeout,
                    memory_bytes=int(float(env.get("ORTAVEL_FUZZ_MEMORY_GB", "2")) * 2**30), batch_size=150)


def select_jobs(full, seed, only=None, fraction=0.5):
    """(ci, vi) pairs to run: every variant in full mode, else the valid call of each function and a
    fixed-seed sample of its variants."""
    import random

    sys.path.insert(0, HERE)
    import calls
    import variants

    rng = random.Random(seed)
    jobs = []
    for ci, c in enumerate(calls.CALLS):
        if only and c.name not in only:
            continue
        n = len(variants.variants(c))
        chosen = list(range(n)) if full else [0] + sorted(rng.sample(range(1, n), max(1, int(fraction * (n - 1)))))
        jobs.extend((ci, vi) for vi in chosen)
    return jobs


def campaign(full, seed, only=None, settings=None, progress=None, durations=None):
    """{(ci, vi): failure} over the selected jobs, and the number of calls run."""
    settings = settings or settings_from_env()
    jobs = select_jobs(full, seed, only)
    batches = [jobs[i:i + settings.batch_size] for i in range(0, len(jobs), settings.batch_size)]
    return run_batches(batches, settings, progress, durations=durations)


def describe(key):
    sys.path.insert(0, HERE)
    import calls
    import variants

    c = calls.CALLS[key[0]]
    return c.key, variants.variants(c)[key[1]][0]


if __name__ == "__main__":
    if "--child" in sys.argv:
        child_main()
    else:
        import argparse

        p = argparse.ArgumentParser(description="Run the fuzz campaign and list the failures.")
        p.add_argument("--full", action="store_true")
        p.add_argument("--seed", type=int, default=20240611)
        p.add_argument("--only", nargs="*")
        args = p.parse_args()
        t0 = time.monotonic()
        durations = {}
        last = [time.monotonic()]

        def progress(k):
            if time.monotonic() - last[0] > 30:
                last[0] = time.monotonic()
                print(f"{k} calls after {last[0] - t0:.0f} s", file=sys.stderr, flush=True)

        fails, n = campaign(args.full, args.seed, set(args.only) if args.only else None, progress=progress,
                            durations=durations)
        print(file=sys.stderr)
        for key in sorted(fails):
            name, label = describe(key)
            print(f"{name} [{label}] -> {fails[key]}")
        for key in sorted(durations, key=durations.get)[-25:]:
            name, label = describe(key)
            print(f"slow: {durations[key]:8.2f} s  {name} [{label}]", file=sys.stderr)
        print(f"{n} calls, {len(fails)} failures, {time.monotonic() - t0:.0f} s", file=sys.stderr)
