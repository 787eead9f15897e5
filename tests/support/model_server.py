#!/usr/bin/python3
"""A loopback stand-in for the model release service, for the download tests.

Usage: model_server.py CONFIG LOG LIFETIME_SECONDS

Binds 127.0.0.1 on a free port, prints the port on one line of standard output
and serves until killed or until LIFETIME_SECONDS have passed. CONFIG is a JSON
file re-read on every request, so a test can change the routes between
requests:

  {"routes": {"/path": {
      "body_file": "/abs/file",   the bytes served (or "body": text)
      "status": 200,              status of a plain answer
      "fail_times": 0,            the first N requests answer 500
      "ranges": true,             honour "Range: bytes=a-b" / "bytes=a-" with 206
      "wrong_ranges": false,      answer every Range with 206 and the whole body
      "short_by": 0,              announce the full length, send all but N bytes, close
      "cut_after": null,          announce the full length, send K bytes, close
      "cut_times": -1,            cut only the first N answers (-1: every one)
      "extra_bytes": 0,           append N bytes beyond the file (and announce them)
      "drip_bytes": 0,            send the body N bytes at a time ...
      "drip_ms": 0,               ... every this many milliseconds
      "stall_after": null,        send K bytes, then hold the connection silently
      "redirects": 0,             answer with a chain of N redirects ...
      "redirect_to": ""           ... ending at this address (default: "/__content" + path)
  }}}

Every request (hops of redirect chains included) is appended to LOG as one JSON
line: {"path": ..., "range": ... or null, "userAgent": ...}.
"""

import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG_PATH, LOG_PATH, LIFETIME = sys.argv[1], sys.argv[2], float(sys.argv[3])
counters = {}
counters_lock = threading.Lock()
log_lock = threading.Lock()
started = time.monotonic()


def load_routes():
    try:
        with open(CONFIG_PATH, "r", encoding="utf-8") as config:
            return json.load(config).get("routes", {})
    except (OSError, ValueError):
        return {}


def next_count(key):
    with counters_lock:
        counters[key] = counters.get(key, 0) + 1
        return counters[key]


def hop_location(hops, target):
    if hops <= 0:
        return target
    return "/__hop/%d?to=%s" % (hops, urllib.parse.quote(target, safe=""))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        line = json.dumps({"path": self.path, "range": self.headers.get("Range"),
                           "userAgent": self.headers.get("User-Agent")})
        with log_lock:
            with open(LOG_PATH, "a", encoding="utf-8") as log:
                log.write(line + "\n")

    def simple(self, status, location=None):
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.record()
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path.startswith("/__hop/"):
            hops = int(parsed.path[len("/__hop/"):])
            target = urllib.parse.parse_qs(parsed.query)["to"][0]
            self.simple(302, hop_location(hops - 1, target))
            return
        path = parsed.path
        redirected = path.startswith("/__content/")
        if redirected:
            path = path[len("/__content"):]
        route = load_routes().get(path)
        if route is None:
            self.simple(404)
            return
        if not redirected and route.get("redirects", 0) > 0:
            target = route.get("redirect_to") or ("/__content" + path)
            self.simple(302, hop_location(route["redirects"] - 1, target))
            return
        count = next_count(path)
        if count <= route.get("fail_times", 0):
            self.simple(500)
            return
        self.serve_body(route, count)

    def serve_body(self, route, count):
        if "body_file" in route:
            with open(route["body_file"], "rb") as source:
                body = source.read()
        else:
            body = route.get("body", "").encode("utf-8")
        status = route.get("status", 200)
        if status >= 400:
            self.simple(status)
            return
        headers = {}
        requested = self.headers.get("Range")
        if requested and route.get("wrong_ranges", False):
            headers["Content-Range"] = "bytes 0-%d/%d" % (len(body) - 1, len(body))
            status = 206
        elif requested and route.get("ranges", True) and requested.startswith("bytes="):
            first, _, last = requested[len("bytes="):].partition("-")
            first = int(first)
            last = int(last) if last else len(body) - 1
            if first >= len(body) and len(body) > 0:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(body))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, min(last, len(body) - 1), len(body))
            body = body[first:last + 1]
            status = 206
        body += b"X" * route.get("extra_bytes", 0)

        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        short_by = route.get("short_by", 0)
        if short_by > 0:
            self.wfile.write(body[:max(len(body) - short_by, 0)])
            self.hang_up()
            return
        cut_times = route.get("cut_times", -1)
        cut_after = route.get("cut_after")
        if cut_after is not None and (cut_times < 0 or count - route.get("fail_times", 0) <= cut_times):
            self.wfile.write(body[:cut_after])
            self.hang_up()
            return
        stall_after = route.get("stall_after")
        if stall_after is not None:
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            while time.monotonic() - started < LIFETIME:
                time.sleep(0.05)
            return
        drip_bytes = route.get("drip_bytes", 0)
        if drip_bytes > 0:
            for offset in range(0, len(body), drip_bytes):
                self.wfile.write(body[offset:offset + drip_bytes])
                self.wfile.flush()
                time.sleep(route.get("drip_ms", 0) / 1000.0)
            return
        self.wfile.write(body)

    def hang_up(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    timer = threading.Timer(LIFETIME, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
