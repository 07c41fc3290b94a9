#!/usr/bin/env python3
"""A scripted HTTPS file server for the download tests.

Serves the files under --root over HTTPS (HTTP/1.1, keep-alive, one thread per connection) on
127.0.0.1, and misbehaves on request: every request for a path consumes the next mode of that
path's script; when the script is used up, the path's default applies, then the default of "*",
then "ok".

File mapping: the request target's path (without the query), percent-decoded, minus its leading
"/", relative to --root. A path with a ".." segment, or one that leads out of the root, or that
names no regular file is missing.

Control endpoints (plain JSON, same port; paths starting with "/__" are never logged):
  POST /__script   {"<path>": ["mode", ...], ...}  appends to the scripts of those paths
  POST /__default  {"<path>" or "*": "mode" or null, ...}  sets (null: removes) defaults
  GET  /__log      every request so far, in arrival order: {"time", "method", "path",
                   "target", "headers": {lower-case name: value}, "mode"}; "time" is
                   time.monotonic() once the request has been read: CLOCK_MONOTONIC, the
                   clock of std::chrono::steady_clock
  POST /__release  {"gate": "<name>"}  opens that gate: held requests waiting on it go on
  POST /__reset    clears scripts, defaults, the log and the opened gates
A script key may be given with or without its leading "/"; it names the decoded path.

Modes:
  ok                the file, Content-Length (missing file: 404)
  gzip              the file gzip-encoded, Content-Encoding: gzip, whether asked or not
  status:N          status N (200-999) with a small text body; the standard reason phrase, or
                    none for a code without one (599)
  cl0               200 with Content-Length: 0 and no body
  drop_after:N      Content-Length of the whole file, N bytes, then the connection is cut
                    (no TLS close_notify)
  short:N           no Content-Length, "Connection: close", the first N bytes, clean close
  long:N            no Content-Length, "Connection: close", the file and N bytes of "#", clean
                    close
  long_endless      no Content-Length, the file and then "#" without end, until the client
                    goes away
  wrong_bytes       the file with the first, middle and last byte inverted, same length
  stall_after:N:S   Content-Length, N bytes, S seconds (float) of silence, then the rest
  hang_headers:S    reads the request, sends nothing for S seconds, then cuts the connection
  slow:BPS          the file with Content-Length, trickled at BPS bytes per second
  held:GATE         reads the request, sends nothing until the gate GATE is opened
                    (/__release), then answers as ok; so a test holds a transfer at the state
                    it checks, however fast or slow the machine
  redirect:URL      302 with Location: URL (taken as is; may be relative)
  reset             reads the request, then resets the connection (SO_LINGER 0) before any
                    byte of a response
Modes that serve the file answer 404 when the file is missing. Every wait ends early when the
client goes away or the server stops. reset and hang_headers only meet a connection's first
request: on a kept-alive connection the server closes quietly instead (nothing is logged or
consumed), as a keep-alive timeout would, and the client's usual retry on a fresh connection
then gets the mode; otherwise libcurl would hide the fault by repeating the request itself.

Readiness: the port is written to --port-file (atomically) or, without it, printed on stdout as
one line "<port>". The server stops on SIGTERM or SIGINT, and with --watch-stdin also when its
standard input reaches end of file (so it never outlives the test that started it).
"""

import argparse
import collections
import gzip
import http
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()
TICK = 0.05  # how often blocked loops look at STOP
IDLE_LIMIT = 60.0  # a keep-alive connection with no request for this long is closed
# A client on a busy machine can be off the processor for many seconds between two steps of its
# handshake; the server gives it as long as it gives a request.
HANDSHAKE_LIMIT = IDLE_LIMIT
HEAD_LIMIT = 65536
CHUNK = 16384
FILLER = b"#"
SILENT_MODES = ("reset", "hang_headers")  # modes that answer without a byte


class Gone(Exception):
    """The client went away or the server is stopping."""


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}  # path -> deque of modes
        self.defaults = {}  # path or "*" -> mode
        self.log = []
        self.opened = set()  # gates of held requests

    def take_mode(self, path, fresh_connection):
        """Takes the next mode for `path`. Answers None, taking nothing, when that mode sends
        no byte and the connection has served before: libcurl silently repeats a request that a
        reused connection left unanswered, which would hide the fault. The caller then closes
        the connection quietly, like a keep-alive timeout, and the repeat on a fresh
        connection meets the mode."""
        with self.lock:
            queue = self.scripts.get(path)
            if queue:
                mode = queue[0]
            else:
                mode = self.defaults.get(path) or self.defaults.get("*") or "ok"
            if not fresh_connection and parse_mode(mode)[0] in SILENT_MODES:
                return None
            if queue:
                queue.popleft()
            return mode

    def record(self, entry):
        with self.lock:
            self.log.append(entry)


