#!/usr/bin/env python3
"""doc/fsjson.schema.json against fsjson's own documents: every document of a
tree holding each kind of object validates, in both layouts, and documents
broken in one place are refused. Usage: schema_test.py SCHEMA FSJSON"""
import copy
import json
import os
import socket
import subprocess
import sys
import tempfile

import jsonschema


def make_tree(root):
    os.mkdir(root)
    with open(os.path.join(root, "every-byte"), "wb") as f:
        f.write(bytes(range(256)))
    open(os.path.join(root, "empty"), "wb").close()
    os.mkdir(os.path.join(root, "sub"))
    os.mkdir(os.path.join(root, "sub", "deeper"))
    with open(os.path.join(root, "sub", "deeper", "text"), "wb") as f:
        f.write(b"hi\n")
    os.mkfifo(os.path.join(root, "fifo"))
    server = socket.socket(socket.AF_UNIX)
    server.bind(os.path.join(root, "socket"))
    server.close()
    os.symlink("nowhere", os.path.join(root, "dangling"))
    os.symlink("sub", os.path.join(root, "link-to-sub"))
    os.symlink(".", os.path.join(root, "sub", "cycle"))
    # A name that is not UTF-8 and one with a control byte.
    open(os.path.join(root.encode(), b"\xff\xfe latin"), "wb").close()
    open(os.path.join(root, "esc\x1bape"), "wb").close()
    os.chmod(os.path.join(root, "empty"), 0o7777)


def document(fsjson, args):
    out = subprocess.run([fsjson, *args], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    # Strip the argument count and, in the compact layout, its notice.
    body = out.split(b"\n", 1)[1] if args[0] == "-c" else out.lstrip(b"0123456789")
    return json.loads(body.decode("utf-8", "surrogateescape"))


def nodes(node):
    yield node
    for child in node["children"]:
        yield from nodes(child)


def first(node, wanted):
    return next(n for n in nodes(node) if wanted(n))


def main():
    schema_path, fsjson = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    order = list(schema["$defs"]["node"]["properties"])
    failures = []

    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        make_tree(tree)
        documents = {
            "indented tree": document(fsjson, [tree]),
            "compact tree": document(fsjson, ["-c", tree]),
            "a root given as dir/": document(fsjson, ["-c", tree + "/"]),
            "a file": document(fsjson, ["-c", os.path.join(tree, "every-byte")]),
            "a character device": document(fsjson, ["-c", "/dev/null"]),
        }
    for label, doc in documents.items():
        for error in validator.iter_errors(doc):
            failures.append(f"{label}: refused: {error.message} at {list(error.absolute_path)}")
        for node in nodes(doc):
            if list(node) != order:
                failures.append(f"{label}: members {list(node)}, the schema lists {order}")
    kinds = {n["type"] for doc in documents.values() for n in nodes(doc)}
    for kind in ("regular", "directory", "fifo", "socket", "character", "not_found"):
        if kind not in kinds:
            failures.append(f"the fixtures have no node of type {kind}")

    valid = documents["compact tree"]

    def child(doc):
        return first(doc, lambda n: n["name"] == "every-byte")

    def deeper(doc):
        return first(doc, lambda n: n["name"] == "deeper")

    broken = [
        ("a missing member", lambda d: child(d).pop("mode")),
        ("a missing member of the root", lambda d: d.pop("children")),
        ("an unknown member", lambda d: child(d).update(extra=1)),
        ("a byte above 255", lambda d: child(d)["content"].__setitem__(3, 256)),
        ("a negative byte", lambda d: child(d)["content"].__setitem__(0, -1)),
        ("a byte that is not an integer", lambda d: child(d)["content"].__setitem__(0, 1.5)),
        ("content that is a string", lambda d: child(d).update(content="hi")),
        ("an unknown type", lambda d: child(d).update(type="symlink")),
        ("a type in capitals", lambda d: child(d).update(type="Regular")),
        ("a mode above 0777", lambda d: child(d).update(mode=512)),
        ("a negative owner", lambda d: child(d).update(owner=-1)),
        ("a group above 32 bits", lambda d: child(d).update(group=2**32)),
        ("a negative size", lambda d: child(d).update(size=-1)),
        ("a time beyond 64 bits", lambda d: child(d).update(mtime=2**63)),
        ("a number as the name", lambda d: child(d).update(name=7)),
        ("a broken node deep down", lambda d: deeper(d)["children"][0].pop("type")),
        ("children of a regular file", lambda d: child(d)["children"].append(copy.deepcopy(child(d)))),
        ("content of a directory", lambda d: deeper(d).update(content=[1])),
        ("a root numbered 1", lambda d: d.update(inode=1)),
        ("a child that is not a node", lambda d: d["children"].append(3)),
    ]
    for label, breaking in broken:
        doc = copy.deepcopy(valid)
        breaking(doc)
        if validator.is_valid(doc):
            failures.append(f"accepted: {label}")

    for failure in failures:
        print(failure)
    print(f"{len(documents)} documents, {len(broken)} broken ones: "
          f"{'ok' if not failures else str(len(failures)) + ' failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
