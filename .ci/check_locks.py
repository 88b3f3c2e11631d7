#!/usr/bin/python3
"""clang's thread-safety analysis over the sources that use the lock annotations.

Usage: check_locks.py <clang build folder> <jobs>

A source is checked when it includes core/thread_annotations.h, or a header of its own room (its
top folder under src/, such as src/engine/ with file/, file/ops/ and memory/) that does, directly
or through other headers of that room: only a room's own code can hold its locks, and a room that
merely includes another's header is checked once it is annotated itself.
Each is compiled with -fsyntax-only and its flags from the folder's compile_commands.json; any
finding fails the check.
"""
import json
import pathlib
import re
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
ANNOTATIONS = "core/thread_annotations.h"
# The ordering checks (ACQUIRED_BEFORE/AFTER) are reported only with the beta warnings on.
FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta", "-Werror=thread-safety",
         "-Werror=thread-safety-beta"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def includes(path):
    return set(INCLUDE.findall(path.read_text(errors="replace")))


def checked_sources():
    headers = {h.relative_to(SRC): includes(h) for h in SRC.rglob("*.h")}

    def room(path):
        return path.parts[0]

    def of_room(names, home, among):
        return any(room(h) == home and str(h) in names for h in among)

    # A header is annotated when it includes the annotations, or a header of its own room that is.
    annotated = {h for h, names in headers.items() if ANNOTATIONS in names}
    while True:
        more = {h for h, names in headers.items() if h not in annotated and of_room(names, room(h), annotated)}
        if not more:
            break
        annotated |= more

    def checked(source):
        names = includes(source)
        return ANNOTATIONS in names or of_room(names, room(source.relative_to(SRC)), annotated)

    return sorted(c for c in SRC.rglob("*.cpp") if checked(c))


def command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = a == "-o"
        elif a != entry["file"]:
            out.append(a)
    # Only what this check reports: the build's own warnings are the g++ build's business.
    out = [a for a in out if not a.startswith("-W")]
    return out + FLAGS + [entry["file"]]


def main():
    build, jobs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    database = {str(pathlib.Path(e["file"]).resolve()): e
                for e in json.loads((build / "compile_commands.json").read_text())}
    sources = checked_sources()
    missing = [s for s in sources if str(s) not in database]
    if missing:
        sys.exit("check-locks: not in the compile database: " + " ".join(map(str, missing)))

    def run(source):
        entry = database[str(source)]
        return source, subprocess.run(command(entry), cwd=entry["directory"], capture_output=True, text=True)

    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        results = list(pool.map(run, sources))
    failed = [(s, r) for s, r in results if r.returncode != 0]
    for source, r in results:
        if r.stderr:
            sys.stderr.write(r.stderr)
    elapsed = time.monotonic() - start
    if failed:
        sys.exit(f"check-locks: {len(failed)} of {len(sources)} sources failed: "
                 + " ".join(str(s.relative_to(ROOT)) for s, _ in failed))
    print(f"check-locks: {len(sources)} sources clean in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