STATE = State()


def parse_mode(text):
    """Answers (name, args) or raises ValueError with a readable reason."""
    if not isinstance(text, str):
        raise ValueError("a mode must be a string: %r" % (text,))
    name, _, rest = text.partition(":")
    plain = {"ok", "gzip", "cl0", "wrong_bytes", "reset", "long_endless"}
    if name in plain:
        if rest:
            raise ValueError("mode %s takes no argument: %r" % (name, text))
        return name, ()
    if name == "redirect":
        if not rest:
            raise ValueError("redirect needs a URL: %r" % text)
        return name, (rest,)
    parts = rest.split(":") if rest else []
    try:
        if name == "status" and len(parts) == 1:
            code = int(parts[0])
            if 200 <= code <= 999:
                return name, (code,)
        elif name in ("drop_after", "short", "long") and len(parts) == 1:
            n = int(parts[0])
            if n >= 0:
                return name, (n,)
        elif name == "stall_after" and len(parts) == 2:
            n, seconds = int(parts[0]), float(parts[1])
            if n >= 0 and seconds >= 0:
                return name, (n, seconds)
        elif name == "hang_headers" and len(parts) == 1:
            seconds = float(parts[0])
            if seconds >= 0:
                return name, (seconds,)
        elif name == "held" and len(parts) == 1 and parts[0]:
            return name, (parts[0],)
        elif name == "slow" and len(parts) == 1:
            rate = int(parts[0])
            if rate > 0:
                return name, (rate,)
    except ValueError:
        pass
    raise ValueError("unknown or malformed mode: %r" % text)


def script_key(path):
    if path == "*":
        return path
    if not isinstance(path, str) or not path:
        raise ValueError("a path must be a non-empty string: %r" % (path,))
    return "/" + path.lstrip("/")


def resolve_file(root, path):
    """The file for a decoded URL path, or None when it is missing or outside the root."""
    rel = path.lstrip("/")
    if not rel or "\0" in rel or ".." in rel.split("/"):
        return None
    full = os.path.realpath(os.path.join(root, rel))
    if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
        return None
    return full


# ---- socket helpers ----------------------------------------------------------------------


