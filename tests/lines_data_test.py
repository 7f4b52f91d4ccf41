#!/usr/bin/env python3
"""fsjson-lines' lines as data: on a tree of names that are not UTF-8 (every
byte 0x80-0xff alone and after a character, truncated and overlong
sequences, surrogates, code points above U+10FFFF) and of names holding the
rule's own characters, every line is valid UTF-8, the decoding recipe of
doc/lines.md gives back every name's and path's exact bytes, no two paths are
alike, valid names are unchanged, every line validates against
doc/fsjson-lines.schema.json (with and without --stable and --content, and
the lines of the tree itself with --tree, --physical and --no-digest) and
pandas loads one row a node. A tree of links of every kind, a hard link and a
special file validates too with --physical, and lines broken in one place
do not.
Usage: lines_data_test.py LINES_PAGE SCHEMA FSJSON FSJSON_LINES"""
import io
import json
import os
import re
import subprocess
import sys
import tempfile

import jsonschema
import pandas as pd

LINES_PAGE, SCHEMA, FSJSON, FSJSON_LINES = sys.argv[1:5]
failures = []
checks = 0


def check(condition, what):
    global checks
    checks += 1
    if not condition:
        failures.append(what)


def page_decoder():
    text = open(LINES_PAGE, encoding="utf-8").read()
    block = re.search(r"```python\n(def name_bytes.*?)```", text, re.S)
    scope = {}
    exec(block.group(1), scope)
    return scope["name_bytes"]


def odd_names():
    names = []
    for byte in range(0x80, 0x100):
        names.append(bytes([byte]))
        names.append("é".encode() + bytes([byte]))
        names.append("€".encode() + bytes([byte]) + b"z")
        names.append("\U0001F600".encode() + bytes([byte]))
    names += [
        b"\xe2\x82", b"\xe2\x82a", b"\xf0\x9f\x98", b"x\xf0\x9f",     # truncated
        b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf",   # overlong
        b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",
        b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xed\xa0\xbd\xed\xb8\x80",  # surrogates
        b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf7\xbf\xbf\xbf",  # above U+10FFFF
        b"\xf8\x88\x80\x80\x80", b"\xfc\x84\x80\x80\x80\x80",
        # The rule's own characters, alone, beside the bytes they stand for,
        # and their bytes cut short.
        "\uf780".encode(), "\uf7ff".encode(), "\uf7bf\uf7c0".encode(),
        "a\uf7ffb".encode(), b"\xff\xef\x9f\xbf", b"\xef\x9f", b"\xef\x9e",
        "\uf7ef\uf79f\uf7bf".encode(),
    ]
    return names


VALID = ["é", "\u0080", "\uf77f", "\uf800", "\U0010ffff", "\ufffd", "日本", 'q"uo\\te\n']


def make_tree(root):
    os.mkdir(root)
    os.mkdir(os.path.join(root, b"\xff dir"))
    names = odd_names()
    for i, name in enumerate(names):
        with open(os.path.join(root, name), "wb") as f:
            f.write(str(i % 7).encode())
        # The same names one level down, under a directory whose own name is not UTF-8.
        if i % 5 == 0:
            open(os.path.join(root, b"\xff dir", name), "wb").close()
    for name in VALID:
        open(os.path.join(root, name.encode()), "wb").close()
    return names


def lines_of(document, *options):
    out = subprocess.run([FSJSON_LINES, *options, document], check=True,
                         stdout=subprocess.PIPE).stdout
    return out.splitlines(keepends=True)


def tree_lines(root, *options, cwd=None):
    out = subprocess.run([FSJSON_LINES, "--tree", root, *options], check=True,
                         stdout=subprocess.PIPE, cwd=cwd).stdout
    return out.splitlines(keepends=True)


def make_linked_tree(root):
    os.mkdir(root)
    os.mkdir(os.path.join(root, "d"))
    with open(os.path.join(root, "d", "f"), "wb") as f:
        f.write(b"linked\n")
    os.link(os.path.join(root, "d", "f"), os.path.join(root, "hard"))
    os.symlink("d/f", os.path.join(root, "to-file"))
    os.symlink("d", os.path.join(root, "to-dir"))
    os.symlink("nowhere", os.path.join(root, "dangling"))
    os.symlink(b"\xff\xfe", os.path.join(root.encode(), b"odd-target"))
    os.mkfifo(os.path.join(root, "fifo"))
    # Every special bit, which only physical lines have.
    os.chmod(os.path.join(root, "d"), 0o3755)
    os.chmod(os.path.join(root, "fifo"), 0o4644)


