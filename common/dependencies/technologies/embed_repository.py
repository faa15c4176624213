#!/usr/bin/python3
"""Writes a C++ source that holds the built-in technology tree.

Usage: embed_repository.py OUTPUT ROOT RELATIVE_PATH...

Each RELATIVE_PATH ("coap/thing_schema_en.json") is read below ROOT and kept under that path.
The generated function is declared in built_in.h.
"""
import os
import sys


def literal(data):
    """The bytes as adjacent string literals; octal escapes never run into the next character."""
    out, line, width = [], [], 0
    for b in data:
        c = chr(b)
        if c in '"\\':
            piece = "\\" + c
        elif 32 <= b < 127 and c != "?":
            piece = c
        else:
            piece = "\\%03o" % b
        line.append(piece)
        width += len(piece)
        if width >= 96:
            out.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not out:
        out.append('"' + "".join(line) + '"')
    return "\n".join(out)


def main():
    output, root, paths = sys.argv[1], sys.argv[2], sorted(sys.argv[3:])
    if len(set(paths)) != len(paths):
        sys.exit("embed_repository.py: a path is given twice")
    parts = ["// Generated at build time by embed_repository.py; not edited by hand.",
             '#include "common/dependencies/technologies/built_in.h"', "", "namespace {", ""]
    for i, path in enumerate(paths):
        with open(os.path.join(root, path), "rb") as f:
            data = f.read()
        parts.append("// %s" % path)
        parts.append("constexpr char kData%d[] =\n%s;" % (i, literal(data)))
        parts.append("constexpr std::size_t kSize%d = %d;" % (i, len(data)))
    parts += ["", "const veyra::dependencies::technologies::BuiltInFile kFiles[] = {"]
    for i, path in enumerate(paths):
        parts.append('    {"%s", {kData%d, kSize%d}},' % (path, i, i))
    parts += ["};", "", "}  // namespace", "",
              "namespace veyra::dependencies::technologies {",
              "std::span<const BuiltInFile> BuiltInRepository() { return kFiles; }",
              "}  // namespace veyra::dependencies::technologies", ""]
    os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


main()
