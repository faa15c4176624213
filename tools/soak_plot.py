#!/usr/bin/python3
"""Draws the CSV of bench/soak/soak.py into a PNG: resident memory (all, anonymous and, where the CSV
has them, file-backed and the allocator's heap in use and free; MB), open descriptors and threads of
the server per minute, one panel each.

  tools/soak_plot.py soak.csv soak.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.exit("no samples in " + sys.argv[1])
    minute = [int(r["minute"]) for r in rows]
    fig, (mem, fds, threads) = plt.subplots(3, 1, sharex=True, figsize=(8, 8))
    mem.plot(minute, [int(r["rss_kb"]) / 1024 for r in rows], label="resident")
    mem.plot(minute, [int(r["rss_anon_kb"]) / 1024 for r in rows], label="anonymous")
    if "rss_file_kb" in rows[0]:
        mem.plot(minute, [int(r["rss_file_kb"]) / 1024 for r in rows], label="file-backed")
    if rows[0].get("heap_in_use_kb"):
        mem.plot(minute, [int(r["heap_in_use_kb"]) / 1024 for r in rows], label="heap in use")
        mem.plot(minute, [int(r["heap_free_kb"]) / 1024 for r in rows],
                 label="heap free, held by the allocator")
    mem.set_ylabel("memory (MB)")
    mem.set_ylim(bottom=0)
    mem.legend(loc="lower right")
    fds_values = [int(r["fds"]) for r in rows]
    fds.plot(minute, fds_values, color="tab:green")
    fds.set_ylabel("open descriptors")
    # Room above the highest value, so that a line at the top is not drawn on the frame.
    fds.set_ylim(0, max(fds_values) * 1.1)
    thread_values = [int(r["threads"]) for r in rows]
    threads.plot(minute, thread_values, color="tab:red")
    threads.set_ylabel("threads")
    threads.set_ylim(0, max(thread_values) * 1.1)
    threads.set_xlabel("minute")
    for ax in (mem, fds, threads):
        ax.grid(True, alpha=0.3)
    fig.suptitle("server under the soak's mixed load")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=80)


if __name__ == "__main__":
    main()