def main():
    name_bytes = page_decoder()
    schema = json.load(open(SCHEMA, encoding="utf-8"))
    validator = jsonschema.Draft202012Validator(schema)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp.encode(), b"tree")
        names = make_tree(root)
        document = os.path.join(tmp, "doc.json")
        with open(document, "wb") as f:
            subprocess.run([FSJSON, "-c", root], check=True, stdout=f)
        expected = {b"tree"}
        for dirpath, dirnames, filenames in os.walk(root):
            for entry in dirnames + filenames:
                expected.add(os.path.relpath(os.path.join(dirpath, entry), tmp.encode()))

        sources = [[], ["--stable"], ["--content"], ["--stable", "--content"],
                   ["--relative"]]
        # The tree read directly, from where its paths are those of the
        # document.
        sources += [["--tree", "--physical", "--stable"], ["--tree", "--no-digest"]]
        for options in sources:
            if options[:1] == ["--tree"]:
                lines = tree_lines("tree", *options[1:], cwd=tmp)
            else:
                lines = lines_of(document, *options)
            relative = "--relative" in options
            paths = []
            for line in lines:
                try:
                    text = line.decode("utf-8")
                except UnicodeDecodeError as error:
                    check(False, f"{options}: not UTF-8: {line!r}: {error}")
                    continue
                record = json.loads(text)
                errors = list(validator.iter_errors(record))
                check(not errors, f"{options}: {text.strip()}: {[e.message for e in errors]}")
                path = name_bytes(record["path"])
                if relative:
                    path = b"tree" if path == b"." else b"tree/" + path
                check(path.rsplit(b"/", 1)[-1] == name_bytes(record["name"]),
                      f"{options}: name and path disagree: {text.strip()}")
                paths.append(path)
            check(len(paths) == len(set(paths)), f"{options}: two lines share a path")
            check(set(paths) == expected,
                  f"{options}: paths decoded {sorted(set(paths) ^ expected)[:5]}")
            check(len(lines) == len(expected), f"{options}: {len(lines)} lines")

        # Valid names are written unchanged, the rule's own characters not.
        written = {}
        for line in lines_of(document):
            record = json.loads(line)
            written[name_bytes(record["name"])] = record["name"]
        for name in VALID:
            check(written.get(name.encode()) == name, f"valid name {name!r} changed")
        check(written.get(b"\xff") == "\uf7ff", "byte 0xff")
        check(written.get("\uf7ff".encode()) == "\uf7ef\uf79f\uf7bf",
              "U+F7FF is not written as its bytes")

        # pandas reads every line as one row, the paths distinct.
        frame = pd.read_json(io.BytesIO(b"".join(lines_of(document))), lines=True)
        check(len(frame) == len(expected), f"pandas: {len(frame)} rows")
        check(frame["path"].is_unique, "pandas: paths not distinct")
        check(frame["sha256"].notna().sum() == len(names) + len(names[::5]) + len(VALID),
              "pandas: digests")

        # A tree of links, hard links and a FIFO, not followed.
        linked = os.path.join(tmp, "linked")
        make_linked_tree(linked)
        kinds = set()
        for options in ([], ["--stable"], ["--no-digest"], ["--content"], ["--relative"]):
            for line in tree_lines(linked, "--physical", *options):
                record = json.loads(line.decode("utf-8"))
                kinds.add(record["type"])
                errors = list(validator.iter_errors(record))
                check(not errors, f"--physical {options}: {line!r}: {[e.message for e in errors]}")
                check(("target" in record) == (record["type"] == "symlink"),
                      f"--physical {options}: target of {line!r}")
        check(kinds == {"directory", "regular", "symlink", "fifo"}, f"types {kinds}")
        link = json.loads(next(l for l in tree_lines(linked, "--physical") if b'"to-file"' in l))
        modes = {json.loads(l)["name"]: json.loads(l)["mode"] for l in tree_lines(linked, "--physical")}
        check(modes["d"] == 0o3755 and modes["fifo"] == 0o4644, f"physical modes {modes}")

        # Lines broken in one place are refused.
        good = json.loads(lines_of(document)[1])
        broken = [
            {k: v for k, v in good.items() if k != "path"},
            {**good, "sha256": "XYZ"},
            {**good, "mode": 512},
            {**good, "extra": 1},
            {k: v for k, v in good.items() if k != "atime"},
            {**good, "content": [1, 2]},
            {**good, "target": "elsewhere"},
            {**good, "device": 1},
            {k: v for k, v in link.items() if k != "target"},
            {**link, "links": -1},
            {**link, "mode": 0o10000},
            {k: v for k, v in link.items() if k != "file_inode"},
        ]
        for record in broken:
            check(not validator.is_valid(record), f"schema accepts {record}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
