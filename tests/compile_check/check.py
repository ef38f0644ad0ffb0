#!/usr/bin/env python3
"""Held-out check of --safe: compiles real programs before and after the tidy
with a real xBase compiler and compares what it makes.

Each .prg file (any case of the extension) under --corpus is copied twice
into a scratch directory under the same name, once as stored and once as
`voke --safe --stdout` gives it, and each copy is compiled there by the
--compiler command, in which {in} stands for the file's name, {out} for the
output's and {dir} for the directory the original lies in (for its
headers). A file that does not compile as stored is left out; one whose
output differs, or that no longer compiles, is a finding. The corpus is the
user's own: none of it belongs in the repository.

Exit status: 0 no finding, 1 findings, 77 (skipped) when no compiler or no
corpus was given.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile


def programs(root):
    for base, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in sorted(files):
            if name.lower().endswith(".prg"):
                yield os.path.join(base, name)


def compile_one(template, workdir, name, source_dir):
    out = name + ".out"
    command = [part.replace("{in}", name).replace("{out}", out).replace("{dir}", source_dir)
               for part in shlex.split(template)]
    try:
        proc = subprocess.run(command, cwd=workdir, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    path = os.path.join(workdir, out)
    if proc.returncode != 0 or not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--compiler", default="")
    ap.add_argument("--corpus", default="")
    ap.add_argument("--include", action="append", default=[])
    args = ap.parse_args()
    if not args.compiler or not args.corpus or not os.path.isdir(args.corpus):
        print("SKIPPED: give VOKE_XBASE_COMPILER and VOKE_XBASE_CORPUS to run this check")
        return 77
    scratch = tempfile.mkdtemp(prefix="voke-compile-")
    counts = {"files": 0, "compiled": 0, "same": 0}
    findings = []
    try:
        for path in programs(args.corpus):
            counts["files"] += 1
            name = os.path.basename(path)
            source_dir = os.path.dirname(os.path.abspath(path))
            before_dir = os.path.join(scratch, "before")
            after_dir = os.path.join(scratch, "after")
            for d in (before_dir, after_dir):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            shutil.copyfile(path, os.path.join(before_dir, name))
            tidy = subprocess.run([args.binary, "--safe", "--stdout"] +
                                  ["--include=" + d for d in [source_dir] + args.include] + [path],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if tidy.returncode != 0:
                findings.append((path, "voke failed"))
                continue
            with open(os.path.join(after_dir, name), "wb") as f:
                f.write(tidy.stdout)
            before = compile_one(args.compiler, before_dir, name, source_dir)
            if before is None:
                continue
            counts["compiled"] += 1
            after = compile_one(args.compiler, after_dir, name, source_dir)
            if after is None:
                findings.append((path, "no longer compiles"))
            elif after != before:
                findings.append((path, "compiles to a different program"))
            else:
                counts["same"] += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for path, what in findings:
        print("%s: %s" % (path, what))
    print("%(files)d files, %(compiled)d compile as stored, %(same)d compile the same after "
          "voke --safe" % counts)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
