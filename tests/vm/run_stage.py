#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The library on real kernel serial drivers: boots an emulated machine and runs its cases.

Principles of operation: QEMU (TCG only) boots Debian's own kernel, whose 8250 driver runs a
16550 UART (ttyS1) and two ports with no chip behind them (ttyS2, ttyS3), and whose xhci,
usbserial and ftdi_sio modules run an FTDI adapter (ttyUSB0). ttyS0 is the kernel's console and
carries the runner's jobs to the guest's init and its results back. The bytes the UART and the
adapter send leave the machine as UDP datagrams, one for each write QEMU makes, which the host's
kernel timestamps as they arrive (SO_TIMESTAMPNS). A stream socket would not do: the host merges
what arrives while its reader is away and keeps only the last time, which moves bytes in time by
as long as the reader was late. The QMP monitor unplugs the adapter and plugs
it, or another one, back in.

The guest side (guest_driver.cpp, guest_init.sh) reports facts and judges nothing; every bound
is in the table of cases here, one row each, with its figure. The kernel package is the one
linux-image-amd64 currently depends on, fetched once with apt-get download into a cache folder,
of which only vmlinuz and the few modules are kept. The initramfs is made from this build's own
binaries and the shared libraries ldd names for them, with busybox for a shell.

Exit status: 0 when every row that ran passed; 1 when a row failed or the machine could not be
prepared or booted, said in one line.
"""
import argparse
import collections
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

GUEST_DIR = Path(__file__).resolve().parent
# The modules the adapter needs, in the order they load; the 8250 driver is built in.
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
ADAPTER_SERIAL = "LXA0001"
OTHER_SERIAL = "LXB0002"
LINE_RATE = 960.0  # bytes a second: 9600 baud, 8N1
BOOT_SECONDS = 90
STAGE_SECONDS = 180
# Linux's values on x86 and in the generic ABI; Python does not name them.
SO_TIMESTAMPNS = 35
SO_RXQ_OVFL = 40
SO_RCVBUFFORCE = 33


class StageError(Exception):
    """The machine could not be prepared or booted: one line, and the stage fails."""


# ---------------------------------------------------------------------------------------------
# The kernel, the initramfs, the machine


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options)


def kernel_package():
    """The package linux-image-amd64 depends on now, as the host's package lists say."""
    for attempt in range(2):
        try:
            depends = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
            found = re.search(r"^\s*Depends:\s*(linux-image-\S+)", depends, re.MULTILINE)
            if found:
                return found.group(1)
        except (OSError, subprocess.CalledProcessError):
            pass
        if attempt == 0 and os.geteuid() == 0:  # no package lists yet, as on a fresh machine
            print("vm stage: updating apt's package lists to find the kernel package", flush=True)
            subprocess.run(["apt-get", "update", "-q"], capture_output=True)
    return None


def archive_size(package):
    """The size of package's file in the archive, in bytes, as the package lists give it."""
    try:
        shown = run(["apt-cache", "show", "--no-all-versions", package]).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    found = re.search(r"^Size:\s*(\d+)", shown, re.MULTILINE)
    return int(found.group(1)) if found else None


def megabytes(size):
    return f"{size / 1e6:.0f} MB"


def download(package, folder):
    size = archive_size(package)
    print(f"vm stage: fetching the kernel package {package} from the Debian archive, "
          f"{'about ' + megabytes(size) if size else 'about 70 MB'}, once; the machine needs "
          f"its kernel and six modules", flush=True)
    began = time.monotonic()
    deb = fetch(package, folder)
    print(f"vm stage: fetched {deb.name}, {megabytes(deb.stat().st_size)} in "
          f"{time.monotonic() - began:.0f} s", flush=True)
    return deb


def fetch(package, folder):
    command = ["apt-get", "download", "-q", package]
    try:
        run(command, cwd=folder)
    except (OSError, subprocess.CalledProcessError):
        # The archive drops old kernels; lists older than that name one that is gone.
        if os.geteuid() != 0:
            raise StageError(f"apt-get download {package} failed; run apt-get update")
        try:
            run(["apt-get", "update", "-q"])
            run(command, cwd=folder)
        except (OSError, subprocess.CalledProcessError) as error:
            raise StageError(f"apt-get download {package} failed: {error.stderr or error}")
    debs = list(Path(folder).glob("*.deb"))
    if len(debs) != 1:
        raise StageError(f"apt-get download {package} left no package")
    return debs[0]


