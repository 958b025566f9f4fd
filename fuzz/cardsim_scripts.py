#!/usr/bin/env python3
"""Random cardsim command scripts, run against a (sanitizer) build of cardsim.

Each script boots a card (a board variant picked at random), then acts as a
careless user space and outside world: it opens every device node, sends
ioctl numbers taken from the drivers' command tables and random ones with odd
buffers and raw pointers, reads, writes, polls, maps at odd lengths and
offsets, pokes the maps, unloads modules under open files and loads them
again, and drives the hardware models' actions.  What the card is made of
(device nodes, modules, /proc and /sys files, model actions) is found by
asking cardsim itself at the start, so new drivers are covered without
changes here.

A finding is a sanitizer report, a kernel BUG/WARNING or lock report, a
panic, an internal error, a crash, a hang, or a command that stays blocked
through cardsim's interrupt (its exit status 4: a deadlock, as a rule).  Each failing script is kept in
the output folder as a reproducer (replay it with --replay FILE, or with
cardsim --script FILE); once the fault is mended, the reproducer goes into
fuzz/repro/, which scripts/card.sh test-sanitize replays every time.  Runs
are reproducible: script i of seed S is the same script for the same tree.

  fuzz/cardsim_scripts.py --cardsim build-sanitize/bin/cardsim --seed 1 --scripts 40
  fuzz/cardsim_scripts.py --cardsim build-sanitize/bin/cardsim --replay fuzz/repro/*.txt
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import time

BOARDS = ["spire", "quill200", "quill400"]
# cardsim's own exit codes: 0 ok, 1 a failed command, 2 usage, 3 machine
# stopped, 4 a command blocked even through the watchdog's signal ("a
# command is blocked and cannot be interrupted; giving up": a deadlock or
# an uninterruptible wait that nothing ends).  A sanitizer report ends it
# with SANITIZER_EXIT, distinct from all of these.
CARDSIM_STUCK = 4
SANITIZER_EXIT = 86
SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:exitcode=%d:abort_on_error=0" % SANITIZER_EXIT,
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:exitcode=%d" % SANITIZER_EXIT,
}
# What the kernel or the sanitizers print when something is wrong.
FAULT_MARKS = [
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer",
    "kernel BUG at", "BUG: ", "WARNING: at ", "possible circular locking", "possible recursive locking",
    "Unable to handle kernel paging request", "Bad page state", "error: internal:",
    "machine stopped: panic", "Kernel panic",
]
SCRIPT_TIMEOUT = 180   # seconds of real time for one script (a hang is a finding)
MARK = "/zz_fuzz_mark"


# ---- What the card offers ------------------------------------------------------------------
def run_cardsim(cardsim, board, text, timeout=SCRIPT_TIMEOUT):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
        path = f.name
    env = dict(os.environ)
    env.update(SANITIZER_ENV)
    try:
        p = subprocess.run([cardsim, "--board", board, "--script", path], capture_output=True, text=True,
                           errors="replace", timeout=timeout, env=env)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return None, out, err
    finally:
        os.unlink(path)


def sections(cardsim, board, commands):
    """Runs the commands, each after a marker; returns their outputs."""
    text = "".join("ls %s%d\n%s\n" % (MARK, i, c) for i, c in enumerate(commands))
    rc, out, err = run_cardsim(cardsim, board, text, timeout=120)
    why = finding(rc, out, err)
    if why:   # the probes are scripts too
        keep("discovery-%s-%d" % (board, abs(hash(text)) % 100000), "# cardsim fuzz script (board %s)\n" % board + text,
             why, out, err)
    parts = [[] for _ in commands]
    cur = None
    for line in out.splitlines():
        m = re.match(r"error: ls %s(\d+):" % re.escape(MARK), line)
        if m:
            cur = int(m.group(1))
        elif cur is not None and not re.match(r"<\d>", line):
            parts[cur].append(line)
    return parts


def listing(lines):
    return [l for l in lines if l and not l.startswith("error:")]


DELIBERATE_CRASH = {"/proc/sysrq-crash"}


class Card:
    """Device nodes, files, modules and model actions of one board variant."""

    def __init__(self, cardsim, board, ioctls):
        self.board = board
        dev, mods, help_text, models = sections(cardsim, board, ["ls /dev", "lsmod", "help", "hw list"])
        self.devs = ["/dev/" + n.rstrip("/") for n in listing(dev) if not n.endswith("/")]
        self.modules = [l.split()[0] for l in mods[1:] if l.strip()]
        self.models = listing(models)
        self.actions = parse_actions(help_text, self.models)
        # /proc/sysrq-crash crashes the kernel on any write by design: a
        # script that reached it would only find the crash it asked for.
        self.files = [f for f in self.walk(cardsim, ["/proc", "/sys/module", "/sys/class", "/sys/bus"], depth=3)
                      if f not in DELIBERATE_CRASH]
        # The nodes that take a mapping at all, so maps get poked.
        tries = sections(cardsim, board, ["open %s rdwr nonblock\nmmap 3 4096\nclose 3" % d for d in self.devs])
        self.mappable = [d for d, out in zip(self.devs, tries) if any(l.startswith("map ") for l in out)]
        # Which opens work, as root and as a user, and which nodes take one
        # open at a time: the script then knows the descriptors it holds.
        self.opens = set()
        self.single = set()
        paths = self.devs + self.files[:80]
        for who in ("root", "user"):
            tries = ["as %s\nopen %s%s nonblock\nclose 3" % (who, p, m) for p in paths for m in OPEN_MODES]
            for (p, m), out in zip([(p, m) for p in paths for m in OPEN_MODES], sections(cardsim, board, tries)):
                if "fd 3" in out:
                    self.opens.add((who, p, m))
        twice = sections(cardsim, board, ["open %s rdwr nonblock\nopen %s rdwr nonblock\nclose 4\nclose 3" % (d, d)
                                          for d in self.devs])
        self.single = {d for d, out in zip(self.devs, twice) if "fd 3" in out and "fd 4" not in out}
        # Which of the drivers' numbers each node knows (anything but ENOTTY).
        def probe(d):
            probes = ["open %s rdwr nonblock\nioctl 3 0x%08x out %d\nclose 3" % (d, c, max(1, (c >> 16) & 0x1FFF))
                      for c in ioctls]
            outs = sections(cardsim, board, probes)
            return [c for c, out in zip(ioctls, outs) if out and not any("ENOTTY" in l for l in out)
                    and any(l.startswith("rc=") for l in out)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            self.dev_ioctls = {d: k for d, k in zip(self.devs, pool.map(probe, self.devs)) if k}

    def walk(self, cardsim, roots, depth):
        files, dirs = [], list(roots)
        for _ in range(depth):
            if not dirs:
                break
            outs = sections(cardsim, self.board, ["ls " + d for d in dirs])
            nxt = []
            for d, out in zip(dirs, outs):
                for n in listing(out):
                    (nxt if n.endswith("/") else files).append(d + "/" + n.rstrip("/"))
            dirs = nxt[:200]
        return files[:400]


def parse_actions(help_lines, models):
    """'  cpld raise local|chassis|card   one edge ...' -> ('cpld', ['raise', 'local|chassis|card'])."""
    acts = []
    started = False
    for line in help_lines:
        if line.startswith("Hardware models"):
            started = True
            continue
        if not started or not line.startswith("  "):
            continue
        usage = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        words = usage.split()
        if len(words) < 2 or words[0] not in models or words[1].endswith(":"):
            continue
        # A long usage runs into its description after one space: the
        # description starts at the first plain word after a placeholder.
        args, seen_placeholder = [], False
        for w in words[2:]:
            plain = re.fullmatch(r"[a-z][a-z-]*", w) is not None
            if plain and seen_placeholder:
                break
            seen_placeholder |= not plain
            args.append(w)
        acts.append((words[0], [words[1]] + args))
    return acts


# ---- Random values ---------------------------------------------------------------------------
OPEN_MODES = ["", " rdonly", " wronly", " rdwr"]
ODD_ADDRS = [0, 1, 3, 0x1000, 0x7FFFFFFF, 0xBFFFFFFC, 0xBFFFFFFF, 0xC0000000, 0xFFFFFFFF, 0xFFFFF000,
             0x10000000, 0x0FFFFFFF]


def rnd_u32(r):
    return r.choice([0, 1, 2, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, r.getrandbits(32),
                     r.getrandbits(8), r.getrandbits(16)])


def rnd_num(r):
    v = rnd_u32(r)
    if r.random() < 0.05:
        v = r.getrandbits(40)        # more than 32 bits: must be refused, not cut
    return r.choice(["%d" % v, "0x%x" % v]) if r.random() < 0.97 else r.choice(["-1", "0x", "zz", "99999999999999999999"])


def rnd_hex(r, n=None):
    if n is None:
        n = r.choice([0, 1, 2, 3, 4, 5, 8, 12, 16, 20, 24, 32, 60, 64, 100, 128, 256, 1500, 4096])
    kind = r.random()
    if kind < 0.3:
        data = bytes(n)
    elif kind < 0.45:
        data = b"\xff" * n
    else:
        data = bytes(r.getrandbits(8) for _ in range(n))
    return data.hex()


def rnd_count(r):
    return r.choice([0, 1, 2, 3, 4, 7, 8, 16, 64, 100, 512, 4096, 4097, 65536, 1048576, r.randrange(1, 2048)])


def placeholder(r, word):
    """A value for one word of a model action's usage."""
    opt = word.startswith("[") and word.endswith("]")
    w = word.strip("[]")
    if opt and r.random() < 0.4:
        return None
    if "|" in w:
        return r.choice(w.split("|") + ([r.choice(["bogus", "7", ""])] if r.random() < 0.05 else []))
    if w == "HEX":
        return rnd_hex(r, r.choice([0, 1, 14, 40, 60, 64, 65, 100, 128, 256, 1000, 1514, 1518, 2048, 9000]))
    if w == "RING":
        return str(r.choice([0, 1, 2, 2, 3, 7, 255]))
    if w in ("K", "N"):
        return str(r.choice([0, 1, 2, 5, 16, 64, 1000]))
    if w == "SLOT":
        return str(r.choice([0, 1, 2, 3, 4, 5, 8, 31, 99]))
    if w in ("BUS",):
        return str(r.choice([0, 1, 2, 3, 255]))
    if w in ("DEV",):
        return str(r.choice([0, 1, 2, 3, 31, 32]))
    if w in ("FN",):
        return str(r.choice([0, 1, 7, 8]))
    if w in ("REG", "OFF"):
        return "0x%x" % r.choice([0, 4, 8, 0x10, 0x3C, 0x40, 0x100, 0xFFC, 0x1000, 0x133008, r.randrange(0, 0x200) * 4,
                                  r.getrandbits(32), r.randrange(0, 0x400)])
    if w == "SIZE":
        return str(r.choice([1, 2, 4, 8, 3, 0]))
    if w in ("VENDOR", "DEVICE"):
        return "0x%04x" % r.getrandbits(16)
    if w == "BITS" or w == "VALUE" or w == "V" or w == "ADDR":
        return rnd_num(r)
    if w.isupper():
        return rnd_num(r)
    return w   # a literal word (clear, on, off...)


