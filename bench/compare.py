#!/usr/bin/env python3
"""Times fsjson against common tools on generated trees.

Builds a content-heavy tree (files of random bytes) and a metadata-heavy tree
(many directories of small files) in a temporary directory, runs fsjson in
both layouts and the peer tools on each with output to /dev/null and a warm
page cache, and prints median wall time, peak resident memory and each
tool's time as a ratio to fsjson's compact layout. A second pass at twice
the size shows how time and memory grow.

Then how the time scales with CPUs (through taskset: 1, 2, 4, 8 and all),
and the limits of memory and depth: peak memory on a 1 GiB content tree and
on a tree of 1,000,000 nodes, time on trees 10,000 and 20,000 levels deep,
and the content tree written to /dev/null and through a pipe, against each
--baseline (an earlier build) given. Files too large to hold: a sparse
4 GiB file's memory, content and time, the same bytes as each baseline on
static trees, and memory by CPUs beside a 1 GiB file (stream_pass).

fsjson-lines --reuse OLD on the unchanged source-like tree is timed against
--tree --no-digest, with the files it reads and its lines against those
without it, and beside racy rewrites of a file just read (reuse_pass).

fsjson-restore is timed against tar -xf of the same tree on the content
tree's documents (both layouts, and compact on one CPU) and on a source-like
tree's compact document (make_source_tree), and against fsjson -c writing
the content tree; on 40,000 children named as its own placeholders against
ordinary names; and its peak memory is taken on the document of a 1 GiB tree.

Usage: bench/compare.py [--fsjson build/fsjson] [--fsjson-restore build/fsjson-restore]
                        [--baseline OLD ...] [--runs 5] [--no-scaling] [--no-large]
                        [--restore-only] [--lines-only] [--stream-only] [--torn-only]
                        [--tree-only] [--reuse-only] [--against-only] [--diff-only] [--window-only]

With --baseline, this build against each baseline build (against_pass):
the same bytes from both programs, peak memory and paired times, the
descriptor table's lock, and limits that must not depend on the CPU count.

fsjson-lines --diff (diff_pass): a tree checked against its snapshot
against a plain snapshot, hashdeep's audit and NetBSD mtree's check
(scripts/install-deps bench installs them), two 100,000-line snapshots
against a DuckDB join, and its peak memory.

fsjson-lines --tree's window (window_pass): its memory and time on
1,000,000 and 4,000,000 empty files and on a chain of 100,000 directories,
and its lines and time against each --baseline.

Last, fsjson beside writers that rewrite files in place: no torn content
without a warning for it.
"""
import argparse
import hashlib
import math
import multiprocessing
import os
import random
import re
import shutil
import statistics
import subprocess
import tempfile
import time

MIB = 1 << 20
# The fields fsjson writes, for find and bfs.
PRINTF = "%m %U %G %s %T@ %C@ %A@ %p\\n"


def make_content_tree(root, files, size):
    os.makedirs(root)
    for index in range(files):
        with open(os.path.join(root, f"f{index:02}"), "wb") as out:
            out.write(os.urandom(size))


def make_files_tree(root, dirs, files, content=b"", digits=4):
    """`dirs` directories of `files` files each holding `content`, the
    files' numbers written with `digits` digits."""
    os.makedirs(root)
    for d in range(dirs):
        sub = os.path.join(root, f"d{d:04}")
        os.mkdir(sub)
        for f in range(files):
            fd = os.open(os.path.join(sub, f"f{f:0{digits}}"), os.O_CREAT | os.O_WRONLY, 0o644)
            if content:
                os.write(fd, content)
            os.close(fd)


def make_metadata_tree(root, dirs, files):
    make_files_tree(root, dirs, files, b"fifteen bytes!\n", 3)


def make_flat_tree(root, files, size):
    os.makedirs(root)
    for index in range(files):
        with open(os.path.join(root, f"f{index:05}"), "wb") as out:
            out.write(os.urandom(size))


def make_chain(root, levels):
    """Directories nested `levels` deep, made one name at a time (the whole
    path is far longer than the system takes in one call)."""
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def remove_chain(root):
    """Removes a chain made by make_chain without long paths."""
    fd = os.open(root, os.O_RDONLY)
    while True:
        try:
            child = os.open("d", os.O_RDONLY, dir_fd=fd)
        except FileNotFoundError:
            break
        try:
            os.rename("d", "next", src_dir_fd=child, dst_dir_fd=fd)
            deeper = True
        except FileNotFoundError:
            deeper = False
        os.close(child)
        os.rmdir("d", dir_fd=fd)
        if not deeper:
            break
        os.rename("next", "d", src_dir_fd=fd, dst_dir_fd=fd)
    os.close(fd)
    os.rmdir(root)


def measure(command, cwd):
    """One run: wall seconds and peak resident memory in bytes, as GNU time
    reports it for the command (the largest of it and its children)."""
    elapsed, _, peak = measure_cpu(command, cwd)
    return elapsed, peak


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
    tools = [
        ("fsjson", "compact", [fsjson, "-c", "meta"]),
        ("fsjson", "indented", [fsjson, "meta"]),
        ("tar | cat", "-", "tar -cf - meta | cat > /dev/null"),
        ("find -printf", "-", "find meta -printf '%s'" % PRINTF),
    ]
    if shutil.which("bfs"):
        tools.append(("bfs -printf", "-", "bfs meta -printf '%s'" % PRINTF))
    return tools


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
    find = get[("meta", "find -printf", "-")][3]
    if os.cpu_count() >= 8:
        checks.append(("meta: fsjson -c / find <= 0.5 (8 or more CPUs)", meta[3] / find, 0.5, False))
        if ("meta", "bfs -printf", "-") in get:
            checks.append(("meta: fsjson -c / bfs <= 0.5 (8 or more CPUs)",
                           meta[3] / get[("meta", "bfs -printf", "-")][3], 0.5, False))
    print()
    for name, value, limit, at_least in checks:
        ok = value >= limit if at_least else value <= limit
        print(f"{'ok  ' if ok else 'MISS'} {name}: {value:.2f}")


def check(name, value, limit, at_least=False):
    ok = value >= limit if at_least else value <= limit
    print(f"{'ok  ' if ok else 'MISS'} {name}: {value:.2f} (limit {limit:.2f})")


def cpu_list(count):
    return "0" if count == 1 else f"0-{count - 1}"


def scaling_pass(work, fsjson, runs, find_seconds, tar_seconds):
    """The metadata tree on 1, 2, 4, 8 and all CPUs, through taskset."""
    cpus = len(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n < cpus] + [cpus]
    print(f"\nscaling on the metadata tree (taskset, median of {runs} runs):")
    print(f"  {'CPUs':>4} {'median s':>9} {'x 1 CPU':>8} {'x find':>7}")
    times = {}
    for count in counts:
        times[count], _ = median_of(["taskset", "-c", cpu_list(count), fsjson, "-c", "meta"],
                                    work, runs)
        print(f"  {count:>4} {times[count]:>9.3f} {times[1] / times[count]:>8.2f} "
              f"{times[count] / find_seconds:>7.2f}")
    check("meta, 1 CPU: fsjson -c / find <= 3.2", times[1] / find_seconds, 3.2)
    check("meta, 1 CPU: fsjson -c / tar | cat <= 1.05", times[1] / tar_seconds, 1.05)
    if 2 in times:
        check("meta, 2 CPUs: fsjson -c / find <= 1.0", times[2] / find_seconds, 1.0)
        check("meta, 2 CPUs: fsjson -c / find <= 2.0", times[2] / find_seconds, 2.0)
    if cpus >= 8:
        check("meta: speed-up over 1 CPU >= 4 (8 or more CPUs)", times[1] / times[cpus], 4, True)


def limits_pass(work, fsjson, baselines, runs, large):
    """Memory and depth: what the tool holds, and what depth costs."""
    print("\nmemory and depth (median of %d runs):" % runs)
    seconds, peak = median_of([fsjson, "-c", "content"], work, runs)
    print(f"  content 64 MiB      compact  {seconds:.3f} s  peak {peak / MIB:.1f} MiB")
    check("64 MiB content: peak MB <= 16 + 64 MiB budget + 16 MiB window", peak / 1e6,
          16 + 80 * MIB / 1e6)
    for baseline in baselines:
        before, _ = median_of([baseline, "-c", "content"], work, runs)
        print(f"  content to /dev/null, {baseline}: {before:.3f} s")
        check("content to /dev/null: fsjson / baseline <= 0.5", seconds / before, 0.5)
    piped = "%s -c content | cat > /dev/null"
    seconds, _ = median_of(piped % fsjson, work, runs)
    print(f"  content through a pipe          {seconds:.3f} s")
    for baseline in baselines:
        before, _ = median_of(piped % baseline, work, runs)
        print(f"  content through a pipe, {baseline}: {before:.3f} s")
        check("pipe: fsjson / baseline <= 0.6", seconds / before, 0.6)
        check("pipe: fsjson / baseline <= 1 (no slower)", seconds / before, 1.0)
    times = {}
    for levels in (10000, 20000):
        root = os.path.join(work, f"deep{levels}")
        make_chain(root, levels)
        times[levels], peak = median_of([fsjson, "-c", root], work, runs)
        remove_chain(root)
        print(f"  {levels} levels                  {times[levels]:.3f} s  peak {peak / MIB:.1f} MiB")
    check("depth: time 20,000 levels / 10,000 levels <= 2.5", times[20000] / times[10000], 2.5)
    if not large:
        return
    big = os.path.join(work, "big")
    make_content_tree(big, 16, 64 * MIB)
    seconds, peak = median_of([fsjson, "-c", "big"], work, runs)
    shutil.rmtree(big)
    print(f"  content 1 GiB       compact  {seconds:.3f} s  peak {peak / MIB:.1f} MiB")
    check("1 GiB content: peak MB <= 24 + 64 MiB budget + 16 MiB window", peak / 1e6,
          80 * MIB / 1e6 + 24)
    nodes = os.path.join(work, "nodes")
    make_metadata_tree(nodes, 1000, 1000)
    seconds, peak = median_of([fsjson, "-c", "nodes"], work, runs)
    find, _ = median_of("find nodes -printf '%s'" % PRINTF, work, runs)
    shutil.rmtree(nodes)
    count = 1 + 1000 + 1000 * 1000
    print(f"  {count} nodes     compact  {seconds:.3f} s  peak {peak / MIB:.1f} MiB"
          f"  find {find:.3f} s")
    check("1,000,000 nodes: peak bytes per node <= 160", peak / count, 160)
    check("1,000,000 nodes: fsjson -c / find <= 0.5", seconds / find, 0.5)


