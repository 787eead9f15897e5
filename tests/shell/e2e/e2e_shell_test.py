#!/usr/bin/env python3
"""End-to-end test of the desktop shell: the real window under Xvfb, driven by
WebKitWebDriver over its HTTP protocol (no client library needed).

Usage: e2e_shell_test.py <shell_test_host binary>

Checks: the window opens the embedded page with the bridge; commands answer
(at once and from another thread), errors reject with their text; an event
emitted from another thread arrives; bad bridge messages are refused;
navigation away is refused; the image scheme serves a thumbnail and refuses
files outside its scope; a second start exits 0 and leaves the window
working; local storage survives a restart; a failing set-up ends the process;
with --dev-server the window shows a page served on 127.0.0.1:3000 and gives
it the bridge and the images (skipped when that port is taken); while the
set-up is held the page is shown, the shell's own operations answer, and
commands and the readiness question wait for the set-up's end.
Prints "N passed, N failed" and exits non-zero on any failure. Every wait has
a deadline; every process started here is ended here.
"""
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.request
import zlib

from webdriver_harness import (DEADLINE_S, Processes, Results, free_port, missing_tools, start_webdriver,
                               start_xvfb, wait_until, window_environment, x_screenshot)

HOST = sys.argv[1] if len(sys.argv) > 1 else ""
results = Results()
check = results.check


def png_1x1():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xd9\xc4\xa5\xff")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


DEV_PAGE = b"""<!doctype html><html><head><title>dev page</title></head>
<body><p id="state">development server page</p></body></html>"""


class DevPage(http.server.BaseHTTPRequestHandler):
    """Stands in for the page's development server: every path is the page."""

    def do_GET(self):  # noqa: N802 - the handler's own name
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(DEV_PAGE)))
        self.end_headers()
        self.wfile.write(DEV_PAGE)

    def log_message(self, *args):
        pass


def start_dev_server():
    """The stand-in development server on 127.0.0.1:3000, or None when the port is taken."""
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 3000), DevPage)
    except OSError:
        return None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def check_dev_server_mode(driver, env, work, image_url):
    server = start_dev_server()
    if server is None:
        print("SKIP development mode: port 3000 is taken")
        return
    try:
        dev_env = dict(env, XDG_DATA_HOME=os.path.join(work, "data3"))
        thumbnails = os.path.join(dev_env["XDG_DATA_HOME"], "ai.zendrith.desktop", "thumbnails")
        os.makedirs(thumbnails)
        thumb = os.path.join(thumbnails, "dev.png")
        with open(thumb, "wb") as out:
            out.write(png_1x1())
        # The driver's browser inherits the environment of the driver, so the
        # data folder is chosen through the host's own variable.
        driver.start(HOST, args=("--automation", "--dev-server", "--data-home=" + dev_env["XDG_DATA_HOME"]))
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the development page")
        href = driver.run("return location.href")
        check("development mode opens the development server", href == "http://127.0.0.1:3000/app", href)
        check("the development page has the bridge",
              driver.run("return typeof window.__QUORVEL_BRIDGE__?.invoke") == "function")
        check("the development page's commands answer", driver.invoke("echo", {"d": 1}) == {"ok": {"d": 1}})
        fetch_check = ("const done = arguments[arguments.length - 1];"
                       "fetch(arguments[0]).then(r => done(r.status), e => done('failed ' + e));")
        got = driver.run_async(fetch_check, image_url(thumb))
        check("the development page reads thumbnails", got == 200, got)
        driver.run("location.href = 'quorvel://localhost/index.html?dev';")
        wait_until(lambda: b"navigation refused: quorvel://localhost/index.html?dev" in
                   open(env["QV_TEST_STDERR"], "rb").read(), "the refusal")
        check("development mode refuses the embedded page's origin",
              driver.run("return location.href").startswith("http://127.0.0.1:3000/"))
        driver.stop()
    finally:
        server.shutdown()
        server.server_close()


