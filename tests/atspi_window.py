#!/usr/bin/python3
"""The window as assistive technology reads it.

Starts the updater in an X server of its own (Xvfb) on a session bus of its own, with the
accessibility bus, and reads the window through AT-SPI, as Orca does: every push button and
check box has a name, no two the same; each label is tied to the field it names; and Tab moves
the focus through the window in its reading order. Everything it starts it stops, and every
wait has a time limit.

    tests/atspi_window.py UPDATER-EXECUTABLE

Needs Xvfb, xdotool, dbus-daemon, at-spi2-core and python3-pyatspi (scripts/bootstrap).
"""

import ctypes
import importlib.util
import os
import shutil
import selectors
import signal
import subprocess
import sys
import tempfile
import time

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PR_SET_CHILD_SUBREAPER = 36

# What a screen reader calls the push buttons and check boxes.
BUTTON_NAMES = {
    "Detect sourcemod folder", "Change sourcemod folder", "Launch Game", "Check Update",
    "Verify Files", "Update Base", "Update Patch", "Update Fix",
    "Base installed", "Patch installed", "Fix installed",
}
# Each label, and the name of what it labels.
LABELS = {
    "Sourcemod folder:": "Sourcemod folder:",  # the path box is named by its label
}
LABELLED_VALUES = ["Your Varn version:", "Latest Varn Base version:", "Latest Varn Patch version:",
                   "Latest Varn Fix version:"]
# Tab from the path box, through the controls a fresh window enables: the left column line by
# line, each line from left to right, then the memo of the right column, then round again.
FOCUS_ORDER = ["Sourcemod folder:", "Detect sourcemod folder", "Change sourcemod folder",
               "Launch Game", "Check Update", "Verify Files", "Update information",
               "Sourcemod folder:"]


class Failure(Exception):
    pass


