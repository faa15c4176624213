#!/usr/bin/python3
"""The things page in Chromium: 24 things in view, each written 4 times a second for 10 s from the
moment their rows show (module/web/tests/browser/values.cjs); prints how many of the written
values the page showed. The goal is at least 99%. Not part of the test run: how many values a
browser shows depends on how quickly it opens its WebSockets on a busy machine.

  bench/things_page/things_page.py [--build build/release] [--runs 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_once(driver, core, chromium):
    from conftest import Server, clean_env, free_port
    from test_front_doors import config

    with tempfile.TemporaryDirectory() as workdir:
        port = free_port()
        with open(os.path.join(workdir, "config.yml"), "w") as f:
            f.write(config(port))
        server = Server(["-single-tenancy"], workdir, clean_env())
        try:
            server.wait_line("\tinfo\tstarted", timeout=120)
            out = subprocess.run(
                ["node", driver, f"http://127.0.0.1:{port}", "admin@example.com", "secret123"],
                env={"PLAYWRIGHT_CORE": core, "CHROMIUM": chromium, "HOME": workdir,
                     "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                capture_output=True, text=True, timeout=240)
            lines = out.stdout.strip().splitlines()
            report = json.loads(lines[-1]) if lines else {}
            if out.returncode != 0 or not report.get("ok"):
                sys.exit("the driver failed:\n" + out.stdout + out.stderr)
            return sum(report["shown"].values()), report["written"]
        finally:
            server.proc.terminate()
            server.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["VEYRA_BINARY"] = os.path.join(build, "cmd/veyra/veyra")
    os.environ["VEYRA_PB"] = os.path.join(build, "tests/e2e/pb")
    sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))
    driver = os.path.join(ROOT, "module/web/tests/browser/values.cjs")
    core = os.path.join(build, "tests/e2e/node/node_modules/playwright-core")
    chromium = os.environ.get("CHROMIUM", "/usr/bin/chromium")
    for run in range(args.runs):
        shown, written = run_once(driver, core, chromium)
        print(f"run {run + 1}: {shown} of {written} values shown ({100 * shown / written:.1f}%)")


if __name__ == "__main__":
    main()