def main():
    if not HOST or not os.access(HOST, os.X_OK):
        print(f"usage: {sys.argv[0]} <shell_test_host>")
        return 2
    for tool in missing_tools():
        print(f"FAIL missing {tool}: run scripts/setup")
        return 1

    work = tempfile.mkdtemp(prefix="quorvel-e2e-")
    processes = Processes()
    try:
        display = start_xvfb(processes)
        env = window_environment(work, display)
        env["QV_TEST_STDERR"] = os.path.join(work, "app.log")
        data_dir = os.path.join(env["XDG_DATA_HOME"], "ai.zendrith.desktop")
        thumbnails = os.path.join(data_dir, "thumbnails")
        os.makedirs(thumbnails)
        with open(os.path.join(thumbnails, "a #1%.png"), "wb") as out:
            out.write(png_1x1())
        secret = os.path.join(data_dir, "secret.png")
        with open(secret, "wb") as out:
            out.write(png_1x1())
        os.symlink(secret, os.path.join(thumbnails, "link.png"))

        driver = start_webdriver(processes, env, os.path.join(work, "driver.log"))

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
        # Every refusal answers alike and names nothing, so a page script
        # cannot tell a missing file from one outside the scope.
        with open(os.path.join(thumbnails, "notes.txt"), "w") as f:
            f.write("not a picture")
        refused = {
            "outside the scope": image_url(secret),
            "missing": image_url(os.path.join(os.path.dirname(secret), "no-such-file.png")),
            "a link out of the scope": image_url(os.path.join(thumbnails, "link.png")),
            "not a picture in the thumbnails": image_url(os.path.join(thumbnails, "notes.txt")),
            "an encoded slash": thumb_url.replace("/thumbnails/", "/thumbnails/..%2F"),
            "a path that is not UTF-8": "quorvel-image://localhost/%FF%FE",
        }
        for name, url in refused.items():
            got = driver.run_async(fetch_check, url)
            check(f"{name} is refused as not found", got == "404 not found", got)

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
        x_screenshot(display, shot, 1440, 900)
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

        # ---- Development mode: the page from its development server -------
        check_dev_server_mode(driver, env, work, image_url)

        # ---- A slow set-up: the page is shown, its commands wait ----------
        hold = os.path.join(work, "hold-setup")
        os.mkfifo(hold)
        os.makedirs(os.path.join(work, "data4"))
        driver.start(HOST, args=("--automation", "--data-home=" + os.path.join(work, "data4"),
                                 "--hold-setup=" + hold))
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the page during the set-up")
        driver.run("window.__held = {};"
                   "for (const c of ['setup_ran', 'shell:backend_ready']) window.__QUORVEL_BRIDGE__.invoke(c, {})"
                   ".then(v => { window.__held[c] = {ok: v}; }, e => { window.__held[c] = {err: String(e)}; });"
                   "return true;")
        check("shell operations answer during the set-up", driver.invoke("shell:app_name", {}) == {"ok": "Quorvel"})
        check("commands and the readiness wait for the set-up", driver.run("return window.__held") == {})
        with open(hold, "wb"):
            pass
        held = wait_until(lambda: (lambda h: h if len(h) == 2 else None)(driver.run("return window.__held")),
                          "the held answers")
        check("after the set-up the held command runs and the readiness answers",
              held == {"setup_ran": {"ok": True}, "shell:backend_ready": {"ok": None}}, held)
        check("the readiness answers at once afterwards", driver.invoke("shell:backend_ready", {}) == {"ok": None})
        driver.stop()

        # A restart asked for during the set-up waits for its end (the stop
        # hook must not shut down what the set-up is still building).
        driver.start(HOST, args=("--automation", "--data-home=" + os.path.join(work, "data4"),
                                 "--hold-setup=" + hold))
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the page during the set-up")
        before = starts()
        restarting_before = open(log_path).read().count("shell host restarting")
        check("a restart during the set-up is accepted", driver.invoke("shell:restart", {}) == {"ok": None})
        driver.invoke("shell:app_name", {})  # the idle step after the answer has had its turn
        check("the restart waits for the set-up",
              starts() == before and open(log_path).read().count("shell host restarting") == restarting_before)
        with open(hold, "wb"):
            pass
        after = wait_until(lambda: starts() if len(starts()) == len(before) + 1 else None,
                           "the restart after the set-up")
        check("the restart follows the set-up's end, stop hook first",
              open(log_path).read().count("shell host restarting") == restarting_before + 1, after[-1])
        with open(hold, "wb"):  # the restarted program's own set-up
            pass
        try:
            driver.stop()
        except Exception:  # noqa: BLE001 - the restart ended the automation session
            driver.session = None
        try:
            os.kill(int(after[-1].split("pid=")[1]), 15)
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
        processes.stop()
        shutil.rmtree(work, ignore_errors=True)
    return results.summary()


if __name__ == "__main__":
    sys.exit(main())