def kernel_files(cache):
    """vmlinuz and the modules, downloaded only when the cache does not hold them yet."""
    package = kernel_package()
    if package is None:
        # Offline, or no Debian archive: a kernel fetched before will do.
        cached = sorted(cache.glob("linux-image-*/complete"))
        if not cached:
            raise StageError("apt-cache names no package that linux-image-amd64 depends on")
        return cached[-1].parent.name, cached[-1].parent
    folder = cache / package
    if (folder / "complete").exists():
        return package, folder
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as scratch:
        os.chmod(scratch, 0o755)  # apt's download user must be able to write here as root
        deb = download(package, scratch)
        unpacked = Path(scratch) / "unpacked"
        unpacked.mkdir()
        patterns = ["./boot/vmlinuz-*"] + [f"./lib/modules/*/{name}.ko*" for name in MODULES]
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
        extract = subprocess.run(["tar", "-x", "-C", str(unpacked), "--wildcards"] + patterns,
                                 stdin=tar.stdout, capture_output=True, text=True)
        tar.stdout.close()
        if tar.wait() != 0 or extract.returncode != 0:
            raise StageError(f"could not unpack {deb.name}: {extract.stderr.strip()}")
        staged = Path(scratch) / "staged"
        (staged / "modules").mkdir(parents=True)
        shutil.move(str(next(unpacked.glob("boot/vmlinuz-*"))), staged / "vmlinuz")
        for name in MODULES:
            found = list(unpacked.glob(f"lib/modules/*/kernel/**/{name}.ko"))
            if len(found) != 1:
                raise StageError(f"{deb.name} holds no plain {name}.ko")
            shutil.move(str(found[0]), staged / "modules" / f"{name}.ko")
        (staged / "complete").write_text(deb.name + "\n")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.move(str(staged), folder)
    return package, folder


def shared_libraries(binary):
    """The files the dynamic loader maps for binary, as ldd names them."""
    listing = subprocess.run(["ldd", str(binary)], capture_output=True, text=True)
    if "not a dynamic executable" in listing.stdout + listing.stderr:
        return []
    if listing.returncode != 0:
        raise StageError(f"ldd {binary}: {listing.stderr.strip()}")
    found = []
    for line in listing.stdout.splitlines():
        match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if "not found" in line:
            raise StageError(f"{binary}: {line.strip()}")
        if match:
            found.append(Path(match.group(1)))
    return found


def copy_into(root, source, target=None):
    """source at the same absolute path in root, or at target; links are followed."""
    destination = root / str(target or source).lstrip("/")
    destination.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, destination)
    shutil.copymode(source, destination)


def make_initramfs(build, kernel, scratch):
    """An uncompressed cpio archive: the kernel unpacks it faster than it would inflate it."""
    root = scratch / "root"
    listing = build / "tests" / "vm" / "guest_files.txt"
    if not listing.exists():
        raise StageError(f"{listing.name} is missing: build the release preset first")
    files = dict(line.split(" ", 1) for line in listing.read_text().splitlines() if line)
    busybox = shutil.which("busybox")
    if busybox is None:
        raise StageError("busybox is not installed (busybox-static)")
    # ldd looks at the copies, which find the library beside them as they will in the machine.
    binaries = [root / "bin" / "busybox"]
    for name, path in files.items():
        target = path if name == "qt-platform" else f"/opt/lanterix/{name}"
        copy_into(root, path, target)
        binaries.append(root / target.lstrip("/"))
    copy_into(root, busybox, "/bin/busybox")
    libraries = set()
    for binary in binaries:
        libraries.update(shared_libraries(binary))
    for library in libraries:
        if not library.is_relative_to(root):  # already there, found beside a copy
            copy_into(root, library)
    for module in MODULES:
        copy_into(root, kernel / "modules" / f"{module}.ko", f"/lib/modules/{module}.ko")
    (root / "etc" / "lanterix-vm").mkdir(parents=True)
    (root / "etc" / "lanterix-vm" / "modules").write_text("\n".join(MODULES) + "\n")
    copy_into(root, GUEST_DIR / "guest_init.sh", "/init")
    os.chmod(root / "init", 0o755)
    for folder in ["proc", "sys", "dev", "tmp", "root"]:
        (root / folder).mkdir(exist_ok=True)
    archive = scratch / "initramfs.cpio"
    names = subprocess.run(["find", ".", "-print0"], cwd=root, check=True,
                           capture_output=True).stdout
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "--null", "-o", "-H", "newc", "--quiet"], cwd=root, input=names,
                       stdout=out, check=True)
    return archive


class ByteStream:
    """What one of the machine's lines sent, byte by byte, with the time each arrived."""

    def __init__(self, name):
        self.name = name
        self.times = []  # nanoseconds, CLOCK_REALTIME, as the host's kernel stamped its datagram
        self.data = bytearray()
        self.dropped = 0  # datagrams the host's socket had no room for
        self.lock = threading.Lock()

    def receive(self, endpoint):
        endpoint.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        endpoint.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
        space = socket.CMSG_SPACE(16) + socket.CMSG_SPACE(4)
        while True:
            try:
                data, ancillary, _, _ = endpoint.recvmsg(65536, space)
            except OSError:
                return
            stamp = None
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
                    seconds, nanoseconds = struct.unpack("qq", payload[:16])
                    stamp = seconds * 1_000_000_000 + nanoseconds
                elif level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(payload) >= 4:
                    self.dropped = struct.unpack("I", payload[:4])[0]
            with self.lock:
                self.times += [stamp or time.time_ns()] * len(data)
                self.data += data

    def size(self):
        with self.lock:
            return len(self.data)

    def since(self, start):
        with self.lock:
            return bytes(self.data[start:]), list(self.times[start:])


