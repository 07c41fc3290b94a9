#!/usr/bin/env python3
"""The page benchmark: the launcher's window against a bare WebKitGTK window.

The reference is `bare_window` (bench/bare_window.cpp): a WebKitGTK window of the launcher's
size that shows a blank dark page. Both run on one Xvfb of this run's own, each with a HOME and
XDG folders of its own, one after the other, and each measurement is taken for both in the same
run:

- start-up: from the process's start (its start time in /proc) to the first frame that draws
  the page: the home page's first frame for the launcher (the page's `route-first-frame:home`
  mark, read through WebKitWebDriver, since the launcher is a test build started with
  --automation), the first frame after load for the bare window (which prints it). Median and
  best of N rounds, after one warm-up round each;
- memory: the proportional set size (PSS) of all the window's processes (the UI process, the web
  process and the network process) once the page has settled, with the plain sum of their RSS
  for scale; their own pages (the distinct physical pages they hold together, from
  /proc/PID/pagemap as root: their PSS sum on a quiet machine, while the PSS itself moves with
  every other process that maps the same library pages); and each process's RSS in its
  parts: anonymous memory, shared memory (the window's image) and file pages (code and data of
  the program and its libraries);
- CPU at rest: user + system time of all the window's processes over a quiet stretch (a minute
  by default) once the page has settled (its processes together below 3 % of a core over 3 s),
  and the X server's over the same stretch. The launcher
  is started plainly here (no driver, no automation) and rests where it lands without a network:
  its loading dialog with the connection error.
- progress (bench/page_progress.py): the CPU of the window's processes while a returning player's
  launcher downloads one large game file from the tests' fault server, at the native side's own
  progress rate, flooded (a progress event every 12.5 ms) and on a slow line (each event moves the
  bar by less than a pixel), and the most redraws of the status area that fell into one animation
  frame (target: one). At the native rate the window's
  processes together should use at most 5 % of one core: what changes twice a second is drawn
  twice a second.

The rendering modes are measured one after the other: WebKit's default (compositing, which
under Xvfb renders on the CPU through Mesa's llvmpipe) and with compositing switched off. It
prints ratios launcher / bare window (targets: start-up and memory at most 1.2, CPU at rest at
most 1.0 or within 0.2 % of one core), the CPU during a download's progress against its target, and the machine's load, and asserts nothing: the numbers are for a person to read.
CPU times are per process, so they hold up under load better than the start-up times do.
Standard library only.

    page_bench.py --launcher EXE --bare EXE [--rounds N] [--rest S] [--settle MAX_S]
                  [--modes default,no-compositing] [--phases startup,rest,progress]
                  [--services EXE] [--progress S]
"""

