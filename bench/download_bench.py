#!/usr/bin/env python3
"""The download benchmark: the launcher's download run against curl and aria2c.

One run makes a throw-away CA and a certificate for the download host, builds (or reuses) a
fixture of large and of small files, serves it with an nginx instance of its own over TLS on
127.0.0.1, and has each tool fetch every file of a set into a fresh empty folder:

- the launcher: the headless test runner, one `download_all_files` line with the whole list,
  its game folder set through a settings file in a HOME of its own and the download host
  routed to nginx with --connect-to;
- `curl --parallel --parallel-max 16`, one config file (-K) naming every file;
- `aria2c -j16`, one input file naming every file.

The `recheck` set times a cached re-check instead: a folder of small files that the launcher
has checked once, its list served compressed by the same nginx, and a fresh runner for each
`get_files_to_update` (its start to its exit) against `curl` fetching the same list plus a
`find` stat walk of the folder, alternated round by round, medians.

For each tool it prints wall time, throughput, CPU seconds (user + sys of the child) and peak
RSS, checks every file it wrote against the fixture's SHA-256, and prints ratios launcher/peer.
The launcher forces every file to disk and verifies it before it answers; the peers do neither,
so their time is also shown followed by a `sync`. It asserts nothing: the numbers are for a
person to read. Standard library only.

    download_bench.py --testbed EXE [--quick] [--fixture DIR] [--rounds N] [--sets large,small]
                      [--tools launcher,curl,aria2c] [--http2] [--work DIR] [--keep]
                      [--timeout S] [--recheck-rounds N]
"""

import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
MIB = 1 << 20
MB = 1e6

# The launcher's file server lives under this path on the download host. No URL here holds
# "/files/": the launcher cuts the first one out of a file's URL, the peers would not.
URL_PREFIX = "/KAVO"

SHAPES = {
    "full": {"large": (16, 256 * MIB), "small": (5000, 64 * 1024)},
    "quick": {"large": (16, 32 * MIB), "small": (1000, 64 * 1024)},
}
SMALL_PER_FOLDER = 100
RECHECK_FILES = (24000, 4096)
LIST_PATH = "/gameserver/hash-file.json"  # where the launcher fetches its file list


def log(text):
    print(text, flush=True)


def profile_host(name):
    profile = json.loads((REPO / "config" / "service_profile.json").read_text())
    return profile[name]


# ---------------------------------------------------------------------------------------------
# Fixture


def relative_paths(set_name, count):
    if set_name == "large":
        return [f"Bench/Large/pak{i:02}.pak" for i in range(count)]
    if set_name == "recheck":
        return [f"Data/f{i // SMALL_PER_FOLDER:03}/item{i:05}.dat" for i in range(count)]
    return [f"Bench/Small/d{i // SMALL_PER_FOLDER:03}/asset{i:05}.bin" for i in range(count)]


def make_file(job):
    """Writes one fixture file of seeded pseudo-random bytes; answers (path, size, sha256)."""
    root, rel, size = job
    target = Path(root) / rel
    target.parent.mkdir(parents=True, exist_ok=True)
    random_bytes = random.Random(f"kavo-download-bench:{rel}:{size}")
    digest = hashlib.sha256()
    partial = target.with_name(target.name + ".part")
    with open(partial, "wb") as out:
        left = size
        while left > 0:
            chunk = random_bytes.randbytes(min(left, MIB))
            digest.update(chunk)
            out.write(chunk)
            left -= len(chunk)
    partial.rename(target)
    return rel, size, digest.hexdigest()


