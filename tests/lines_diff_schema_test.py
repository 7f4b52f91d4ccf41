#!/usr/bin/env python3
"""doc/fsjson-lines-diff.schema.json against fsjson-lines --diff's own lines:
every kind of change (new, gone, changed, moved) of a tree validates, and
lines broken in one place are refused.
Usage: lines_diff_schema_test.py SCHEMA FSJSON_LINES"""
import copy
import json
import os
import subprocess
import sys
import tempfile

import jsonschema


def main():
    schema_path, lines = sys.argv[1:3]
    validator = jsonschema.Draft202012Validator(json.load(open(schema_path, encoding="utf-8")))
    failures = []
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, "t")
        os.makedirs(os.path.join(root, "d"))
        for name, text in [("a", "a\n"), ("b", "b\n"), ("d/c", "c\n"), ("gone", "g\n")]:
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        os.symlink("a", os.path.join(root, "link"))
        old = subprocess.run([lines, "--tree", root, "--physical", "--relative"],
                             check=True, capture_output=True).stdout
        old_path = os.path.join(top, "old.jsonl")
        with open(old_path, "wb") as f:
            f.write(old)
        # The new file is made before any is removed, so that it cannot take
        # a removed file's inode and be taken for it moved.
        with open(os.path.join(root, "d", "new"), "w", encoding="utf-8") as f:
            f.write("n\n")
        with open(os.path.join(root, "a"), "w", encoding="utf-8") as f:
            f.write("changed\n")
        os.rename(os.path.join(root, "b"), os.path.join(root, "moved"))
        os.unlink(os.path.join(root, "link"))
        os.symlink("moved", os.path.join(root, "link"))
        os.unlink(os.path.join(root, "gone"))
        run = subprocess.run([lines, "--diff", old_path, "--tree", root, "--physical",
                              "--relative"], capture_output=True)
        if run.returncode != 1:
            failures.append(f"status {run.returncode}: {run.stderr!r}")
        records = [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]
        kinds = {record["change"] for record in records}
        if kinds != {"new", "gone", "changed", "moved"}:
            failures.append(f"changes {sorted(kinds)}")
        for record in records:
            for error in validator.iter_errors(record):
                failures.append(f"{record}: {error.message}")
        # One fault each, every one refused.
        by_kind = {record["change"]: record for record in records}
        broken = []
        for kind, record in by_kind.items():
            wrong = copy.deepcopy(record)
            wrong["change"] = "renamed"
            broken.append(wrong)
            wrong = copy.deepcopy(record)
            del wrong["path"]
            broken.append(wrong)
            wrong = copy.deepcopy(record)
            wrong["extra"] = 1
            broken.append(wrong)
        broken.append({**by_kind["new"], "old": {}})
        broken.append({**by_kind["gone"], "members": []})
        broken.append({**by_kind["changed"], "members": []})
        broken.append({k: v for k, v in by_kind["moved"].items() if k != "from"})
        broken.append({**by_kind["changed"], "new": {"sha256": "XYZ"}})
        broken.append({**by_kind["changed"], "new": {"path": "p"}})
        for record in broken:
            if validator.is_valid(record):
                failures.append(f"schema accepts {record}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
