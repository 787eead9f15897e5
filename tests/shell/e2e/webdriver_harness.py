"""What the end-to-end tests of the real window share: checks and waits with
deadlines, a WebKitWebDriver client over its plain HTTP protocol (no client
library needed), a virtual X server, and the environment that keeps a driven
program inside a temporary folder.

Every process started through a Processes list is ended by its stop().
"""
import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import zlib

DEADLINE_S = 60


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"PASS {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}", flush=True)
        return bool(condition)

    def summary(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 else 1


def wait_until(predicate, what, timeout=DEADLINE_S, interval=0.05):
    """Calls predicate until it answers something true (returned) or the
    deadline passes (TimeoutError naming `what` and the last answer)."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = predicate()
            if last:
                return last
        except Exception as error:  # noqa: BLE001 - retried until the deadline
            last = error
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socket_answers(path):
    """Whether a program listens on the Unix socket at `path` (the single
    instance's socket is there while the program runs)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        try:
            connection.connect(path)
            return True
        except OSError:
            return False


class Processes:
    """The processes a test started, ended in reverse order."""

    def __init__(self):
        self.items = []

    def add(self, process):
        self.items.append(process)
        return process

    def stop(self):
        for process in reversed(self.items):
            if process.poll() is None:
                process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.items = []


def start_xvfb(processes, size="1600x1000x24"):
    """A virtual X server on a free display; answers the DISPLAY value."""
    read_fd, write_fd = os.pipe()
    # -noreset: by default the server resets when its last client leaves, and
    # a program started while it resets is told it cannot open the display
    # (a test that ends one window and starts the next hits that under load).
    processes.add(subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write_fd), "-screen", "0", size,
                                    "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL))
    os.close(write_fd)
    with os.fdopen(read_fd) as display_pipe:
        return ":" + display_pipe.readline().strip()


def window_environment(work, display):
    """The environment of a driven window: the caller's (the driver finds the
    program through variables it sets itself), with the display, the data,
    cache, config and runtime folders moved under `work`, no portal, no
    Wayland, software rendering."""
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
        # Under Xvfb with software GL the DMA-BUF renderer draws about one
        # frame a second, so animation frames (and everything the page does
        # after one) crawl; without it they come 60 times a second (take
        # screenshots with x_screenshot then).
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def start_webdriver(processes, env, log_path):
    port = free_port()
    log = open(log_path, "wb")
    process = processes.add(subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=env, stdout=log,
                                             stderr=subprocess.STDOUT))
    log.close()
    driver = Driver(port)
    driver.process = process
    wait_until(lambda: driver.call("GET", "/status", timeout=2)["value"]["ready"], "the driver")
    return driver


def missing_tools():
    return [tool for tool in ("/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver") if not os.access(tool, os.X_OK)]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None
        self.process = None  # the driver's own process, when started here

    def call(self, method, path, body=None, timeout=DEADLINE_S):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.code} {error.read()[:500]!r}") from None

    def start(self, binary, args=("--automation",)):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": list(args)}}}}
        answer = self.call("POST", "/session", caps)
        self.session = answer["value"]["sessionId"]

    def stop(self):
        if self.session:
            session, self.session = self.session, None
            self.call("DELETE", f"/session/{session}")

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

    # Elements are the references a script answers for a DOM element.
    ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

    def _element_path(self, element, action):
        if not isinstance(element, dict) or self.ELEMENT_KEY not in element:
            raise RuntimeError(f"not an element reference: {element!r}")
        return f"/session/{self.session}/element/{element[self.ELEMENT_KEY]}/{action}"

    def click(self, element):
        self.call("POST", self._element_path(element, "click"), {})

    def clear(self, element):
        self.call("POST", self._element_path(element, "clear"), {})

    def send_keys(self, element, text):
        self.call("POST", self._element_path(element, "value"), {"text": text})

    def accept_alert_if_any(self):
        """Accepts an open alert or confirm; answers whether there was one."""
        try:
            self.call("POST", f"/session/{self.session}/alert/accept", {})
            return True
        except RuntimeError as error:
            if "no such alert" in str(error):
                return False
            raise


