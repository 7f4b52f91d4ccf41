#!/usr/bin/env python3
"""Times fsjson against common tools on generated trees.

Builds a content-heavy tree (files of random bytes) and a metadata-heavy tree
(many directories of small files) in a temporary directory, runs fsjson in
both layouts and the peer tools on each with output to /dev/null and a warm
page cache, and prints median wall time, peak resident memory and each
tool's time as a ratio to fsjson's compact layout. A second pass at twice
the size shows how time and memory grow.

fsjson-restore is timed on the content tree's document against fsjson -c
writing it, with tar -xf as a peer, and its peak memory taken on the
document of a 1 GiB tree.

Usage: bench/compare.py [--fsjson build/fsjson] [--fsjson-restore build/fsjson-restore]
                        [--runs 5] [--no-scaling]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

MIB = 1 << 20


def make_content_tree(root, files, size):
    os.makedirs(root)
    for index in range(files):
        with open(os.path.join(root, f"f{index:02}"), "wb") as out:
            out.write(os.urandom(size))


def make_metadata_tree(root, dirs, files):
    os.makedirs(root)
    for d in range(dirs):
        sub = os.path.join(root, f"d{d:04}")
        os.mkdir(sub)
        for f in range(files):
            with open(os.path.join(sub, f"f{f:03}"), "wb") as out:
                out.write(b"fifteen bytes!\n")


def measure(command, cwd):
    """One run: wall seconds and peak resident memory in bytes, as GNU time
    reports it for the command (the largest of it and its children)."""
    if isinstance(command, str):
        command = ["sh", "-c", command]
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command,
                                cwd=cwd, stdout=null, stderr=subprocess.DEVNULL, check=False)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            raise SystemExit(f"failed: {command}")
        return elapsed, int(report.read().split()[-1]) * 1024


def instructions(command, cwd):
    """Instructions retired by one run, from perf, or None where perf or its
    counters are missing. Unlike time, the count hardly moves between runs."""
    if shutil.which("perf") is None:
        return None
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        result = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "-o", report.name,
                                 "--"] + command, cwd=cwd, stdout=null,
                                stderr=subprocess.DEVNULL, check=False)
        if result.returncode != 0:
            return None
        for line in report.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                return int(fields[0])
    return None


def median_of(command, cwd, runs):
    measure(command, cwd)  # warm the page cache and the binary
    samples = [measure(command, cwd) for _ in range(runs)]
    return (statistics.median(s[0] for s in samples), max(s[1] for s in samples))


def tools_for(tree, fsjson):
    if tree == "content":
        return [
            ("fsjson", "compact", [fsjson, "-c", "content"]),
            ("fsjson", "indented", [fsjson, "content"]),
            ("xxd -i", "-", 'for f in content/*; do xxd -i "$f"; done'),
            ("od -An -v -tu1", "-", "od -An -v -tu1 content/*"),
        ]
    return [
        ("fsjson", "compact", [fsjson, "-c", "meta"]),
        ("fsjson", "indented", [fsjson, "meta"]),
        ("tar | cat", "-", "tar -cf - meta | cat > /dev/null"),
        ("find -printf", "-", "find meta -printf '%m %U %G %s %T@ %C@ %A@ %p\\n'"),
    ]


def run_tree(tree, cwd, fsjson, runs):
    rows = []
    for tool, layout, command in tools_for(tree, fsjson):
        seconds, peak = median_of(command, cwd, runs)
        rows.append((tree, tool, layout, seconds, peak))
    return rows


def print_table(rows):
    base = {r[0]: r[3] for r in rows if r[1] == "fsjson" and r[2] == "compact"}
    print(f"{'tree':<8} {'tool':<16} {'layout':<9} {'median s':>9} {'peak MB':>8} "
          f"{'x fsjson -c':>11}")
    for tree, tool, layout, seconds, peak in rows:
        print(f"{tree:<8} {tool:<16} {layout:<9} {seconds:>9.3f} {peak / MIB:>8.1f} "
              f"{seconds / base[tree]:>11.2f}")


def check_targets(rows, content_bytes):
    get = {(r[0], r[1], r[2]): r for r in rows}
    compact = get[("content", "fsjson", "compact")]
    indented = get[("content", "fsjson", "indented")]
    meta = get[("meta", "fsjson", "compact")]
    meta_indented = get[("meta", "fsjson", "indented")]
    checks = [
        ("content: xxd -i / fsjson -c >= 15",
         get[("content", "xxd -i", "-")][3] / compact[3], 15, True),
        ("content: od / fsjson -c >= 10",
         get[("content", "od -An -v -tu1", "-")][3] / compact[3], 10, True),
        ("content: indented / compact <= 2", indented[3] / compact[3], 2, False),
        ("content: peak MB <= 1.2 x content + 32",
         max(compact[4], indented[4]) / MIB, 1.2 * content_bytes / MIB + 32, False),
        ("meta: tar / fsjson >= 1",
         get[("meta", "tar | cat", "-")][3] / max(meta[3], meta_indented[3]), 1, True),
        ("meta: fsjson / find <= 3",
         max(meta[3], meta_indented[3]) / get[("meta", "find -printf", "-")][3], 3, False),
    ]
    print()
    for name, value, limit, at_least in checks:
        ok = value >= limit if at_least else value <= limit
        print(f"{'ok  ' if ok else 'MISS'} {name}: {value:.2f}")


def restore_pass(work, fsjson, restore, runs, rows):
    """fsjson-restore on the content tree's compact document, timed against
    fsjson -c writing it (this run's figure) with tar -xf of the same tree as
    a peer, each into a fresh destination; then its peak memory on the
    document of a 1 GiB tree (16 files of 64 MiB), read from a pipe."""
    document = os.path.join(work, "content.json")
    with open(document, "wb") as out:
        subprocess.run([fsjson, "-c", "content"], cwd=work, stdout=out, check=True)
    subprocess.run(["tar", "-cf", "content.tar", "content"], cwd=work, check=True)

    def fresh(command):
        target = os.path.join(work, "restored")
        samples = []
        for _ in range(runs + 1):  # the first warms the page cache
            shutil.rmtree(target, ignore_errors=True)
            if command[0] == "tar":
                os.mkdir(target)
            samples.append(measure(command, work))
        shutil.rmtree(target, ignore_errors=True)
        return statistics.median(t for t, _ in samples[1:]), max(m for _, m in samples[1:])

    write = next(r for r in rows if r[:3] == ("content", "fsjson", "compact"))
    table = [("fsjson -c (writing it)", write[3], write[4]),
             ("fsjson-restore", *fresh([restore, "content.json", "restored"])),
             ("tar -xf", *fresh(["tar", "-xf", "content.tar", "-C", "restored"]))]
    print(f"\nrestore: the content tree's compact document "
          f"({os.path.getsize(document) / 1e6:.0f} MB), into a new directory\n")
    print(f"{'tool':<24} {'median s':>9} {'peak MB':>8} {'x fsjson -c':>11}")
    for tool, seconds, peak in table:
        print(f"{tool:<24} {seconds:>9.3f} {peak / MIB:>8.1f} {seconds / write[3]:>11.2f}")
    os.remove(document)
    os.remove(os.path.join(work, "content.tar"))

    big = os.path.join(work, "big")
    make_content_tree(big, 16, 64 * MIB)
    report = os.path.join(work, "restore-peak")
    subprocess.run(["sh", "-c", f'"$1" -c big | /usr/bin/time -f %M -o "$2" "$3" - big-restored',
                    "sh", fsjson, report, restore], cwd=work, check=True)
    with open(report) as text:
        big_peak = int(text.read().split()[-1]) * 1024
    restored = os.path.join(work, "big-restored")
    if sorted(os.listdir(restored)) != sorted(os.listdir(big)) or any(
            os.path.getsize(os.path.join(restored, f)) != 64 * MIB for f in os.listdir(big)):
        raise SystemExit("the 1 GiB tree did not come back whole")
    shutil.rmtree(big)
    shutil.rmtree(restored)
    print(f"fsjson-restore on the 1 GiB tree's document (from a pipe): peak "
          f"{big_peak / MIB:.1f} MB\n")
    ratio = table[1][1] / write[3]
    print(f"{'ok  ' if ratio <= 5 else 'MISS'} restore: fsjson-restore / fsjson -c <= 5: {ratio:.2f}")
    print(f"{'ok  ' if big_peak <= 16 * MIB else 'MISS'} restore: peak MB on the 1 GiB "
          f"document <= 16: {big_peak / MIB:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--fsjson", default=os.path.join(here, "..", "build", "fsjson"))
    parser.add_argument("--fsjson-restore",
                        default=os.path.join(here, "..", "build", "fsjson-restore"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-scaling", action="store_true")
    args = parser.parse_args()
    fsjson = os.path.abspath(args.fsjson)
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("GNU time (/usr/bin/time, Debian package time) is needed")
    for tool in ("xxd", "od", "tar", "find"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed for the comparison")

    files, file_size, dirs, per_dir = 16, 4 * MIB, 1000, 100
    with tempfile.TemporaryDirectory(prefix="fsjson-bench-") as work:
        make_content_tree(os.path.join(work, "content"), files, file_size)
        make_metadata_tree(os.path.join(work, "meta"), dirs, per_dir)
        rows = run_tree("content", work, fsjson, args.runs) + run_tree("meta", work, fsjson,
                                                                        args.runs)
        print(f"content: {files} files of {file_size // MIB} MiB; "
              f"meta: {dirs} directories of {per_dir} files of 15 bytes; "
              f"median of {args.runs} runs, output to /dev/null\n")
        print_table(rows)
        check_targets(rows, files * file_size)
        restore_pass(work, fsjson, os.path.abspath(args.fsjson_restore), args.runs, rows)
        if args.no_scaling:
            return
        commands = [(tree, layout, [fsjson] + (["-c"] if layout == "compact" else []) + [tree])
                    for tree in ("content", "meta") for layout in ("compact", "indented")]
        counted = {(tree, layout): instructions(command, work)
                   for tree, layout, command in commands}
        shutil.rmtree(os.path.join(work, "content"))
        shutil.rmtree(os.path.join(work, "meta"))
        make_content_tree(os.path.join(work, "content"), 2 * files, file_size)
        make_metadata_tree(os.path.join(work, "meta"), 2 * dirs, per_dir)
        print("\ntwice the size (as a ratio to the first pass; instructions from perf):")
        for tree, layout, command in commands:
            seconds, peak = median_of(command, work, args.runs)
            before = next(r for r in rows if r[0] == tree and r[1] == "fsjson"
                          and r[2] == layout)
            count, first = instructions(command, work), counted[(tree, layout)]
            retired = f"x{count / first:.2f}" if count and first else "n/a"
            print(f"  {tree:<8} {layout:<9} time x{seconds / before[3]:.2f}  "
                  f"memory x{peak / before[4]:.2f}  instructions {retired}")


if __name__ == "__main__":
    main()