def make_source_tree(root):
    """A tree shaped like a large source checkout, the same on every run:
    5,000 directories nested up to 8 deep, 80,000 files of text (printable
    ASCII and line feeds) with log-normal sizes around 16 KiB, and 20 files
    of 1-24 MiB among them (about 1.6 GB in all)."""
    rng = random.Random(15)
    text = bytes(range(32, 127)) + b"\n" * 8
    table = bytes(text[i % len(text)] for i in range(256))
    os.makedirs(root)
    dirs = [(root, 0)]
    for index in range(5000 - 1):
        parent, depth = rng.choice([d for d in dirs[-200:] if d[1] < 8] or dirs[:1])
        path = os.path.join(parent, f"dir{index:04}")
        os.mkdir(path)
        dirs.append((path, depth + 1))
    big = set(rng.sample(range(80000), 20))
    for index in range(80000):
        if index in big:
            size = rng.randint(1 * MIB, 24 * MIB)
        else:
            size = min(int(rng.lognormvariate(math.log(10 * 1024), 1.0)), 1 * MIB)
        parent, _ = dirs[rng.randrange(len(dirs))]
        with open(os.path.join(parent, f"file{index:05}.c"), "wb") as out:
            out.write(rng.randbytes(size).translate(table))


def churn_pass(work, fsjson, runs=300):
    """fsjson beside a loop that makes and removes a tree of 240 directories
    inside the one it scans: an entry that vanishes is not_found, never an
    error. Counts the runs that end with an error, on all CPUs and on one."""
    base = os.path.join(work, "churn")
    os.makedirs(base)
    for index in range(30):
        os.mkdir(os.path.join(base, f"keep{index}"))
        with open(os.path.join(base, f"keep{index}", "f"), "wb") as out:
            out.write(b"kept\n")
    stop = os.path.join(work, "churn-stop")
    loop = subprocess.Popen(["bash", "-c", 'for i in $(seq 100000); do '
                             'mkdir -p churn/x/{1..40}/{1..5}; rm -rf churn/x; '
                             '[ -e churn-stop ] && break; done'], cwd=work)
    failed = {}
    try:
        for cpus in ("all", "0"):
            prefix = [] if cpus == "all" else ["taskset", "-c", cpus]
            failed[cpus] = sum(
                subprocess.run(prefix + [fsjson, "-c", "churn"], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0
                for _ in range(runs))
    finally:
        open(stop, "w").close()
        loop.wait()
        os.remove(stop)
        shutil.rmtree(base)
    print(f"\nchurn: {runs} runs beside mkdir -p x/{{1..40}}/{{1..5}}; rm -rf x")
    for cpus, count in failed.items():
        check(f"churn, {'all CPUs' if cpus == 'all' else 'one CPU'}: runs ending with an error = 0",
              count, 0)


def rewrite_in_place(path, size, stop):
    """Writes versions 1, 2, 3... of the file over it, each one pwrite of
    `size` bytes that all hold the version number (modulo 256)."""
    fd = os.open(path, os.O_WRONLY)
    version = 0
    while not stop.is_set():
        version += 1
        os.pwrite(fd, bytes([version % 256]) * size, 0)
    os.close(fd)


def torn_contents(document, warnings):
    """The names of the files whose content in the compact `document` mixes
    two versions (or misses bytes) with no warning for them in `warnings`,
    and how many contents are one version whole."""
    torn, whole_ones = [], 0
    at = 0
    while (at := document.find(b'"content": [', at)) >= 0:
        end = document.index(b"]", at)
        content = document[at + 12:end]
        start = document.index(b'"name": "', end) + 9
        name = document[start:document.index(b'"', start)].decode()
        size_at = document.index(b'"size": ', end) + 8
        size = int(document[size_at:document.index(b",", size_at)])
        first = content.split(b",", 1)[0]
        whole = (first + b",") * size
        if content == whole[:-1]:
            whole_ones += 1
        elif f'/{name}": file changed as we read it' not in warnings:
            torn.append(name)
        at = end
    return torn, whole_ones


def torn_pass(work, fsjson, runs=60):
    """fsjson beside writers that rewrite four files (1 KB, 60 KB, 1 MiB,
    20 MiB) in place, one pwrite a version: every content in the document
    is one version of its file, or the file has a warning. Counts the runs
    with a torn file and no warning, on all CPUs and on one."""
    base = os.path.join(work, "torn")
    os.makedirs(base)
    sizes = {"f1k": 1000, "f60k": 60000, "f1m": MIB, "f20m": 20 * MIB}
    for name, size in sizes.items():
        with open(os.path.join(base, name), "wb") as out:
            out.write(bytes(size))
    stop = multiprocessing.Event()
    writers = [multiprocessing.Process(target=rewrite_in_place,
                                       args=(os.path.join(base, name), size, stop))
               for name, size in sizes.items()]
    for writer in writers:
        writer.start()
    torn, warned, kept = {}, {}, {}
    try:
        for cpus in ("all", "0"):
            prefix = [] if cpus == "all" else ["taskset", "-c", cpus]
            torn[cpus] = warned[cpus] = kept[cpus] = 0
            for _ in range(runs):
                result = subprocess.run(prefix + [fsjson, "-c", "torn"], cwd=work,
                                        capture_output=True, check=True)
                names, whole = torn_contents(result.stdout, result.stderr.decode())
                torn[cpus] += bool(names)
                kept[cpus] += whole
                warned[cpus] += result.stderr.count(b"file changed as we read it")
    finally:
        stop.set()
        for writer in writers:
            writer.join()
        shutil.rmtree(base)
    print(f"\ntorn: {runs} runs beside writers rewriting files of 1 KB, 60 KB, 1 MiB and "
          f"20 MiB in place")
    for cpus in torn:
        where = "all CPUs" if cpus == "all" else "one CPU"
        print(f"  {where}: {kept[cpus]} contents of one version, {warned[cpus]} warnings for "
              f"files that changed as they were read")
        check(f"torn, {where}: runs with a torn file and no warning = 0", torn[cpus], 0)


def engine_pass(work, fsjson, runs, large):
    """Peak memory at 1, 2, 4, 8 and all CPUs against what the tool promises
    (16 MB + 100 bytes a node + the 64 MiB budget + the 16 MiB window of a
    large file's text, whatever the largest file), on the content tree, 30,000 files of 5,000 bytes in both
    layouts, the source-like tree and, with the large trees, 1,000,000 nodes;
    then the source-like tree's time on every CPU count."""
    cpus = len(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n < cpus] + [cpus]
    make_flat_tree(os.path.join(work, "mid"), 30000, 5000)
    trees = [("content", 17, ["-c"]), ("mid", 30001, ["-c"]), ("mid", 30001, [])]
    if large:
        # The reuse pass before this one may have left it.
        if not os.path.isdir(os.path.join(work, "source")):
            make_source_tree(os.path.join(work, "source"))
        make_metadata_tree(os.path.join(work, "nodes"), 1000, 1000)
        trees += [("source", 85001, ["-c"]), ("nodes", 1001001, ["-c"])]
    print(f"\nmemory by CPUs (peak MB, median of {runs} runs; limit 16 MB + 100 B a node + "
          f"64 MiB + 16 MiB):")
    print(f"  {'tree':<8} {'layout':<9} " + " ".join(f"{n:>7}" for n in counts) + "    limit")
    source_times = {}
    for tree, nodes, flags in trees:
        limit = 16e6 + 100 * nodes + 80 * MIB
        peaks = {}
        for count in counts:
            seconds, peaks[count] = median_of(
                ["taskset", "-c", cpu_list(count), fsjson] + flags + [tree], work, runs)
            if tree == "source":
                source_times[count] = seconds
        layout = "compact" if flags else "indented"
        print(f"  {tree:<8} {layout:<9} " + " ".join(f"{peaks[n] / 1e6:>7.1f}" for n in counts) +
              f"  {limit / 1e6:>7.1f}")
        check(f"{tree} {layout}: peak MB at every CPU count <= limit", max(peaks.values()) / 1e6,
              limit / 1e6)
    if source_times:
        source_pass(work, fsjson, runs, source_times, counts)
    for name in ("mid", "source", "nodes"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
    if os.geteuid() == 0 and shutil.which("setpriv"):
        error_pass(work, fsjson, runs)


def source_pass(work, fsjson, runs, source_times, counts):
    """The source-like tree's times by CPUs, against tar -cf - | cat, and
    its document through a pipe and into a file."""
    cpus = counts[-1]
    tar, _ = median_of("tar -cf - source | cat > /dev/null", work, runs)
    print("\nsource-like tree (80,000 files, 5,000 directories), compact, to /dev/null:")
    print(f"  {'CPUs':>4} {'median s':>9} {'x 1 CPU':>8} {'x tar|cat':>9}")
    for count in counts:
        print(f"  {count:>4} {source_times[count]:>9.3f} "
              f"{source_times[1] / source_times[count]:>8.2f} {source_times[count] / tar:>9.2f}")
    print(f"  tar -cf - source | cat: {tar:.3f} s")
    check("source: all CPUs / tar | cat <= 0.35", source_times[cpus] / tar, 0.35)
    if 2 in source_times:
        check("source: all CPUs / 2 CPUs <= 1", source_times[cpus] / source_times[2], 1.0)
        check("source: 2 CPUs / tar | cat <= 0.7", source_times[2] / tar, 0.7)
    check("source: 1 CPU / tar | cat <= 1.0", source_times[1] / tar, 1.0)
    piped, _ = median_of(f"{fsjson} -c source | cat > /dev/null", work, runs)
    output = os.path.join(work, "source.json")
    filed, _ = median_of(f"{fsjson} -c source > {output}", work, runs)
    os.remove(output)
    print(f"  all CPUs through a pipe to cat: {piped:.3f} s ({piped / tar:.2f} x tar | cat); "
          f"into a file: {filed:.3f} s ({filed / tar:.2f} x)")


def error_pass(work, fsjson, runs):
    """The time to an error near the start of a large tree, run as a user
    who cannot list one directory: work after the error is dropped, so all
    CPUs take no longer than one would."""
    tree = os.path.join(work, "failing")
    make_metadata_tree(tree, 1000, 100)
    os.chmod(os.path.join(tree, "d0001"), 0)
    os.chmod(work, 0o755)
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    times = {}
    for cpus in ("0", "all"):
        prefix = nobody + ([] if cpus == "all" else ["taskset", "-c", cpus])
        samples = []
        for _ in range(runs + 1):
            start = time.perf_counter()
            subprocess.run(prefix + [fsjson, "-c", "failing"], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            samples.append(time.perf_counter() - start)
        times[cpus] = statistics.median(samples[1:])
    os.chmod(os.path.join(tree, "d0001"), 0o755)
    shutil.rmtree(tree)
    print(f"\nan unlistable directory near the start of 100,000 files: one CPU "
          f"{times['0']:.3f} s, all {times['all']:.3f} s")
    check("error: time to it on all CPUs / one CPU <= 1.5", times["all"] / times["0"], 1.5)


def make_sparse(path, size, runs):
    """A sparse file of `size` bytes holding random bytes at each (offset,
    length) of `runs` and holes elsewhere."""
    with open(path, "wb") as out:
        for offset, length in runs:
            out.seek(offset)
            out.write(os.urandom(length))
        out.truncate(size)


def make_sizes_tree(root):
    """Files of many sizes, on either side of each boundary of the reading
    (the scan's 64 KiB, parts of 256 KiB, 1 MiB, the writer's 16 MiB), three
    above 64 MiB, and a sparse one with data at both ends and in the middle."""
    os.makedirs(os.path.join(root, "sub", "deeper"))
    sizes = [0, 1, 100, 4095, 4096, 65535, 65536, 65537, 256 * 1024 + 1, MIB - 1, MIB + 1,
             4 * MIB, 16 * MIB - 1, 16 * MIB, 16 * MIB + 1, 30 * MIB + 7, 65 * MIB, 80 * MIB + 3,
             100 * MIB]
    for index, size in enumerate(sizes):
        parent = (root, os.path.join(root, "sub"), os.path.join(root, "sub", "deeper"))[index % 3]
        with open(os.path.join(parent, f"s{size}"), "wb") as out:
            for at in range(0, size, 8 * MIB):
                out.write(os.urandom(min(8 * MIB, size - at)))
    make_sparse(os.path.join(root, "sub", "sparse"), 70 * MIB + 5,
                [(0, 10000), (35 * MIB, 300000), (70 * MIB - 7000, 7005)])


def make_mixed_tree(root, files):
    """`files` files of 5 to 50 KiB of random bytes, 500 to a directory."""
    rng = random.Random(25)
    os.makedirs(root)
    for index in range(files):
        parent = os.path.join(root, f"d{index // 500:03}")
        os.makedirs(parent, exist_ok=True)
        with open(os.path.join(parent, f"f{index:05}"), "wb") as out:
            out.write(os.urandom(rng.randint(5 * 1024, 50 * 1024)))


def output_digest(command, cwd, leave_out=None):
    """The SHA-256 of what the command writes, read as it goes; with
    `leave_out`, a pattern, of its lines without what the pattern matches."""
    digest = hashlib.sha256()
    with subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as run:
        if leave_out is None:
            for block in iter(lambda: run.stdout.read(MIB), b""):
                digest.update(block)
        else:
            for line in run.stdout:
                digest.update(leave_out.sub(b"", line))
    if run.returncode != 0:
        raise SystemExit(f"failed: {command}")
    return digest.hexdigest()


def alternating_medians(first, second, cwd, runs):
    """Median wall times of two commands run in turn, so that other work on
    the machine weighs on both alike."""
    measure(first, cwd)
    measure(second, cwd)
    times = ([], [])
    for _ in range(runs):
        for index, command in enumerate((first, second)):
            times[index].append(measure(command, cwd)[0])
    return statistics.median(times[0]), statistics.median(times[1])


def stream_pass(work, fsjson, baselines, runs):
    """Memory bounded by the budget whatever the file sizes, and holes not
    read: a tree holding a sparse 4 GiB file and a 64 KiB one (peak memory,
    the content's SHA-256 through fsjson-lines against that of 4 GiB of
    zeros, and the time against each --baseline), on all CPUs and on one.
    Against each baseline, the same bytes on static trees in both layouts on
    all CPUs and on one, and the time of the content and source-like trees.
    Then peak memory by CPUs on trees of 5-50 KiB files and of a 1 GiB file,
    against the promise: 16 MB + 100 bytes a node + the 64 MiB budget + the
    16 MiB window of a large file's text."""
    holes = os.path.join(work, "holes")
    os.makedirs(holes)
    make_sparse(os.path.join(holes, "hole.img"), 4 << 30, [])
    with open(os.path.join(holes, "small"), "wb") as out:
        out.write(os.urandom(64 * 1024))
    every = ["taskset", "-c", cpu_list(len(os.sched_getaffinity(0)))]
    one = ["taskset", "-c", "0"]
    print("\nstreamed files: a sparse 4 GiB file and a 64 KiB file, compact, to /dev/null:")
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    zeros = hashlib.sha256()
    block = bytes(64 * MIB)
    for _ in range(64):
        zeros.update(block)
    document = subprocess.Popen([fsjson, "-c", "holes"], cwd=work, stdout=subprocess.PIPE)
    listed = subprocess.run([lines, "-"], stdin=document.stdout, capture_output=True, text=True,
                            check=True).stdout
    document.wait()
    sha = next((line.split('"sha256":"')[1][:64] for line in listed.splitlines()
                if '"name":"hole.img"' in line), "")
    check("sparse 4 GiB: its SHA-256 through fsjson-lines is that of 4 GiB of zeros (1 = yes)",
          float(sha == zeros.hexdigest()), 1, True)
    for cpus, prefix in (("all CPUs", every), ("one CPU", one)):
        seconds, peak = median_of(prefix + [fsjson, "-c", "holes"], work, runs)
        print(f"  {cpus:<8} {seconds:.3f} s  peak {peak / 1e6:.1f} MB")
        check(f"sparse 4 GiB, {cpus}: peak MB <= 96", peak / 1e6, 96)
        for baseline in baselines:
            before, before_peak = median_of(prefix + [baseline, "-c", "holes"], work, runs)
            print(f"  {cpus:<8} {baseline}: {before:.3f} s  peak {before_peak / 1e6:.1f} MB")
            check(f"sparse 4 GiB, {cpus}: fsjson / baseline <= 0.3", seconds / before, 0.3)
    shutil.rmtree(holes)

    if baselines:
        make_sizes_tree(os.path.join(work, "sizes"))
        make_source_tree(os.path.join(work, "source"))
        for tree in ("content", "meta", "sizes"):
            # Reading moves access times once: both builds see them moved.
            subprocess.run([fsjson, "-c", tree], cwd=work, stdout=subprocess.DEVNULL, check=True)
            differing = 0
            for prefix in (every, one):
                for flags in (["-c"], []):
                    mine = output_digest(prefix + [fsjson] + flags + [tree], work)
                    differing += sum(
                        output_digest(prefix + [baseline] + flags + [tree], work) != mine
                        for baseline in baselines)
            check(f"{tree}: outputs differing from a baseline (both layouts, all CPUs and one) = 0",
                  differing, 0)
        for tree in ("content", "source"):
            for baseline in baselines:
                seconds, before = alternating_medians(
                    [fsjson, "-c", tree], [baseline, "-c", tree], work, max(runs, 7))
                print(f"  {tree}, all CPUs: {seconds:.3f} s, {baseline}: {before:.3f} s")
                check(f"{tree}, all CPUs: fsjson / baseline <= 1.03", seconds / before, 1.03)
        shutil.rmtree(os.path.join(work, "sizes"))
        shutil.rmtree(os.path.join(work, "source"))

    make_mixed_tree(os.path.join(work, "mixed"), 20000)
    gig = os.path.join(work, "gig")
    os.makedirs(gig)
    with open(os.path.join(gig, "big"), "wb") as out:
        for _ in range(16):
            out.write(os.urandom(64 * MIB))
    for index in range(100):
        with open(os.path.join(gig, f"small{index:03}"), "wb") as out:
            out.write(os.urandom(20000))
    cpus = len(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n < cpus] + [cpus]
    print("\nmemory by CPUs (peak MB, median of %d runs; limit 16 MB + 100 B a node + 64 MiB "
          "+ 16 MiB):" % runs)
    print(f"  {'tree':<8} {'layout':<9} " + " ".join(f"{n:>7}" for n in counts) + "    limit")
    for tree, nodes, flags in (("mixed", 20041, ["-c"]), ("mixed", 20041, []),
                               ("gig", 102, ["-c"]), ("gig", 102, [])):
        limit = 16e6 + 100 * nodes + 80 * MIB
        peaks = {count: median_of(["taskset", "-c", cpu_list(count), fsjson] + flags + [tree],
                                  work, runs)[1] for count in counts}
        layout = "compact" if flags else "indented"
        print(f"  {tree:<8} {layout:<9} " + " ".join(f"{peaks[n] / 1e6:>7.1f}" for n in counts) +
              f"  {limit / 1e6:>7.1f}")
        check(f"{tree} {layout}: peak MB at every CPU count <= limit", max(peaks.values()) / 1e6,
              limit / 1e6)
    shutil.rmtree(os.path.join(work, "mixed"))
    shutil.rmtree(gig)


def make_named_children(root, names):
    """A directory of empty files with these names."""
    os.makedirs(root)
    for name in names:
        open(os.path.join(root, name), "wb").close()


def restore_pass(work, fsjson, restore, runs, rows, source):
    """fsjson-restore against tar -xf of the same tree, each into a fresh
    destination: the content tree's compact document (on all CPUs and on
    one) and its indented one, and the source-like tree's compact document;
    timed also against fsjson -c writing the content tree (this run's
    figure). Then a directory of 40,000 children named as the restore's own
    placeholders against one of ordinary names, and the peak memory on the
    document of a 1 GiB tree (16 files of 64 MiB), read from a pipe."""

    def fresh(command, cpus=None):
        target = os.path.join(work, "restored")
        if cpus is not None:
            command = ["taskset", "-c", cpus] + command
        samples = []
        for _ in range(runs + 1):  # the first warms the page cache
            shutil.rmtree(target, ignore_errors=True)
            if "tar" in command:
                os.mkdir(target)
            samples.append(measure(command, work))
        shutil.rmtree(target, ignore_errors=True)
        return statistics.median(t for t, _ in samples[1:]), max(m for _, m in samples[1:])

    def documents(tree, layouts):
        made = []
        for layout in layouts:
            document = os.path.join(work, f"{tree}-{layout}.json")
            with open(document, "wb") as out:
                subprocess.run([fsjson] + (["-c"] if layout == "compact" else []) + [tree],
                               cwd=work, stdout=out, check=True)
            made.append((layout, document))
        subprocess.run(["tar", "-cf", f"{tree}.tar", tree], cwd=work, check=True)
        return made

    table = []  # (tree, layout, CPUs, restore seconds, peak, tar seconds)

    def compare(tree, layouts, one_cpu):
        for layout, document in documents(tree, layouts):
            for cpus in ([None, "0"] if one_cpu and layout == "compact" else [None]):
                seconds, peak = fresh([restore, document, "restored"], cpus)
                tar, _ = fresh(["tar", "-xf", f"{tree}.tar", "-C", "restored"], cpus)
                table.append((tree, layout, "1" if cpus else "all", seconds, peak, tar,
                              os.path.getsize(document)))
            os.remove(document)
        os.remove(os.path.join(work, f"{tree}.tar"))

    compare("content", ["compact", "indented"], True)
    if source:
        make_source_tree(os.path.join(work, "source"))
        compare("source", ["compact"], False)
        shutil.rmtree(os.path.join(work, "source"))
    write = next(r for r in rows if r[:3] == ("content", "fsjson", "compact"))
    print(f"\nrestore: into a new directory, median of {runs} runs "
          f"(fsjson -c writes the content tree in {write[3]:.3f} s)\n")
    print(f"{'tree':<8} {'layout':<9} {'CPUs':>4} {'doc MB':>7} {'restore s':>10} "
          f"{'peak MB':>8} {'tar -xf s':>10} {'x tar':>6}")
    for tree, layout, cpus, seconds, peak, tar, size in table:
        print(f"{tree:<8} {layout:<9} {cpus:>4} {size / 1e6:>7.0f} {seconds:>10.3f} "
              f"{peak / MIB:>8.1f} {tar:>10.3f} {seconds / tar:>6.2f}")

    # Placeholder names: the restore must not search them from the start for
    # every child.
    count = 40000
    times = {}
    for kind, names in (("ordinary", [f"n{i}" for i in range(count)]),
                        ("placeholder", [".fsjson-restore-entry"] +
                         [f".fsjson-restore-entry-{i}" for i in range(1, count)])):
        make_named_children(os.path.join(work, kind), names)
        document = os.path.join(work, f"{kind}.json")
        with open(document, "wb") as out:
            subprocess.run([fsjson, "-c", kind], cwd=work, stdout=out, check=True)
        shutil.rmtree(os.path.join(work, kind))
        times[kind], _ = fresh([restore, document, "restored"])
        os.remove(document)
    print(f"\n{count} children: ordinary names {times['ordinary']:.3f} s, "
          f"placeholder names {times['placeholder']:.3f} s")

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

    get = {r[:3]: r for r in table}
    compact = get[("content", "compact", "all")]
    check("restore: content compact / tar -xf <= 1.5", compact[3] / compact[5], 1.5)
    one = get[("content", "compact", "1")]
    check("restore: content compact, 1 CPU / tar -xf <= 2", one[3] / one[5], 2)
    indented = get[("content", "indented", "all")]
    check("restore: content indented / tar -xf <= 2.5", indented[3] / indented[5], 2.5)
    if ("source", "compact", "all") in get:
        tree = get[("source", "compact", "all")]
        check("restore: source-like compact / tar -xf <= 1.5", tree[3] / tree[5], 1.5)
    check("restore: fsjson-restore / fsjson -c <= 5", compact[3] / write[3], 5)
    check("restore: placeholder names / ordinary names <= 2",
          times["placeholder"] / times["ordinary"], 2)
    # One thread decodes: 16 MB and 4 MiB for it.
    check("restore: peak MB on the 1 GiB document <= 16 + 4 MiB a thread", big_peak / 1e6,
          16 + 4 * MIB / 1e6)


def flatten_recipe():
    """The jq program of doc/lines.md's recipe that flattens a document into
    one line a node keeping every member, as that page shows it."""
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "lines.md")
    with open(page, encoding="utf-8") as text:
        blocks = re.findall(r"```console\n(.*?)```", text.read(), re.S)
    for block in blocks:
        command = re.sub(r"\n> ", "\n", block.split("\n$ ", 1)[0].removeprefix("$ "))
        if "{path: $p} + del(.children, .content)" in command:
            return re.search(r"jq -c '(.*?)'\n", command, re.S).group(1)
    raise SystemExit(f"no flatten recipe keeping every member in {page}")


def lines_pass(work, fsjson, runs, rows):
    """fsjson-lines (beside fsjson) on the content and metadata trees' compact
    documents, against doc/lines.md's jq flatten recipe keeping every member
    on the same document (one run: it is slow) and fsjson -c writing it (this
    run's figure)."""
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    recipe = "tail -n +2 \"$1\" | jq -c '%s'" % flatten_recipe()
    print("\nfsjson-lines: each tree's compact document, output to /dev/null\n")
    print(f"{'tree':<8} {'tool':<22} {'median s':>9} {'peak MB':>8} {'x fsjson-lines':>14}")
    checks = []
    for tree in ("content", "meta"):
        document = os.path.join(work, f"{tree}.json")
        with open(document, "wb") as out:
            subprocess.run([fsjson, "-c", tree], cwd=work, stdout=out, check=True)
        write = next(r for r in rows if r[:3] == (tree, "fsjson", "compact"))
        seconds, peak = median_of([lines, document], work, runs)
        jq_seconds, jq_peak = measure(["sh", "-c", recipe, "sh", document], work)
        for tool, tool_seconds, tool_peak in (("fsjson-lines", seconds, peak),
                                              ("jq flatten (1 run)", jq_seconds, jq_peak),
                                              ("fsjson -c (writing it)", write[3], write[4])):
            print(f"{tree:<8} {tool:<22} {tool_seconds:>9.3f} {tool_peak / MIB:>8.1f} "
                  f"{tool_seconds / seconds:>14.2f}")
        checks += [(f"{tree}: jq flatten / fsjson-lines >= 20", jq_seconds / seconds, 20, True),
                   (f"{tree}: fsjson-lines peak MB <= 16", peak / MIB, 16, False),
                   (f"{tree}: fsjson-lines / fsjson -c <= 1", seconds / write[3], 1, False)]
        os.remove(document)
    print()
    for name, value, limit, at_least in checks:
        check(name, value, limit, at_least)


def sha256_rate():
    """Bytes a second one CPU digests with SHA-256, as openssl speed says for
    its largest block, or None without openssl."""
    if shutil.which("openssl") is None:
        return None
    result = subprocess.run(["openssl", "speed", "-seconds", "1", "-evp", "sha256"],
                            capture_output=True, text=True, check=False)
    for line in result.stdout.splitlines():
        if line.startswith("sha256") and line.split()[-1].endswith("k"):
            return float(line.split()[-1][:-1]) * 1000
    return None


def tree_pass(work, fsjson, runs, large):
    """fsjson-lines --tree: the lines of a tree straight from it, against
    find -printf (metadata only), find | xargs sha256sum (digests) and the
    way through a document, and scoped by options that leave nothing out; SHA-256's own rate on the content tree; peak
    memory by CPUs beside a file larger than the budget; and the same lines
    as the document's on every tree, on one CPU and all."""
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    cpus = len(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4) if n < cpus] + [cpus]
    if large and not os.path.isdir(os.path.join(work, "source")):
        make_source_tree(os.path.join(work, "source"))
    trees = ["content", "meta"] + (["source"] if large else [])
    find = "find %s -printf '%%p %%s %%m %%U %%G %%T@ %%A@ %%C@\\n'"
    hashes = "find %s -type f -print0 | xargs -0 -n 256 -P %d sha256sum" % ("%s", cpus)
    piped = f"{fsjson} -c %s | {lines}"
    print(f"\nfsjson-lines --tree (median of {runs} runs, output to /dev/null, all CPUs):\n")
    print(f"{'tree':<8} {'tool':<28} {'median s':>9} {'peak MB':>8}")
    times = {}
    for tree in trees:
        # Scoped: one file system, a name and a path glob, all matching
        # nothing, so that the lines are the same and the time is the check's.
        scoped = [lines, "--no-digest", "--tree", tree, "--one-file-system",
                  "--exclude", "*.none", "--exclude", "none/*/none"]
        commands = [("--tree --no-digest", [lines, "--no-digest", "--tree", tree]),
                    ("--tree --no-digest, scoped", scoped),
                    ("find -printf", find % tree),
                    ("--tree", [lines, "--tree", tree]),
                    ("find | xargs sha256sum", hashes % tree),
                    ("fsjson -c | fsjson-lines", piped % tree)]
        for tool, command in commands:
            times[(tree, tool)] = median_of(command, work, runs)
            seconds, peak = times[(tree, tool)]
            print(f"{tree:<8} {tool:<28} {seconds:>9.3f} {peak / MIB:>8.1f}")
    print()
    for tree in ("meta", "source"):
        if tree in trees:
            check(f"{tree}: --tree --no-digest / find -printf <= 0.5",
                  times[(tree, "--tree --no-digest")][0] / times[(tree, "find -printf")][0], 0.5)
            check(f"{tree}: --tree --no-digest, scoped / unscoped <= 1.2",
                  times[(tree, "--tree --no-digest, scoped")][0] /
                  times[(tree, "--tree --no-digest")][0], 1.2)
    if "source" in trees:
        digests = times[("source", "--tree")][0]
        check("source: --tree / find | xargs sha256sum <= 0.5",
              digests / times[("source", "find | xargs sha256sum")][0], 0.5)
        check("source: --tree / fsjson -c | fsjson-lines <= 0.2",
              digests / times[("source", "fsjson -c | fsjson-lines")][0], 0.2)
    rate = sha256_rate()
    if rate is not None:
        content_bytes = sum(os.path.getsize(os.path.join(work, "content", name))
                            for name in os.listdir(os.path.join(work, "content")))
        spread = content_bytes / (rate * cpus)
        print(f"  SHA-256 at {rate / 1e9:.2f} GB/s a CPU: the content tree's bytes take "
              f"{spread:.4f} s spread over {cpus} CPUs")
        check("content: --tree / SHA-256 spread over the CPUs <= 1.5",
              times[("content", "--tree")][0] / spread, 1.5)
    sized = os.path.join(work, "sized")
    make_sizes_tree(sized)
    print(f"\n  peak MB by CPUs (limit 16 MB + 100 B a node + 64 MiB):")
    print(f"  {'tree':<8} " + " ".join(f"{n:>7}" for n in counts) + "    limit")
    make_mixed_tree(os.path.join(work, "mixed"), 30000)
    for tree in trees + ["sized", "mixed"]:
        nodes = 1 + sum(len(d) + len(f) for _, d, f in os.walk(os.path.join(work, tree)))
        limit = 16e6 + 100 * nodes + 64 * MIB
        peaks = {count: median_of(["taskset", "-c", cpu_list(count), lines, "--tree", tree],
                                  work, 1)[1] for count in counts}
        print(f"  {tree:<8} " + " ".join(f"{peaks[n] / 1e6:>7.1f}" for n in counts) +
              f"  {limit / 1e6:>7.1f}")
        check(f"{tree}: --tree peak MB at every CPU count <= limit",
              max(peaks.values()) / 1e6, limit / 1e6)
    shutil.rmtree(sized)
    shutil.rmtree(os.path.join(work, "mixed"))
    # As deep as a document's readers take.
    deep = os.path.join(work, "deep")
    make_chain(deep, 4000)
    # Reading moves a new tree's access times once: read it before comparing.
    output_digest(["sh", "-c", piped % "deep"], work)
    print()
    for tree in trees + ["deep"]:
        for flags in ([], ["--stable"]):
            document = output_digest(["sh", "-c", piped % tree + " " + " ".join(flags)], work)
            for count in (1, cpus):
                direct = output_digest(["taskset", "-c", cpu_list(count), lines] + flags +
                                       ["--tree", tree], work)
                same = "same" if direct == document else "DIFFERENT"
                print(f"{'ok  ' if direct == document else 'MISS'} {tree} {' '.join(flags)} "
                      f"on {count} CPUs: --tree lines {same} as the document's")
    remove_chain(deep)
    shutil.rmtree(os.path.join(work, "source"), ignore_errors=True)


DUCKDB_JOIN = """
import { DuckDBInstance } from '@duckdb/node-api';
const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
const result = await connection.runAndReadAll(`
SELECT coalesce(n.path, o.path) AS path,
       CASE WHEN o.path IS NULL THEN 'new' WHEN n.path IS NULL THEN 'gone' ELSE 'changed' END AS change
FROM read_json_auto('%s') o FULL JOIN read_json_auto('%s') n ON o.path = n.path
WHERE o.path IS NULL OR n.path IS NULL OR o.sha256 IS DISTINCT FROM n.sha256 OR o.mode <> n.mode
   OR o.mtime <> n.mtime OR o.size <> n.size OR o.owner <> n.owner OR o."group" <> n."group"
   OR o.type <> n.type OR o.links <> n.links
ORDER BY path`);
process.stdout.write(result.getRowObjects().map((row) => JSON.stringify(row)).join('\\n') + '\\n');
"""


def diff_pass(work, fsjson, runs, large):
    """fsjson-lines --diff: a tree checked against its snapshot (an unchanged
    source-like tree, every file read again) against a plain --tree snapshot,
    hashdeep's audit on as many threads, NetBSD mtree's check and AIDE's
    check (this one against --reuse OLD, which reads nothing unchanged); two
    100,000-line snapshots compared against the DuckDB join doc/lines.md used
    to give (node with build-duckdb's DuckDB, start-up included); peak memory
    of --diff against 16 MB + 200 B a line of the larger input."""
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    cpus = len(os.sched_getaffinity(0))
    tree = "source" if large else "meta"
    if large and not os.path.isdir(os.path.join(work, "source")):
        make_source_tree(os.path.join(work, "source"))
    old = os.path.join(work, "diff-old.jsonl")
    # OLD proves with --reuse only the files whose status changed 3 s before
    # its run: a tree made just now would be read again whole.
    time.sleep(4)
    with open(old, "wb") as out:
        subprocess.run([lines, "--tree", tree, "--physical"], cwd=work, stdout=out, check=True)
    # The diff's status is 1 when something differs: trouble only is a failure.
    def diff_of(*args):
        return "%s; test $? -le 1" % " ".join([lines, "--diff"] + list(args))
    check_tree = diff_of(old, "--tree", tree, "--physical")
    print(f"\nfsjson-lines --diff (median of {runs} runs, output to /dev/null, all CPUs):\n")
    print(f"{'tree':<8} {'tool':<34} {'median s':>9} {'peak MB':>8}")
    times = {}
    checked, plain, ratio, _ = paired(check_tree, [lines, "--tree", tree, "--physical"], work, runs)
    times["--tree --physical"] = plain
    times["--diff OLD --tree --physical"] = checked
    tools = []
    if shutil.which("hashdeep"):
        known = os.path.join(work, "diff-known.txt")
        with open(known, "wb") as out:
            subprocess.run(["hashdeep", "-c", "sha256", "-r", "-j", str(cpus), tree], cwd=work,
                           stdout=out, check=True)
        tools.append(("hashdeep -a", ["hashdeep", "-c", "sha256", "-r", "-j", str(cpus), "-a",
                                      "-k", known, tree]))
    if shutil.which("mtree"):
        listing = os.path.join(work, "diff-mtree-listing")
        with open(listing, "wb") as out:
            subprocess.run(["mtree", "-c", "-K", "sha256digest", "-p", tree], cwd=work,
                           stdout=out, check=True)
        tools.append(("mtree -f", ["mtree", "-f", listing, "-p", tree]))
    if shutil.which("aide"):
        # AIDE's database of the same tree, with the same attributes and
        # SHA-256, on as many threads; its status is a sum of kinds of change
        # below 14, trouble from 14 up.
        conf = os.path.join(work, "diff-aide.conf")
        base = os.path.join(work, "diff-aide.db")
        with open(conf, "w", encoding="utf-8") as out:
            out.write(f"database_in=file:{base}\ndatabase_out=file:{base}.new\n"
                      f"gzip_dbout=no\nnum_workers={cpus}\nreport_url=stdout\n"
                      f"Check = p+i+n+u+g+s+m+c+sha256\n"
                      f"{os.path.abspath(os.path.join(work, tree))} Check\n")
        subprocess.run(["aide", "--init", "-c", conf], cwd=work, stdout=subprocess.DEVNULL,
                       check=True)
        os.replace(base + ".new", base)
        tools.append(("aide --check", f"aide --check -c {conf} > /dev/null; test $? -lt 14"))
    for tool, command in tools:
        times[tool] = median_of(command, work, runs)[:2]
    reused = diff_of(old, "--tree", tree, "--physical", "--reuse", old)
    times["--diff OLD --tree --reuse OLD"] = median_of(reused, work, runs)[:2]
    for tool, (seconds, *rest) in times.items():
        peak = rest[-1]
        print(f"{tree:<8} {tool:<34} {seconds:>9.3f} {peak / MIB:>8.1f}")
    print()
    check(f"{tree}: --diff OLD --tree / --tree (paired) <= 1.2", ratio, 1.2)
    diff_seconds = checked[0]
    if "hashdeep -a" in times:
        check(f"{tree}: --diff OLD --tree / hashdeep -a <= 0.5",
              diff_seconds / times["hashdeep -a"][0], 0.5)
    if "mtree -f" in times:
        check(f"{tree}: --diff OLD --tree / mtree -f <= 0.1",
              diff_seconds / times["mtree -f"][0], 0.1)
    if "aide --check" in times:
        check(f"{tree}: --diff OLD --tree --reuse OLD / aide --check <= 0.02",
              times["--diff OLD --tree --reuse OLD"][0] / times["aide --check"][0], 0.02)
    # The check of an unchanged tree that reads nothing against the snapshot
    # of its metadata alone, in turn.
    _, _, reuse_ratio, _ = paired(reused, [lines, "--tree", tree, "--no-digest"], work,
                                  2 * runs + 1)
    check(f"{tree}: --diff OLD --tree --reuse OLD / --tree --no-digest <= 2.0 "
          f"(runs in turn, median of ratios)", reuse_ratio, 2.0)
    # The memory rule, for a tree against its snapshot too.
    old_lines = sum(1 for _ in open(old, "rb"))
    for tool in ("--diff OLD --tree --physical", "--diff OLD --tree --reuse OLD"):
        check(f"{tree}: {tool}, {old_lines} lines: peak MB <= 16 MB + 200 B a line",
              times[tool][-1] / 1e6, 16 + 200 * old_lines / 1e6)
    # Two snapshots of 100,000 lines: a copy of the metadata tree before and
    # after a change to one file in a hundred.
    meta = os.path.join(work, "diff-meta")
    shutil.copytree(os.path.join(work, "meta"), meta, symlinks=True)
    first = os.path.join(work, "diff-first.jsonl")
    second = os.path.join(work, "diff-second.jsonl")
    with open(first, "wb") as out:
        subprocess.run([lines, "--tree", meta, "--physical"], cwd=work, stdout=out, check=True)
    changed = 0
    for parent, _, names in os.walk(meta):
        for name in sorted(names)[::100]:
            with open(os.path.join(parent, name), "ab") as out:
                out.write(b"more")
            changed += 1
    with open(second, "wb") as out:
        subprocess.run([lines, "--tree", meta, "--physical"], cwd=work, stdout=out, check=True)
    count = max(sum(1 for _ in open(first, "rb")), sum(1 for _ in open(second, "rb")))
    seconds, peak = median_of(diff_of(first, second), work, runs)
    print(f"  --diff OLD NEW, {count} lines, {changed} files changed: {seconds:.3f} s, "
          f"peak {peak / 1e6:.1f} MB")
    limit = 16e6 + 200 * count
    check(f"--diff OLD NEW of {count} lines: peak MB <= 16 MB + 200 B a line",
          peak / 1e6, limit / 1e6)
    duckdb = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-duckdb")
    if shutil.which("node") and os.path.isdir(os.path.join(duckdb, "node_modules", "@duckdb")):
        script = os.path.join(duckdb, "bench-join.mjs")
        with open(script, "w", encoding="utf-8") as out:
            out.write(DUCKDB_JOIN % (first, second))
        joined = median_of(["node", script], work, runs)[0]
        os.unlink(script)
        print(f"  the DuckDB join of the same files (node, start-up included): {joined:.3f} s")
        check("--diff OLD NEW / the DuckDB join <= 0.5", seconds / joined, 0.5)
    else:
        print("  no DuckDB in build-duckdb (scripts/install-deps ci): the join is not timed")
    for name in (old, first, second):
        os.unlink(name)
    shutil.rmtree(meta)
PHYSICAL_ADDED = re.compile(rb'"(?:ctime_ns|mtime_ns|run_start)":[0-9]+,')
RUN_START = re.compile(rb'"run_start":-?[0-9]+,')


def lines_without_run_start(command, cwd, env=None):
    """What fsjson-lines writes, but the second each run began."""
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, check=False)
    if result.returncode != 0:
        raise SystemExit(f"failed: {command}: {result.stderr.decode(errors='replace')}")
    return RUN_START.sub(b"", result.stdout), result.stderr


