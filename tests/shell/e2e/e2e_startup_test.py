#!/usr/bin/env python3
"""End-to-end test of the program's start while its start-up set-up is slow:
the real window under Xvfb, driven by WebKitWebDriver, with the set-up held
by the automation hook (QV_AUTOMATION_HOLD_SETUP, a named pipe the set-up
reads to its end before it starts).

Usage: e2e_startup_test.py --program <quorvel> [--screenshots <folder>]

Checks: while the set-up is held the window shows the page in its opening
state, past the page's own start-up time-out, and a command the page sends
meanwhile waits; once the set-up goes on, that command answers and the home
screen appears (never the start-up issue). A window closed while the set-up
is held goes at once; the program waits for its set-up, well past the bound
it gives its other threads, then exits 0 with its catalogue intact.
Prints "N passed, N failed" and exits non-zero on any failure. Every wait has
a deadline; every process started here is ended here.
"""
import argparse
import errno
import os
import sqlite3
import subprocess
import sys
import tempfile
import traceback

from webdriver_harness import (DEADLINE_S, Processes, Results, end_run, free_port, missing_tools, socket_answers,
                               start_webdriver, start_xvfb, wait_until, window_environment, x_close_window,
                               x_screenshot, x_windows_of)

IDENTIFIER = "ai.zendrith.desktop"
TITLE = "Quorvel"
# The page gives up waiting for the back end after 8 s; the test holds the
# set-up longer than that.
PAGE_TIMEOUT_MS = 8000
# Once its window has closed the shell gives its other background threads
# this long to end (kBackgroundJoinWait); the set-up alone is waited for
# however long it takes. A window closed during the set-up holds it well past
# that bound.
SHELL_JOIN_BOUND_S = 5

results = Results()
check = results.check

OPENING = ("const s = document.querySelector('.home-startup-state');"
           "return !!s && !s.querySelector('button');")
SCREEN = ("if (document.querySelector('.home-greeting, .home-empty-state:not(.home-startup-state)')) return 'home';"
          "const s = document.querySelector('.home-startup-state');"
          "if (s && s.querySelector('button')) return 'issue';"
          "return s ? 'opening' : null;")


def release(pipe):
    """Lets a held set-up go on: it reads the pipe to its end."""
    with open(pipe, "wb"):
        pass


def release_if_read(pipe):
    """As release, but only while the pipe has a reader: True when the
    set-up was let go, False when nothing holds the pipe open for reading."""
    try:
        descriptor = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.ENXIO:
            return False
        raise
    os.close(descriptor)
    return True


def shot(driver, display, folder, name):
    if not folder:
        return
    size = driver.run_async("const done = arguments[arguments.length - 1];"
                            "requestAnimationFrame(() => requestAnimationFrame(() => done([innerWidth, innerHeight])));")
    x_screenshot(display, os.path.join(folder, name), *size)


def page_while_held(driver, env, display, program, shots):
    pipe = env["QV_AUTOMATION_HOLD_SETUP"]
    driver.start(program)
    wait_until(lambda: driver.run("return document.readyState") == "complete", "the page")
    if not driver.run("return !!document.querySelector('.app-window, #root')"):
        raise RuntimeError("the program embeds the stand-in page: build web/dist (npm run build) first")
    wait_until(lambda: driver.run(OPENING), "the page's opening state while the set-up is held")
    href = driver.run("return location.href")
    check("the window shows the page while the set-up runs", href.startswith("quorvel://localhost/app"), href)
    driver.run("window.__early = null;"
               "window.__QUORVEL_BRIDGE__.invoke('app_get_initial_state', {})"
               ".then(v => { window.__early = {ok: v.indexingSummary}; }, e => { window.__early = {err: String(e)}; });"
               "return true;")
    # Past the page's own time-out, measured on the page's clock.
    wait_until(lambda: driver.run("return performance.now() > arguments[0]", PAGE_TIMEOUT_MS + 1000),
               "the page's time-out to pass", DEADLINE_S)
    screen = driver.run(SCREEN)
    check("the page keeps its opening state past its time-out while the set-up runs", screen == "opening", screen)
    check("a command sent during the set-up waits for it", driver.run("return window.__early") is None)
    shot(driver, display, shots, "01-opening-while-set-up-runs.png")

    release(pipe)
    seen = []

    def home():
        screen = driver.run(SCREEN)
        seen.append(screen)
        return screen == "home"
    wait_until(home, "the home screen after the set-up")
    check("the home screen follows, never the start-up issue", "issue" not in seen, seen[-5:])
    early = wait_until(lambda: driver.run("return window.__early"), "the held command's answer")
    check("the held command answers once the set-up has ended",
          "ok" in early and early["ok"]["discovered"] == 0, early)
    shot(driver, display, shots, "02-home-after-set-up.png")
    driver.stop()
    instance_socket = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "instance.sock")
    wait_until(lambda: not socket_answers(instance_socket), "the program to end")


