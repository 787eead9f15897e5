#!/usr/bin/env python3
"""End-to-end test of the whole program as a user meets it: the real window
under Xvfb, driven by WebKitWebDriver, over a temporary home folder of
generated images, with the tiny test model installed from a loopback model
release server and a fake file manager on a private session bus.

Usage: e2e_app_test.py --program <quorvel> --file-manager <fake_file_manager>
                       [--screenshots <folder>]

The scenario: the wizard chooses two folders (the native chooser answered
through the automation answer file), the scan finishes, thumbnails show
through the image scheme, the model downloads and the embedding run
completes, a keyword and a semantic search find the right images, an image
search puts its reference first, the drawer reveals a file and copies its
path, the corrupt file is listed among the issues and reprocessed, a file
added on disk appears after the watcher's rescan, a folder is removed, the
program restarts and shows the same state, and a second start exits 0.

A screenshot of each step goes to the screenshots folder (NN-step.png).
Prints "N passed, N failed" and exits non-zero on any failure. Every wait has
a deadline; every process started here is ended here.
"""
import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zlib

from webdriver_harness import (Processes, Results, end_run, missing_tools, socket_answers, start_webdriver, start_xvfb,
                               wait_until, window_environment, x_screenshot)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
MODEL_FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "models", "tiny-768")
MODEL_SERVER = os.path.join(SOURCE, "tests", "support", "model_server.py")
PROFILE = "siglip2_base"
MODEL_FILES = ["model_manifest.json", "image_encoder.onnx", "preprocessor_config.json", "text_encoder.onnx",
               "tokenizer.json"]
# The deadline of one step: generous for a loaded machine. The scenario
# takes about 25 s; ctest ends it after 300 s at the latest.
STEP_S = 60
# The loopback release server ends by itself after this long.
SERVER_LIFETIME_S = 300

results = Results()
check = results.check


# ---- Images ---------------------------------------------------------------

def png(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * height)) +
            chunk(b"IEND", b""))


def write_png(path, rgb, size=(96, 64)):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(png(size[0], size[1], rgb))


def convert(tool_args, what):
    done = subprocess.run(tool_args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=STEP_S)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed: {done.stdout[-500:]!r}")


def make_library(home):
    """Two folders under the temporary home. File names avoid colour words so
    that a search for "red" can only find the red ones by their pixels."""
    designs = os.path.join(home, "Pictures", "designs")
    refs = os.path.join(home, "Pictures", "refs")
    write_png(os.path.join(designs, "crimson-armchair.png"), (225, 20, 25))
    write_png(os.path.join(designs, "poppy-field.png"), (255, 0, 0))
    write_png(os.path.join(designs, "forest-moss.png"), (20, 200, 40))
    write_png(os.path.join(designs, "chalk-wall.png"), (250, 250, 250))
    # A JPEG and a HEIC, made from solid colours by the image tools.
    write_png(os.path.join(home, "tmp", "ocean.png"), (10, 30, 230))
    convert(["/usr/bin/vips", "copy", os.path.join(home, "tmp", "ocean.png"),
             os.path.join(designs, "ocean-tile.jpg")], "vips")
    write_png(os.path.join(home, "tmp", "sun.png"), (250, 240, 10), size=(64, 64))
    convert(["/usr/bin/heif-enc", "-q", "50", os.path.join(home, "tmp", "sun.png"), "-o",
             os.path.join(designs, "sunny-lamp.heic")], "heif-enc")
    # A corrupt JPEG: the right extension, no picture inside.
    with open(os.path.join(designs, "broken-render.jpg"), "wb") as out:
        out.write(b"\xff\xd8\xff\xe0 this is not a picture" * 4)
    write_png(os.path.join(designs, "kitchen", "cabinets", "walnut-cabinet.png"), (120, 70, 30))
    # Hidden: never indexed, although its picture is as red as can be.
    write_png(os.path.join(designs, ".drafts", "scarlet-secret.png"), (255, 0, 0))
    write_png(os.path.join(refs, "linen-sample.png"), (200, 190, 170))
    write_png(os.path.join(refs, "slate-sample.png"), (60, 60, 70))
    return designs, refs


DESIGN_FILES = {"crimson-armchair.png", "poppy-field.png", "forest-moss.png", "chalk-wall.png", "ocean-tile.jpg",
                "sunny-lamp.heic", "broken-render.jpg", "walnut-cabinet.png"}
REF_FILES = {"linen-sample.png", "slate-sample.png"}


# ---- Loopback services ----------------------------------------------------

