#!/usr/bin/python3
"""clang's thread-safety analysis over the sources that use the lock annotations.

Usage: check_locks.py <clang build folder> <jobs>

A source is checked when it includes core/thread_annotations.h, or a header of its own room (its
top folder under src/, such as src/engine/ with file/, file/ops/ and memory/) that does, directly
or through other headers of that room: only a room's own code can hold its locks, and a room that
merely includes another's header is checked once it is annotated itself.
Each is compiled with -fsyntax-only and its flags from the folder's compile_commands.json; any
finding fails the check. Sources of one room with the same flags are parsed together, a few to a
generated file that includes them, so that the room's headers are parsed once per batch: a batch
that fails is checked again file by file, which names the file of a finding (or shows that the
batch only clashed over file-local names, which the build's own unity list keeps apart).
"""
import collections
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
# Sources parsed together: enough to share their room's headers, few enough to keep every job busy.
BATCH = 8
# The build's own list of sources whose file-local names clash with another's in a unity batch.
UNITY = ROOT / "cmake" / "unity.cmake"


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


def apart_sources():
    listed = re.search(r"set\(ORVANEL_UNITY_APART(.*?)\)", UNITY.read_text(), re.DOTALL)
    return {ROOT / name for name in listed.group(1).split()} if listed else set()


def flags(entry):
    """The entry's compile flags without its source, output and warnings."""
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
    return [a for a in out if not a.startswith("-W")] + FLAGS


def batches(sources, database, folder):
    """[(sources, directory, command)]: runs of up to BATCH sources of one room and the same flags
    over a generated file that includes them; a source the unity list keeps apart runs alone."""
    groups = collections.defaultdict(list)
    apart = apart_sources()
    for source in sources:
        entry = database[str(source)]
        key = (entry["directory"], tuple(flags(entry)), source.relative_to(SRC).parts[0])
        groups[key + (source,) if source in apart else key].append(source)
    folder.mkdir(exist_ok=True)
    out = []
    for (directory, args, *_), members in groups.items():
        for i in range(0, len(members), BATCH):
            run = members[i:i + BATCH]
            unit = run[0]
            if len(run) > 1:
                unit = folder / f"batch-{len(out):03d}.cpp"
                unit.write_text("".join(f'#include "{s}"\n' for s in run))
            out.append((run, directory, list(args) + [str(unit)]))
    return out


def main():
    build, jobs = pathlib.Path(sys.argv[1]).resolve(), int(sys.argv[2])
    database = {str(pathlib.Path(e["file"]).resolve()): e
                for e in json.loads((build / "compile_commands.json").read_text())}
    sources = checked_sources()
    missing = [s for s in sources if str(s) not in database]
    if missing:
        sys.exit("check-locks: not in the compile database: " + " ".join(map(str, missing)))

    def clang(args, directory):
        return subprocess.run(args, cwd=directory, capture_output=True, text=True)

    def run(batch):
        members, directory, args = batch
        together = clang(args, directory)
        if together.returncode == 0 or len(members) == 1:
            return [(members, together)]
        alone = [([s], clang(flags(database[str(s)]) + [str(s)], database[str(s)]["directory"])) for s in members]
        if all(r.returncode == 0 for _, r in alone):
            sys.stderr.write(together.stderr + "check-locks: clean one by one, not together: "
                             + " ".join(str(s.relative_to(ROOT)) for s in members) + "\n")
        return alone

    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        results = [r for rs in pool.map(run, batches(sources, database, build / "check-locks")) for r in rs]
    failed = [s for members, r in results if r.returncode != 0 for s in members]
    for _, r in results:
        if r.stderr:
            sys.stderr.write(r.stderr)
    elapsed = time.monotonic() - start
    if failed:
        sys.exit(f"check-locks: {len(failed)} of {len(sources)} sources failed: "
                 + " ".join(str(s.relative_to(ROOT)) for s in failed))
    print(f"check-locks: {len(sources)} sources clean in {elapsed:.1f} s ({len(results)} clang runs)")


if __name__ == "__main__":
    main()