def driver_ioctls(src):
    """ioctl numbers of the drivers' command tables: 32-bit literals in the
    PowerPC encoding (direction in bits 31..29, a type byte in 15..8)."""
    cmds = set()
    for root, _, names in os.walk(os.path.join(src, "src")):
        for n in names:
            if not n.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(root, n), errors="replace") as f:
                text = f.read()
            if "ioctl" not in text:
                continue
            for m in re.finditer(r"\b0x([0-9A-Fa-f]{8})u?\b", text):
                v = int(m.group(1), 16)
                if v >> 29 in (1, 2, 4, 6) and (v >> 8) & 0xFF:
                    cmds.add(v)
    return sorted(cmds)


# ---- Scripts -----------------------------------------------------------------------------------
class Gen:
    def __init__(self, r, card, ioctls):
        self.r, self.card, self.ioctls = r, card, ioctls
        self.fds = []          # the descriptors cardsim is expected to have handed out
        self.maps = 0
        self.loaded = list(card.modules)
        self.unloaded = []
        self.who = "root"
        self.held = {}         # fd -> path

    def fd(self):
        r = self.r
        if self.fds and r.random() < 0.9:
            # Opens that failed hand out no descriptor: the lowest are the surest.
            return str(r.choice(sorted(self.fds)[:4] if r.random() < 0.6 else self.fds))
        return str(r.choice([0, 1, 2, 3, 4, 40, 1023, 1024, 99999]))

    def opened(self, path, mode):
        """Notes the descriptor an open hands out, when it will; returns a comment for the script."""
        if (self.who, path, mode) not in self.card.opens:
            return ""
        if path in self.card.single and path in self.held.values():
            return ""
        fd = self.next_fd()
        self.fds.append(fd)
        self.held[fd] = path
        return "   # fd %d" % fd

    def next_fd(self):
        n = 3
        while n in self.fds:
            n += 1
        return n

    def ioctl_cmd(self, fd):
        r = self.r
        p = r.random()
        own = self.card.dev_ioctls.get(self.held.get(int(fd)) if fd.isdigit() else None)
        if own and p < 0.6:
            c = r.choice(own)
        elif self.ioctls and p < 0.7:
            c = r.choice(self.ioctls)
        elif self.ioctls and p < 0.85:
            c = r.choice(self.ioctls) ^ (1 << r.randrange(0, 32))   # a near miss: other size, direction or number
        else:
            c = rnd_u32(r)
        return "0x%08x" % (c & 0xFFFFFFFF)

    def ioctl_arg(self, cmd):
        r = self.r
        size = (int(cmd, 16) >> 16) & 0x1FFF
        p = r.random()
        if p < 0.15:
            return ""
        if p < 0.3:
            return " value " + rnd_num(r)
        if p < 0.5:
            return " in " + rnd_hex(r, max(1, r.choice([size, size, size - 1, size + 1, 1, 4, 64])))
        if p < 0.7:
            return " inout " + rnd_hex(r, max(1, r.choice([size, size, size - 1, 4, 64])))
        if p < 0.85:
            return " out %d" % r.choice([size, size, 0, 1, 4, 4096])
        return " ptr 0x%x" % (r.choice(ODD_ADDRS) if r.random() < 0.8 else r.getrandbits(32))

    def command(self):
        r, card = self.r, self.card
        kinds = [("open", 12), ("close", 4), ("read", 10), ("write", 8), ("ioctl", 26), ("compat", 4),
                 ("poll", 5), ("mmap", 5), ("peek", 4), ("poke", 4), ("module", 4), ("hw", 12),
                 ("reg", 3), ("cred", 2), ("sleep", 2), ("cat", 4), ("echo", 2), ("dmesg", 1), ("unload", 2)]
        kind = r.choices([k for k, _ in kinds], [w for _, w in kinds])[0]
        if kind == "open" or not self.fds and kind in ("read", "write", "ioctl", "poll", "mmap", "close"):
            path = r.choice(card.devs) if card.devs and r.random() < 0.85 else r.choice(card.files or ["/proc/cpuinfo"])
            mode = r.choice(OPEN_MODES + [" rdwr", " rdwr"])
            # Blocking reads wait 2 s of real time each: mostly non-blocking.
            nb = " nonblock" if r.random() < 0.8 else ""
            return "open %s%s%s" % (path, mode, nb) + self.opened(path, mode)
        if kind == "close":
            fd = self.fd()
            if fd.isdigit() and int(fd) in self.fds:
                self.fds.remove(int(fd))
                self.held.pop(int(fd), None)
            return "close " + fd
        if kind == "read":
            return "read %s %d" % (self.fd(), rnd_count(r))
        if kind == "write":
            return "write %s %s" % (self.fd(), rnd_hex(r) or "00")
        if kind in ("ioctl", "compat"):
            fd = self.fd()
            cmd = self.ioctl_cmd(fd)
            return "%s %s %s%s" % ("ioctl" if kind == "ioctl" else "compat_ioctl", fd, cmd, self.ioctl_arg(cmd))
        if kind == "poll":
            return "poll %s %d" % (self.fd(), r.choice([0, 0, 1, 10, 100]))
        if kind == "mmap":
            length = r.choice([0, 1, 4095, 4096, 4096, 8192, 0x10000, 0x100000, 0x1000000, r.getrandbits(32)])
            off = r.choice(["", " 0", " 4096", " 0x1000", " 0x100000", " 1", " 0xFFFFF000", " 0x%x" % (r.getrandbits(20) << 12)])
            if card.mappable and r.random() < 0.6:
                # A mappable node opened just for it, at a length that works.
                path = r.choice(card.mappable)
                fd = self.next_fd()
                opened = self.opened(path, " rdwr")
                self.maps += 1
                return "open %s rdwr%s\nmmap %d %d%s" % (path, opened, fd, r.choice([4096, 8192, length]),
                                                          r.choice(["", " 0", off]))
            return "mmap %s %d%s" % (self.fd(), length, off)
        if kind in ("peek", "poke"):
            m = r.randrange(0, self.maps + 2)
            off = r.choice([0, 1, 4, 0xFFC, 0xFFF, 0x1000, 0x1FFC, 0x10000, r.getrandbits(20), 0xFFFFFFFF])
            if kind == "peek":
                return "peek %d %d %d" % (m, off, r.choice([0, 1, 4, 8, 64, 4096, 4097]))
            return "poke %d %d %s" % (m, off, rnd_hex(r, r.choice([1, 2, 4, 8, 64])))
        if kind == "unload" and card.modules:
            return self.unload_under_open_files()
        if kind == "module":
            if self.loaded and (r.random() < 0.6 or not self.unloaded):
                m = r.choice(self.loaded)
                # Whether it goes depends on its users and open files: guess.
                if r.random() < 0.5:
                    self.loaded.remove(m)
                    self.unloaded.append(m)
                return "rmmod " + m
            m = r.choice(self.unloaded or card.modules or ["boardctl"])
            if m in self.unloaded:
                self.unloaded.remove(m)
                self.loaded.append(m)
            params = "" if r.random() < 0.8 else " %s=%s" % (r.choice(["debug", "bogus", "rings", "x"]), rnd_num(r))
            return "insmod " + m + params
        if kind == "hw" and card.actions:
            name, words = r.choice(card.actions)
            vals = [v for v in (placeholder(r, w) for w in words) if v is not None]
            return " ".join(["hw", name] + vals)
        if kind in ("reg", "hw"):
            name = r.choice(card.models or ["cpld"])
            act = r.choice(["get", "set", "log", "clear"])
            if act == "get":
                return "hw %s get %s" % (name, placeholder(r, "OFF"))
            if act == "set":
                return "hw %s set %s %s" % (name, placeholder(r, "OFF"), rnd_num(r))
            if act == "log":
                return "hw %s log %d" % (name, r.choice([0, 1, 5, 100]))
            return "hw %s clear" % name
        if kind == "cred":
            self.who = r.choice(["user", "root", "root"])
            return "as " + self.who
        if kind == "sleep":
            return "sleep %d" % r.choice([0, 1, 10, 100, 1000, 5000])
        if kind == "cat":
            return "cat " + r.choice(card.files or ["/proc/cpuinfo"])
        if kind == "echo":
            return "echo %s > %s" % (r.choice(["0", "1", "-1", "4294967296", "abc", "0x10", "1 2 3"]),
                                     r.choice(card.files or ["/proc/sys/x"]))
        return "dmesg -c"

    def use(self, fd):
        r = self.r
        return r.choice(["read %d %d" % (fd, rnd_count(r)), "poll %d 0" % fd, "write %d %s" % (fd, rnd_hex(r, 4)),
                         "ioctl %d %s out 4" % (fd, self.ioctl_cmd(str(fd))), "mmap %d 4096" % fd])

    def unload_under_open_files(self):
        """Files held open (mostly /proc and /sys ones, which do not pin a
        module) while a module and its users go and come back, used in
        between and after."""
        r, card = self.r, self.card
        lines, held = [], []
        for _ in range(r.randint(1, 3)):
            path = r.choice(card.files) if card.files and r.random() < 0.7 else r.choice(card.devs)
            mode = r.choice(OPEN_MODES)
            note = self.opened(path, mode)
            lines.append("open %s%s nonblock%s" % (path, mode, note))
            if note:
                held.append(self.fds[-1])
        gone = card.modules[:r.randrange(len(card.modules)) + 1]   # lsmod order: users before what they use
        lines += ["rmmod " + m for m in gone]
        lines += [self.use(fd) for fd in held for _ in range(r.randint(1, 3))]
        lines += ["insmod " + m for m in reversed(gone)]
        lines += [self.use(fd) for fd in held]
        if r.random() < 0.5:
            for fd in held:
                lines.append("close %d" % fd)
                self.fds.remove(fd)
                self.held.pop(fd, None)
        return "\n".join(lines)

    def script(self, n):
        lines = ["# cardsim fuzz script (board %s)" % self.card.board]
        lines += [self.command() for _ in range(n)]
        # Everything closed and the modules gone at the end, so leaks and
        # faults of the release and exit paths are seen too.
        lines += ["close %d" % fd for fd in sorted(self.fds)]
        lines += ["rmmod " + m for m in self.card.modules]   # lsmod lists the users first
        return "\n".join(lines) + "\n"