def end_run(results, work, driver, processes):
    """A run's end, passed or not: the logs of a failed run, then the
    session, the processes and the temporary folder go."""
    if results.failed:
        for log in ("driver.log", "app.log"):
            path = os.path.join(work, log)
            if os.path.exists(path):
                print(f"--- {log}\n" + open(path, errors="replace").read()[-4000:])
    if driver is not None:
        try:
            driver.stop()
        except Exception:  # noqa: BLE001 - the session may already be gone
            pass
    processes.stop()
    shutil.rmtree(work, ignore_errors=True)


def x_screenshot(display, path, width, height):
    """Writes the top-left width x height pixels of the X screen as a PNG,
    read straight from the X server (libX11 through ctypes). The driver's
    own screenshot waits about ten seconds for a presentation update that a
    window drawn without the DMA-BUF renderer never reports."""
    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                    ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                    ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                    ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        z_pixmap, all_planes = 2, 0xFFFFFFFF
        image_ptr = x11.XGetImage(connection, x11.XDefaultRootWindow(connection), 0, 0, width, height, all_planes,
                                  z_pixmap)
        if not image_ptr:
            raise RuntimeError("XGetImage failed")
        image = image_ptr.contents
        if image.bits_per_pixel != 32:
            raise RuntimeError(f"unexpected {image.bits_per_pixel} bits per pixel")
        raw = ctypes.string_at(image.data, image.bytes_per_line * height)
        rows = []
        for y in range(height):
            line = raw[y * image.bytes_per_line:y * image.bytes_per_line + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(b"\x00" + bytes(rgb))
        x11.XFree(ctypes.cast(image.data, ctypes.c_void_p))
        x11.XFree(ctypes.cast(image_ptr, ctypes.c_void_p))
    finally:
        x11.XCloseDisplay(connection)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) +
                  chunk(b"IEND", b""))


# An X error handler that lets the failed request answer its failure: libX11's
# own prints the error and ends the whole process. A window listed by
# XQueryTree may be gone by the next request about it (a program starting or
# ending meanwhile), and that must read as "not this window".
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_x_error = _X_ERROR_HANDLER(lambda _display, _event: 0)  # kept alive as long as libX11 may call it


def _x11():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XSetErrorHandler.restype = ctypes.c_void_p
    x11.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
    x11.XSetErrorHandler(_ignore_x_error)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                       ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_void_p)]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def x_windows_of(display, pid, title):
    """The shown top-level windows on the X screen whose _NET_WM_PID is `pid`
    and whose name is `title`."""
    x11 = _x11()
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        root = x11.XDefaultRootWindow(connection)
        pid_atom = x11.XInternAtom(connection, b"_NET_WM_PID", 0)
        parent, root_out = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(connection, root, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children),
                              ctypes.byref(count)):
            return []
        found = []
        for i in range(count.value):
            window = children[i]
            kind, fmt = ctypes.c_ulong(), ctypes.c_int()
            items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
            xa_cardinal = 6
            if x11.XGetWindowProperty(connection, window, pid_atom, 0, 1, 0, xa_cardinal, ctypes.byref(kind),
                                      ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                                      ctypes.byref(data)) == 0 and data.value:
                attributes = _XWindowAttributes()
                is_viewable = 2
                shown = (x11.XGetWindowAttributes(connection, window, ctypes.byref(attributes)) and
                         attributes.map_state == is_viewable)
                if shown and items.value == 1 and ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] == pid:
                    name = ctypes.c_char_p()
                    if x11.XFetchName(connection, window, ctypes.byref(name)) and name.value is not None:
                        if name.value.decode(errors="replace") == title:
                            found.append(window)
                        x11.XFree(ctypes.cast(name, ctypes.c_void_p))
                x11.XFree(data)
        if children:
            x11.XFree(ctypes.cast(children, ctypes.c_void_p))
        return found
    finally:
        x11.XCloseDisplay(connection)


def x_close_window(display, window):
    """Asks a window to close as a window manager's close button does
    (WM_DELETE_WINDOW)."""
    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = _x11()
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = Event()
        client_message = 33
        event.client.type = client_message
        event.client.window = window
        event.client.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)