def digest_of_line(lines_text, name):
    for line in lines_text.splitlines():
        if f'"name":"{name}",'.encode() in line:
            return re.search(rb'"sha256":"([0-9a-f]{64})"', line).group(1).decode()
    return None


def racy_runs(work, lines, preload, runs, same_tick):
    """Runs in which a file is written, OLD's run reads it, and the race
    interposer writes it over in place at the close of that read, its size
    and mtime kept; then a run with --reuse OLD. With `same_tick`, the
    interposer also gives the file, in that run, the change time OLD has for
    it, as a rewrite in the same clock tick would. Returns how many of those
    runs wrote a digest that is not of the file's bytes."""
    stale = 0
    for run in range(runs):
        root = os.path.join(work, "racy")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        path = os.path.join(root, "f")
        size = 6000 if run % 2 == 0 else 2 * MIB + 3
        with open(path, "wb") as out:
            out.write(os.urandom(size))
        env = dict(os.environ, LD_PRELOAD=preload, FSJSON_RACE="rewrite-after-read",
                   FSJSON_RACE_PATH=path)
        first = subprocess.run([lines, "--tree", "racy", "--physical"], cwd=work, env=env,
                               stdout=subprocess.PIPE, check=True).stdout
        with open(os.path.join(work, "racy.jsonl"), "wb") as out:
            out.write(first)
        env = dict(os.environ, LD_PRELOAD=preload, FSJSON_RACE_PATH=path)
        if same_tick:
            line = next(l for l in first.splitlines() if b'"name":"f",' in l)
            ctime = re.search(rb'"ctime":(-?[0-9]+),"ctime_ns":([0-9]+)', line)
            env["FSJSON_RACE_CTIME"] = f"{ctime.group(1).decode()}.{ctime.group(2).decode()}"
        again, _ = lines_without_run_start(
            [lines, "--tree", "racy", "--physical", "--reuse", "racy.jsonl"], work, env)
        with open(path, "rb") as f:
            actual = hashlib.sha256(f.read()).hexdigest()
        if digest_of_line(again, "f") != actual:
            stale += 1
    shutil.rmtree(os.path.join(work, "racy"), ignore_errors=True)
    return stale


