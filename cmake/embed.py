#!/usr/bin/python3
"""Writes a C++ source that holds files built into the program.

Usage: embed.py OUTPUT QUALIFIED_FUNCTION DEST=SOURCE...

Each DEST is the file's path inside the set ("css/app.css"); SOURCE is where it is read from.
The function returns the files sorted by path; the caller declares it as
`std::span<const veyra::EmbeddedFile> QUALIFIED_FUNCTION();`.
"""
import os
import sys


def literal(data):
    """The bytes as adjacent string literals; octal escapes never run into the next character."""
    out, line = [], []
    width = 0
    for b in data:
        c = chr(b)
        if c == '"' or c == "\\":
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
    output, function, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
    files = []
    for pair in pairs:
        dest, _, source = pair.partition("=")
        with open(source, "rb") as f:
            files.append((dest.strip("/"), f.read()))
    files.sort()
    names = [d for d, _ in files]
    if len(set(names)) != len(names):
        sys.exit("embed.py: a path is given twice")

    ns, _, name = function.rpartition("::")
    parts = ["// Generated at build time by cmake/embed.py; not edited by hand.",
             "#include <span>", "", '#include "platform/base/embedded.h"', "", "namespace {", ""]
    for i, (dest, data) in enumerate(files):
        parts.append("// %s" % dest)
        parts.append("constexpr char kData%d[] =\n%s;" % (i, literal(data)))
    parts.append("")
    if files:
        parts.append("const veyra::EmbeddedFile kFiles[] = {")
        for i, (dest, data) in enumerate(files):
            quoted = dest.replace("\\", "\\\\").replace('"', '\\"')
            parts.append('    {"%s", {kData%d, %d}},' % (quoted, i, len(data)))
        parts.append("};")
        parts.append("")
    parts.append("}  // namespace")
    parts.append("")
    if ns:
        parts.append("namespace %s {" % ns.lstrip(":"))
    parts.append("std::span<const veyra::EmbeddedFile> %s() { return %s; }" %
                 (name, "kFiles" if files else "{}"))
    if ns:
        parts.append("}  // namespace %s" % ns.lstrip(":"))
    text = "\n".join(parts) + "\n"

    os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


main()