# ---- Running ---------------------------------------------------------------------------------
OUT_DIR = "cardsim-fuzz-findings"
FOUND = []


def keep(name, text, why, out, err):
    """Keeps a failing script and its output as a reproducer."""
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, name + ".txt")
    with open(path, "w") as f:
        f.write(text)
    with open(path[:-4] + ".log", "w") as f:
        f.write(out[-20000:] + "\n---- stderr\n" + err[-20000:])
    FOUND.append((path, why))
    print("finding: %s: %s" % (path, why), flush=True)

def finding(rc, out, err):
    """What went wrong, or None."""
    if rc is None:
        return "hang (no end within %d s)" % SCRIPT_TIMEOUT
    text = out + "\n" + err
    for mark in FAULT_MARKS:
        i = text.find(mark)
        if i >= 0:
            line = text[i:].split("\n", 1)[0].strip()[:200]
            j = text.find("card memory: ")
            return line + ("; " + text[j:].split("\n", 1)[0].strip()[:200] if j >= 0 else "")
    if rc == CARDSIM_STUCK:
        line = next((l for l in out.splitlines() if "cannot be interrupted" in l), "exit %d" % rc)
        return "deadlock: " + line.replace("error: ", "", 1).strip()[:200]
    if rc == SANITIZER_EXIT:
        return "sanitizer exit without a report"
    if rc < 0:
        return "killed by signal %d" % -rc
    if rc not in (0, 1, 3):
        return "exit code %d" % rc
    return None