import argparse
import http.client
import json
import os
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import page_progress

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
FIRST_FRAME_MARK = "route-first-frame:home"
MODES = {
    "default": {},
    "no-compositing": {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
}
PHASES = ("startup", "rest", "progress")
# A window has settled once all its processes together use less than this share of a core over
# this many seconds.
SETTLED_SHARE = 0.03
SETTLE_WINDOW = 3.0


def log(text=""):
    print(text, flush=True)


# ---- processes ----------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_epoch(pid):
    """When `pid` started, in seconds since the epoch (10 ms steps)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    started_after_boot = int(fields[19]) / CLOCK_TICKS
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - started_after_boot)


def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return found


def process_tree(pid):
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo += children(current)
    return tree


def name_of(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def cpu_ticks(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return int(fields[11]) + int(fields[12])  # utime + stime


def memory_kib(pid, key):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


# Mappings that are shared memory between processes: the window's image as the X server and
# WebKit's processes share it.
SHARED_MEMORY_PREFIXES = ("/SYSV", "/memfd:", "/dev/shm/")


def memory_parts_kib(pid):
    """The resident memory of `pid` in three parts: anonymous (heaps, scripts, decoded
    pictures), shared memory (window images) and file pages (code and data of the program and
    its libraries, fonts), from /proc/PID/smaps."""
    parts = {"anon": 0, "shm": 0, "files": 0}
    shared = False
    try:
        lines = Path(f"/proc/{pid}/smaps").read_text().splitlines()
    except OSError:
        return parts
    for line in lines:
        fields = line.split()
        if not fields[0].endswith(":"):  # a mapping's first line: range, mode, ..., name
            name = fields[5] if len(fields) > 5 else ""
            shared = name.startswith(SHARED_MEMORY_PREFIXES)
        elif fields[0] == "Rss:" and shared:
            parts["shm"] += int(fields[1])
        elif fields[0] == "Rss:":
            parts["files"] += int(fields[1])
        elif fields[0] == "Anonymous:" and not shared:
            parts["anon"] += int(fields[1])
            parts["files"] -= int(fields[1])
    return parts


PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
PAGEMAP_CHUNK = 1 << 20  # bytes of /proc/PID/pagemap read at a time (128 Ki pages)


def resident_frames(pid):
    """The physical pages `pid` has resident, as frame numbers from /proc/PID/pagemap (only the
    mappings that smaps shows resident are read). Without CAP_SYS_ADMIN the kernel reports every
    frame as 0."""
    frames = set()
    try:
        ranges = []
        for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
            fields = line.split()
            if not fields[0].endswith(":"):
                start, end = (int(x, 16) for x in fields[0].split("-"))
            elif fields[0] == "Rss:" and int(fields[1]) > 0:
                ranges.append((start, end))
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end in ranges:
                pagemap.seek(start // (PAGE_KIB * 1024) * 8)
                left = (end - start) // (PAGE_KIB * 1024) * 8
                while left > 0:
                    chunk = pagemap.read(min(left, PAGEMAP_CHUNK))
                    if not chunk:
                        break
                    left -= len(chunk)
                    if chunk == bytes(len(chunk)):  # nothing resident in this stretch
                        continue
                    for (entry,) in struct.iter_unpack("<Q", chunk):
                        if entry >> 63:  # present
                            frames.add(entry & ((1 << 55) - 1))
    except OSError:
        pass
    return frames


def own_pages_kib(pids):
    """The distinct physical pages of `pids` together: what their PSS sum is when no other
    process on the machine maps the same pages (a quiet machine), whatever else runs meanwhile.
    None when the frame numbers cannot be read (not root)."""
    frames = set()
    for pid in pids:
        frames |= resident_frames(pid)
    frames.discard(0)
    return len(frames) * PAGE_KIB if frames else None


def find_child(parent, name, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in process_tree(parent)[1:]:
            if name_of(pid) == name:
                return pid
        time.sleep(0.01)
    raise RuntimeError(f"no {name} process under {parent}")


def stop_group(process):
    if process.poll() is not None:
        return
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(10)


def spawn(argv, env, **kwargs):
    return subprocess.Popen(argv, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                            **kwargs)


def start_xvfb(work):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=open(work / "xvfb.log", "wb"), start_new_session=True)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 30)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            raise RuntimeError("Xvfb did not report its display")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def environment(display, home, mode):
    for sub in ("data", "config", "cache", "runtime"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    (home / "runtime").chmod(0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "LD_PRELOAD")}
    env.update({
        "DISPLAY": display,
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / "data"),
        "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_RUNTIME_DIR": str(home / "runtime"),
        # A root container has no user namespaces for WebKit's sandbox.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "NO_AT_BRIDGE": "1",
    })
    env.pop("KAVO_QMO_LAUNCHER_AUTO_UPDATE", None)
    env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    env.update(MODES[mode])
    return env


# ---- WebKitWebDriver ----------------------------------------------------------------------


class Driver:
    def __init__(self, env, log_path):
        self.port = free_port()
        self.process = spawn(["WebKitWebDriver", f"--port={self.port}"], env,
                             stdout=open(log_path, "ab"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.call("GET", "/status")
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def call(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            payload = None if body is None else json.dumps(body)
            connection.request(method, path, payload, {"Content-Type": "application/json"})
            answer = json.loads(connection.getresponse().read() or b"{}")
        finally:
            connection.close()
        return answer.get("value")

    def close(self):
        stop_group(self.process)


# ---- start-up -----------------------------------------------------------------------------


def bare_startup(bare, env):
    process = spawn([bare], env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        started = start_epoch(process.pid)
        ready, _, _ = select.select([process.stdout], [], [], 60)
        line = process.stdout.readline().decode() if ready else ""
        if not line.startswith("first-frame "):
            raise RuntimeError(f"bare_window said {line!r}")
        return float(line.split()[1]) / 1000 - started
    finally:
        stop_group(process)


def launcher_startup(driver, launcher):
    options = {"binary": launcher, "args": ["--automation"]}
    session = driver.call("POST", "/session", {
        "capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}})
    if not isinstance(session, dict) or "sessionId" not in session:
        raise RuntimeError(f"no driver session: {session}")
    session_id = session["sessionId"]
    launcher_pid = find_child(driver.process.pid, "kavo-launcher", 30)
    try:
        started = start_epoch(launcher_pid)
        script = ("const mark = performance.getEntriesByName(arguments[0])[0];"
                  "return mark ? performance.timeOrigin + mark.startTime : null;")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            value = driver.call("POST", f"/session/{session_id}/execute/sync",
                                {"script": script, "args": [FIRST_FRAME_MARK]})
            if isinstance(value, (int, float)):
                return value / 1000 - started
            time.sleep(0.05)
        raise RuntimeError("the home page never marked its first frame")
    finally:
        driver.call("DELETE", f"/session/{session_id}")
        # The next round must not find this launcher while it is still ending.
        deadline = time.monotonic() + 30
        while Path(f"/proc/{launcher_pid}").exists() and name_of(launcher_pid) != "?":
            if time.monotonic() > deadline:
                os.kill(launcher_pid, signal.SIGKILL)
            time.sleep(0.05)


def measure_startup(args, display, work, mode):
    bare_env = environment(display, work / mode / "bare-home", mode)
    launcher_env = environment(display, work / mode / "launcher-home", mode)
    driver = Driver(launcher_env, work / "driver.log")
    bare_times, launcher_times = [], []
    try:
        for round_number in range(args.rounds + 1):  # the first round warms the caches
            bare = bare_startup(args.bare, bare_env)
            launcher = launcher_startup(driver, args.launcher)
            if round_number > 0:
                bare_times.append(bare)
                launcher_times.append(launcher)
    finally:
        driver.close()
    log(f"  start-up to first frame, {args.rounds} rounds (ms):")
    for name, times in (("bare window", bare_times), ("launcher", launcher_times)):
        shown = " ".join(f"{t * 1000:.0f}" for t in times)
        log(f"    {name:12} median {statistics.median(times) * 1000:6.0f}   "
            f"best {min(times) * 1000:6.0f}   ({shown})")
    return statistics.median(launcher_times) / statistics.median(bare_times)


# ---- memory and CPU at rest ---------------------------------------------------------------


def tree_ticks(pid):
    return sum(cpu_ticks(member) for member in process_tree(pid))


def settle(pid, args):
    """Waits until the window's processes have used less than SETTLED_SHARE of a core over
    SETTLE_WINDOW seconds (start-up, the first checks and their animations are over), for at
    most --settle seconds; answers the seconds it took."""
    started = time.monotonic()
    time.sleep(SETTLE_WINDOW)
    while time.monotonic() - started < args.settle:
        before = tree_ticks(pid)
        time.sleep(SETTLE_WINDOW)
        if (tree_ticks(pid) - before) / CLOCK_TICKS / SETTLE_WINDOW < SETTLED_SHARE:
            break
    return time.monotonic() - started


def at_rest(argv, env, args, xvfb_pid):
    process = spawn(argv, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        settled_after = settle(process.pid, args)
        tree = process_tree(process.pid)
        before = {pid: cpu_ticks(pid) for pid in tree + [xvfb_pid]}
        time.sleep(args.rest)
        used = {pid: (cpu_ticks(pid) - ticks) / CLOCK_TICKS / args.rest * 100
                for pid, ticks in before.items()}
        tree = process_tree(process.pid)
        return {
            "settled_after": settled_after,
            "cpu": {name_of(pid): used.get(pid, 0.0) for pid in tree},
            "x_cpu": used[xvfb_pid],
            "pss": {name_of(pid): memory_kib(pid, "Pss") for pid in tree},
            "rss": sum(memory_kib(pid, "Rss") for pid in tree),
            "own": own_pages_kib(tree),
            "parts": {name_of(pid): memory_parts_kib(pid) for pid in tree},
        }
    finally:
        stop_group(process)


def show_rest(name, seen):
    cpu = " + ".join(f"{process} {share:.2f}" for process, share in seen["cpu"].items())
    pss = " + ".join(f"{process} {kib / 1024:.0f}" for process, kib in seen["pss"].items())
    log(f"    {name:12} CPU {sum(seen['cpu'].values()):5.2f} % ({cpu}); "
        f"X server {seen['x_cpu']:.2f} %; settled after {seen['settled_after']:.0f} s")
    own = "-" if seen["own"] is None else f"{seen['own'] / 1024:.0f} MiB"
    log(f"    {'':12} PSS {sum(seen['pss'].values()) / 1024:5.0f} MiB ({pss}); "
        f"RSS sum {seen['rss'] / 1024:.0f} MiB; own pages {own}")
    parts = " + ".join(
        f"{process} {sum(kib.values()) / 1024:.0f} (anon {kib['anon'] / 1024:.1f}, shared memory "
        f"{kib['shm'] / 1024:.1f}, files {kib['files'] / 1024:.1f})"
        for process, kib in seen["parts"].items())
    log(f"    {'':12} RSS {parts}")


def measure_rest(args, display, work, mode, xvfb_pid):
    log(f"  at rest, over {args.rest:.0f} s once settled (CPU in % of one core, memory in MiB):")
    bare = at_rest([args.bare], environment(display, work / mode / "bare-home", mode), args,
                   xvfb_pid)
    show_rest("bare window", bare)
    launcher = at_rest([args.launcher], environment(display, work / mode / "launcher-home", mode),
                       args, xvfb_pid)
    show_rest("launcher", launcher)
    # PSS splits the shared pages with every other WebKit process on the machine, so it moves
    # with them; the RSS sum does not, and neither do the own pages (the PSS on a quiet machine).
    own = None
    if launcher["own"] is not None and bare["own"] is not None:
        own = launcher["own"] / bare["own"]
    memory = (sum(launcher["pss"].values()) / sum(bare["pss"].values()),
              launcher["rss"] / bare["rss"], own)
    # The CPU as the ratio and as the difference in % of one core: a window that idles at a
    # tenth of a percent is within the target by either.
    bare_cpu = sum(bare["cpu"].values())
    launcher_cpu = sum(launcher["cpu"].values())
    cpu = (launcher_cpu / bare_cpu if bare_cpu > 0 else float("inf"), launcher_cpu - bare_cpu)
    return memory, cpu


def measure_progress(args, display, work, mode):
    # bench/page_progress.py: the launcher downloading from the tests' fault server, at the
    # native side's own progress rate, flooded and on a slow line.
    return page_progress.measure(sys.modules[__name__], args, display, work, mode)


# ---- the run ------------------------------------------------------------------------------


def ratio(value, target, better):
    if value is None:
        return "-"
    mark = "met" if (value <= target if better == "lower" else value >= target) else "NOT met"
    return f"{value:.2f} (target <= {target}: {mark})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rest", type=float, default=60.0, help="seconds of CPU at rest")
    parser.add_argument("--settle", type=float, default=90.0,
                        help="at most this many seconds from start until the page is at rest")
    parser.add_argument("--modes", default="default,no-compositing")
    parser.add_argument("--phases", default="startup,rest,progress")
    parser.add_argument("--services", help="bench/page_download_services (the progress phase)")
    parser.add_argument("--progress", type=float, default=20.0,
                        help="seconds of a running download measured at each progress rate")
    args = parser.parse_args()
    modes = args.modes.split(",")
    phases = args.phases.split(",")
    for name in modes:
        if name not in MODES:
            parser.error(f"unknown mode {name} (of {', '.join(MODES)})")
    for name in phases:
        if name not in PHASES:
            parser.error(f"unknown phase {name} (of {', '.join(PHASES)})")
    if "progress" in phases and not args.services:
        parser.error("the progress phase needs --services")

    log(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} "
        f"{os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} (1, 5, 15 min)")
    with tempfile.TemporaryDirectory(prefix="kavo-page-bench-") as folder:
        work = Path(folder)
        xvfb, display = start_xvfb(work)
        results = []
        try:
            for mode in modes:
                log(f"\nrendering: {mode}")
                startup = memory = cpu = progress = None
                if "startup" in phases:
                    startup = measure_startup(args, display, work, mode)
                if "rest" in phases:
                    memory, cpu = measure_rest(args, display, work, mode, xvfb.pid)
                if "progress" in phases:
                    progress = measure_progress(args, display, work, mode)
                results.append((mode, startup, memory, cpu, progress))
        finally:
            stop_group(xvfb)

    log("\nlauncher / bare window:")
    for mode, startup, memory, cpu, progress in results:
        log(f"  {mode}:")
        log(f"    start-up {ratio(startup, 1.2, 'lower')}")
        if memory is None:
            log("    memory   -")
        else:
            own = "-" if memory[2] is None else f"{memory[2]:.2f}"
            log(f"    memory (PSS) {ratio(memory[0], 1.2, 'lower')}; own pages (the PSS on a "
                f"quiet machine) {own}; RSS sum {memory[1]:.2f}")
        if cpu is None:
            log("    CPU at rest -")
        else:
            mark = "met" if cpu[0] <= 1.0 or cpu[1] <= 0.2 else "NOT met"
            log(f"    CPU at rest {cpu[0]:.2f}, {cpu[1]:+.2f} % of one core "
                f"(target <= 1.0 or within 0.2 % of one core: {mark})")
        if progress is None:
            log("    progress events: -")
        else:
            log(f"    CPU while a download sends progress at the native rate, in % of one "
                f"core: {ratio(progress['own_rate'], 5, 'lower')}")
            log(f"    the same on a slow line (the bar moves under a pixel per event): "
                f"{ratio(progress['slow'], 5, 'lower')}")
            log(f"    CPU with progress events flooded / at the native rate "
                f"{progress['cpu']:.2f}; at most {progress['worst']} redraw(s) in one frame "
                f"(target 1: {'met' if progress['worst'] <= 1 else 'NOT met'})")
    log(f"load at the end: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} "
        f"{os.getloadavg()[2]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