def reuse_pass(work, fsjson, runs, racy=50):
    """fsjson-lines --tree --physical --reuse OLD on the source-like tree,
    unchanged since OLD was written: against --tree --no-digest (metadata
    alone, the target) and the full read, how many files it reads (none),
    and its lines the same as those of a run without it, but the second
    each run began. Then racy rewrites: files rewritten in place right after
    OLD's run read them, their size and mtime kept, once with the change
    time the kernel gives the rewrite and once with that of the same tick
    (through the race interposer): no digest written may be stale."""
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    source = os.path.join(work, "source")
    if not os.path.isdir(source):
        make_source_tree(source)
    # OLD proves only the files whose status changed 3 s before its run.
    time.sleep(4)
    old = os.path.join(work, "old.jsonl")
    with open(old, "wb") as out:
        subprocess.run([lines, "--tree", "source", "--physical"], cwd=work, stdout=out, check=True)
    commands = [("--tree --no-digest", [lines, "--tree", "source", "--no-digest"]),
                ("--tree --physical --no-digest",
                 [lines, "--tree", "source", "--physical", "--no-digest"]),
                ("--tree --physical --reuse OLD",
                 [lines, "--tree", "source", "--physical", "--reuse", old]),
                ("--tree --physical (every file read)", [lines, "--tree", "source", "--physical"])]
    print(f"\nfsjson-lines --reuse on the source-like tree, unchanged "
          f"(median of {runs} runs, output to /dev/null, all CPUs):\n")
    print(f"{'tool':<40} {'median s':>9} {'peak MB':>8}")
    times = {}
    for tool, command in commands:
        times[tool] = median_of(command, work, runs)
        print(f"{tool:<40} {times[tool][0]:>9.3f} {times[tool][1] / MIB:>8.1f}")
    print()
    # The ratio from runs in turn, so that other work on the machine weighs
    # on both alike.
    _, _, ratio, _ = paired(commands[2][1], commands[0][1], work, 2 * runs + 1)
    check("source: --reuse OLD / --tree --no-digest <= 2.0 (runs in turn, median of ratios)",
          ratio, 2.0)
    print(f"  full read / --tree --no-digest: "
          f"{times['--tree --physical (every file read)'][0] / times['--tree --no-digest'][0]:.2f}")
    with_old, _ = lines_without_run_start(commands[2][1], work)
    without, _ = lines_without_run_start(commands[3][1], work)
    print(f"{'ok  ' if with_old == without else 'MISS'} source: --reuse lines "
          f"{'the same as' if with_old == without else 'DIFFERENT from'} those without it")
    preload = os.path.join(os.path.dirname(fsjson), "tests", "libfsjson_race_preload.so")
    if not os.path.exists(preload):
        print("  (no race interposer in the build: the files read and the racy runs skipped)")
        return
    _, err = lines_without_run_start(
        commands[2][1], work, dict(os.environ, LD_PRELOAD=preload, FSJSON_RACE="report-reads"))
    read = sum(1 for line in err.splitlines() if line.startswith(b"race: read ") and
               (source + "/").encode() in line)
    check("source: files --reuse read on the unchanged tree <= 0", read, 0)
    for same_tick in (False, True):
        stale = racy_runs(work, lines, preload, racy, same_tick)
        tick = "the same tick's" if same_tick else "the kernel's"
        check(f"{racy} racy rewrites, with {tick} change time: stale digests <= 0", stale, 0)


