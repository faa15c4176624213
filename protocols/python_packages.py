"""Makes every generated folder a regular package, except google/.

A regular package keeps the generated 'cmd' from colliding with Python's standard 'cmd' module;
google/ must stay a namespace package so that google.protobuf is still found.

A package that shadows a module of the standard library (cmd shadows cmd.py, which pdb and so
pytest need) also carries that module's contents, so that both kinds of import keep working.
"""
import os
import sys
import sysconfig

SHIM = '''\
# Generated. This package shadows the standard library's {name}.py; carry its contents along.
import importlib.util as _util
import os as _os
import sysconfig as _sysconfig

_path = _os.path.join(_sysconfig.get_paths()["stdlib"], "{name}.py")
_spec = _util.spec_from_file_location("_stdlib_{name}", _path)
_module = _util.module_from_spec(_spec)
_spec.loader.exec_module(_module)
globals().update({{k: v for k, v in vars(_module).items() if not k.startswith("__")}})
'''

root = sys.argv[1]
stdlib = sysconfig.get_paths()["stdlib"]
for directory, subdirs, _ in os.walk(root):
    subdirs[:] = [d for d in subdirs if d != "google" and not d.startswith("__")]
    if directory == root:
        continue
    init = os.path.join(directory, "__init__.py")
    name = os.path.basename(directory)
    top_level = os.path.dirname(directory) == root
    shadows = top_level and os.path.exists(os.path.join(stdlib, name + ".py"))
    if shadows:
        with open(init, "w") as f:
            f.write(SHIM.format(name=name))
    elif not os.path.exists(init):
        open(init, "w").close()