def close_while_held(env, display, program, work):
    pipe = env["QV_AUTOMATION_HOLD_SETUP"]
    log_path = env["QV_AUTOMATION_LOG"]
    program_process = subprocess.Popen([program, "--automation"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
    try:
        windows = wait_until(lambda: x_windows_of(display, program_process.pid, TITLE), "the window")
        x_close_window(display, windows[0])
        wait_until(lambda: not x_windows_of(display, program_process.pid, TITLE),
                   "the window to close while the set-up is held")
        check("a window closed during the set-up goes at once", True)
        # Twice the shell's bound on the test's own clock: a shell that gave
        # the set-up no more than its bound has ended by then.
        try:
            ended = program_process.wait(timeout=2 * SHELL_JOIN_BOUND_S)
        except subprocess.TimeoutExpired:
            ended = None
        check("the program waits for its set-up before it ends, well past the shell's join bound", ended is None,
              ended)
        # The set-up reads the pipe from its start: once the program has it
        # open, it goes on.
        wait_until(lambda: program_process.poll() is not None or release_if_read(pipe), "the set-up to be let go")
        status = program_process.wait(timeout=DEADLINE_S)
    finally:
        if program_process.poll() is None:
            program_process.kill()
            program_process.wait()
    log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    check("the program then exits 0", status == 0, (status, log[-800:]))
    check("and reports no failure", "failed" not in log and "did not stop" not in log, log[-800:])
    catalogue = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
    names = [n for n in os.listdir(catalogue) if n.endswith(".sqlite3")]
    check("the catalogue was made", len(names) == 1, os.listdir(catalogue))
    with sqlite3.connect(os.path.join(catalogue, names[0])) as db:
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    check("the catalogue is intact", integrity == "ok" and "libraries" in tables, (integrity, sorted(tables)[:5]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--screenshots", default="")
    options = parser.parse_args()
    for tool in missing_tools():
        print(f"FAIL missing {tool}: run scripts/setup")
        return 1
    if options.screenshots:
        os.makedirs(options.screenshots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quorvel-startup-e2e-")
    processes = Processes()
    driver = None
    try:
        display = start_xvfb(processes)
        env = window_environment(work, display)
        env.update({
            # Nothing listens there: the page's automatic model download
            # fails at once and nothing leaves the machine.
            "QUORVEL_MODEL_MANIFEST_BASE_URL": f"http://127.0.0.1:{free_port()}/releases",
            "QV_AUTOMATION_LOG": os.path.join(work, "app.log"),
            "QV_AUTOMATION_HOLD_SETUP": os.path.join(work, "hold-setup"),
            "NO_AT_BRIDGE": "1",
        })
        env.pop("QUORVEL_MODEL_MANIFEST_URL", None)
        os.mkfifo(env["QV_AUTOMATION_HOLD_SETUP"])
        driver = start_webdriver(processes, env, os.path.join(work, "driver.log"))
        page_while_held(driver, env, display, options.program, options.screenshots)
        close_while_held(dict(env, XDG_DATA_HOME=os.path.join(work, "data2")), display, options.program, work)
    except Exception as error:  # noqa: BLE001 - reported as a failure
        check("start-up end-to-end run", False, repr(error))
        traceback.print_exc()
    finally:
        end_run(results, work, driver, processes)
    return results.summary()


if __name__ == "__main__":
    sys.exit(main())