def window_pass(work, fsjson, baselines, runs):
    """fsjson-lines --tree holding a window of the tree rather than all of
    it: peak memory and wall time on 1,000,000 and 4,000,000 empty files in
    directories of 1,000 (with find -printf on the larger), with digests on
    the smaller, and on a chain of 100,000 directories; the same lines as
    each baseline's fsjson-lines on every tree, on one CPU and all; and the
    source-like tree with digests against each baseline, paired."""
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    cpus = len(os.sched_getaffinity(0))
    room = os.statvfs(work)
    trees = [("1M", 1000)]
    if room.f_favail > 6_000_000 or room.f_files == 0:
        trees.append(("4M", 4000))
    else:
        print("\nwindow: too few free inodes for 4,000,000 files; only 1,000,000")
    for name, dirs in trees:
        make_files_tree(os.path.join(work, name), dirs, 1000)
    make_chain(os.path.join(work, "chain"), 100000)
    try:
        window_runs(work, lines, baselines, runs, trees, cpus)
    finally:
        # Too deep for a recursive removal.
        remove_chain(os.path.join(work, "chain"))
    for name, _ in trees:
        shutil.rmtree(os.path.join(work, name))
    shutil.rmtree(os.path.join(work, "source"), ignore_errors=True)


def window_runs(work, lines, baselines, runs, trees, cpus):
    """window_pass's runs, on the trees it made."""
    if not os.path.isdir(os.path.join(work, "source")):
        make_source_tree(os.path.join(work, "source"))
    find = "find %s -printf '%%p %%s %%m %%U %%G %%T@ %%A@ %%C@\\n'"
    bare = [lines, "--no-digest", "--physical", "--tree"]
    print(f"\nfsjson-lines --tree in a window (median of {runs} runs, all CPUs, to /dev/null):\n")
    print(f"{'tree':<8} {'tool':<40} {'median s':>9} {'peak MB':>8}")
    results = {}
    commands = [(name, "--tree --no-digest --physical", bare + [name]) for name, _ in trees]
    commands += [("1M", "--tree", [lines, "--tree", "1M"]),
                 ("chain", "--tree", [lines, "--tree", "chain"])]
    if len(trees) > 1:
        commands.append(("4M", "find -printf", find % "4M"))
    for tree, tool, command in commands:
        results[(tree, tool)] = median_of(command, work, runs)
        seconds, peak = results[(tree, tool)]
        print(f"{tree:<8} {tool:<40} {seconds:>9.3f} {peak / MIB:>8.1f}")
    print()
    for name, _ in trees:
        check(f"{name}: --tree --no-digest --physical peak MB <= 48",
              results[(name, "--tree --no-digest --physical")][1] / 1e6, 48)
    if len(trees) > 1:
        small = results[("1M", "--tree --no-digest --physical")]
        large = results[("4M", "--tree --no-digest --physical")]
        check("4M / 1M: --tree --no-digest --physical peak <= 1.15", large[1] / small[1], 1.15)
        check("4M: --tree --no-digest --physical / find -printf <= 0.25",
              large[0] / results[("4M", "find -printf")][0], 0.25)
    check("1M: --tree peak MB <= 48", results[("1M", "--tree")][1] / 1e6, 48)
    check("chain of 100,000: --tree peak MB <= 48", results[("chain", "--tree")][1] / 1e6, 48)
    # Reading moves a new tree's access times once: read each before comparing.
    names = [name for name, _ in trees] + ["chain", "source"]
    for name in names:
        output_digest([lines, "--tree", name], work)
    for baseline in baselines:
        old = os.path.join(os.path.dirname(baseline), "fsjson-lines")
        differing = 0
        for name in names:
            for flags in (["--no-digest", "--physical"], []):
                # --physical lines have gained the members --reuse needs.
                added = PHYSICAL_ADDED if "--physical" in flags else None
                for count in (1, cpus):
                    pin = ["taskset", "-c", cpu_list(count)]
                    new = output_digest(pin + [lines] + flags + ["--tree", name], work, added)
                    before = output_digest(pin + [old] + flags + ["--tree", name], work)
                    if new != before:
                        differing += 1
                        print(f"  DIFFERENT: {name} {' '.join(flags)} on {count} CPUs")
        check(f"lines that differ from {baseline}'s on every tree, one CPU and all", differing, 0)
        first, second, wall, _ = paired([lines, "--tree", "source"],
                                        [old, "--tree", "source"], work, runs)
        print(f"  source --tree: {first[0]:.3f} s against {second[0]:.3f} s, "
              f"{first[2] / MIB:.1f} MB against {second[2] / MIB:.1f} MB")
        check(f"source: --tree / {baseline}'s, paired wall <= 1.0", wall, 1.0)