class Machine:
    """The running QEMU, its console, its two lines and its monitor."""

    def __init__(self, kernel, initramfs, scratch, log):
        self.scratch = scratch
        self.log = log
        self.lines = collections.deque()
        self.arrived = threading.Condition()
        self.uart = ByteStream("ttyS1")
        self.usb = ByteStream("ttyUSB0")
        self.events = []
        self.serial = ADAPTER_SERIAL  # of the adapter plugged in last
        console_listener = self._unix_listener("console.sock")
        qmp_listener = self._unix_listener("qmp.sock")
        uart_endpoint, uart_port = self._datagram_endpoint()
        usb_endpoint, usb_port = self._datagram_endpoint()
        command = [
            "qemu-system-x86_64", "-accel", "tcg", "-machine", "q35", "-cpu", "max",
            "-m", "1024", "-smp", "1", "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-kernel", str(kernel), "-initrd", str(initramfs),
            "-append", "console=ttyS0 quiet loglevel=2 panic=-1",
            "-chardev", f"socket,id=console,path={scratch / 'console.sock'}",
            "-serial", "chardev:console",
            "-chardev", f"udp,id=uart,host=127.0.0.1,port={uart_port},localaddr=127.0.0.1",
            "-serial", "chardev:uart",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"udp,id=usb,host=127.0.0.1,port={usb_port},localaddr=127.0.0.1",
            "-device", self.adapter(ADAPTER_SERIAL),
            "-chardev", f"socket,id=qmp,path={scratch / 'qmp.sock'}",
            "-mon", "chardev=qmp,mode=control",
        ]
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError as error:
            raise StageError(f"QEMU cannot be started: {error}")
        self.console = self._accept(console_listener, "console")
        self.qmp = self._accept(qmp_listener, "monitor")
        for endpoint, stream in [(uart_endpoint, self.uart), (usb_endpoint, self.usb)]:
            threading.Thread(target=stream.receive, args=(endpoint,), daemon=True).start()
        threading.Thread(target=self._read_console, daemon=True).start()
        self.qmp_file = self.qmp.makefile("rw", encoding="utf-8")
        self.qmp_file.readline()  # the greeting
        self.monitor("qmp_capabilities")

    @staticmethod
    def adapter(serial):
        # A datagram backend is never "connected", so the adapter must not wait for it.
        return (f"usb-serial,id=adapter,bus=xhci.0,port=1,chardev=usb,serial={serial},"
                "always-plugged=on")

    def _unix_listener(self, name):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(self.scratch / name))
        listener.listen(1)
        return listener

    @staticmethod
    def _datagram_endpoint():
        """Where a line's bytes arrive: a datagram for each write QEMU makes, none merged."""
        endpoint = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:  # room for a burst while the reader is away; root may go past the system's limit
            endpoint.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        except OSError:
            endpoint.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        endpoint.bind(("127.0.0.1", 0))
        return endpoint, endpoint.getsockname()[1]

    def _accept(self, listener, what):
        listener.settimeout(30)
        try:
            connection, _ = listener.accept()
        except OSError:
            output = self.process.stdout.read().decode(errors="replace") \
                if self.process.poll() is not None else ""
            raise StageError(f"QEMU did not connect its {what}: "
                             f"{output.strip().splitlines()[-1:] or 'no output'}")
        listener.close()
        connection.settimeout(None)
        return connection

    def _read_console(self):
        pending = b""
        while True:
            try:
                data = self.console.recv(4096)
            except OSError:
                data = b""
            if not data:
                with self.arrived:
                    self.lines.append(None)
                    self.arrived.notify_all()
                return
            self.log.write(data)
            self.log.flush()
            pending += data
            *complete, pending = pending.split(b"\n")
            with self.arrived:
                for line in complete:
                    text = line.decode(errors="replace").strip("\r\0 ")
                    if text.startswith("@@"):
                        self.lines.append(text)
                self.arrived.notify_all()

    def next_line(self, deadline):
        with self.arrived:
            while not self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return ""
                self.arrived.wait(left)
            return self.lines.popleft()

    def send(self, text):
        self.console.sendall(text.encode() + b"\n")

    def monitor(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.qmp_file.write(json.dumps(message) + "\n")
        self.qmp_file.flush()
        while True:
            answer = json.loads(self.qmp_file.readline())
            if "event" in answer:
                self.events.append(answer)
                continue
            if "error" in answer:
                raise StageError(f"QMP {command}: {answer['error'].get('desc')}")
            return answer.get("return")

    def unplug(self):
        self.events.clear()
        self.monitor("device_del", id="adapter")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(event.get("event") == "DEVICE_DELETED" and
                   event.get("data", {}).get("device") == "adapter" for event in self.events):
                return
            # An empty command brings in the events that came meanwhile.
            self.monitor("query-status")
            time.sleep(0.05)
        raise StageError("QEMU did not remove the adapter")

    def plug(self, serial):
        options = dict(item.split("=", 1) for item in self.adapter(serial).split(",")[1:])
        self.monitor("device_add", driver="usb-serial", **options)
        self.serial = serial

    def stop(self):
        try:
            self.send("poweroff")
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class Outcome:
    """One job's facts from the guest and the bytes each line carried meanwhile."""

    def __init__(self):
        self.results = collections.defaultdict(list)
        self.uart = b""
        self.uart_times = []
        self.usb = b""
        self.usb_times = []
        self.marks = {}
        self.finished = False

    def first(self, key, default=""):
        values = self.results.get(key)
        return values[0] if values else default

    def number(self, key, default=-1):
        try:
            return int(self.first(key))
        except ValueError:
            return default


def run_job(machine, job, actions=None, timeout=60):
    """Asks the guest for one job; actions answer its "@@wait WHAT" and "@@result KEY" lines."""
    actions = actions or {}
    outcome = Outcome()
    uart_start = machine.uart.size()
    usb_start = machine.usb.size()
    machine.send(job)
    name = job.split(" ", 1)[0]
    deadline = time.monotonic() + timeout
    while True:
        line = machine.next_line(deadline)
        if line is None or line == "":
            outcome.results["fatal"].append(f"job {name} did not end" if line == ""
                                            else "the machine went away")
            break
        if line.startswith("@@result "):
            key, _, value = line[len("@@result "):].partition(" ")
            outcome.results[key].append(value)
            if f"result {key}" in actions:
                actions[f"result {key}"](outcome)
        elif line.startswith("@@wait "):
            what = line[len("@@wait "):]
            if what in actions:
                actions[what](outcome)
            machine.send("")
        elif line == f"@@end {name}":
            outcome.finished = True
            break
    # The last bytes may still be on their way from the machine.
    for stream in (machine.uart, machine.usb):
        size = stream.size()
        for _ in range(40):
            time.sleep(0.05)
            if stream.size() == size:
                break
            size = stream.size()
    for stream in (machine.uart, machine.usb):
        if stream.dropped:
            outcome.results["fatal"].append(f"the host dropped {stream.dropped} datagrams of "
                                            f"{stream.name}")
    outcome.uart, outcome.uart_times = machine.uart.since(uart_start)
    outcome.usb, outcome.usb_times = machine.usb.since(usb_start)
    return outcome


# ---------------------------------------------------------------------------------------------
# What the cases read from the bytes


def counted_frames(data):
    """The numbers of frames sent by sendCountedFrame, and the first byte that breaks one."""
    numbers = []
    for offset in range(0, len(data) - len(data) % 3, 3):
        high, low, check = data[offset:offset + 3]
        number = high << 8 | low
        if check != high ^ low ^ 0xA5 or (numbers and number <= numbers[-1]):
            return numbers, offset
        numbers.append(number)
    return numbers, None if len(data) % 3 == 0 else len(data) - len(data) % 3


def frames_of(data):
    return [tuple(data[offset:offset + 3]) for offset in range(0, len(data) - 2, 3)]


def pace(data, times, seconds):
    """Rate and lead of a pacing run, at the host, over an ideal 9600 baud line.

    QEMU's emulated UART and adapter take bytes at once rather than at the baud rate, so what
    arrives shows the library's own pace: the rate it lets bytes go, and how far ahead of an
    ideal line it runs. That line takes the first byte as it arrives and one more every 1/960 s;
    the lead is how many bytes have arrived that it has not taken yet, the queue in front of it.
    The library's queue is 12 bytes; the bound of 13 leaves a byte for what this measurement
    cannot tell apart: the emulated machine's clock against the host's, and how long a byte
    takes from the library's write to the host.

    The run starts after one frame sent on its own and a pause, so that the first byte of the
    run leaves as fast as those after it (see the guest's pace job).
    """
    times = times[3:]  # after the first frame, sent on its own before the run
    if len(times) < 2:
        return None
    start = times[0]
    span = (times[-1] - start) / 1e9
    lead = max(index - LINE_RATE * (stamp - start) / 1e9 for index, stamp in enumerate(times))
    return {"rate": (len(times) - 1) / span if span > 0 else 0.0, "span": span, "lead": lead}


# ---------------------------------------------------------------------------------------------
# The cases: one row each, with its figure


class Case:
    def __init__(self, name, job, check):
        self.name = name
        self.job = job
        self.check = check  # outcome -> (passed, figure)


def line_of(outcome, line):
    return (outcome.uart, outcome.uart_times) if line == "ttyS1" else (outcome.usb,
                                                                      outcome.usb_times)


def opened(outcome):
    return outcome.first("opened") == "1", f"OPENCOM = {outcome.first('opened', '?')}"


def settings(outcome):
    wanted = "9600 8N1 raw flow=none"
    before, after = outcome.first("settings_before", "?"), outcome.first("settings", "?")
    return after == wanted and before != wanted, f"{before} -> {after}"


def dtr(outcome):
    low, high, uart = (outcome.first("dtr_after_0", "?"), outcome.first("dtr_after_1", "?"),
                       outcome.first("uart"))
    passed = low == "down" and high == "up"
    figure = f"DTR(0) {low}, DTR(1) {high}"
    if "uart" in outcome.results:
        flags = uart.split()[-1] if uart else "?"
        passed = passed and "DTR" in flags.split("|")
        figure += f"; /proc/tty/driver/serial {flags}"
    return passed, figure


def burst(line):
    def check(outcome):
        data, _ = line_of(outcome, line)
        in_order = data == bytes(range(240))
        return in_order, f"{len(data)} of 240 bytes, {'in order' if in_order else 'not as sent'}"
    return check


def pacing(line, seconds, bound):
    def check(outcome):
        data, times = line_of(outcome, line)
        figures = pace(data, times, seconds)
        numbers, broken = counted_frames(data)
        handed = outcome.number("frames")
        whole = broken is None and len(numbers) == handed
        if figures is None:
            return False, f"{len(data)} bytes"
        if bound == "rate":
            error = (figures["rate"] / LINE_RATE - 1) * 100
            return (abs(error) <= 3 and whole,
                    f"{figures['rate']:.1f} B/s ({error:+.2f} %) over {figures['span']:.1f} s, "
                    f"{len(numbers)} of {handed} frames{' whole' if whole else ', not whole'}")
        return figures["lead"] <= 13, f"{figures['lead']:.2f} bytes"
    return check


def refused(cause):
    def check(outcome):
        lines = outcome.results.get("stderr", [])
        passed = (outcome.first("opened") == "0" and outcome.number("stderr_lines") == 1 and
                  cause in lines[0])
        said = lines[0].split(": ", 2)[-1] if lines else "no line"
        return passed, f"OPENCOM = {outcome.first('opened', '?')}; {said[:70]}"
    return check


def console_unchanged(outcome):
    return outcome.first("watched") == "unchanged", f"settings {outcome.first('watched', '?')}"


def getty_refused(outcome):
    opens = outcome.results.get("opened", [])
    lines = outcome.results.get("stderr", [])
    passed = opens[:1] == ["0"] and lines and "getty" in lines[0]
    return passed, f"OPENCOM = {opens[0] if opens else '?'}; " + (
        lines[0].split(": ", 2)[-1][:70] if lines else "no line")


def getty_gone(outcome):
    opens = outcome.results.get("opened", [])
    return opens[1:2] == ["1"], f"OPENCOM = {opens[1] if len(opens) > 1 else '?'} once it is gone"


def stalled(outcome):
    numbers, broken = counted_frames(outcome.uart)
    gaps = [(first, second) for first, second in zip(numbers, numbers[1:]) if second != first + 1]
    dropped = sum(second - first - 1 for first, second in gaps)
    return (broken is None and dropped > 0 and outcome.first("tcooff") == "done",
            f"{dropped} frames dropped in {len(gaps)} gaps; "
            f"{'no frame cut' if broken is None else f'cut at byte {broken}'}")


def resumed(outcome):
    numbers, broken = counted_frames(outcome.uart)
    handed = outcome.number("frames")
    gaps = [index for index in range(1, len(numbers)) if numbers[index] != numbers[index - 1] + 1]
    after = len(numbers) - gaps[-1] if gaps else 0
    passed = (broken is None and gaps and numbers[-1] == handed - 1 and
              outcome.first("tcoon") == "done")
    return passed, (f"{after} whole frames after TCOON, up to the last handed over"
                    if passed else f"last frame {numbers[-1] if numbers else None} of {handed}")


def unplug_closed(outcome):
    lines = outcome.number("unplug_stderr_lines")
    passed = outcome.first("closed") == "yes" and lines == 1
    after = outcome.first("closed_after_node_went_ms")
    return passed, (f"{lines} line, closed" + (f" {after} ms after the node went" if after else
                                                "") if outcome.first("closed") == "yes"
                    else f"{lines} lines, not closed")


def node_back(outcome):
    return outcome.first("node") == "/dev/ttyUSB0", f"back as {outcome.first('node', '?')}"


def carried_on(outcome):
    """Whole frames from the re-plug on: the last level of each channel again, then new ones."""
    start = outcome.marks.get("replugged")
    if start is None or outcome.first("reopened") != "yes":
        return False, "not reopened by itself"
    after = outcome.usb[next((index for index, stamp in enumerate(outcome.usb_times)
                              if stamp >= start), len(outcome.usb)):]
    frames = frames_of(after)
    whole = len(after) % 3 == 0 and all(f[0] == 1 and 1 <= f[1] <= 8 for f in frames)
    handed = outcome.number("frames_handed")
    restored = frames[:8]
    expected_ok = sorted(f[1] for f in restored) == list(range(1, 9))
    for address, register, value in restored:
        last = max((number for number in range(handed) if number % 8 + 1 == register),
                   default=-9)
        expected_ok = expected_ok and value in (last & 0xFF, (last - 8) & 0xFF)
    new = frames[8:] == [(1, channel, 200 + channel) for channel in range(1, 9)]
    return (whole and expected_ok and new,
            f"reopened {outcome.first('reopened_after_ms')} ms after the node came back; "
            f"{len(frames)} frames, {'whole' if whole else 'not whole'}, levels "
            f"{'restored' if expected_ok else 'not restored'}, new frames "
            f"{'follow' if new else 'missing'}")


def other_adapter(outcome):
    start = outcome.marks.get("other_plugged")
    sent = sum(1 for stamp in outcome.usb_times if start is not None and stamp >= start)
    count = outcome.number("other_stderr_lines", 0)
    lines = outcome.results.get("stderr", [])[-count:] if count > 0 else []
    naming = [line for line in lines if OTHER_SERIAL in line]
    passed = (outcome.first("other_node") == "/dev/ttyUSB0" and
              outcome.first("other_opened") == "no" and sent == 0 and len(naming) == 1 and
              len(lines) == 1)
    return passed, (f"at {outcome.first('other_node', '?')}: opened "
                    f"{outcome.first('other_opened', '?')}, {sent} bytes, {len(naming)} of "
                    f"{len(lines)} lines naming {OTHER_SERIAL}")


UNPLUGS = 10
# At 115200 baud, with the sender at a real-time priority in the machine's one processor, the
# driver holds bytes whenever the adapter goes, and writes meet its disconnect half done: what a
# machine with two processors or more does at 9600 (see the guest's racingunplugs job).
FAST_UNPLUGS = 20
FAST_BAUD = 115200
SENDBYTE_BOUND_MS = 300 + 50  # the time-out, and a margin for the emulated machine
DISCONNECT_BOUND_MS = 1000
RACING_JOB = f"racingunplugs /dev/ttyUSB0 {FAST_UNPLUGS} {FAST_BAUD}"


def unplugs_sendbyte(count):
    """No SENDBYTE waits for the driver's close of an adapter that went while it was sending."""
    def check(outcome):
        longest = [int(value) for value in outcome.results.get("longest_sendbyte_ms", [])]
        closed = outcome.results.get("closed", [])
        passed = (len(longest) == count and closed == ["yes"] * count and
                  max(longest) <= SENDBYTE_BOUND_MS)
        return passed, (f"longest SENDBYTE {max(longest) if longest else '?'} ms over "
                        f"{len(longest)} of {count} unplugs ({closed.count('yes')} closed); "
                        f"bound {SENDBYTE_BOUND_MS} ms")
    return check


def in_flight(outcome):
    """Bytes each round handed over that never reached the host: what the driver still held
    when the adapter went, and the few handed after it. After a re-plug the library sends the
    eight levels again first."""
    marks = outcome.marks.get("replugs", [])
    handed = [int(value) for value in outcome.results.get("bytes_handed", [])]
    lost = []
    for index, mark in enumerate(marks[:len(handed)]):
        since = marks[index - 1] if index > 0 else 0
        arrived = sum(1 for stamp in outcome.usb_times if since <= stamp < mark)
        lost.append(handed[index] + (24 if index > 0 else 0) - arrived)
    return lost


def unplugs_disconnect(count):
    """The kernel's disconnect of the adapter is not held up by the library's close."""
    def check(outcome):
        times = [int(value) for value in outcome.results.get("disconnect_ms", [])]
        seen = [value for value in times if value >= 0]
        lost = in_flight(outcome)
        passed = len(seen) == count and max(seen) <= DISCONNECT_BOUND_MS
        return passed, (f"\"now disconnected\" after \"USB disconnect\": longest "
                        f"{max(seen) if seen else '?'} ms, {len(seen)} of {count} seen; handed, not "
                        f"arrived {min(lost) if lost else '?'} to "
                        f"{max(lost) if lost else '?'} bytes")
    return check


def unplugs_back(count):
    """The adapter is back at the host, its frames sent again, within 1 s of each re-plug."""
    def check(outcome):
        delays = []
        for mark in outcome.marks.get("replugs", []):
            first = next((stamp for stamp in outcome.usb_times if stamp >= mark), None)
            delays.append(None if first is None else (first - mark) / 1e6)
        seen = [delay for delay in delays if delay is not None]
        passed = len(seen) == count and max(seen) <= 1000
        return passed, (f"{len(seen)} of {len(delays)} re-plugs answered, the slowest after "
                        f"{max(seen):.0f} ms" if seen
                        else f"none of {len(delays)} re-plugs answered")
    return check


def close_during_reopen_said(outcome):
    """A close that began during the reopen leaves no "is back" line but a whole one."""
    lines = [line for line in outcome.results.get("stderr", []) if "is back" in line]
    false = [line for line in lines if "64 frames sent again" not in line]
    timed = outcome.results.get("timed", [])
    passed = timed == ["yes"] * 6 and not false
    return passed, (f"{len(timed)} closes, {timed.count('yes')} timed; {len(lines)} back lines, "
                    f"{len(false)} of them false" + (f": {false[0][-60:]}" if false else ""))


def close_during_reopen_held(outcome):
    held = outcome.results.get("held_after_close", []) + outcome.results.get("held_later", [])
    return held == ["no"] * 12, f"the port held after {held.count('yes')} of {len(held)} looks"


def ports_section(outcome, title):
    lines = outcome.results.get("ports", [])
    inside, found = False, []
    for line in lines:
        if line and not line.startswith(" "):
            inside = line.startswith(title)
        elif inside and line.strip():
            found.append(line.strip())
    return found


def ports_console(outcome):
    devices = ports_section(outcome, "Serial devices")
    block = []
    for line in devices:
        if line.startswith("/dev/"):
            block = [line]
        elif block and block[0].startswith("/dev/ttyS0 "):
            block.append(line)
            if line.startswith("refused:") and "console" in line:
                return True, "ttyS0 " + line[:60]
    return False, "ttyS0 not marked as the console"


def ports_no_chip(outcome):
    devices = [line.split()[0] for line in ports_section(outcome, "Serial devices")
               if line.startswith("/dev/")]
    passed = bool(devices) and "/dev/ttyS2" not in devices and "/dev/ttyS3" not in devices
    return passed, "listed: " + " ".join(devices)


def ports_usb(outcome):
    """The listing ends with how to use an adapter that no port maps to yet."""
    lines = [line.strip() for line in outcome.results.get("ports", [])]
    for index, line in enumerate(lines):
        if re.fullmatch(r"To use /dev/ttyUSB0 as COM\d:", line) and index + 1 < len(lines):
            return "/dev/ttyUSB0" in lines[index + 1], lines[index + 1]
    return False, "ttyUSB0 not offered"


PANEL_SCRIPT = ("type Text1(0) 11;click Ausgabe;click Command7;wait 800;click Command8;wait 400;"
                "click CommandCOM2;type Text1(0) 22;click Ausgabe;close")


def output_block(first):
    return [(1, channel, first if channel == 1 else 0) for channel in range(1, 9)]


def panel_ran(outcome):
    return (outcome.first("panel_exit") == "0" and
            any("driver: done" in line for line in outcome.results.get("panel", [])))


def panel_output(outcome):
    frames = frames_of(outcome.uart)
    passed = panel_ran(outcome) and frames[:8] == output_block(11)
    return passed, f"exit {outcome.first('panel_exit', '?')}; first block {frames[:1]}..."


def panel_random(outcome):
    frames = frames_of(outcome.uart)[8:]
    blocks = len(frames) // 8
    whole = (len(outcome.uart) % 3 == 0 and len(frames) % 8 == 0 and
             all(frame[:2] == (1, index % 8 + 1) for index, frame in enumerate(frames)))
    return (panel_ran(outcome) and whole and blocks >= 2,
            f"{blocks} whole random blocks, then nothing after random off" if whole
            else f"{len(frames)} frames, not whole blocks")


def panel_com2(outcome):
    frames = frames_of(outcome.usb)
    return (panel_ran(outcome) and frames == output_block(22),
            f"{len(frames)} frames on ttyUSB0" + (", the typed block" if frames ==
                                                  output_block(22) else ""))


def cases(quick):
    seconds = 3 if quick else 10
    table = []
    for line, device in [("ttyS1", "/dev/ttyS1"), ("ttyUSB0", "/dev/ttyUSB0")]:
        job = f"line {device}"
        table += [
            Case(f"{line}: OPENCOM gives 1", job, opened),
            Case(f"{line}: raw 9600 8N1, no flow control, after other settings", job, settings),
            Case(f"{line}: DTR up after DTR(1)", job, dtr),
            Case(f"{line}: a 240-byte burst arrives whole and in order", job, burst(line)),
        ]
    for line, device in [("ttyS1", "/dev/ttyS1"), ("ttyUSB0", "/dev/ttyUSB0")]:
        job = f"pace {device} {seconds}"
        table += [
            Case(f"{line}: {seconds} s flat out at 960 B/s +-3 %", job,
                 pacing(line, seconds, "rate")),
            Case(f"{line}: lead over an ideal line at most 13 bytes", job,
                 pacing(line, seconds, "lead")),
        ]
    table += [
        Case("console: COM1 (ttyS0) gives 0 and the console line", "console",
             refused("the system console")),
        Case("console: its settings unchanged", "console", console_unchanged),
        Case("no chip: COM3 (ttyS2) gives the no-UART line", "nochip", refused("no UART")),
        Case("getty on ttyS1: refused, the line names getty", "getty", getty_refused),
        Case("getty on ttyS1: opens once the getty is gone", "getty", getty_gone),
        Case("stuck ttyS1 (TCOOFF 2 s): frames dropped whole", "stall /dev/ttyS1", stalled),
        Case("stuck ttyS1: after TCOON only whole frames", "stall /dev/ttyS1", resumed),
        Case("korvel-ports: ttyS0 marked as the console", "ports", ports_console),
        Case("korvel-ports: ttyS2 and ttyS3 left out", "ports", ports_no_chip),
        Case("korvel-ports: ttyUSB0 offered", "ports", ports_usb),
        Case("panel: output reaches COM1 (ttyS1)", f"panel {PANEL_SCRIPT}", panel_output),
        Case("panel: random on sends whole blocks, off stops", f"panel {PANEL_SCRIPT}",
             panel_random),
        Case("panel: COM2 button moves output to ttyUSB0", f"panel {PANEL_SCRIPT}", panel_com2),
        Case("unplug while sending: one stderr line, port closed", "unplug /dev/ttyUSB0",
             unplug_closed),
        Case("unplug: the node comes back as /dev/ttyUSB0", "unplug /dev/ttyUSB0", node_back),
        Case("re-plug: carries on by itself, whole frames, levels", "unplug /dev/ttyUSB0",
             carried_on),
        Case(f"re-plug: another adapter ({OTHER_SERIAL}) is not used", "unplug /dev/ttyUSB0",
             other_adapter),
        Case(f"{UNPLUGS} unplugs while sending: no SENDBYTE over time-out + 50 ms",
             f"unplugs /dev/ttyUSB0 {UNPLUGS}", unplugs_sendbyte(UNPLUGS)),
        Case(f"{UNPLUGS} unplugs while sending: back within 1 s of each re-plug",
             f"unplugs /dev/ttyUSB0 {UNPLUGS}", unplugs_back(UNPLUGS)),
        Case(f"{FAST_UNPLUGS} unplugs at {FAST_BAUD}, racing: SENDBYTE within time-out + 50",
             RACING_JOB, unplugs_sendbyte(FAST_UNPLUGS)),
        Case(f"{FAST_UNPLUGS} unplugs at {FAST_BAUD}, racing: the kernel's disconnect in 1 s",
             RACING_JOB, unplugs_disconnect(FAST_UNPLUGS)),
        Case(f"{FAST_UNPLUGS} unplugs at {FAST_BAUD}, racing: back within 1 s of each re-plug",
             RACING_JOB, unplugs_back(FAST_UNPLUGS)),
        Case("close during a reopen, both orders: no false \"is back\" line",
             "closereopen /dev/ttyUSB0", close_during_reopen_said),
        Case("close during a reopen, both orders: nothing open after it",
             "closereopen /dev/ttyUSB0", close_during_reopen_held),
    ]
    return table


def host_actions(machine, job):
    """What the host does while a job runs: the hands on the adapter of the unplug jobs."""
    if job.startswith("unplugs") or job.startswith("racingunplugs"):
        def unplug_when_sending(outcome):
            start = machine.usb.size()
            deadline = time.monotonic() + 5
            while machine.usb.size() < start + 300 and time.monotonic() < deadline:
                time.sleep(0.01)
            machine.unplug()

        def replug_marked(outcome):
            outcome.marks.setdefault("replugs", []).append(time.time_ns())
            machine.plug(machine.serial)

        return {"result sending": unplug_when_sending, "replug": replug_marked}
    if job.startswith("closereopen"):
        return {"unplug": lambda outcome: machine.unplug(),
                "replug": lambda outcome: machine.plug(machine.serial)}
    if not job.startswith("unplug"):
        return {}

    def unplug_while_sending(outcome):
        start = machine.usb.size()
        deadline = time.monotonic() + 5
        while machine.usb.size() < start + 300 and time.monotonic() < deadline:
            time.sleep(0.01)
        machine.unplug()

    def replug(outcome):
        outcome.marks["replugged"] = time.time_ns()
        machine.plug(ADAPTER_SERIAL)

    def plug_other(outcome):
        outcome.marks["other_plugged"] = time.time_ns()
        machine.plug(OTHER_SERIAL)

    return {"result sending": unplug_while_sending, "replug": replug,
            "unplug-again": lambda outcome: machine.unplug(), "plug-other": plug_other}


def print_row(name, verdict, figure):
    print(f"| {name:<62} | {verdict:<7} | {figure}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=Path, help="the release build folder")
    parser.add_argument("--quick", action="store_true",
                        default=os.environ.get("LANTERIX_VM_QUICK") == "1",
                        help="3 s pacing runs instead of 10 s (LANTERIX_VM_QUICK=1)")
    parser.add_argument("--skip", default=os.environ.get("LANTERIX_VM_SKIP", ""),
                        help="rows whose name matches this regular expression are not run "
                             "(LANTERIX_VM_SKIP)")
    parser.add_argument("--cache", type=Path, default=Path(os.environ.get(
        "LANTERIX_VM_CACHE", Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) /
        "lanterix-vm")), help="where the kernel is kept between runs (LANTERIX_VM_CACHE)")
    arguments = parser.parse_args()

    began = time.monotonic()
    table = cases(arguments.quick)
    skipped = [case for case in table if arguments.skip and re.search(arguments.skip, case.name)]
    build = arguments.build.resolve()
    log_path = build / "vm-stage-console.log"
    with tempfile.TemporaryDirectory(prefix="lanterix-vm-") as scratch_name, \
            open(log_path, "wb") as log:
        scratch = Path(scratch_name)
        machine = None
        try:
            if shutil.which("qemu-system-x86_64") is None:
                raise StageError("qemu-system-x86_64 is not installed (qemu-system-x86)")
            package, kernel = kernel_files(arguments.cache)
            initramfs = make_initramfs(build, kernel, scratch)
            print(f"vm stage: booting the emulated machine on {package} (QEMU without "
                  f"acceleration, 10 to 20 s)", flush=True)
            machine = Machine(kernel / "vmlinuz", initramfs, scratch, log)
            line = machine.next_line(time.monotonic() + BOOT_SECONDS)
            if line != "@@ready":
                raise StageError(f"the emulated machine did not boot within {BOOT_SECONDS} s "
                                 f"(console in {log_path.name})")
            booted = time.monotonic() - began
            print(f"vm stage: {package} on QEMU (TCG), ready after {booted:.1f} s; "
                  f"console in {log_path}", flush=True)
            print_row("case", "result", "figure")
            print(f"|{'-' * 64}|{'-' * 9}|{'-' * 40}", flush=True)
            outcomes = {}
            failed = 0
            for case in table:
                if case in skipped:
                    print_row(case.name, "skipped", "")
                    continue
                if case.job not in outcomes:
                    # The guest ends its unplugs job after 90 s, however many rounds are left.
                    outcomes[case.job] = run_job(machine, case.job,
                                                 host_actions(machine, case.job),
                                                 180 if "unplugs" in case.job else 60)
                outcome = outcomes[case.job]
                if outcome.results.get("fatal"):
                    passed, figure = False, "; ".join(outcome.results["fatal"])
                else:
                    passed, figure = case.check(outcome)
                failed += 0 if passed else 1
                print_row(case.name, "pass" if passed else "FAIL", figure)
        except StageError as error:
            print(f"vm stage: cannot run: {error}", flush=True)
            return 1
        finally:
            if machine is not None:
                machine.stop()
    spent = time.monotonic() - began
    ran = len(table) - len(skipped)
    print(f"vm stage: {ran - failed} of {ran} rows passed, {len(skipped)} skipped, "
          f"in {spent:.0f} s", flush=True)
    if spent > STAGE_SECONDS:
        print(f"vm stage: took longer than {STAGE_SECONDS} s", flush=True)
        return 1
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
