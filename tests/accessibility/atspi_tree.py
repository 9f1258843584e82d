#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Guards against a panel that a screen reader cannot read, or can read only slowly while random
# runs: starts the real panel under a virtual X server with the accessibility bridge on, reads
# its tree over AT-SPI as a screen reader does, and compares the names, roles, descriptions and
# label relations with what they must be, that the address options form one group of eight, and
# that random and random off say whether the pattern runs. Then it times a full read of the tree
# while random runs at 10 ms against one while the panel is idle.
#
# Usage: atspi_tree.py PANEL DEVICE, inside a D-Bus session (dbus-run-session). Exits 77, which
# the suite counts as skipped, only where no D-Bus session or accessibility bus can be had.
import os
import statistics
import subprocess
import sys
import threading
import time

SKIP = 77


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
    skip("no D-Bus session bus")
try:
    import pyatspi
except ImportError as error:
    skip("pyatspi is not installed (Debian package python3-pyatspi): %s" % error)

EXPECTED = [("push button", "COM%d" % port) for port in range(1, 5)]
EXPECTED += [
    ("scroll bar", "moving light step time and random period in milliseconds"),
    ("push button", "moving light"),
    ("push button", "random"),
    ("push button", "random off"),
]
EXPECTED += [("radio button", "device address %d" % address) for address in range(1, 9)]
EXPECTED += [("text", "channel %d level" % channel) for channel in range(1, 9)]
EXPECTED += [("push button", "output")]
DESCRIBED = {name for role, name in EXPECTED if role in ("scroll bar", "radio button", "text")}
# A label's name is what a screen reader speaks for the control it labels: the scroll bar's
# says what the bar is and its real range, which its caption "10 ... 250 ms" does not.
LABELS = {"moving light step time and random period, 10 to 255 milliseconds":
          "moving light step time and random period in milliseconds",
          "device address": "device address"}


def walk(node, depth, rows):
    try:
        relations = {}
        for relation in node.getRelationSet():
            targets = [relation.getTarget(i).name for i in range(relation.getNTargets())]
            relations[str(relation.getRelationType())] = targets
        rows.append((depth, node.getRoleName(), node.name, node.description, relations))
        for index in range(node.childCount):
            walk(node[index], depth + 1, rows)
    except Exception as error:  # a node that went away while being read
        rows.append((depth, "?", "?", str(error), {}))


def find(node, role, name):
    if node.getRoleName() == role and node.name == name:
        return node
    for index in range(node.childCount):
        found = find(node[index], role, name)
        if found is not None:
            return found
    return None


def press(application, name):
    button = find(application, "push button", name)
    if button is None:
        return False
    button.queryAction().doAction(0)
    return True


def read_time(application):
    """The median time of three full reads of the tree, in seconds."""
    times = []
    for _ in range(3):
        start = time.monotonic()
        walk(application, 0, [])
        times.append(time.monotonic() - start)
    return statistics.median(times)


# While random runs, a full read may take twice the idle one, and never less than this: an idle
# read takes a tenth of a second or less, short enough for a loaded machine (a sanitized build
# among parallel tests) to double it, while a window that waits for the line takes seconds.
BUSY_FLOOR_SECONDS = 1.0


def busy_read_failures(application):
    idle = read_time(application)
    if not press(application, "random"):
        return ["no push button \"random\" to press"]
    time.sleep(0.5)  # the first tick comes after 100 ms, then one every 10 ms
    busy = read_time(application)
    failures = pattern_state_failures(application, "running")
    press(application, "random off")
    time.sleep(0.3)
    failures += pattern_state_failures(application, "stopped")
    limit = max(2 * idle, BUSY_FLOOR_SECONDS)
    print("full read of the tree: %.3f s idle, %.3f s with random at 10 ms (limit %.3f s)"
          % (idle, busy, limit))
    if busy > limit:
        failures.append("a full read took %.3f s with random at 10 ms, against %.3f s idle"
                        % (busy, idle))
    return failures


def pattern_state_failures(application, state):
    """random and random off say whether the pattern runs, which the window does not show."""
    failures = []
    for name in ("random", "random off"):
        button = find(application, "push button", name)
        description = button.description if button is not None else ""
        if not description.endswith("it is " + state):
            failures.append("push button \"%s\" does not say the pattern is %s: \"%s\""
                            % (name, state, description))
    return failures


def group_failures(application):
    """The address options as one group of eight, which a screen reader counts: 3 of 8."""
    option = find(application, "radio button", "device address 1")
    if option is None:
        return ["no radio button \"device address 1\""]
    group = option.parent
    members = [group[index] for index in range(group.childCount)]
    names = [member.name for member in members if member.getRoleName() == "radio button"]
    if len(members) != 8 or names != ["device address %d" % n for n in range(1, 9)]:
        return ["the address options share their parent with other controls: %d children"
                % len(members)]
    if group.name != "device address":
        return ["the address options' group is named \"%s\"" % group.name]
    return []


def main():
    panel, device = sys.argv[1], sys.argv[2]
    processes = []
    try:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "640x480x24", "-nolisten", "tcp"], pass_fds=[write_end],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(xvfb)
        os.close(write_end)
        display = os.read(read_end, 64).decode().strip()
        if not display:
            skip("Xvfb did not start")
        line = subprocess.Popen([device, "--print"], stdout=subprocess.PIPE, text=True)
        processes.append(line)
        port = line.stdout.readline().strip()
        # The device prints a line a frame; a full pipe would stop it reading the line.
        threading.Thread(target=line.stdout.read, daemon=True).start()
        environment = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb",
                           QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                           KORVEL_COM1=port)
        processes.append(subprocess.Popen([panel], env=environment))

        application = None
        deadline = time.monotonic() + 30
        while application is None and time.monotonic() < deadline:
            try:
                desktop = pyatspi.Registry.getDesktop(0)
                for index in range(desktop.childCount):
                    child = desktop[index]
                    if child is not None and child.name.lower() == "lanterix":
                        application = child
            except Exception:
                pass
            time.sleep(0.3)
        if application is None:
            print("the panel never appeared on the accessibility bus")
            return 1
        time.sleep(0.5)
        rows = []
        walk(application, 0, rows)
        for depth, role, name, description, relations in rows:
            print("%s%s \"%s\"%s%s" % ("  " * depth, role, name,
                                       " — " + description if description else "",
                                       " " + str(relations) if relations else ""))

        failures = []
        found = {(role, name): (description, relations)
                 for _, role, name, description, relations in rows}
        for role, name in EXPECTED:
            if (role, name) not in found:
                failures.append("no %s named \"%s\"" % (role, name))
            elif name in DESCRIBED and not found[(role, name)][0]:
                failures.append("%s \"%s\" has no description" % (role, name))
        windows = [row for row in rows if row[0] == 1]
        if not windows or windows[0][2] != "Lanterix" or not windows[0][3]:
            failures.append("the window is not named Lanterix with a description")
        for label, target in LABELS.items():
            relations = found.get(("label", label), (None, {}))[1]
            if not any(target in targets for kind, targets in relations.items()
                       if "LABEL_FOR" in kind.upper()):
                failures.append("label \"%s\" is not label-for \"%s\"" % (label, target))
        failures += group_failures(application)
        failures += pattern_state_failures(application, "stopped")
        failures += busy_read_failures(application)
        for failure in failures:
            print("FAILED: " + failure)
        print("%d passed, %d failed" % (len(EXPECTED) + len(LABELS) + 9 - len(failures),
                                       len(failures)))
        return 1 if failures else 0
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()


if __name__ == "__main__":
    sys.exit(main())