def measure_cpu(command, cwd):
    """One run: wall seconds, CPU seconds (user and system, children
    included) and peak resident bytes, as GNU time reports them."""
    if isinstance(command, str):
        command = ["sh", "-c", command]
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + command,
                                cwd=cwd, stdout=null, stderr=subprocess.DEVNULL, check=False)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            raise SystemExit(f"failed: {command}")
        user, system, peak = report.read().split()[-3:]
        return elapsed, float(user) + float(system), int(peak) * 1024


def paired(first, second, cwd, runs):
    """Two commands run in turn: the medians of each one's wall and CPU
    seconds, its largest peak, and the medians of the pairs' ratios of wall
    and CPU seconds, which hold when the machine's speed drifts."""
    measure_cpu(first, cwd)
    measure_cpu(second, cwd)
    samples = ([], [])
    for _ in range(runs):
        for index, command in enumerate((first, second)):
            samples[index].append(measure_cpu(command, cwd))
    def summary(runs_of):
        return (statistics.median(s[0] for s in runs_of), statistics.median(s[1] for s in runs_of),
                max(s[2] for s in runs_of))
    wall = statistics.median(a[0] / b[0] for a, b in zip(*samples))
    cpu = statistics.median(a[1] / max(b[1], 1e-6) for a, b in zip(*samples))
    return summary(samples[0]), summary(samples[1]), wall, cpu