def send_all(conn, data):
    view = memoryview(data)
    while view:
        piece = view[:CHUNK]
        while True:
            if STOP.is_set():
                raise Gone()
            try:
                sent = conn.send(piece)
                break
            except (socket.timeout, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                continue  # OpenSSL wants the same bytes again
        view = view[sent:]


def wait_or_gone(conn, seconds):
    """Waits; raises Gone when the client closes (or sends anything: during a response a
    well-behaved HTTP/1.1 client is silent, so data means a TLS alert or a close) or the server
    stops."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        if STOP.is_set():
            raise Gone()
        readable, _, _ = select.select([conn], [], [], min(TICK, left))
        if readable:
            raise Gone()


def cut(conn):
    """Ends the connection without a TLS close_notify: the client sees a broken stream."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def close_cleanly(conn):
    """Ends the connection with a TLS close_notify, so a close-delimited body ends well."""
    try:
        conn.settimeout(1.0)
        raw = conn.unwrap()
        raw.shutdown(socket.SHUT_RDWR)
        raw.close()
    except (OSError, ValueError):
        pass
    conn.close()


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def receive(conn):
    """The next bytes (empty when none came within the socket's timeout), or None when the
    client has gone or the server stops."""
    if STOP.is_set():
        return None
    try:
        data = conn.recv(65536)
    except (socket.timeout, ssl.SSLWantReadError):
        return b""
    return data if data else None


def read_request(conn, buffer):
    """Answers (method, target, headers, body, rest of buffer), or None at a clean end."""
    idle_since = time.monotonic()
    while b"\r\n\r\n" not in buffer:
        if len(buffer) > HEAD_LIMIT or time.monotonic() - idle_since > IDLE_LIMIT:
            return None
        data = receive(conn)
        if data is None:
            return None
        buffer += data
    head, _, buffer = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    method, target, _ = parts
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            continue
        name, value = name.strip().lower(), value.strip()
        headers[name] = headers[name] + ", " + value if name in headers else value
    length = int(headers.get("content-length", "0") or "0")
    while len(buffer) < length:
        data = receive(conn)
        if data is None:
            return None
        buffer += data
    return method, target, headers, buffer[:length], buffer[length:]


def status_line(code):
    try:
        reason = http.HTTPStatus(code).phrase
    except ValueError:
        reason = ""  # a code without a standard phrase gets none
    return "HTTP/1.1 %d %s\r\n" % (code, reason)


def send_head(conn, code, headers):
    text = status_line(code)
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    send_all(conn, (text + "\r\n").encode("latin-1"))


def send_simple(conn, code, body, content_type, keep_alive, extra=()):
    headers = [("Content-Type", content_type), ("Content-Length", str(len(body)))]
    headers += list(extra)
    headers.append(("Connection", "keep-alive" if keep_alive else "close"))
    send_head(conn, code, headers)
    send_all(conn, body)


# ---- control endpoints -------------------------------------------------------------------


def control(conn, method, path, body, keep_alive):
    def answer(code, value):
        data = json.dumps(value).encode("utf-8")
        send_simple(conn, code, data, "application/json", keep_alive)

    try:
        if method == "GET" and path == "/__log":
            with STATE.lock:
                answer(200, list(STATE.log))
            return
        if method == "POST" and path == "/__reset":
            with STATE.lock:
                STATE.scripts.clear()
                STATE.defaults.clear()
                STATE.log.clear()
                STATE.opened.clear()
            answer(200, {"ok": True})
            return
        if method == "POST" and path == "/__release":
            request = json.loads(body.decode("utf-8"))
            if not isinstance(request, dict) or not isinstance(request.get("gate"), str):
                raise ValueError('the body must be {"gate": "<name>"}')
            with STATE.lock:
                STATE.opened.add(request["gate"])
            answer(200, {"ok": True})
            return
        if method == "POST" and path in ("/__script", "/__default"):
            request = json.loads(body.decode("utf-8"))
            if not isinstance(request, dict):
                raise ValueError("the body must be a JSON object")
            changes = []
            for key, value in request.items():
                if path == "/__script":
                    if not isinstance(value, list):
                        raise ValueError("a script must be a list of modes: %r" % key)
                    for mode in value:
                        parse_mode(mode)
                elif value is not None:
                    parse_mode(value)
                changes.append((script_key(key), value))
            with STATE.lock:
                for key, value in changes:
                    if path == "/__script":
                        STATE.scripts.setdefault(key, collections.deque()).extend(value)
                    elif value is None:
                        STATE.defaults.pop(key, None)
                    else:
                        STATE.defaults[key] = value
            answer(200, {"ok": True})
            return
        answer(404, {"error": "no such control endpoint: %s %s" % (method, path)})
    except (ValueError, UnicodeDecodeError) as e:
        answer(400, {"error": str(e)})


# ---- modes -------------------------------------------------------------------------------


def serve(conn, root, method, path, mode, keep_alive):
    """Answers one file request in `mode`; answers whether the connection stays open."""
    name, args = parse_mode(mode)
    with_body = method != "HEAD"
    conn_header = ("Connection", "keep-alive" if keep_alive else "close")
    octets = "application/octet-stream"

    if name == "reset":
        reset(conn)
        return False
    if name == "hang_headers":
        try:
            wait_or_gone(conn, args[0])
        finally:
            cut(conn)
        return False
    if name == "held":
        while True:
            with STATE.lock:
                if args[0] in STATE.opened:
                    break
            wait_or_gone(conn, TICK)
        name = "ok"
    if name == "status":
        body = ("status %d\n" % args[0]).encode("ascii")
        send_simple(conn, args[0], body if with_body else b"", "text/plain", keep_alive)
        return keep_alive
    if name == "cl0":
        send_head(conn, 200, [("Content-Type", octets), ("Content-Length", "0"), conn_header])
        return keep_alive
    if name == "redirect":
        send_head(conn, 302, [("Location", args[0]), ("Content-Length", "0"), conn_header])
        return keep_alive

    file = resolve_file(root, path)
    if file is None:
        body = b"not found\n"
        send_simple(conn, 404, body if with_body else b"", "text/plain", keep_alive)
        return keep_alive
    with open(file, "rb") as f:
        data = f.read()

    if name in ("ok", "wrong_bytes", "drop_after", "stall_after", "slow"):
        send_head(conn, 200, [("Content-Type", octets), ("Content-Length", str(len(data))),
                              conn_header])
        if not with_body:
            return keep_alive
        if name == "ok":
            send_all(conn, data)
        elif name == "wrong_bytes":
            flipped = bytearray(data)
            for i in {0, len(data) // 2, len(data) - 1} if data else ():
                flipped[i] ^= 0xFF
            send_all(conn, bytes(flipped))
        elif name == "drop_after":
            send_all(conn, data[: args[0]])
            cut(conn)
            return False
        elif name == "stall_after":
            send_all(conn, data[: args[0]])
            wait_or_gone(conn, args[1])
            send_all(conn, data[args[0]:])
        elif name == "slow":
            trickle(conn, data, args[0])
        return keep_alive
    if name == "gzip":
        packed = gzip.compress(data, mtime=0)
        send_head(conn, 200, [("Content-Type", octets), ("Content-Encoding", "gzip"),
                              ("Content-Length", str(len(packed))), conn_header])
        if with_body:
            send_all(conn, packed)
        return keep_alive

    # Close-delimited bodies: short, long, long_endless.
    send_head(conn, 200, [("Content-Type", octets), ("Connection", "close")])
    if with_body:
        if name == "short":
            send_all(conn, data[: args[0]])
        elif name == "long":
            send_all(conn, data + FILLER * args[0])
        else:
            send_all(conn, data)
            filler = FILLER * CHUNK
            while True:
                send_all(conn, filler)
    close_cleanly(conn)
    return False


def trickle(conn, data, rate):
    piece = max(1, rate // 10)
    start = time.monotonic()
    sent = 0
    while sent < len(data):
        send_all(conn, data[sent: sent + piece])
        sent += min(piece, len(data) - sent)
        if sent < len(data):
            wait_or_gone(conn, max(0.0, start + sent / rate - time.monotonic()))


# ---- connections -------------------------------------------------------------------------


def handle(raw, context, root):
    conn = None
    try:
        raw.settimeout(HANDSHAKE_LIMIT)
        conn = context.wrap_socket(raw, server_side=True)
        conn.settimeout(TICK)
        buffer = b""
        served = 0  # file requests answered on this connection
        while not STOP.is_set():
            request = read_request(conn, buffer)
            if request is None:
                break
            method, target, headers, body, buffer = request
            path = urllib.parse.unquote(target.split("?", 1)[0])
            keep_alive = headers.get("connection", "").lower() != "close"
            if path.startswith("/__"):
                control(conn, method, path, body, keep_alive)
                if not keep_alive:
                    break
                continue
            # The mode is taken and logged before any byte goes out, so the log is complete
            # even for requests that are answered with a reset.
            mode = STATE.take_mode(path, served == 0)
            if mode is None:
                break
            served += 1
            STATE.record({"time": time.monotonic(), "method": method, "path": path,
                          "target": target, "headers": headers, "mode": mode})
            if not serve(conn, root, method, path, mode, keep_alive):
                break  # the mode has ended the connection
    except Gone:
        pass
    except (OSError, ssl.SSLError):
        pass
    except Exception as e:  # one bad connection must not end the server
        print("fault_server: connection failed: %r" % (e,), file=sys.stderr, flush=True)
    finally:
        try:
            (conn if conn is not None else raw).close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description="Scripted HTTPS file server for tests.")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="stop when standard input reaches end of file")
    options = parser.parse_args()
    root = os.path.realpath(options.root)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: STOP.set())
    if options.watch_stdin:
        def watch():
            while sys.stdin.buffer.read1(4096):
                pass
            STOP.set()
        threading.Thread(target=watch, daemon=True).start()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    listener.settimeout(TICK)
    port = listener.getsockname()[1]
    if options.port_file:
        temporary = options.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write("%d\n" % port)
        os.replace(temporary, options.port_file)
    else:
        print(port, flush=True)

    while not STOP.is_set():
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            if STOP.is_set():
                break
            raise
        threading.Thread(target=handle, args=(raw, context, root), daemon=True).start()
    listener.close()
    # Connection threads may sit in a wait; ending the process closes their sockets at once.
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
