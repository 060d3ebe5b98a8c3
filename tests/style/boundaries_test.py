#!/usr/bin/env python3
"""The system folders and the hosts reach the platform through its public headers only.

Fails, naming each offence, when a file of a system folder or a host includes a header that
lives under some platform/*/src/ (and nowhere a public include directory would find it), or
when one of their CMake files names a platform/*/src directory (an include path, a source
built from there). The system folders (not the hosts, which set the platform up) also may not
include the platform's internal headers (platform/*/internal: the host interface, the profile
databases, the platform's own helpers) or link the target that carries them.
Usage: boundaries_test.py [source root | --self-test]
"""
import pathlib
import re
import sys
import tempfile

SYSTEM = ["shell", "common", "request", "signing", "envelope", "store", "inspect"]
FOLDERS = SYSTEM + ["host/cli", "host/browser"]
SOURCE_SUFFIXES = {".h", ".hpp", ".inc", ".c", ".cc", ".cpp", ".cxx"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
PLATFORM_SRC = re.compile(r"platform/[A-Za-z0-9_.-]+/src\b")
PLATFORM_INTERNAL = re.compile(r"platform/[A-Za-z0-9_.-]+/internal\b|\bmorvell_base_internal\b")


def internal_headers(root):
    """Header names -> where they live, for the headers under platform/*/internal."""
    found = {}
    for d in (root / "platform").glob("*/internal"):
        for f in d.rglob("*"):
            if f.is_file() and f.suffix in SOURCE_SUFFIXES:
                found.setdefault(f.relative_to(d).as_posix(), f)
    return found


def private_headers(root):
    """Header paths as includes spell them ("der.h", "sub/x.h") -> where they live, for the
    headers under platform/*/src that no other directory of the tree also holds."""
    src_dirs = [d for d in (root / "platform").glob("*/src") if d.is_dir()]
    private = {}
    for d in src_dirs:
        for f in d.rglob("*"):
            if f.is_file() and f.suffix in SOURCE_SUFFIXES:
                private.setdefault(f.relative_to(d).as_posix(), f)
    # Where else an include may be found: the platform's other directories (include/ and the
    # like) and the folders themselves.
    public = set()
    for top in ["platform"] + FOLDERS:
        for f in (root / top).rglob("*"):
            if f.is_file() and f.suffix in SOURCE_SUFFIXES and not under_platform_src(f, root):
                public.add(f.name)
    return {name: where for name, where in private.items()
            if pathlib.PurePosixPath(name).name not in public}


def under_platform_src(path, root):
    try:
        rel = path.resolve().relative_to(root.resolve()).parts
    except ValueError:
        return False
    return len(rel) >= 3 and rel[0] == "platform" and rel[2] == "src"


def strip_cmake_comment(line):
    # A '#' outside a quoted string starts a comment (bracket comments are not used here).
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            return line[:i]
    return line


def check(root):
    private = private_headers(root)
    internal = internal_headers(root)
    offences = []
    for folder in FOLDERS:
        system = folder in SYSTEM
        base = root / folder
        if not base.is_dir():
            continue
        for f in sorted(base.rglob("*")):
            if not f.is_file():
                continue
            where = f.relative_to(root).as_posix()
            if f.name == "CMakeLists.txt" or f.suffix == ".cmake":
                for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                    code = strip_cmake_comment(line)
                    if PLATFORM_SRC.search(code):
                        offences.append(f"{where}:{n}: names a platform source directory: "
                                        f"{line.strip()}")
                    elif system and PLATFORM_INTERNAL.search(code):
                        offences.append(f"{where}:{n}: names the platform's internal headers: "
                                        f"{line.strip()}")
            elif f.suffix in SOURCE_SUFFIXES:
                for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    name = m.group(1)
                    beside = f.parent / name
                    if beside.is_file():
                        if under_platform_src(beside, root):
                            offences.append(f"{where}:{n}: includes {name}, under a platform "
                                            "src directory")
                        continue
                    if name in private:
                        lives = private[name].relative_to(root).as_posix()
                        offences.append(f"{where}:{n}: includes {name}, which lives in {lives}")
                    elif system and name in internal:
                        lives = internal[name].relative_to(root).as_posix()
                        offences.append(f"{where}:{n}: includes {name}, an internal header of "
                                        f"the platform ({lives})")
    return offences


def self_test():
    """The check on a small tree: what must be reported is, what must not be is not."""
    files = {
        "platform/x/src/secret.h": "",
        "platform/x/src/internal.h": "",
        "platform/x/src/der.h": "",
        "platform/der/include/der.h": "",
        "shell/internal.h": "",
        "platform/base/internal/platform_host.h": "",
        # offences
        "shell/a.cpp": '#include "secret.h"\n',
        "store/c.cpp": '#include <cstdint>\n  #  include "../platform/x/src/secret.h"\n',
        "request/CMakeLists.txt": "include_directories(${CMAKE_SOURCE_DIR}/platform/x/src)\n",
        "signing/s.cpp": "#include <platform_host.h>\n",
        "inspect/CMakeLists.txt": "target_link_libraries(i PRIVATE morvell_base_internal)\n",
        "host/browser/b.cmake": 'set(d "${CMAKE_SOURCE_DIR}/platform/x/src") # the sources\n',
        # not offences: a public header of the same name, one beside the file, a comment
        "host/cli/b.cpp": '#include "der.h"\n',
        "host/cli/h.cpp": "#include <platform_host.h>\n",
        "host/cli/CMakeLists.txt": "target_link_libraries(a PUBLIC morvell_base_internal)\n",
        "shell/own.cpp": '#include "internal.h"\n',
        "envelope/CMakeLists.txt": "# once took platform/x/src\nadd_library(e STATIC e.cpp)\n",
    }
    want = {
        "shell/a.cpp:1: includes secret.h, which lives in platform/x/src/secret.h",
        "store/c.cpp:2: includes ../platform/x/src/secret.h, under a platform src directory",
        "request/CMakeLists.txt:1: names a platform source directory: "
        "include_directories(${CMAKE_SOURCE_DIR}/platform/x/src)",
        'host/browser/b.cmake:1: names a platform source directory: '
        'set(d "${CMAKE_SOURCE_DIR}/platform/x/src") # the sources',
        "signing/s.cpp:1: includes platform_host.h, an internal header of the platform "
        "(platform/base/internal/platform_host.h)",
        "inspect/CMakeLists.txt:1: names the platform's internal headers: "
        "target_link_libraries(i PRIVATE morvell_base_internal)",
    }
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        got = set(check(root))
    for o in sorted(want - got):
        print("not reported:", o)
    for o in sorted(got - want):
        print("reported wrongly:", o)
    return 0 if got == want else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parents[2])
    offences = check(root)
    for o in offences:
        print(o)
    if offences:
        print(f"{len(offences)} include(s) past the platform's public headers")
        return 1
    print("system folders and hosts use the platform's public headers only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
