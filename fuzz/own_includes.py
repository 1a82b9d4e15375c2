#!/usr/bin/env python3
"""Compiles one fuzz target's source on its own includes, syntax only.

A target in a replay batch sees what its neighbours include, so it could use
a header it never includes and still build there, then fail alone in the fuzz
build. This compile shows that it does not.

Most of such a compile goes to the standard library's, the JSON library's
and a few of our own widely used headers, so a precompiled header of them is
used, but only one whose every header the target reaches through its own
includes: a precompiled header the target would not have included itself
could hide exactly the fault looked for.

  own_includes.py header OUT.pch [--parent PARENT.pch] HEADER... -- COMPILER FLAGS...
      precompiles the headers into OUT.pch, on top of the parent's, and writes
      OUT.pch.tops with the file each of them named and OUT.pch.d for the
      build tool (our own headers change)
  own_includes.py check STAMP SOURCE PCH... -- COMPILER FLAGS...
      compiles SOURCE with the largest PCH it may use (or none), writes
      STAMP.d for the build tool, naming the PCH used, and touches STAMP
"""

import os
import subprocess
import sys
import tempfile


def split_command(arguments):
    cut = arguments.index("--")
    return arguments[:cut], arguments[cut + 1:]


def run(command):
    done = subprocess.run(command)
    if done.returncode != 0:
        sys.exit(done.returncode)


def included_files(depfile):
    """The files a make-style dependency file names, resolved."""
    with open(depfile, encoding="utf-8") as text:
        body = text.read().replace("\\\n", " ")
    _, _, prerequisites = body.partition(": ")
    return {os.path.realpath(name) for name in prerequisites.split()}


def precompile(out, parent, headers, compiler):
    # A level is built on its parent's precompiled header (clang chains
    # them), so it reads only its own headers: only those are looked up below.
    tops, chained = [], []
    if parent:
        with open(parent + ".tops", encoding="utf-8") as text:
            tops = text.read().split()
        chained = ["-include-pch", parent]
    source = out + ".hpp"
    with open(source, "w", encoding="utf-8") as text:
        text.write("".join(f"#include {header}\n" for header in headers))
    run(compiler + chained + ["-x", "c++-header", "-fpch-instantiate-templates", "-MD", "-MF", out + ".d",
                              "-MT", out, source, "-o", out])
    # The files the headers name, one compile of each: the check compares
    # them with the files a target reaches.
    with tempfile.TemporaryDirectory() as scratch:
        for index, header in enumerate(headers):
            probe = os.path.join(scratch, f"probe{index}.cpp")
            with open(probe, "w", encoding="utf-8") as text:
                text.write(f"#include {header}\n")
            depfile = os.path.join(scratch, f"probe{index}.d")
            run(compiler + ["-M", "-MF", depfile, probe])
            with open(depfile, encoding="utf-8") as text:
                names = text.read().replace("\\\n", " ").partition(": ")[2].split()
            # The header comes right after the probe itself (the sanitizers'
            # lists of exceptions may come before both).
            tops.append(os.path.realpath(names[names.index(probe) + 1]))
    with open(out + ".tops", "w", encoding="utf-8") as text:
        text.write("".join(top + "\n" for top in tops))


def check(stamp, source, headers, compiler):
    with tempfile.TemporaryDirectory() as scratch:
        depfile = os.path.join(scratch, "own.d")
        run(compiler + ["-M", "-MF", depfile, source])
        reached = included_files(depfile)
    usable = None
    for pch in headers:
        with open(pch + ".tops", encoding="utf-8") as text:
            tops = text.read().split()
        if all(top in reached for top in tops) and (usable is None or len(tops) > usable[1]):
            usable = (pch, len(tops))
    precompiled = ["-include-pch", usable[0]] if usable else []
    run(compiler + precompiled + ["-fsyntax-only", "-MD", "-MF", stamp + ".d", "-MT", stamp, source])
    # The check is done again when the header it used is rebuilt, and only
    # then: the build tool orders the headers first but does not make every
    # check wait on every one of them.
    if usable:
        with open(stamp + ".d", encoding="utf-8") as text:
            rule = text.read().rstrip()
        with open(stamp + ".d", "w", encoding="utf-8") as text:
            text.write(f"{rule} {usable[0]}\n")
    with open(stamp, "w", encoding="utf-8"):
        pass


def main():
    mode, rest = sys.argv[1], sys.argv[2:]
    own, compiler = split_command(rest)
    if mode == "header":
        parent = None
        if len(own) > 2 and own[1] == "--parent":
            parent = own[2]
            del own[1:3]
        precompile(own[0], parent, own[1:], compiler)
    elif mode == "check":
        check(own[0], own[1], own[2:], compiler)
    else:
        sys.exit(f"own_includes.py: unknown mode {mode}")


if __name__ == "__main__":
    main()