def lock_share(command, cwd):
    """The share of the command's CPU samples spent in the kernel's
    descriptor table calls (alloc_fd and file_close_fd, with the lock they
    take), from perf record -g, or None without perf."""
    if shutil.which("perf") is None:
        return None
    with tempfile.TemporaryDirectory() as scratch:
        data = os.path.join(scratch, "perf.data")
        result = subprocess.run(["perf", "record", "-q", "-g", "-o", data, "--"] + command,
                                cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                check=False)
        if result.returncode != 0:
            return None
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children",
                                 "--sort", "sym"], capture_output=True, text=True, check=False)
    share = 0.0
    for line in report.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[-1] in ("alloc_fd", "file_close_fd") and \
                fields[0].endswith("%"):
            share += float(fields[0][:-1])
    return share


def against_pass(work, fsjson, baselines, runs):
    """This build against each baseline build (its fsjson, with fsjson-lines
    and fsjson-restore beside it): the same bytes from both programs, in
    both layouts and on one CPU and all, on every tree; peak memory and
    paired times; the descriptor table's lock during --tree; --tree against
    find | xargs sha256sum in wall and CPU time; fsjson -c on the
    source-like tree against tar | cat; a deep chain under ulimit -v on
    several CPU counts; and a restored hole's room on disk."""
    lines = os.path.join(os.path.dirname(fsjson), "fsjson-lines")
    restore = os.path.join(os.path.dirname(fsjson), "fsjson-restore")
    cpus = len(os.sched_getaffinity(0))
    for name, make in (("source", make_source_tree),
                       ("mid", lambda root: make_flat_tree(root, 30000, 5000)),
                       ("mixed", lambda root: make_mixed_tree(root, 30000)),
                       ("sized", make_sizes_tree)):
        if not os.path.isdir(os.path.join(work, name)):
            make(os.path.join(work, name))
    deep = os.path.join(work, "deep")
    make_chain(deep, 4000)
    trees = ["content", "meta", "source", "mid", "mixed", "sized", "deep"]
    # Reading moves a new tree's access times once: read each before comparing.
    for tree in trees:
        output_digest([fsjson, "-c", tree], work)

    def has_tree(build):
        other = os.path.join(os.path.dirname(build), "fsjson-lines")
        return os.access(other, os.X_OK) and "--tree" in subprocess.run(
            [other, "--help"], capture_output=True, text=True, check=False).stdout

    def commands(build, tree, tree_lines=True):
        other = os.path.join(os.path.dirname(build), "fsjson-lines")
        return [("fsjson -c", [build, "-c", tree]), ("fsjson", [build, tree])] + ([
            ("--tree", [other, "--tree", tree]),
            ("--tree --physical", [other, "--physical", "--tree", tree]),
            ("--tree --no-digest", [other, "--no-digest", "--tree", tree])] if tree_lines else [])

    for baseline in baselines:
        both = has_tree(baseline)
        print(f"\nagainst {baseline}: the same bytes on 1 CPU and {cpus}")
        different = 0
        for tree in trees:
            for (tool, new), (_, old) in zip(commands(fsjson, tree, both),
                                             commands(baseline, tree, both)):
                # --physical lines have gained the members --reuse needs.
                added = PHYSICAL_ADDED if tool == "--tree --physical" else None
                for count in (1, cpus):
                    pin = ["taskset", "-c", cpu_list(count)]
                    if output_digest(pin + new, work, added) != output_digest(pin + old, work):
                        different += 1
                        print(f"  DIFFERENT: {tree} {tool} on {count} CPUs")
        check("outputs that differ from the baseline's", different, 0)
        print(f"\nagainst {baseline}: peak MB and time, paired, median of {runs} pairs, "
              f"all CPUs")
        print(f"  {'tree':<7} {'tool':<19} {'peak MB':>8} {'base MB':>8} {'x peak':>7} "
              f"{'x wall':>7} {'x CPU':>7}")
        worst = 0.0
        for tree in trees:
            for (tool, new), (_, old) in zip(commands(fsjson, tree, both),
                                             commands(baseline, tree, both)):
                mine, theirs, wall, cpu = paired(new, old, work, runs)
                worst = max(worst, mine[2] / theirs[2])
                print(f"  {tree:<7} {tool:<19} {mine[2] / MIB:>8.1f} {theirs[2] / MIB:>8.1f} "
                      f"{mine[2] / theirs[2]:>7.2f} {wall:>7.2f} {cpu:>7.2f}")
        check("peak memory / baseline's, worst tree and tool", worst, 1.05)
        for count in (1, 2, cpus):
            pin = ["taskset", "-c", cpu_list(count)]
            _, _, wall, cpu = paired(pin + [fsjson, "-c", "source"], pin + [baseline, "-c", "source"],
                                     work, runs)
            print(f"  source fsjson -c on {count} CPUs: wall x{wall:.2f}, CPU x{cpu:.2f}")
            if count == 1:
                check("source, 1 CPU: fsjson -c / baseline (paired wall)", wall, 1.0)
        _, _, wall, cpu = paired([fsjson, "-c", "meta"], [baseline, "-c", "meta"], work,
                                 max(runs, 15))
        check(f"meta, {cpus} CPUs: fsjson -c CPU / baseline (paired, wall x{wall:.2f})", cpu, 1.0)

    print(f"\nsource-like tree, all {cpus} CPUs unless named (median of {runs} runs):")
    hashes = ("find source -type f -print0 | xargs -0 -n 256 -P %d sha256sum > /dev/null"
              % cpus)
    tree_run, hash_run, wall, cpu = paired([lines, "--tree", "source"], hashes, work, runs)
    print(f"  --tree {tree_run[0]:.3f} s wall, {tree_run[1]:.2f} s CPU; "
          f"find | xargs -P {cpus} sha256sum {hash_run[0]:.3f} s, {hash_run[1]:.2f} s CPU")
    check("source: --tree / find | xargs sha256sum, wall", wall, 0.35)
    check("source: --tree / find | xargs sha256sum, CPU", cpu, 1.0)
    share = lock_share([lines, "--tree", "source"], work)
    if share is not None:
        check("source: --tree samples in alloc_fd and file_close_fd, %", share, 5)
    tar, _ = median_of("tar -cf - source | cat > /dev/null", work, runs)
    for count, limit in ((cpus, 0.30), (2, 0.60)):
        seconds, _ = median_of(["taskset", "-c", cpu_list(count), fsjson, "-c", "source"], work,
                               runs)
        check(f"source, {count} CPUs: fsjson -c / tar | cat", seconds / tar, limit)

    chain = os.path.join(work, "chain")
    make_chain(chain, 12000)
    # Listed once first, so that the access times the first listing moves
    # are the same in every run compared.
    subprocess.run([lines, "--tree", "chain"], cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    print("\na 12,000-level chain under ulimit -v: lines and status by CPUs")
    differing = 0
    for megabytes in (20, 24, 28):
        outcomes = {}
        for count in sorted({1, min(7, cpus), cpus}):
            script = (f"ulimit -v {megabytes * 1024}; exec taskset -c {cpu_list(count)} "
                      f"{lines} --tree chain")
            with subprocess.Popen(["sh", "-c", script], cwd=work, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) as run:
                digest = hashlib.sha256()
                count_lines = 0
                for block in iter(lambda: run.stdout.read(MIB), b""):
                    digest.update(block)
                    count_lines += block.count(b"\n")
            outcomes[count] = (run.returncode, count_lines, digest.hexdigest())
            print(f"  {megabytes} MB, {count:>2} CPUs: status {run.returncode}, "
                  f"{count_lines} lines")
        differing += len(set(outcomes.values())) - 1
    remove_chain(chain)
    check("chain under ulimit -v: outcomes that differ by CPU count", differing, 0)

    holes = os.path.join(work, "holes")
    os.makedirs(holes)
    with open(os.path.join(holes, "f"), "wb") as out:
        out.truncate(100 * MIB)
    copy = os.path.join(work, "holes-copy")
    subprocess.run(f"{fsjson} -c holes | {restore} - holes-copy", shell=True, cwd=work,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    restored = os.path.join(copy, "f")
    same = subprocess.run(["cmp", "-s", os.path.join(holes, "f"), restored]).returncode == 0
    print(f"\na restored 100 MiB hole: {os.stat(restored).st_blocks * 512 / MIB:.2f} MiB on disk, "
          f"bytes {'the same' if same else 'DIFFERENT'}")
    check("restored hole: MiB on disk", os.stat(restored).st_blocks * 512 / MIB, 1.0)
    shutil.rmtree(holes)
    shutil.rmtree(copy)
    remove_chain(deep)
    for name in ("source", "mid", "mixed", "sized"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--fsjson", default=os.path.join(here, "..", "build", "fsjson"))
    parser.add_argument("--fsjson-restore",
                        default=os.path.join(here, "..", "build", "fsjson-restore"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", action="append", default=[],
                        help="an earlier fsjson to compare the content runs with (repeatable)")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--no-large", action="store_true",
                        help="skip the 1 GiB and 1,000,000-node trees and the source-like tree")
    parser.add_argument("--restore-only", action="store_true",
                        help="time fsjson -c on the content tree, then only the restore pass")
    parser.add_argument("--lines-only", action="store_true",
                        help="time fsjson -c on both trees, then only the fsjson-lines pass")
    parser.add_argument("--stream-only", action="store_true",
                        help="only the pass on streamed files, holes and static trees")
    parser.add_argument("--tree-only", action="store_true",
                        help="only the pass of fsjson-lines --tree")
    parser.add_argument("--reuse-only", action="store_true",
                        help="only the pass of fsjson-lines --reuse on the source-like tree")
    parser.add_argument("--against-only", action="store_true",
                        help="only the pass against each --baseline build")
    parser.add_argument("--diff-only", action="store_true",
                        help="only the pass of fsjson-lines --diff")
    parser.add_argument("--window-only", action="store_true",
                        help="only the pass of fsjson-lines --tree in a window")
    parser.add_argument("--torn-only", action="store_true",
                        help="only the pass beside writers that rewrite files in place")
    args = parser.parse_args()
    fsjson = os.path.abspath(args.fsjson)
    baselines = [os.path.abspath(b) for b in args.baseline]
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("GNU time (/usr/bin/time, Debian package time) is needed")
    for tool in ("xxd", "od", "tar", "find"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed for the comparison")

    files, file_size, dirs, per_dir = 16, 4 * MIB, 1000, 100
    with tempfile.TemporaryDirectory(prefix="fsjson-bench-") as work:
        if args.torn_only:
            torn_pass(work, fsjson)
            return
        if args.window_only:
            window_pass(work, fsjson, baselines, args.runs)
            return
        if args.reuse_only:
            reuse_pass(work, fsjson, args.runs)
            return
        make_content_tree(os.path.join(work, "content"), files, file_size)
        make_metadata_tree(os.path.join(work, "meta"), dirs, per_dir)
        if args.tree_only:
            tree_pass(work, fsjson, args.runs, not args.no_large)
            return
        if args.against_only:
            against_pass(work, fsjson, baselines, args.runs)
            return
        if args.diff_only:
            diff_pass(work, fsjson, args.runs, not args.no_large)
            return
        if args.stream_only:
            stream_pass(work, fsjson, baselines, args.runs)
            return
        if args.lines_only:
            rows = [(tree, "fsjson", "compact", *median_of([fsjson, "-c", tree], work, args.runs))
                    for tree in ("content", "meta")]
            lines_pass(work, fsjson, args.runs, rows)
            return
        if args.restore_only:
            rows = [("content", "fsjson", "compact",
                     *median_of([fsjson, "-c", "content"], work, args.runs))]
            restore_pass(work, fsjson, os.path.abspath(args.fsjson_restore), args.runs, rows,
                         not args.no_large)
            return
        rows = run_tree("content", work, fsjson, args.runs) + run_tree("meta", work, fsjson,
                                                                        args.runs)
        print(f"content: {files} files of {file_size // MIB} MiB; "
              f"meta: {dirs} directories of {per_dir} files of 15 bytes; "
              f"median of {args.runs} runs, output to /dev/null\n")
        print_table(rows)
        check_targets(rows, files * file_size)
        restore_pass(work, fsjson, os.path.abspath(args.fsjson_restore), args.runs, rows,
                     not args.no_large)
        lines_pass(work, fsjson, args.runs, rows)
        if baselines:
            against_pass(work, fsjson, baselines, args.runs)
        find = next(r[3] for r in rows if r[0] == "meta" and r[1] == "find -printf")
        tar = next(r[3] for r in rows if r[0] == "meta" and r[1] == "tar | cat")
        scaling_pass(work, fsjson, args.runs, find, tar)
        limits_pass(work, fsjson, baselines, args.runs, not args.no_large)
        tree_pass(work, fsjson, min(args.runs, 3), not args.no_large)
        diff_pass(work, fsjson, min(args.runs, 3), not args.no_large)

        if not args.no_large:
            window_pass(work, fsjson, baselines, min(args.runs, 3))
        if not args.no_large:
            reuse_pass(work, fsjson, min(args.runs, 3))
        engine_pass(work, fsjson, min(args.runs, 3), not args.no_large)
        stream_pass(work, fsjson, baselines, min(args.runs, 3))
        churn_pass(work, fsjson)
        torn_pass(work, fsjson)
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