def ensure_fixture(fixture_dir, shape_name):
    """The manifest of the fixture under fixture_dir/<shape>, made unless already complete."""
    base = fixture_dir / shape_name
    manifest_path = base / "manifest.json"
    if manifest_path.exists():
        manifest = json.loads(manifest_path.read_text())
        log(f"Reusing the {shape_name} fixture in {base}")
        return base / "www", manifest
    log(f"Building the {shape_name} fixture in {base} ...")
    www = base / "www"
    shutil.rmtree(base, ignore_errors=True)
    served = www / URL_PREFIX.lstrip("/")
    served.mkdir(parents=True)
    manifest = {"shape": shape_name, "sets": {}}
    workers = os.cpu_count() or 4
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        for set_name, (count, size) in SHAPES[shape_name].items():
            jobs = [(str(served), rel, size) for rel in relative_paths(set_name, count)]
            done = pool.map(make_file, jobs, chunksize=max(1, len(jobs) // (workers * 8)))
            manifest["sets"][set_name] = [
                {"path": rel, "size": got_size, "hash": digest} for rel, got_size, digest in done
            ]
    # Written last: a fixture without it is incomplete and is made again.
    manifest_path.write_text(json.dumps(manifest))
    return www, manifest


def ensure_recheck_fixture(fixture_dir):
    """The re-check's game folder under fixture_dir/recheck and its list's entries."""
    base = fixture_dir / "recheck"
    manifest_path = base / "manifest.json"
    if manifest_path.exists():
        log(f"Reusing the recheck fixture in {base}")
        return base / "game", json.loads(manifest_path.read_text())
    count, size = RECHECK_FILES
    log(f"Building the recheck fixture in {base} ...")
    shutil.rmtree(base, ignore_errors=True)
    game = base / "game"
    game.mkdir(parents=True)
    jobs = [(str(game), rel, size) for rel in relative_paths("recheck", count)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        done = pool.map(make_file, jobs, chunksize=256)
        files = [{"path": rel, "size": got, "hash": digest} for rel, got, digest in done]
    manifest_path.write_text(json.dumps(files))  # last: a fixture without it is made again
    return game, files


def warm_page_cache(www, files):
    """Reads the set once, so every tool is served from memory and none pays for the first read."""
    served = www / URL_PREFIX.lstrip("/")

    def read(entry):
        with open(served / entry["path"], "rb") as f:
            while f.read(MIB):
                pass

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        list(pool.map(read, files))


# ---------------------------------------------------------------------------------------------
# Certificates and nginx


def run_quiet(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def make_certificates(folder, host, *more_hosts):
    """A throw-away CA and a leaf for the download host (and more_hosts), localhost and
    127.0.0.1."""
    folder.mkdir(parents=True)
    names = "".join(f"DNS:{name}," for name in (host, *more_hosts))
    ca_key, ca_cert = folder / "ca.key", folder / "ca.pem"
    leaf_key, leaf_csr, leaf_cert = folder / "leaf.key", folder / "leaf.csr", folder / "leaf.pem"
    extensions = folder / "leaf.ext"
    extensions.write_text(
        f"subjectAltName={names}DNS:localhost,IP:127.0.0.1\n"
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
    )
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run_quiet(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_cert, "-days", "2",
               "-subj", "/CN=Kavo download bench CA",
               "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run_quiet(["openssl", "req", *ec, "-keyout", leaf_key, "-out", leaf_csr,
               "-subj", f"/CN={host}"])
    run_quiet(["openssl", "x509", "-req", "-in", leaf_csr, "-CA", ca_cert, "-CAkey", ca_key,
               "-set_serial", "2", "-days", "2", "-extfile", extensions, "-out", leaf_cert])
    return ca_cert, leaf_cert, leaf_key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nginx_binary():
    found = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(found).exists():
        raise RuntimeError("nginx is not installed (bench/run_download.sh installs nginx-light)")
    return found


class Nginx:
    """nginx in the foreground as our child, under a prefix of its own."""

    def __init__(self, prefix, www, host, cert, key, http2):
        self.prefix, self.www, self.host = prefix, www, host
        self.cert, self.key, self.http2 = cert, key, http2
        self.process = None
        self.port = None

    def start(self):
        for _ in range(5):
            self.port = free_port()
            for sub in ["logs", "temp"]:
                (self.prefix / sub).mkdir(parents=True, exist_ok=True)
            conf = (HERE / "nginx-download.conf.in").read_text()
            fields = {"PREFIX": self.prefix, "PORT": self.port, "HOST": self.host,
                      "CERT": self.cert, "KEY": self.key, "ROOT": self.www,
                      "HTTP2": " http2" if self.http2 else ""}
            for name, value in fields.items():
                conf = conf.replace(f"@{name}@", str(value))
            conf_path = self.prefix / "nginx.conf"
            conf_path.write_text(conf)
            error_log = self.prefix / "logs" / "error.log"
            with open(self.prefix / "logs" / "stderr.log", "wb") as stderr:
                self.process = subprocess.Popen(
                    [nginx_binary(), "-p", str(self.prefix), "-c", str(conf_path),
                     "-e", str(error_log)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
            if self.wait_listening():
                return
            self.stop()  # most likely the port was taken in between: try another
        raise RuntimeError(f"nginx did not start; see {self.prefix / 'logs'}")

    def wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)  # fast shutdown of master and workers
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---------------------------------------------------------------------------------------------
# Running one tool


class Measured:
    def __init__(self, tool):
        self.tool = tool
        self.error = None
        self.wall = 0.0
        self.cpu = 0.0
        self.rss_kib = 0
        self.sync_after = 0.0
        self.download_phase = None  # the launcher's, up to its verification pass
        self.notes = []

    @property
    def ok(self):
        return self.error is None


class Child:
    """One tool run as our child, under GNU time, in a process group of its own.

    Peak RSS comes from GNU time, whose child is forked from a process of a few hundred KiB:
    the ru_maxrss of a process forked from this script starts at the script's own size, as
    Linux carries the high-water mark of the forked copy over the exec.
    """

    def __init__(self, args, usage_file, **popen):
        self.usage_file = usage_file
        wrapped = ["/usr/bin/time", "-f", "%M", "-o", str(usage_file), *args]
        self.process = subprocess.Popen(wrapped, start_new_session=True, **popen)

    def kill(self):
        # The group is the one this run started for the tool: GNU time and the tool itself.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self, timeout):
        """Answers (exit code, CPU seconds, peak RSS in KiB); kills the tool after `timeout` s."""
        timer = threading.Timer(timeout, self.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(self.process.pid, 0)
        finally:
            timer.cancel()
        self.process.returncode = os.waitstatus_to_exitcode(status)
        cpu = usage.ru_utime + usage.ru_stime
        try:
            # A killed tool's line comes after a "Command terminated by signal" line.
            rss_kib = int(Path(self.usage_file).read_text().split()[-1])
        except (OSError, ValueError, IndexError):
            rss_kib = 0
        return self.process.returncode, cpu, rss_kib


def run_measured(result, args, usage_file, timeout, **popen):
    """Runs a tool to its end with its wall time, CPU and peak RSS in `result`; its exit code."""
    start = time.monotonic()
    child = Child(args, usage_file, **popen)
    code, result.cpu, result.rss_kib = child.wait(timeout)
    result.wall = time.monotonic() - start
    return code


def run_curl(ctx, files, target, result):
    config = target.parent / f"{target.name}.curl-config"
    with open(config, "w") as out:
        for entry in files:
            out.write(f'url = "https://{ctx.host}:{ctx.port}{URL_PREFIX}/{entry["path"]}"\n')
            out.write(f'output = "{target / entry["path"]}"\n')
    args = ["curl", "-q", "--parallel", "--parallel-max", "16", "--cacert", str(ctx.ca),
            "--resolve", f"{ctx.host}:{ctx.port}:127.0.0.1", "--create-dirs", "--fail",
            "--silent", "--show-error", "-K", str(config)]
    errors = target.parent / f"{target.name}.curl-errors"
    with open(errors, "wb") as stderr:
        code = run_measured(result, args, target.parent / f"{target.name}.usage", ctx.timeout,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    if code != 0:
        result.error = f"curl exited with {code}: {first_lines(errors)}"


def run_aria2(ctx, files, target, result):
    # aria2 has no --resolve: it fetches by address, which the leaf certificate also names.
    listing = target.parent / f"{target.name}.aria2-input"
    with open(listing, "w") as out:
        for entry in files:
            out.write(f"https://127.0.0.1:{ctx.port}{URL_PREFIX}/{entry['path']}\n")
            out.write(f"  out={entry['path']}\n")
    errors = target.parent / f"{target.name}.aria2-log"
    # One connection per file as the others use; no preallocation (its default writes the
    # whole file first), so each tool writes every byte once.
    args = ["aria2c", "--no-conf=true", "-j16", "-x1", "-s1", "--input-file", str(listing),
            "--dir", str(target), "--ca-certificate", str(ctx.ca), "--async-dns=false",
            "--disable-ipv6=true", "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "--quiet=true", f"--log={errors}", "--log-level=error"]
    code = run_measured(result, args, target.parent / f"{target.name}.usage", ctx.timeout,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
    if code != 0:
        result.error = f"aria2c exited with {code}: {first_lines(errors)}"


def launcher_home(ctx, game, name="launcher-home"):
    """A HOME of its own whose settings file names `game` as the game folder."""
    home = ctx.work / name
    shutil.rmtree(home, ignore_errors=True)
    config = home / ".config"
    settings = config / "BrightfoldData" / "Quellmoor" / "kavo_config.ini"
    settings.parent.mkdir(parents=True)
    settings.write_bytes(f"[game]\r\nlang=GER\r\npath={game}\r\n".encode())
    env = dict(os.environ)
    env.update({"HOME": str(home), "XDG_CONFIG_HOME": str(config),
                "XDG_DATA_HOME": str(home / ".local" / "share"),
                "XDG_CACHE_HOME": str(home / ".cache"),
                "XDG_STATE_HOME": str(home / ".local" / "state")})
    return env


def runner_copy(ctx, folder):
    """A copy of the runner of its own: the file cache lies beside the executable."""
    exe_dir = ctx.work / folder
    exe_dir.mkdir(exist_ok=True)
    exe = exe_dir / "kavo-headless"
    if not exe.exists():
        shutil.copy2(ctx.testbed, exe)
    return exe


def run_launcher(ctx, files, target, result):
    env = launcher_home(ctx, target)
    listing = [{"path": e["path"], "hash": e["hash"], "size": e["size"],
                "url": f"https://{ctx.host}{URL_PREFIX}/{e['path']}"} for e in files]
    command = {"id": 1, "cmd": "download_all_files",
               "args": {"filesToUpdate": listing, "resumeDownloaded": None}}
    line = (json.dumps(command) + "\n").encode()
    exe = runner_copy(ctx, "launcher-bin")
    run_dir = ctx.work / "launcher-run"
    run_dir.mkdir(exist_ok=True)
    stderr_log = target.parent / f"{target.name}.launcher-stderr"
    args = [str(exe), *ctx.routing]

    answered = threading.Event()
    seen = {"answer": None, "answer_at": None, "verifying_at": None, "errors": [], "progress": 0}

    def read_output(stream):
        for raw in stream:
            now = time.monotonic()
            try:
                message = json.loads(raw)
            except ValueError:
                continue
            if not isinstance(message, dict):
                continue
            event = message.get("event")
            if event == "download_verifying" and seen["verifying_at"] is None:
                seen["verifying_at"] = now
            elif event == "download_error":
                seen["errors"].append(message.get("payload"))
            elif event == "global_download_progress":
                seen["progress"] += 1
            elif message.get("id") == 1:
                seen["answer"], seen["answer_at"] = message, now
                answered.set()
        answered.set()  # output closed: no answer will come

    start = time.monotonic()
    with open(stderr_log, "wb") as stderr:
        child = Child(args, target.parent / f"{target.name}.usage", stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, stderr=stderr, env=env, cwd=run_dir)
    process = child.process
    reader = threading.Thread(target=read_output, args=(process.stdout,))
    reader.start()
    try:
        process.stdin.write(line)
        process.stdin.flush()
    except BrokenPipeError:
        pass
    if not answered.wait(ctx.timeout):
        result.notes.append(f"no answer within {ctx.timeout} s: killed")
        child.kill()
    try:
        process.stdin.close()
    except BrokenPipeError:
        pass
    # It ends soon after its input closes; the wait covers a runner that does not.
    code, result.cpu, result.rss_kib = child.wait(60)
    reader.join()
    process.stdout.close()

    answer = seen["answer"]
    if answer is None:
        result.wall = time.monotonic() - start
        result.error = f"no answer (exit {code}): {first_lines(stderr_log)}"
        return
    result.wall = seen["answer_at"] - start
    if seen["verifying_at"] is not None:
        result.download_phase = seen["verifying_at"] - start
    if "ok" not in answer:
        result.error = f"answered an error: {str(answer.get('err'))[:300]}"
    elif seen["errors"]:
        result.error = f"{len(seen['errors'])} download_error event(s), first: {seen['errors'][0]}"
    result.notes.append(f"{seen['progress']} progress events")


RUNNERS = {"launcher": run_launcher, "curl": run_curl, "aria2c": run_aria2}


# ---------------------------------------------------------------------------------------------
# The cached re-check


def serve_list(www, files, host):
    """The list as the launcher fetches it, kept compressed beside it as a web server keeps a
    published file (nginx's gzip_static)."""
    listing = {"files": [{"path": e["path"], "hash": e["hash"], "size": e["size"],
                          "url": f"https://{host}{URL_PREFIX}/{e['path']}"} for e in files]}
    text = json.dumps(listing).encode()
    served = www / LIST_PATH.lstrip("/")
    served.parent.mkdir(parents=True, exist_ok=True)
    served.write_bytes(text)
    served.with_name(served.name + ".gz").write_bytes(gzip.compress(text, 6))
    return len(text)


def fresh_recheck(ctx, exe, env):
    """One fresh runner, one `get_files_to_update`, start to exit: (seconds, CPU seconds,
    files to fetch); raises on a failed check."""
    start = time.monotonic()
    process = subprocess.Popen([str(exe), *ctx.routing], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               cwd=ctx.work)
    timer = threading.Timer(ctx.timeout, process.kill)
    timer.start()
    try:
        process.stdin.write(b'{"id":1,"cmd":"get_files_to_update"}\n')
        process.stdin.close()  # the runner ends once it has answered
        out = process.stdout.read()
        _, status, usage = os.wait4(process.pid, 0)
    finally:
        timer.cancel()
    wall = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    answer = {}
    for line in reversed(out.splitlines()):
        if line.startswith(b'{"id"'):
            answer = json.loads(line)
            break
    if "ok" not in answer:
        raise RuntimeError(f"the re-check answered {str(answer)[:300]} "
                           f"(exit {process.returncode})")
    return wall, usage.ru_utime + usage.ru_stime, len(answer["ok"])


def bare_recheck(ctx, game):
    """curl fetching the same list, then a stat walk of the folder: seconds."""
    url = f"https://{ctx.list_host}{LIST_PATH}"
    curl = ["curl", "-sS", "--fail", "--compressed", "-o", "/dev/null", "--cacert", str(ctx.ca),
            "--connect-to", f"{ctx.list_host}:443:127.0.0.1:{ctx.port}", url]
    start = time.monotonic()
    subprocess.run(curl, check=True)
    subprocess.run(["find", str(game), "-printf", "%s %T@\n"], check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def run_recheck_set(ctx, game, files, rounds):
    exe = runner_copy(ctx, "recheck-bin")
    env = launcher_home(ctx, game, "recheck-home")
    took, _, stale = fresh_recheck(ctx, exe, env)  # the first check hashes and fills the cache
    log(f"  recheck: first (cold) check {took:.2f} s, {stale} file(s) to fetch")
    runner, cpu, bare = [], [], []
    for round_index in range(rounds):
        took, used, stale = fresh_recheck(ctx, exe, env)
        if stale:
            raise RuntimeError(f"the cached re-check found {stale} file(s) to fetch")
        runner.append(took)
        cpu.append(used)
        bare.append(bare_recheck(ctx, game))
        log(f"  recheck round {round_index + 1}: launcher {runner[-1]:.3f} s, "
            f"curl + find {bare[-1]:.3f} s")
    launcher_median, bare_median = statistics.median(runner), statistics.median(bare)
    log(f"\n== recheck: {len(files)} files, nothing changed, medians of {rounds} rounds "
        f"(load average {os.getloadavg()[0]:.1f}) ==")
    log(f"  launcher, a fresh runner, start to exit  {launcher_median:.3f} s "
        f"(range {min(runner):.3f} to {max(runner):.3f}; CPU {statistics.median(cpu):.3f} s)")
    log(f"  curl list + find stat walk               {bare_median:.3f} s "
        f"(range {min(bare):.3f} to {max(bare):.3f})")
    log(f"  {'ratio, cached re-check / (curl list + find)':<62} "
        f"{launcher_median / bare_median:>7.3f}   (target: <= 1.5)")


def first_lines(path, count=3):
    try:
        lines = Path(path).read_text(errors="replace").strip().splitlines()
    except OSError:
        return ""
    return " | ".join(lines[:count])[:400]


# ---------------------------------------------------------------------------------------------
# Checking what a tool wrote


def hash_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            digest.update(chunk)
    return digest.hexdigest()


def check_output(target, files):
    """None when every file is there with its size and SHA-256; else what is wrong."""
    def check(entry):
        path = target / entry["path"]
        try:
            size = path.stat().st_size
        except OSError:
            return f"{entry['path']}: missing"
        if size != entry["size"]:
            return f"{entry['path']}: {size} bytes, expected {entry['size']}"
        if hash_file(path) != entry["hash"]:
            return f"{entry['path']}: wrong SHA-256"
        return None

    # hashlib lets go of the GIL for large buffers, so threads hash in parallel.
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        problems = [p for p in pool.map(check, files) if p]
    if problems:
        return f"{len(problems)} bad file(s), first: {problems[0]}"
    return None


def run_tool(ctx, tool, set_name, files):
    result = Measured(tool)
    target = ctx.work / "targets" / f"{set_name}-{tool}"
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    # Earlier writes and deletions must not land on this run's clock.
    os.sync()
    try:
        RUNNERS[tool](ctx, files, target, result)
    except OSError as error:
        result.error = f"could not run: {error}"
    start = time.monotonic()
    os.sync()
    result.sync_after = time.monotonic() - start
    if result.ok:
        result.error = check_output(target, files)
    if not ctx.keep:
        shutil.rmtree(target, ignore_errors=True)
    return result


# ---------------------------------------------------------------------------------------------
# Report


def throughput(total_bytes, seconds):
    return total_bytes / seconds / MB if seconds > 0 else float("inf")


def print_set(set_name, files, results):
    total = sum(e["size"] for e in files)
    size = files[0]["size"]
    each = f"{size // MIB} MiB" if size >= MIB else f"{size // 1024} KiB"
    log(f"\n== {set_name}: {len(files)} files x {each} = {total / MB:.1f} MB ==")
    log(f"  {'tool':<9} {'wall s':>8} {'MB/s':>8} {'CPU s':>7} {'RSS MiB':>8} "
        f"{'sync s':>7} {'wall+sync':>9} {'MB/s+sync':>9}")
    for r in results.values():
        if not r.ok:
            log(f"  {r.tool:<9} FAILED: {r.error}")
            continue
        with_sync = r.wall + r.sync_after
        log(f"  {r.tool:<9} {r.wall:>8.2f} {throughput(total, r.wall):>8.1f} {r.cpu:>7.2f} "
            f"{r.rss_kib / 1024:>8.1f} {r.sync_after:>7.2f} {with_sync:>9.2f} "
            f"{throughput(total, with_sync):>9.1f}")
        if r.download_phase is not None:
            verify = r.wall - r.download_phase
            log(f"  {'':<9} download (fsync included) {r.download_phase:.2f} s = "
                f"{throughput(total, r.download_phase):.1f} MB/s, then verification {verify:.2f} s")
        for note in r.notes:
            log(f"  {'':<9} {note}")


def print_ratios(set_name, files, results):
    launcher = results.get("launcher")
    peers = [r for name, r in results.items() if name != "launcher" and r.ok]
    if launcher is None or not launcher.ok or not peers:
        log(f"  ratios for {set_name}: not available "
            "(needs the launcher and a peer that succeeded)")
        return
    total = sum(e["size"] for e in files)
    fastest = min(peers, key=lambda r: r.wall)
    fastest_synced = min(peers, key=lambda r: r.wall + r.sync_after)

    def line(text, value, target="none"):
        log(f"  {text:<62} {value:>7.3f}   (target: {target})")

    log(f"  ratios, launcher / faster peer ({fastest.tool}):")
    if set_name == "large":
        line("throughput", throughput(total, launcher.wall) / throughput(total, fastest.wall),
             ">= 1.0")
        line(f"throughput vs peer + sync ({fastest_synced.tool})",
             throughput(total, launcher.wall)
             / throughput(total, fastest_synced.wall + fastest_synced.sync_after), ">= 2.0")
        if launcher.download_phase is not None:
            line("throughput of the download phase alone (no verification)",
                 throughput(total, launcher.download_phase) / throughput(total, fastest.wall))
    else:
        line("wall time", launcher.wall / fastest.wall, "<= 1.5")
        line(f"wall time vs peer + sync ({fastest_synced.tool})",
             launcher.wall / (fastest_synced.wall + fastest_synced.sync_after), "<= 1.0")
        if launcher.download_phase is not None:
            line("wall time of the download phase alone (no verification)",
                 launcher.download_phase / fastest.wall)
    line("CPU seconds", launcher.cpu / fastest.cpu if fastest.cpu > 0 else float("inf"))
    line("peak RSS", launcher.rss_kib / fastest.rss_kib if fastest.rss_kib else float("inf"))


def tool_versions(tools):
    lines = []
    commands = {"curl": ["curl", "--version"], "aria2c": ["aria2c", "--version"],
                "nginx": [nginx_binary(), "-v"]}
    for name, args in commands.items():
        if name != "nginx" and name not in tools:
            continue
        done = subprocess.run(args, capture_output=True, text=True)
        text = (done.stdout + done.stderr).strip().splitlines()
        lines.append(text[0].split(" (")[0] if text else f"{name}: ?")
    return lines


# ---------------------------------------------------------------------------------------------


class Context:
    pass


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--testbed", type=Path, help="the headless test runner (release build)")
    parser.add_argument("--quick", action="store_true", help="16 x 32 MiB and 1,000 x 64 KiB")
    parser.add_argument("--fixture", type=Path,
                        default=Path(tempfile.gettempdir()) / "kavo-download-fixture",
                        help="where the fixture is made once and reused")
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()),
                        help="folder for the run's own files (certificates, nginx, targets)")
    parser.add_argument("--rounds", type=int, default=1, help="best wall time of N rounds")
    parser.add_argument("--sets", default="large,small,recheck")
    parser.add_argument("--tools", default="launcher,curl,aria2c")
    parser.add_argument("--http2", action="store_true", help="let nginx offer h2 as well")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per tool run")
    parser.add_argument("--keep", action="store_true", help="keep the work folder and targets")
    parser.add_argument("--recheck-rounds", type=int, default=9,
                        help="rounds of the re-check set (medians)")
    args = parser.parse_args()
    args.sets = [s for s in args.sets.split(",") if s]
    args.tools = [t for t in args.tools.split(",") if t]
    unknown = [s for s in args.sets if s not in ("large", "small", "recheck")]
    unknown += [t for t in args.tools if t not in RUNNERS]
    if unknown:
        parser.error(f"unknown set or tool: {', '.join(unknown)}")
    if "recheck" in args.sets and not {"launcher", "curl"} <= set(args.tools):
        parser.error("the recheck set needs the launcher and curl among the tools")
    if "launcher" in args.tools and (args.testbed is None or not args.testbed.is_file()):
        parser.error("the launcher's run needs --testbed pointing at kavo-headless-testbed")
    return args


def main():
    args = parse_args()
    ctx = Context()
    ctx.host = profile_host("download_host")
    ctx.list_host = profile_host("web_host")
    ctx.timeout = args.timeout
    ctx.keep = args.keep
    ctx.testbed = args.testbed
    args.fixture = args.fixture.resolve()
    args.work.mkdir(parents=True, exist_ok=True)
    ctx.work = Path(tempfile.mkdtemp(prefix="kavo-download-bench-", dir=args.work)).resolve()
    shape = "quick" if args.quick else "full"
    nginx = None
    try:
        if {"large", "small"} & set(args.sets):
            www, manifest = ensure_fixture(args.fixture, shape)
        else:
            # nginx's workers must read it: not in the work folder, which only we may read
            www = args.fixture / "recheck" / "www"
        ctx.ca, leaf_cert, leaf_key = make_certificates(ctx.work / "certs", ctx.host,
                                                        ctx.list_host)
        if "recheck" in args.sets:
            game, recheck_files = ensure_recheck_fixture(args.fixture)
            serve_list(www, recheck_files, ctx.host)
        nginx = Nginx(ctx.work / "nginx", www, ctx.host, leaf_cert, leaf_key, args.http2)
        nginx.start()
        ctx.port = nginx.port
        ctx.routing = ["--connect-to", f"{ctx.host}:443:127.0.0.1:{ctx.port}",
                       "--connect-to", f"{ctx.list_host}:443:127.0.0.1:{ctx.port}",
                       "--cainfo", str(ctx.ca)]
        protocol = "h2 offered" if args.http2 else "HTTP/1.1"
        log(f"nginx on 127.0.0.1:{ctx.port} over TLS ({protocol}), "
            f"serving {www}; work folder {ctx.work}")
        log(f"{os.cpu_count()} cores; " + "; ".join(tool_versions(args.tools)))
        for set_name in args.sets:
            if set_name == "recheck":
                run_recheck_set(ctx, game, recheck_files, args.recheck_rounds)
                continue
            files = manifest["sets"][set_name]
            warm_page_cache(www, files)
            best = {}
            for round_index in range(args.rounds):
                for tool in args.tools:
                    log(f"  {set_name} round {round_index + 1}: {tool} ...")
                    result = run_tool(ctx, tool, set_name, files)
                    state = "ok" if result.ok else f"FAILED: {result.error}"
                    log(f"    {result.wall:.2f} s wall, {result.cpu:.2f} s CPU, "
                        f"then sync {result.sync_after:.2f} s ({state})")
                    kept = best.get(tool)
                    if kept is None or (result.ok and (not kept.ok or result.wall < kept.wall)):
                        best[tool] = result
            print_set(set_name, files, best)
            print_ratios(set_name, files, best)
    finally:
        if nginx is not None:
            nginx.stop()
        if not args.keep:
            shutil.rmtree(ctx.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
