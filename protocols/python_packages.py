"""Makes every generated folder a regular package, except google/.

A regular package keeps the generated 'cmd' from colliding with Python's standard 'cmd' module;
google/ must stay a namespace package so that google.protobuf is still found.
"""
import os
import sys

root = sys.argv[1]
for directory, subdirs, _ in os.walk(root):
    subdirs[:] = [d for d in subdirs if d != "google" and not d.startswith("__")]
    if directory == root:
        continue
    init = os.path.join(directory, "__init__.py")
    if not os.path.exists(init):
        open(init, "w").close()