def run_one(cardsim, board, text):
    rc, out, err = run_cardsim(cardsim, board, text)
    return finding(rc, out, err), out, err


def board_of(text, default):
    m = re.match(r"# cardsim fuzz script \(board (\w+)\)", text)
    return m.group(1) if m else default


def minimize(cardsim, board, text, why, budget):
    """Drops commands while the same kind of fault remains."""
    head, body = text.splitlines()[:1], text.splitlines()[1:]
    kind = why.split(":")[0]
    chunk = max(1, len(body) // 2)
    while chunk >= 1 and budget > 0:
        i, changed = 0, False
        while i < len(body) and budget > 0:
            trial = body[:i] + body[i + chunk:]
            budget -= 1
            f, _, _ = run_one(cardsim, board, "\n".join(head + trial) + "\n")
            if f and f.split(":")[0] == kind:
                body, changed = trial, True
            else:
                i += chunk
        if not changed:
            chunk //= 2
    return "\n".join(head + body) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cardsim", required=True, help="the cardsim program (a sanitizer build)")
    ap.add_argument("--src", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    help="the source tree whose drivers give the ioctl numbers")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scripts", type=int, default=20, help="how many scripts")
    ap.add_argument("--commands", type=int, default=60, help="random commands in each script")
    ap.add_argument("--boards", default=",".join(BOARDS))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--time-limit", type=float, default=0, help="start no script after this many seconds")
    ap.add_argument("--out", default="cardsim-fuzz-findings", help="where failing scripts are kept")
    ap.add_argument("--minimize", type=int, default=0, help="runs allowed to shrink each failing script")
    ap.add_argument("--replay", nargs="*", help="run these scripts instead of generating")
    a = ap.parse_args()
    boards = a.boards.split(",")
    start = time.time()
    global OUT_DIR
    OUT_DIR = a.out

    if a.replay is not None:
        bad = 0
        for path in a.replay:
            with open(path) as f:
                text = f.read()
            why, _, _ = run_one(a.cardsim, board_of(text, boards[0]), text)
            print("%s: %s" % (path, why or "ok"))
            bad += why is not None
        print("replayed %d scripts, %d findings" % (len(a.replay), bad))
        return 1 if bad else 0

    ioctls = driver_ioctls(a.src)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(boards)) as pool:
        cards = dict(zip(boards, pool.map(lambda b: Card(a.cardsim, b, ioctls), boards)))
    for b, c in cards.items():
        print("board %s: %d device nodes (%d mappable, %d with known ioctls), %d files, %d modules, %d model "
              "actions; %d ioctl numbers from the drivers" % (b, len(c.devs), len(c.mappable), len(c.dev_ioctls),
                                                               len(c.files), len(c.modules), len(c.actions), len(ioctls)))
        if not c.devs:
            print("error: no device nodes found on %s (is %s a working cardsim?)" % (b, a.cardsim))
            return 2

    def make(i):
        r = random.Random("%d/%d" % (a.seed, i))
        board = r.choice(boards)
        return board, Gen(r, cards[board], ioctls).script(a.commands)

    findings, commands, ran = FOUND, 0, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        pending = {}
        i = 0
        while i < a.scripts or pending:
            while i < a.scripts and len(pending) < a.jobs and not (a.time_limit and time.time() - start > a.time_limit):
                board, text = make(i)
                pending[pool.submit(run_one, a.cardsim, board, text)] = (i, board, text)
                i += 1
            if not pending:
                break
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                n, board, text = pending.pop(fut)
                why, out, err = fut.result()
                ran += 1
                commands += a.commands
                if ran % 200 == 0:
                    print("... %d scripts, %d findings, %.0f s" % (ran, len(findings), time.time() - start), flush=True)
                if why:
                    if a.minimize:
                        small = minimize(a.cardsim, board, text, why, a.minimize)
                        if small != text:
                            keep("seed%d-script%d-full" % (a.seed, n), text, why, out, err)
                            FOUND.pop()
                            text = small
                            _, out, err = run_one(a.cardsim, board, text)
                    keep("seed%d-script%d" % (a.seed, n), text, why, out, err)
            if a.time_limit and time.time() - start > a.time_limit and i < a.scripts:
                a.scripts = i   # no new scripts; let the running ones finish
    print("seed %d: %d scripts, %d commands, %d findings in %.0f s" % (a.seed, ran, commands, len(findings),
                                                                     time.time() - start))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
