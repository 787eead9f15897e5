#!/usr/bin/env python3
"""End-to-end test of the desktop shell: the real window under Xvfb, driven by
WebKitWebDriver over its HTTP protocol (no client library needed).

Usage: e2e_shell_test.py <shell_test_host binary>

Checks: the window opens the embedded page with the bridge; commands answer
(at once and from another thread), errors reject with their text; an event
emitted from another thread arrives; bad bridge messages are refused;
navigation away is refused; the image scheme serves a thumbnail and refuses
files outside its scope; a second start exits 0 and leaves the window
working; local storage survives a restart; a failing set-up ends the process.
Prints "N passed, N failed" and exits non-zero on any failure. Every wait has
a deadline; every process started here is ended here.
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

HOST = sys.argv[1] if len(sys.argv) > 1 else ""
DEADLINE_S = 60
results = {"passed": 0, "failed": 0}


def check(name, condition, detail=""):
    if condition:
        results["passed"] += 1
        print(f"PASS {name}")
    else:
        results["failed"] += 1
        print(f"FAIL {name}: {detail}")


def wait_until(predicate, what, timeout=DEADLINE_S):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = predicate()
            if last:
                return last
        except Exception as error:  # noqa: BLE001 - retried until the deadline
            last = error
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def png_1x1():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xd9\xc4\xa5\xff")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=DEADLINE_S):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read()[:500]!r}") from None

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}}
        answer = self.call("POST", "/session", caps)
        self.session = answer["value"]["sessionId"]

    def stop(self):
        if self.session:
            self.call("DELETE", f"/session/{self.session}")
            self.session = None

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": list(args)})["value"]

    def run_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async",
                         {"script": script, "args": list(args)})["value"]

    def invoke(self, command, args):
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__QUORVEL_BRIDGE__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: String(e)}));", command, args)

    def screenshot(self, path):
        data = self.call("GET", f"/session/{self.session}/screenshot")["value"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))


def main():
    if not HOST or not os.access(HOST, os.X_OK):
        print(f"usage: {sys.argv[0]} <shell_test_host>")
        return 2
    for tool in ("/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver"):
        if not os.access(tool, os.X_OK):
            print(f"FAIL missing {tool}: run scripts/setup")
            return 1

    work = tempfile.mkdtemp(prefix="quorvel-e2e-")
    processes = []
    try:
        # Xvfb picks a free display and writes its number to the pipe.
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as display_pipe:
            display = ":" + display_pipe.readline().strip()

        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
            "GTK_USE_PORTAL": "0",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "QV_TEST_STDERR": os.path.join(work, "app.log"),
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env.pop("WAYLAND_DISPLAY", None)
        data_dir = os.path.join(env["XDG_DATA_HOME"], "ai.zendrith.desktop")
        thumbnails = os.path.join(data_dir, "thumbnails")
        os.makedirs(thumbnails)
        with open(os.path.join(thumbnails, "a #1%.png"), "wb") as out:
            out.write(png_1x1())
        secret = os.path.join(data_dir, "secret.png")
        with open(secret, "wb") as out:
            out.write(png_1x1())
        os.symlink(secret, os.path.join(thumbnails, "link.png"))

        port = free_port()
        driver_log = open(os.path.join(work, "driver.log"), "wb")
        webdriver = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=env,
                                     stdout=driver_log, stderr=subprocess.STDOUT)
        processes.append(webdriver)
        driver = Driver(port)
        wait_until(lambda: driver.call("GET", "/status", timeout=2)["value"]["ready"], "the driver")

        # ---- First run ----------------------------------------------------
        driver.start(HOST)
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the page")
        href = driver.run("return location.href")
        check("page is served from the app scheme", href.startswith("quorvel://localhost/"), href)
        check("window title", driver.run("return document.title") == "Quorvel")
        check("bridge is injected", driver.run("return typeof window.__QUORVEL_BRIDGE__.invoke") == "function")
        size = driver.run("return [window.innerWidth, window.innerHeight]")
        check("window opens at 1440 x 900", size == [1440, 900], size)
        answer = wait_until(lambda: driver.run(
            "const t = document.getElementById('answer').textContent; return t === 'waiting' ? null : t"),
            "the page's own command")
        check("the page's own command got its answer", answer == "error: Command app_get_initial_state not found",
              answer)
        check("the page shows the version",
              wait_until(lambda: driver.run("return document.getElementById('version').textContent") == "0.1.11",
                         "the version"))

        payload = {"a": 1, "s": "quote \" backslash \\ separator \u2028 end", "list": [True, None, 2.5]}
        check("a command answers", driver.invoke("echo", payload) == {"ok": payload})
        check("a command answers from another thread", driver.invoke("echo_later", {"n": 7}) == {"ok": {"n": 7}})
        check("the set-up hook ran before commands", driver.invoke("setup_ran", {}) == {"ok": True})
        got = driver.invoke("nope", {})
        check("an unknown command rejects with its text", got == {"err": "Command nope not found"}, got)
        got = driver.invoke("shell:nope", {})
        check("an unknown shell operation rejects", got == {"err": "Command shell:nope not found"}, got)
        check("shell:app_name", driver.invoke("shell:app_name", {}) == {"ok": "Quorvel"})
        got = driver.invoke("shell:open_url", {"url": "https://evil.example/"})
        check("the opener refuses other hosts",
              got == {"err": "address not allowed by the opener: https://evil.example/"}, got)

        raw = ("const done = arguments[arguments.length - 1];"
               "window.webkit.messageHandlers.quorvel.postMessage(arguments[0]).then(done, e => done(String(e)));")
        got = driver.run_async(raw, 42)
        check("a message that is not text is refused",
              got == {"ok": False, "error": "invalid bridge message: not a string"}, got)
        got = driver.run_async(raw, "[1,2]")
        check("a message that is not an object is refused",
              got == {"ok": False, "error": "invalid bridge message: not an object"}, got)
        got = driver.run_async(raw, "{\"cmd\":\"echo\",\"args\":\"" + "a" * (17 << 20) + "\"}")
        check("a huge message is refused", got == {"ok": False, "error": "invalid bridge message: larger than 16 MiB"},
              str(got)[:200])

        driver.run("window.__got = []; window.__stop = window.__QUORVEL_BRIDGE__.listen('test://event',"
                   " p => window.__got.push(p));")
        check("emit answers", driver.invoke("emit", {"channel": "test://event", "payload": {"x": "</script>\u2029"}})
              == {"ok": None})
        events = wait_until(lambda: driver.run("return window.__got.length ? window.__got : null"), "the event")
        check("an event arrives on its channel", events == [{"x": "</script>\u2029"}], events)
        driver.invoke("emit", {"channel": "library://changed", "payload": {"n": 1}})
        shown = wait_until(lambda: driver.run(
            "const t = document.getElementById('event').textContent; return t.startsWith('library') ? t : null"),
            "the page's event")
        check("the page shows an event", shown == 'library://changed {"n":1}', shown)

        # Images: inside the thumbnails folder only, on resolved paths.
        image_check = ("const done = arguments[arguments.length - 1];"
                       "const img = new Image();"
                       "img.onload = () => done('loaded ' + img.naturalWidth);"
                       "img.onerror = () => done('refused');"
                       "img.src = arguments[0];")
        fetch_check = ("const done = arguments[arguments.length - 1];"
                       "fetch(arguments[0]).then(r => r.text().then(t => done(r.status + ' ' + t)),"
                       " e => done('failed ' + e));")

        def image_url(path):
            return "quorvel-image://localhost" + "/".join(urllib.request.quote(part, safe="")
                                                          for part in path.split("/"))
        thumb_url = image_url(os.path.join(thumbnails, "a #1%.png"))
        check("a thumbnail loads through the image scheme", driver.run_async(image_check, thumb_url) == "loaded 1")
        got = driver.run_async(fetch_check, thumb_url)
        check("fetch reads a thumbnail", got.startswith("200 "), got)
        check("a file outside the scope is refused", driver.run_async(image_check, image_url(secret)) == "refused")
        got = driver.run_async(fetch_check, image_url(secret))
        check("fetch outside the scope answers 403", got == "403 image outside the allowed folders: " + secret, got)
        got = driver.run_async(fetch_check, image_url(os.path.join(thumbnails, "link.png")))
        check("a link out of the scope is refused", got.startswith("403 "), got)
        got = driver.run_async(fetch_check, thumb_url.replace("/thumbnails/", "/thumbnails/..%2F"))
        check("an encoded slash is refused", got == "400 image path has an encoded separator", got)
        got = driver.run_async(fetch_check, "quorvel-image://localhost/%FF%FE")
        check("a path that is not UTF-8 is refused", got == "400 image path is not valid UTF-8", got)

        # Navigation away from the app scheme is refused.
        # (The shell logs each refusal; the host writes its output to app.log.)
        # (Port 9 would be blocked by the engine itself as a banned port.)
        away = f"http://127.0.0.1:{free_port()}/elsewhere"
        driver.run("location.href = arguments[0];", away)
        log_path = env["QV_TEST_STDERR"]
        wait_until(lambda: f"navigation refused: {away}".encode() in open(log_path, "rb").read(),
                   "the refusal")
        href = driver.run("return location.href")
        check("navigation away is refused", href.startswith("quorvel://localhost/"), href)
        check("no new windows", driver.run("return window.open('quorvel://localhost/index.html') === null"))

        # The content security policy blocks connections to anything but the
        # app, its images and the release host (a loopback address here, so
        # nothing leaves the machine even if the policy were missing).
        got = driver.run_async(
            "const done = arguments[arguments.length - 1];"
            "document.addEventListener('securitypolicyviolation', e => done(e.effectiveDirective), {once: true});"
            "fetch(arguments[0]).catch(() => {});", f"http://127.0.0.1:{free_port()}/")
        check("the content security policy blocks other hosts", got == "connect-src", got)

        driver.run("localStorage.setItem('zendrithai.locale', 'de');")
        shot = os.environ.get("QV_E2E_SCREENSHOT") or os.path.join(work, "shell.png")
        driver.screenshot(shot)
        check("screenshot taken", os.path.getsize(shot) > 1000)

        # A second start hands over and exits 0; the window keeps working.
        second = subprocess.run([HOST, "--some", "args"], env=env, timeout=DEADLINE_S,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check("a second start exits 0", second.returncode == 0, second.stdout[-500:])
        check("the window keeps answering", driver.invoke("echo", {"after": 2}) == {"ok": {"after": 2}})
        driver.stop()

        # ---- Second run: local storage survived -------------------------
        driver.start(HOST)
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the page again")
        stored = driver.run("return localStorage.getItem('zendrithai.locale')")
        check("local storage survives a restart", stored == "de", stored)

        # The page's restart re-executes the program in the same process.
        log_path = env["QV_TEST_STDERR"]
        def starts():
            return [line for line in open(log_path).read().splitlines() if line.startswith("shell host started")]
        before = starts()
        # Not awaited, and started after this script has answered: the restart
        # ends the page, and with it any script still running in it. Should the
        # driver still lose the race, the restart below is what is checked.
        try:
            driver.run("setTimeout(() => window.__QUORVEL_BRIDGE__.invoke('shell:restart', {}), 250);"
                       " return true;")
        except RuntimeError:
            pass
        after = wait_until(lambda: starts() if len(starts()) == len(before) + 1 else None, "the restarted program")
        check("the restart runs the stop hook first", "shell host restarting" in open(log_path).read())
        check("the restart keeps the process", after[-1] == before[-1], after)
        restarted_pid = int(after[-1].split("pid=")[1])
        # The new image holds the single-instance lock again.
        def second_start_steps_aside():
            return subprocess.run([HOST], env=env, timeout=DEADLINE_S, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        check("after a restart a second start still steps aside", second_start_steps_aside())
        try:
            driver.stop()
        except Exception:  # noqa: BLE001 - the restart ended the automation session
            driver.session = None
        try:
            os.kill(restarted_pid, 15)
        except ProcessLookupError:
            pass

        # ---- A failing set-up ends the process ---------------------------
        failing_env = dict(env, QV_TEST_FAIL_SETUP="1", XDG_DATA_HOME=os.path.join(work, "data2"))
        failing_env.pop("QV_TEST_STDERR")
        failed = subprocess.run([HOST], env=failing_env, timeout=DEADLINE_S, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        check("a failing set-up ends the process", failed.returncode == 101 and
              b"start-up set-up failed: the test asked the set-up to fail" in failed.stdout,
              (failed.returncode, failed.stdout[-300:]))
    except Exception as error:  # noqa: BLE001 - reported as a failure
        check("end-to-end run", False, repr(error))
        for log in ("driver.log", "app.log"):
            path = os.path.join(work, log)
            if os.path.exists(path):
                print(f"--- {log}\n" + open(path, errors="replace").read()[-3000:])
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{results['passed']} passed, {results['failed']} failed")
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