def start_model_server(processes, work):
    """The release service with the tiny model as the default profile."""
    folder = os.path.join(work, "release")
    os.makedirs(folder)
    routes = {}
    files = []
    for name in MODEL_FILES:
        source = os.path.join(MODEL_FIXTURE, name)
        with open(source, "rb") as data:
            digest = hashlib.sha256(data.read()).hexdigest()
        files.append({"path": name, "sizeBytes": os.path.getsize(source), "sha256": digest})
        routes[f"/releases/{PROFILE}/{name}"] = {"body_file": source}
    manifest = os.path.join(folder, "latest.json")
    with open(manifest, "w") as out:
        json.dump({"profileId": PROFILE, "modelVersion": "e2e", "files": files}, out)
    routes[f"/releases/{PROFILE}/latest.json"] = {"body_file": manifest}
    config = os.path.join(folder, "routes.json")
    with open(config, "w") as out:
        json.dump({"routes": routes}, out)
    log = os.path.join(folder, "requests.log")
    server = processes.add(subprocess.Popen([sys.executable, MODEL_SERVER, config, log, str(SERVER_LIFETIME_S)],
                                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
    port = int(server.stdout.readline().strip())
    return f"http://127.0.0.1:{port}/releases", log


class FileManager:
    """A private session bus with the fake file manager on it."""

    def __init__(self, processes, work, program):
        bus = processes.add(subprocess.Popen(
            ["/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
             "--address=unix:path=" + os.path.join(work, "bus")], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True))
        self.address = bus.stdout.readline().strip()
        self.manager = processes.add(subprocess.Popen(
            [program], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True))
        if self.manager.stdout.readline().strip() != "ready":
            raise RuntimeError("the fake file manager did not start")
        self.calls = []
        os.set_blocking(self.manager.stdout.fileno(), False)

    def read_calls(self):
        while True:
            line = self.manager.stdout.readline()
            if not line:
                return self.calls
            self.calls.append(line.strip())


# ---- The page -------------------------------------------------------------

# Finds the first element matching a selector whose text contains a piece
# (any element when the piece is empty) and is drawn.
FIND = ("const [sel, piece] = arguments;"
        "return Array.from(document.querySelectorAll(sel)).find(e =>"
        " (!piece || (e.textContent || '').includes(piece) || (e.getAttribute('aria-label') || '').includes(piece))"
        " && e.getClientRects().length > 0) || null;")


class Page:
    def __init__(self, driver, display, shots):
        self.driver = driver
        self.display = display
        self.shots = shots
        self.count = 0

    def find(self, selector, piece=""):
        return self.driver.run(FIND, selector, piece)

    def wait_for(self, selector, piece="", what=None, timeout=STEP_S):
        return wait_until(lambda: self.find(selector, piece), what or f"{selector} {piece!r}", timeout)

    def click(self, selector, piece="", what=None):
        element = self.wait_for(selector, piece, what)
        self.driver.click(element)

    def type_into(self, selector, text):
        element = self.wait_for(selector)
        self.driver.clear(element)
        # The driver's clear sets the value without the input events a user's
        # keys make, so the page would not see an emptied box: a typed space
        # taken back empties it as a user does.
        self.driver.send_keys(element, text if text else " \ue003")

    def text(self):
        return self.driver.run("return document.body.innerText")

    def wait_text(self, piece, timeout=STEP_S):
        return wait_until(lambda: piece in self.text(), f"the text {piece!r}", timeout)

    def card_names(self):
        return self.driver.run(
            "return Array.from(document.querySelectorAll('.asset-card .asset-name')).map(e => e.textContent)")

    def go(self, screen):
        labels = {"home": "Home", "library": "Library", "settings": "Settings"}
        self.click(".nav-button", labels[screen])
        self.wait_for(".nav-button.active", labels[screen])

    def shot(self, name):
        self.count += 1
        if self.shots:
            # After two animation frames, so what the page last changed is drawn.
            size = self.driver.run_async(
                "const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done([innerWidth, innerHeight])));")
            x_screenshot(self.display, os.path.join(self.shots, f"{self.count:02d}-{name}.png"), *size)

    def invoke(self, command, args=None):
        answer = self.driver.invoke(command, args or {})
        if "err" in answer:
            raise RuntimeError(f"{command}: {answer['err']}")
        return answer["ok"]

    def summary(self):
        return self.invoke("app_get_initial_state")["indexingSummary"]

    def search(self, text, until):
        """Types a search in the library's search bar and answers the grid's
        file names once `until` holds for them and the page is not searching,
        or the last names seen when the deadline passes first."""
        self.type_into(".search-panel input", text)
        self.driver.send_keys(self.wait_for(".search-panel input"), "\ue007")
        seen = []

        def settled():
            if self.find(".search-panel .search-progress span"):
                return None
            seen[:] = self.card_names()
            return seen if until(seen) else None
        try:
            return wait_until(settled, f"the results of {text!r}", STEP_S / 2)
        except TimeoutError:
            return seen


def answer_dialog(env, *paths):
    with open(env["QV_AUTOMATION_DIALOG_ANSWER"], "w") as out:
        out.write("".join(path + "\n" for path in paths))


def scenario(page, env, designs, refs, file_manager, model_log):
    driver = page.driver

    # ---- First start: the wizard ----------------------------------------
    page.wait_for("[data-component='onboarding-modal']", what="the wizard opening by itself")
    # Without a stored choice the page speaks Chinese; the rest of the test
    # reads the English texts, chosen as the settings screen would store it.
    page.wait_text("\u8bbe\u7f6e\u4f60\u7684\u7d20\u6750\u5e93")  # "Set up your library"
    page.shot("wizard-default-language")
    driver.run("localStorage.setItem('zendrithai.locale', 'en-US'); location.reload();")
    page.wait_text("Set up your library")
    check("the wizard offers to add a folder", page.find(".sheet-foot .button.primary", "Add folder"))
    page.shot("wizard")

    answer_dialog(env, designs, refs)
    page.click(".sheet-foot .button.primary", "Add folder")
    page.wait_for(".check-row", "refs")
    rows = driver.run("return Array.from(document.querySelectorAll('.check-row .row-sub'))"
                      ".map(e => e.textContent)")
    check("the chosen folders are listed with their paths", designs in rows and refs in rows, rows)
    page.shot("wizard-folders")
    page.click(".sheet-foot .button.primary", "Continue")
    page.click(".chip", "Materials first")
    page.wait_for(".chip.active", "Materials first")
    page.click(".sheet-foot .button.primary", "Continue")
    page.wait_text("2 folders selected")
    page.shot("wizard-confirm")
    page.click(".sheet-foot .button.primary", "Start indexing")
    wait_until(lambda: not page.find("[data-component='onboarding-modal']"), "the wizard closing")

    # ---- Scan, model download, embedding run ----------------------------
    summary = wait_until(lambda: (lambda s: s if s["discovered"] == 10 and s["thumbnails"] >= 9 else None)(
        page.summary()), "the scan and the thumbnails", STEP_S)
    check("the scan finds every visible file (hidden folder skipped)", summary["discovered"] == 10, summary)
    page.wait_for(".home-readiness-pill", "AI model ready", "the model installed from the release server")
    requested = [json.loads(line)["path"] for line in open(model_log)]
    check("the model came from the release server",
          all(f"/releases/{PROFILE}/{name}" in requested for name in MODEL_FILES + ["latest.json"]), requested)
    summary = wait_until(lambda: (lambda s: s if s["pending"] == 0 and s["indexed"] >= 9 else None)(
        page.summary()), "the embedding run", STEP_S)
    check("every readable image is indexed, the corrupt one is an issue",
          summary["indexed"] == 9 and summary["errors"] >= 1, summary)
    page.wait_text("A few assets need attention")
    # The counters count up; the picture is taken once they have arrived.
    page.wait_for(".home-stat-card.searchable", str(summary["indexed"]), "the searchable count")
    page.wait_for(".home-readiness-card", "100%", "the progress figure")
    wait_until(lambda: driver.run(
        "const f = document.querySelector('.home-readiness-card .progress-fill');"
        "return f && f.getBoundingClientRect().width >= f.parentElement.getBoundingClientRect().width - 1"),
        "the progress bar to fill")
    page.shot("home-indexed")

    # ---- The library and its thumbnails --------------------------------
    page.go("library")
    names = wait_until(lambda: (lambda n: n if len(n) >= 9 else None)(page.card_names()), "the asset grid")
    visible = set(names)
    check("the grid shows the indexed images", (DESIGN_FILES | REF_FILES) - {"broken-render.jpg"} <= visible,
          sorted(visible))
    check("the hidden folder's image is not in the library", "scarlet-secret.png" not in visible)
    thumbs = wait_until(lambda: (lambda t: t if t and all(x["w"] > 0 for x in t) else None)(driver.run(
        "return Array.from(document.querySelectorAll('.asset-card img.thumb'))"
        ".map(i => ({src: i.src, w: i.complete ? i.naturalWidth : 0}))")), "the thumbnails to load")
    check("thumbnails load through the image scheme",
          len(thumbs) >= 9 and all(t["src"].startswith("quorvel-image://localhost/") for t in thumbs), thumbs)
    heic = driver.run("const c = document.querySelector(\".asset-card[aria-label='sunny-lamp.heic'] img.thumb\");"
                      "return c ? c.naturalWidth : 0")
    check("the HEIC image has a thumbnail", heic > 0, heic)
    page.shot("library")

    # ---- Searches --------------------------------------------------------
    found = page.search("armchair", lambda n: n[:1] == ["crimson-armchair.png"])
    check("a keyword search finds the file by its name", found == ["crimson-armchair.png"], found)
    layout = driver.run(
        "const c = document.querySelector('.asset-card');"
        "const i = c.querySelector('.thumb').getBoundingClientRect();"
        "const b = c.querySelector('.asset-body').getBoundingClientRect();"
        "return {thumbBottom: i.bottom, bodyTop: b.top, thumbHeight: i.height}")
    check("the card's picture stays above its text",
          layout["thumbHeight"] > 0 and layout["thumbBottom"] <= layout["bodyTop"] + 0.5, layout)
    page.shot("search-keyword")
    found = page.search("red", lambda n: set(n[:2]) == {"crimson-armchair.png", "poppy-field.png"})
    check("a semantic search for red puts the red images first",
          set(found[:2]) == {"crimson-armchair.png", "poppy-field.png"}, found)
    check("the hidden red image is not found", "scarlet-secret.png" not in found, found)
    page.shot("search-red")

    reference = os.path.join(designs, "ocean-tile.jpg")
    answer_dialog(env, reference)
    page.click(".image-search-button")
    page.wait_for(".image-search-chip", "ocean-tile.jpg", "the reference chip")
    found = wait_until(lambda: (lambda n: n if n and n[0] == "ocean-tile.jpg" else None)(page.card_names()),
                       "the image search results")
    check("an image search puts the reference first", found[0] == "ocean-tile.jpg", found)
    page.shot("search-image")
    # The page ends an image search whenever a scan finishes, and the watcher
    # rescans on its own (a root it watches again, files it saw change): on a
    # loaded machine such a scan can end the search before the test clears it.
    def clear_image_search():
        button = page.find(".image-search-chip .chip-clear")
        if button:
            page.driver.click(button)
        return not page.find(".image-search-chip")
    wait_until(clear_image_search, "the image search cleared")

    # ---- The drawer: reveal and copy -------------------------------------
    page.search("armchair", lambda n: n[:1] == ["crimson-armchair.png"])
    page.click(".asset-card", "crimson-armchair.png")
    page.wait_for(".asset-drawer", "crimson-armchair.png")
    armchair = os.path.join(designs, "crimson-armchair.png")
    check("the drawer shows the path", page.find(".asset-drawer .info-row dd", armchair))
    page.click(".asset-drawer .drawer-reveal", "Reveal in folder")
    calls = wait_until(lambda: file_manager.read_calls() or None, "the file manager call", 20)
    check("reveal asks the file manager to show the file", calls == ["ShowItems file://" + armchair], calls)
    check("the reveal shows no error", not page.find(".asset-drawer .action-error"))
    page.click(".asset-drawer .drawer-copy", "Copy path")
    page.wait_for(".asset-drawer .drawer-copy", "Copied", "the copied confirmation")
    page.shot("drawer")
    pasted = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "navigator.clipboard.readText().then(done, e => done('unreadable: ' + e))")
    check("the clipboard holds the path", pasted == armchair, pasted)
    page.click(".asset-drawer-close")

    # ---- Issues: listed and reprocessed ----------------------------------
    page.go("settings")
    page.wait_for(".settings-error-management-card", what="the issues card")
    page.click(".settings-error-details summary")
    page.wait_for(".settings-error-row", "broken-render.jpg", "the corrupt file among the issues")
    rows = driver.run("return Array.from(document.querySelectorAll('.settings-error-row')).map(r => r.innerText)")
    check("the corrupt file is listed among the issues",
          len(rows) >= 1 and all("broken-render.jpg" in row for row in rows), rows)
    page.shot("settings-issues")
    # Reprocessing every issue tries the file again; it is still corrupt, so
    # its thumbnail issue comes back, written anew.
    before = {item["id"]: item["updatedAt"] for item in page.invoke("errors_list", {"limit": 100})}
    page.click(".settings-error-toolbar .button", "Reprocess all")

    def retried():
        items = page.invoke("errors_list", {"limit": 100})
        summary = page.summary()
        again = [item for item in items if item["path"] and item["path"].endswith("broken-render.jpg")
                 and item["stage"] == "thumbnail" and item["updatedAt"] != before.get(item["id"])]
        return again if again and summary["pending"] == 0 and summary["errors"] >= 1 else None
    try:
        wait_until(retried, "the reprocessed issues", STEP_S)
        check("reprocessing tries the corrupt file again and lists it again", True)
    except TimeoutError as error:
        check("reprocessing tries the corrupt file again and lists it again", False,
              f"{error}; before {before}; now {page.invoke('errors_list', {'limit': 100})}; {page.summary()}")
    page.wait_for(".settings-error-row", "broken-render.jpg", "the issue listed again")
    page.shot("settings-issues-reprocessed")

    # ---- The watcher: a file added on disk appears -----------------------
    # The watcher follows the library list at its root checks, every 15 s:
    # a file written before it watches the new folders would go unseen until
    # the periodic rescan. So first wait until the program watches them.
    folders = [designs, os.path.join(designs, "kitchen"), os.path.join(designs, "kitchen", "cabinets")]
    wanted = {os.stat(folder).st_ino for folder in folders}
    watched_program = program_pid(driver.process.pid)
    page.go("library")
    page.type_into(".search-panel input", "")
    try:
        wait_until(lambda: wanted <= watched_inodes(watched_program), "the watches on the library's folders", 30)
        write_png(os.path.join(designs, "kitchen", "terracotta-tile.png"), (200, 80, 40))
        wait_until(lambda: "terracotta-tile.png" in page.card_names(), "the new file in the grid", 45)
        check("a file added on disk appears after the watcher's rescan", True)
        wait_until(lambda: page.summary()["pending"] == 0, "the new file's embedding", STEP_S)
        found = page.search("terracotta", lambda n: n[:1] == ["terracotta-tile.png"])
        check("the new file is found by a search", found[:1] == ["terracotta-tile.png"], found)
    except TimeoutError as error:
        check("a file added on disk appears after the watcher's rescan", False, str(error))
    page.shot("watcher")

    # ---- Removing a folder ----------------------------------------------
    page.go("settings")
    folder = page.wait_for(".settings-folder-row", "refs")
    folder_id = driver.run("return arguments[0].dataset.folderId", folder)
    driver.click(driver.run("return arguments[0].querySelector('.settings-folder-menu summary')", folder))
    driver.click(driver.run("return Array.from(arguments[0].querySelectorAll('.settings-folder-menu-list .button'))"
                            ".find(b => b.textContent.includes('Remove folder'))", folder))
    driver.accept_alert_if_any()
    wait_until(lambda: not page.find(f".settings-folder-row[data-folder-id='{folder_id}']"), "the folder to go")
    page.shot("settings-folder-removed")
    assets = page.invoke("library_list_assets", {"limit": 200})
    names = {asset["fileName"] for asset in assets}
    check("the removed folder's images leave the library", not (names & REF_FILES), sorted(names))

    page.go("home")
    state = wait_until(lambda: (lambda s: s if s["pending"] == 0 else None)(page.summary()), "a settled library")
    page.shot("home-before-restart")
    return state, names


def program_pid(driver_pid):
    """The driven program: the driver's child process of that name."""
    for stat in os.listdir("/proc"):
        if not stat.isdigit():
            continue
        try:
            with open(f"/proc/{stat}/stat") as text:
                fields = text.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{stat}/comm") as text:
                name = text.read().strip()
        except OSError:
            continue
        if int(fields[1]) == driver_pid and name == "quorvel":
            return int(stat)
    raise RuntimeError("the driven program is not running")


def watched_inodes(pid):
    """The inodes the process watches through inotify, from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                for line in info:
                    if line.startswith("inotify wd:"):
                        field = next(part for part in line.split() if part.startswith("ino:"))
                        inodes.add(int(field[4:], 16))
        except OSError:
            continue
    return inodes


def after_restart(page, before_summary, before_names):
    page.wait_for(".home-greeting", what="the dashboard after the restart")
    check("no wizard after the restart", not page.find("[data-component='onboarding-modal']"))
    summary = wait_until(lambda: (lambda s: s if s["pending"] == 0 else None)(page.summary()),
                         "the state after the restart")
    check("the restart keeps the counters", (summary["discovered"], summary["indexed"]) ==
          (before_summary["discovered"], before_summary["indexed"]), (before_summary, summary))
    page.wait_text("armchair")  # the recent searches survive
    page.shot("home-after-restart")
    page.go("library")
    names = wait_until(lambda: (lambda n: set(n) if len(n) >= len(before_names) else None)(page.card_names()),
                       "the grid after the restart")
    check("the restart shows the same assets", names == before_names, (sorted(before_names), sorted(names)))
    # A start with nothing changed scans nothing, so no finished scan replaces
    # results typed right after it.
    found = page.search("red", lambda n: set(n[:2]) == {"crimson-armchair.png", "poppy-field.png"})
    check("search works after the restart", set(found[:2]) == {"crimson-armchair.png", "poppy-field.png"}, found)
    page.shot("library-after-restart")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--file-manager", required=True)
    parser.add_argument("--screenshots", default="")
    options = parser.parse_args()
    for tool in missing_tools() + [t for t in ("/usr/bin/dbus-daemon", "/usr/bin/heif-enc", "/usr/bin/vips")
                                   if not os.access(t, os.X_OK)]:
        print(f"FAIL missing {tool}: run scripts/setup")
        return 1
    if options.screenshots:
        shutil.rmtree(options.screenshots, ignore_errors=True)
        os.makedirs(options.screenshots)

    # The run command without a display says so, and how to run it anyway,
    # before it installs or builds anything.
    headless = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([os.path.join(SOURCE, "scripts", "run")], env=headless, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=STEP_S)
    check("scripts/run without a display says so and how to run it under Xvfb",
          run.returncode == 1 and "no display" in run.stderr
          and 'xvfb-run -a -s "-screen 0 1600x1000x24" scripts/run' in run.stderr
          and "setup" not in run.stdout, (run.returncode, run.stdout[-300:], run.stderr[-300:]))

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="quorvel-app-e2e-")
    processes = Processes()
    driver = None
    try:
        home = os.path.join(work, "home")
        designs, refs = make_library(home)
        display = start_xvfb(processes)
        env = window_environment(work, display)
        release_url, model_log = start_model_server(processes, work)
        file_manager = FileManager(processes, work, options.file_manager)
        env.update({
            "HOME": home,
            "DBUS_SESSION_BUS_ADDRESS": file_manager.address,
            "QUORVEL_MODEL_MANIFEST_BASE_URL": release_url,
            "QV_AUTOMATION_DIALOG_ANSWER": os.path.join(work, "dialog-answer"),
            "QV_AUTOMATION_LOG": os.path.join(work, "app.log"),
            # No accessibility bus: the private bus would start one.
            "NO_AT_BRIDGE": "1",
        })
        env.pop("QUORVEL_MODEL_MANIFEST_URL", None)
        driver = start_webdriver(processes, env, os.path.join(work, "driver.log"))
        page = Page(driver, display, options.screenshots)

        driver.start(options.program)
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the page")
        if not driver.run("return !!document.querySelector('.app-window, #root')"):
            raise RuntimeError("the program embeds the stand-in page: build web/dist (npm run build) first")
        before_summary, before_names = scenario(page, env, designs, refs, file_manager, model_log)

        # ---- Restart: the window closes, the program starts again -------
        driver.stop()
        # The program has ended once nothing answers on its instance socket;
        # a start before that would hand over to it and end at once.
        instance_socket = os.path.join(env["XDG_DATA_HOME"], "ai.zendrith.desktop", "instance.sock")
        wait_until(lambda: not socket_answers(instance_socket), "the program to end", STEP_S)
        driver.start(options.program)
        wait_until(lambda: driver.run("return document.readyState") == "complete", "the page after the restart")
        after_restart(page, before_summary, before_names)

        second = subprocess.run([options.program, "--some", "argument"], env=env, timeout=STEP_S,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check("a second start exits 0", second.returncode == 0, second.stdout[-500:])
        check("the window keeps working after a second start", page.summary()["discovered"] > 0)
        print(f"scenario took {time.monotonic() - started:.1f} s", flush=True)
    except Exception as error:  # noqa: BLE001 - reported as a failure
        check("end-to-end run", False, repr(error))
        traceback.print_exc()
        if driver is not None and driver.session:
            try:
                page.shot("failure")
            except Exception:  # noqa: BLE001 - the window may be gone
                pass
    finally:
        end_run(results, work, driver, processes)
    return results.summary()


if __name__ == "__main__":
    sys.exit(main())
