#!/usr/bin/env python3
"""Fails on an #include that crosses a layer the wrong way and on words the
code must not contain.

Layers (ARCHITECTURE.md, "Rules that keep the layers honest"):
  - a hardware model (platform/hw) never includes the card's own code;
  - the card's own code (src/, the kernel's files and the modules) includes
    the platform only through its public headers (platform/kernel/include,
    and the outside modules' interfaces in platform/ext/include), and never
    a hardware model;
  - platform code never includes the card's own code, with one door: a
    kernel service (a source under platform/kernel, not one of its public
    headers) may include the card's own public headers (src/include) to
    call into the card's own kernel files by name, as the kernel calls its
    own files.  The models, the outside modules and the platform's public
    headers never do.
Each include is resolved as the compiler would (the including file's
folder, then every include root of the build), so a relative path cannot
slip past.

Usage: scripts/check_layers.py [top]   (exit status 1 on any finding)
"""
import os
import re
import sys

TOP = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

INCLUDE_ROOTS = ["platform/kernel/include", "src/include", "platform/hw/include",
                 "platform/ext/include", "tests/support"]
# The kernel target's own root, last: its services name their private
# headers by path from here ("fs/vfs_internal.h").  The card's own code
# under src/ builds into the same target, so it reaches this root too and a
# private header it names there is caught.
KERNEL_PRIVATE_ROOT = "platform/kernel"
KERNEL_TARGET = ("platform/kernel/", "src/")
PLATFORM_PUBLIC = ("platform/kernel/include/", "platform/ext/include/")
SCANNED = ["src", "platform", "tools", "tests", "fuzz", "bench"]
SOURCE_EXT = (".cpp", ".c", ".h", ".hpp", ".inc")
COMMENTED_EXT = SOURCE_EXT + (".txt", ".cmake", ".py", ".dts", ".dtsi", ".sh")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# Words that belong to how the code was made, not to the card.
WORDS = [
    re.compile(r"specification", re.I),
    re.compile(r"\b(the|this|a|per)\s+spec\b", re.I),
    re.compile(r"\bParts?\s+[0-9]+"),
    re.compile(r"\bissues?\s+#?[0-9]+", re.I),
    re.compile(r"\bsubsystem\s+[0-9]+", re.I),
]
COMMENT = re.compile(r"(//|/\*|^\s*\*|^\s*#(?!\s*(include|define|if|ifdef|ifndef|else|elif|endif|pragma|undef|error)\b))(.*)")


def rel(path):
    return os.path.relpath(path, TOP).replace(os.sep, "/")


def resolve(src, quote, name):
    """The repository file an include names, or None (a system header)."""
    roots = INCLUDE_ROOTS + ([KERNEL_PRIVATE_ROOT] if rel(src).startswith(KERNEL_TARGET) else [])
    dirs = ([os.path.dirname(src)] if quote == '"' else []) + [os.path.join(TOP, r) for r in roots]
    for d in dirs:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return rel(p)
    return None


def include_fault(src, dst):
    if src.startswith("platform/hw/") and dst.startswith("src/"):
        return "a hardware model includes the card's own code"
    if src.startswith("src/"):
        if dst.startswith("platform/hw/"):
            return "the card's own code includes a hardware model"
        if dst.startswith("platform/") and not dst.startswith(PLATFORM_PUBLIC):
            return "the card's own code includes a private platform header"
    if src.startswith("platform/") and dst.startswith("src/"):
        door = (src.startswith("platform/kernel/") and not src.startswith("platform/kernel/include/")
                and dst.startswith("src/include/"))
        if not door:
            return "platform code includes the card's own code"
    return None


def files():
    for top in SCANNED:
        for root, dirs, names in os.walk(os.path.join(TOP, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("build"))
            for n in sorted(names):
                yield os.path.join(root, n)


def main():
    faults = []
    for path in files():
        name = rel(path)
        if not (name.endswith(COMMENTED_EXT) or os.path.basename(path) == "CMakeLists.txt"):
            continue
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError:
            continue
        for no, line in enumerate(lines, 1):
            if name.endswith(SOURCE_EXT):
                m = INCLUDE.match(line)
                if m:
                    dst = resolve(path, m.group(1), m.group(2))
                    why = dst and include_fault(name, dst)
                    if why:
                        faults.append(f"{name}:{no}: {why}: {dst}")
                    continue
            c = COMMENT.search(line)
            if c and any(w.search(c.group(3)) for w in WORDS):
                faults.append(f"{name}:{no}: a word the code must not contain: {line.strip()}")
    for f in faults:
        print(f)
    if faults:
        print(f"check_layers: {len(faults)} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