def wait_for(description, probe, seconds):
    """Polls probe() until it returns something true; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {seconds} s waiting for {description}")
        time.sleep(0.1)


class Session:
    """Xvfb, a session bus, the accessibility bus and the updater, stopped in reverse order."""

    def __init__(self, updater):
        self.updater = updater
        self.work = tempfile.mkdtemp(prefix="atspi-window-")
        self.processes = []

    def start(self, command, **options):
        process = subprocess.Popen(command, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def __enter__(self):
        # What the started programs start in turn (the accessibility bus and its registry) comes
        # back to this process when they end, to be reaped here, not left to init.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                    "-nolisten", "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        os.close(write_end)
        os.environ["DISPLAY"] = ":" + read_line(read_end, "Xvfb's display number")

        read_end, write_end = os.pipe()
        self.start(["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                   pass_fds=[write_end], stderr=subprocess.DEVNULL)
        os.close(write_end)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = read_line(read_end, "the session bus's address")
        # Both sides find the accessibility bus through the session bus, not a bus of the caller's.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)

        # The launcher starts the accessibility bus; the registry is started on it on demand.
        self.start([BUS_LAUNCHER, "--launch-immediately"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

        home = os.path.join(self.work, "home")
        os.makedirs(home)
        environment = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_RUNTIME_DIR=self.work, QT_QPA_PLATFORM="xcb",
                           QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        # Nothing listens there: the window fetches nothing unless asked to check.
        self.start([self.updater, "--update-url", "http://127.0.0.1:9/updatevarn.cfg"],
                   env=environment)
        return self

    def __exit__(self, *exception):
        # Each started program leads a process group of its own, which holds what it started in
        # turn (the launcher's bus and registry).
        for process in reversed(self.processes):
            for stop in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(process.pid, stop)
                    process.wait(5)
                    break
                except ProcessLookupError:
                    process.wait(5)
                    break
                except subprocess.TimeoutExpired:
                    continue
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if os.waitpid(-1, os.WNOHANG) == (0, 0):
                    time.sleep(0.05)
            except ChildProcessError:
                break
        shutil.rmtree(self.work, ignore_errors=True)


def read_line(fd, description):
    """One line from a pipe a starting program writes to, within ten seconds."""
    with os.fdopen(fd, "rb", buffering=0) as pipe, selectors.DefaultSelector() as selector:
        selector.register(pipe, selectors.EVENT_READ)
        text = b""
        deadline = time.monotonic() + 10
        while not text.endswith(b"\n"):
            if not selector.select(max(0.0, deadline - time.monotonic())):
                raise Failure(f"timed out waiting for {description}")
            chunk = pipe.read(256)
            if not chunk:
                break
            text += chunk
        if not text.strip():
            raise Failure(f"no {description}")
        return text.decode().strip()


def descendants(accessible):
    for child in accessible:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find_window(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    for application in desktop:
        if application is None or application.name != "VarnUpdater":
            continue
        for window in application:
            if window is not None and window.name.startswith("VarnUpdater v"):
                return window
    return None


def targets(accessible, pyatspi, relation_type):
    return [relation.getTarget(i)
            for relation in accessible.getRelationSet()
            if relation.getRelationType() == relation_type
            for i in range(relation.getNTargets())]


def check_names(window, pyatspi):
    names = [control.name for control in descendants(window)
             if control.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX)]
    if "" in names:
        raise Failure(f"a push button or check box without a name: {names}")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise Failure(f"names given to more than one control: {repeated}")
    if set(names) != BUTTON_NAMES:
        raise Failure(f"push buttons and check boxes named {sorted(names)}, "
                      f"expected {sorted(BUTTON_NAMES)}")
    return names


def check_labels(window, pyatspi):
    controls = list(descendants(window))
    labels = [control for control in controls if control.getRole() == pyatspi.ROLE_LABEL]
    label_of = {}
    for label in labels:
        for target in targets(label, pyatspi, pyatspi.RELATION_LABEL_FOR):
            if label not in targets(target, pyatspi, pyatspi.RELATION_LABELLED_BY):
                raise Failure(f"\"{label.name}\" is the label for \"{target.name}\", "
                              f"which is not labelled by it")
            label_of[label.name] = target
    missing = [text for text in list(LABELS) + LABELLED_VALUES if text not in label_of]
    if missing:
        raise Failure(f"labels tied to nothing: {missing}")
    path_box = label_of["Sourcemod folder:"]
    if path_box.getRole() != pyatspi.ROLE_TEXT or path_box.name != LABELS["Sourcemod folder:"]:
        raise Failure(f"\"Sourcemod folder:\" labels a {path_box.getRoleName()} "
                      f"named \"{path_box.name}\", not the path box")
    return sorted(label_of)


def focused(window, pyatspi):
    for control in descendants(window):
        if control.getState().contains(pyatspi.STATE_FOCUSED):
            return control
    return None


def check_focus_order(window, pyatspi):
    window_id = wait_for("the window on the X server", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^VarnUpdater v"],
        capture_output=True, text=True, timeout=10).stdout.split(), 30)[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], check=True, timeout=10)
    order = [wait_for("the first control to take the focus",
                      lambda: focused(window, pyatspi), 10).name]
    while len(order) < len(FOCUS_ORDER):
        subprocess.run(["xdotool", "key", "--window", window_id, "Tab"], check=True, timeout=10)
        previous = order[-1]
        # Polled: AT-SPI tells the new focus a moment after the key.
        now = wait_for(f"the focus to leave \"{previous}\"", lambda: (
            (control := focused(window, pyatspi)) is not None and control.name != previous
            and control), 10)
        order.append(now.name)
    if order != FOCUS_ORDER:
        raise Failure(f"Tab moved the focus through {order}, expected {FOCUS_ORDER}")
    return order


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if importlib.util.find_spec("pyatspi") is None:
        sys.exit("atspi_window: python3-pyatspi is missing (scripts/bootstrap installs it)")
    for program in ("Xvfb", "xdotool", "dbus-daemon", BUS_LAUNCHER):
        if not shutil.which(program):
            sys.exit(f"atspi_window: {program} is missing (scripts/bootstrap installs it)")

    # Whatever hangs, the run ends: the session's processes are stopped on the way out.
    def overrun(*_):
        raise Failure("the whole run took longer than 120 s")
    signal.signal(signal.SIGALRM, overrun)
    signal.alarm(120)
    try:
        with Session(os.path.abspath(sys.argv[1])):
            # Imported once the session bus is there: the library connects to it on import.
            import pyatspi
            window = wait_for("the window to appear through AT-SPI",
                              lambda: find_window(pyatspi), 60)
            names = check_names(window, pyatspi)
            labels = check_labels(window, pyatspi)
            order = check_focus_order(window, pyatspi)
    except Failure as failure:
        sys.exit(f"atspi_window: {failure}")
    print(f"atspi_window: {len(names)} push buttons and check boxes named apart; "
          f"{len(labels)} labels tied to what they name; Tab: {' -> '.join(order)}")


if __name__ == "__main__":
    main()
