#!/usr/bin/env python3
"""Names each call of the tracked C++ files whose result is dropped with `(void)` without a reason.

The reason is a line comment of two words or more, on the line of the `(void)` or on the line
where the statement ends. Comments and literals are read as such: a `//` inside a string is no
comment, and a `(void)` inside a comment or a string is no call. Prints "file:line: text" for each
offence and exits 1 when there is one.
"""
import re
import subprocess
import sys

# A call dropped, looked for in the code with comments and literals blanked.
CALL = re.compile(r'\(void\) ?[A-Za-z_:.>()*-]+\(')
REASON = re.compile(r'[A-Za-z]{2,}\W+[A-Za-z]{2,}')
RAW_PREFIXES = ('R', 'u8R', 'uR', 'UR', 'LR')


def find(text, part, start):
    """Where `part` begins from `start` on, or the end of `text`."""
    at = text.find(part, start)
    return len(text) if at < 0 else at


def literal_end(text, i, quote):
    """The offset just past the literal that opens at `i` (the line's end for an open one)."""
    end = i + 1
    while end < len(text) and text[end] not in quote + '\n':
        end += 2 if text[end] == '\\' else 1
    return end + 1


def split(text):
    """The code with comments and literals blanked (line feeds kept), and the line comment of each
    line (numbered from 0) that has one."""
    code = list(text)
    comments = {}
    i, line = 0, 0
    while i < len(text):
        c = text[i]
        end = i + 1
        if text.startswith('//', i):
            end = find(text, '\n', i)
            comments[line] = text[i + 2:end]
        elif text.startswith('/*', i):
            end = find(text, '*/', i + 2) + 2
        elif c == '"':
            prefix = re.search(r'\w*$', text[max(0, i - 8):i]).group(0)
            if prefix in RAW_PREFIXES:
                delim = text[i + 1:text.find('(', i)]
                end = find(text, ')' + delim + '"', i) + len(delim) + 2
            else:
                end = literal_end(text, i, '"')
        elif c == "'" and not re.search(r'\b\d[\w.]*$', text[max(0, i - 40):i]):
            end = literal_end(text, i, "'")  # a character, not a digit separator (1'000)
        else:
            line += c == '\n'
            i = end
            continue
        for k in range(i, min(end, len(text))):
            if code[k] != '\n':
                code[k] = ' '
        line += text.count('\n', i, end)
        i = end
    return ''.join(code), comments


def statement_end(code, start):
    """The offset of the `;` that ends the statement begun at `start`, or of the bracket that
    closes around it."""
    depth = 0
    for k in range(start, len(code)):
        if code[k] in '([{':
            depth += 1
        elif code[k] in ')]}':
            depth -= 1
            if depth < 0:
                return k
        elif code[k] == ';' and depth == 0:
            return k
    return len(code)


def main():
    listed = subprocess.run(['git', 'ls-files', '-z', '*.cc', '*.h'], check=True,
                            capture_output=True).stdout.decode()
    offences = 0
    for path in filter(None, listed.split('\0')):
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        code, comments = split(text)
        lines = text.split('\n')
        for m in CALL.finditer(code):
            first = code.count('\n', 0, m.start())
            last = first + code.count('\n', m.start(), statement_end(code, m.start()))
            if not any(REASON.search(comments.get(k, '')) for k in (first, last)):
                print(f'{path}:{first + 1}: {lines[first].strip()}')
                offences += 1
    return 1 if offences else 0


if __name__ == '__main__':
    sys.exit(main())
