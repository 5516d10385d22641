"""Refuses to load the library into a process that already holds another
libtorch: two in one process bind each other's symbols and crash, so `import
timbre` after another version of torch raises ImportError naming both instead.

The libtorch the library would load is found as the dynamic loader finds it:
its needed libtorch_cpu in $LD_LIBRARY_PATH, its run-time path, then the
system's folders (read from the library's ELF dynamic section)."""
from __future__ import annotations

import mmap
import os
import re
import struct
import sys
from typing import Dict, List, Optional

_LIBTORCH = "libtorch_cpu.so"
_SYSTEM_FOLDERS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib")
_DT_NEEDED, _DT_STRTAB, _DT_RPATH, _DT_RUNPATH = 1, 5, 15, 29


def check(library_path: str) -> None:
    """Raises ImportError when this process maps a libtorch other than the one
    `library_path` links."""
    loaded = _mapped_libtorch()
    if loaded is None:
        return
    ours = _linked_libtorch(library_path)
    if ours is None or ours == loaded:
        return
    torch = sys.modules.get("torch")
    theirs = getattr(torch, "__version__", None) or _version(loaded)
    raise ImportError(
        f"timbre's library {library_path} runs on torch {_version(ours)} ({os.path.dirname(ours)}), but this "
        f"process already loaded torch {theirs} ({os.path.dirname(loaded)}); one process cannot hold two "
        "libtorch versions: import timbre in a process without the other torch, or install the timbre build "
        "made for that torch"
    )


def _mapped_libtorch() -> Optional[str]:
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.rstrip("\n").split(maxsplit=5)[-1]
                if os.path.basename(path).startswith(_LIBTORCH):
                    return os.path.realpath(path)
    except OSError:
        pass
    return None


def _linked_libtorch(library_path: str) -> Optional[str]:
    dynamic = _dynamic_section(library_path)
    if dynamic is None:
        return None
    needed = [name for name in dynamic.get("needed", []) if name.startswith(_LIBTORCH)]
    if not needed:
        return None
    origin = os.path.dirname(os.path.realpath(library_path))
    run_path = dynamic.get("runpath") or dynamic.get("rpath") or ""
    folders = [f for f in os.environ.get("LD_LIBRARY_PATH", "").split(":") if f]
    folders += [f.replace("$ORIGIN", origin).replace("${ORIGIN}", origin) for f in run_path.split(":") if f]
    for folder in [*folders, *_SYSTEM_FOLDERS]:
        candidate = os.path.join(folder, needed[0])
        if os.path.isfile(candidate):
            return os.path.realpath(candidate)
    return None


def _dynamic_section(path: str) -> Optional[Dict[str, object]]:
    """NEEDED, RUNPATH and RPATH of a 64-bit little-endian ELF file, or None."""
    try:
        with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return _parse(data)
    except (OSError, ValueError, struct.error):
        return None


def _parse(data) -> Optional[Dict[str, object]]:
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    loads, dynamic = [], None
    for i in range(phnum):
        kind, _, offset, address, _, size, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == 1:
            loads.append((address, offset, size))
        elif kind == 2:
            dynamic = (offset, size)
    if dynamic is None:
        return None
    entries: List[tuple] = []
    for at in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == 0:
            break
        entries.append((tag, value))
    table = next((value for tag, value in entries if tag == _DT_STRTAB), None)
    start = next((offset + table - address for address, offset, size in loads if address <= (table or -1) < address + size), None)
    if start is None:
        return None

    def text(at):
        end = data.find(b"\0", start + at)
        return bytes(data[start + at:end]).decode("utf-8", "replace")

    found: Dict[str, object] = {"needed": [text(v) for t, v in entries if t == _DT_NEEDED]}
    for tag, key in ((_DT_RUNPATH, "runpath"), (_DT_RPATH, "rpath")):
        values = [text(v) for t, v in entries if t == tag]
        if values:
            found[key] = values[0]
    return found


def _version(path: str) -> str:
    """The torch version of a libtorch file: its package's version.py, else the
    version its file name carries (libtorch_cpu.so.1.13.1), else 'of unknown version'."""
    version_file = os.path.join(os.path.dirname(os.path.dirname(path)), "version.py")
    try:
        with open(version_file, encoding="utf-8") as file:
            found = re.search(r"^__version__\s*=\s*['\"]([^'\"]+)['\"]", file.read(), re.MULTILINE)
        if found:
            return found.group(1)
    except OSError:
        pass
    suffix = os.path.basename(path)[len(_LIBTORCH):].lstrip(".")
    return suffix or "of unknown version"
