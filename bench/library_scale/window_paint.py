#!/usr/bin/env python3
"""The real window's time to its first paint over a prepared data folder, for
bench_library_scale: the program starts under Xvfb through WebKitWebDriver
(as the end-to-end tests drive it), and the figure is the time from the
program's launch to the page's first contentful paint (the page's own paint
timing, on the same clock). Also noted: when the home screen is drawn, and
whether the page ever showed its start-up time-out.

Usage: window_paint.py --program <quorvel> --data <data folder> [--runs N] [--deadline S]

Prints one line per run and, last, "first paint <s> home <s> timeouts <n>"
(medians over the runs). Every process started here is ended here; the
window is closed after each run and the program waited for.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shell", "e2e"))

from webdriver_harness import (Processes, free_port, missing_tools, socket_answers, start_webdriver,  # noqa: E402
                               start_xvfb, wait_until, window_environment)

IDENTIFIER = "ai.zendrith.desktop"
# A large library may take a while to open before the change this measures.
DEADLINE_S = 300

FIRST_PAINT = ("const p = performance.getEntriesByType('paint')"
               ".find(e => e.name === 'first-contentful-paint');"
               "return p ? (performance.timeOrigin + p.startTime) / 1000 : null;")
# The home screen once the initial state has arrived (dashboard or first
# setup), or the start-up issue panel.
SCREEN = ("if (document.querySelector('.home-greeting, .home-empty-state:not(.home-startup-state)')) return 'home';"
          "const issue = document.querySelector('.home-startup-state');"
          "if (issue && issue.querySelector('button')) return 'issue';"
          "return null;")


# What the page shows, for a report of why a run failed.
SHOWN = ("const screen = document.querySelector('[class*=\"screen\"], main, #root');"
         "const text = (document.body ? document.body.innerText : '').replace(/\\s+/g, ' ').trim();"
         "return (screen ? screen.className + ': ' : '') + text.slice(0, 300);")


def shown(driver):
    try:
        return repr(driver.run(SHOWN))
    except Exception as error:  # noqa: BLE001 - only a report
        return f"(unreadable: {error!r})"


def one_run(driver, instance_socket):
    launched = time.time()
    driver.start(PROGRAM)
    painted = wait_until(lambda: driver.run(FIRST_PAINT), "the first paint", DEADLINE_S)
    # The stand-in page (config/page, embedded when web/dist was not built)
    # also paints, but never shows a home screen: say so now rather than
    # wait for it.
    if driver.run("return !!document.querySelector('#root #answer') || !document.querySelector('#root')"):
        raise RuntimeError("the program embeds the stand-in page, not the built page: run `npm run build` in web/"
                           " and build the program again")
    timeouts = 0
    end = time.monotonic() + DEADLINE_S
    home = None
    while time.monotonic() < end:
        screen = driver.run(SCREEN)
        if screen == "issue":
            timeouts = 1
            # A late answer still replaces the time-out with the home screen.
        if screen == "home":
            home = time.time() - launched
            break
        time.sleep(0.02)
    if home is None:
        raise TimeoutError(f"the home screen did not appear in {DEADLINE_S} s; the page showed: {shown(driver)}")
    driver.stop()
    wait_until(lambda: not socket_answers(instance_socket), "the program to end", DEADLINE_S)
    return painted - launched, home, timeouts


def main():
    global PROGRAM, DEADLINE_S
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--deadline", type=float, default=DEADLINE_S)
    options = parser.parse_args()
    DEADLINE_S = options.deadline
    PROGRAM = os.path.abspath(options.program)
    missing = missing_tools()
    if missing:
        print(f"missing {' '.join(missing)}", flush=True)
        return 1
    work = tempfile.mkdtemp(prefix="quorvel-paint-")
    processes = Processes()
    try:
        display = start_xvfb(processes)
        env = window_environment(work, display)
        os.makedirs(env["XDG_DATA_HOME"])
        os.symlink(os.path.abspath(options.data), os.path.join(env["XDG_DATA_HOME"], IDENTIFIER))
        env.update({
            # The page starts a model download when the model is missing:
            # nothing listens here, so it fails at once and stays local.
            "QUORVEL_MODEL_MANIFEST_BASE_URL": f"http://127.0.0.1:{free_port()}/releases",
            "QV_AUTOMATION_LOG": os.path.join(work, "app.log"),
            "NO_AT_BRIDGE": "1",
        })
        env.pop("QUORVEL_MODEL_MANIFEST_URL", None)
        driver = start_webdriver(processes, env, os.path.join(work, "driver.log"))
        instance_socket = os.path.join(options.data, "instance.sock")
        paints, homes, timeouts = [], [], 0
        for run in range(options.runs):
            paint, home, timed_out = one_run(driver, instance_socket)
            print(f"run {run + 1}: first paint {paint:.3f} s, home {home:.3f} s"
                  f"{', start-up time-out shown' if timed_out else ''}", flush=True)
            paints.append(paint)
            homes.append(home)
            timeouts += timed_out
        print(f"first paint {statistics.median(paints):.3f} home {statistics.median(homes):.3f}"
              f" timeouts {timeouts}", flush=True)
        return 0
    except Exception as error:  # noqa: BLE001 - reported to the benchmark
        print(f"failed: {error!r}", flush=True)
        log = os.path.join(work, "app.log")
        if os.path.exists(log):
            print(open(log, errors="replace").read()[-2000:], flush=True)
        return 1
    finally:
        processes.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
