#!/usr/bin/env python3
"""Registry save and load against Python's plistlib, measured in the same run.

First as a user runs them, one process per operation, for trees of 1,000, 10,000 and 100,000
keys (100 keys per dictionary): `qkcore registry --path F set KEY V` (load, change, save) and
`qkcore registry --path F get KEY` (load) against `python3 -c` scripts that do the same with
plistlib, interleaved, medians. Then in one process: registry_bench (the registry's plain and
encrypted save and load of the 10,000-key tree) against plistlib's dump and load. The goal: the
registry's plain save + load takes at most a quarter of plistlib's at every size.

usage: compare_plistlib.py [PATH/TO/registry_bench] [--qkcore PATH/TO/qkcore] [--repetitions N]
"""
import json
import os
import plistlib
import statistics
import subprocess
import sys
import tempfile
import time


def tree(keys=10000):
    root = {}
    for i in range(keys // 100):
        section = {}
        for j in range(100):
            k = j % 4
            if k == 0:
                v = i * 1000 + j
            elif k == 1:
                v = "value %d <&> of section %d" % (j, i)
            elif k == 2:
                v = j * 0.5 + i
            else:
                v = j % 2
            section["key%03d" % j] = v
        root["section%03d" % i] = section
    return root


def median_ms(fn, repetitions):
    fn()  # warm up
    times = []
    for _ in range(repetitions):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def per_process(qkcore, tmp, repetitions):
    """Save and load times per process for each size; returns the worst ratio."""
    worst = 0.0
    print("one process per operation, median ms (save = load, change one key, save)")
    print("%8s %12s %12s %12s %12s %8s" % ("keys", "qkcore save", "qkcore load", "py save",
                                           "py load", "ratio"))
    for keys in (1000, 10000, 100000):
        ours = os.path.join(tmp, "ours-%d.plist" % keys)
        theirs = os.path.join(tmp, "theirs-%d.plist" % keys)
        t = tree(keys)
        for path in (ours, theirs):
            with open(path, "wb") as f:
                plistlib.dump(t, f)
        py_save = ("import plistlib\nf = %r\nt = plistlib.load(open(f, 'rb'))\n"
                   "t['section000']['key001'] = 'changed'\nplistlib.dump(t, open(f, 'wb'))\n"
                   % theirs)
        py_load = ("import plistlib\nt = plistlib.load(open(%r, 'rb'))\n"
                   "print(t['section000']['key001'])\n" % theirs)
        runs = {
            "qs": [qkcore, "registry", "--path", ours, "set", "section000/key001", "changed"],
            "ql": [qkcore, "registry", "--path", ours, "get", "section000/key001"],
            "ps": [sys.executable, "-c", py_save],
            "pl": [sys.executable, "-c", py_load],
        }
        times = {k: [] for k in runs}
        for _ in range(repetitions + 1):  # the first round warms the caches and is dropped
            for k, cmd in runs.items():
                t0 = time.perf_counter()
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
                times[k].append((time.perf_counter() - t0) * 1000.0)
        m = {k: statistics.median(v[1:]) for k, v in times.items()}
        ratio = (m["qs"] + m["ql"]) / (m["ps"] + m["pl"])
        worst = max(worst, ratio)
        print("%8d %12.2f %12.2f %12.2f %12.2f %8.3f" % (keys, m["qs"], m["ql"], m["ps"], m["pl"],
                                                        ratio))
    print("worst plain registry / plistlib: %.3f (goal: at most 0.25) -> %s\n" %
          (worst, "met" if worst <= 0.25 else "missed"))
    return worst


def main():
    args = sys.argv[1:]
    repetitions = 20
    if "--repetitions" in args:
        i = args.index("--repetitions")
        repetitions = int(args[i + 1])
        del args[i:i + 2]
    here = os.path.dirname(os.path.abspath(__file__))
    qkcore = os.path.join(here, "..", "..", "build", "tools", "qkcore", "qkcore")
    if "--qkcore" in args:
        i = args.index("--qkcore")
        qkcore = args[i + 1]
        del args[i:i + 2]
    bench = args[0] if args else os.path.join(here, "..", "..", "build", "bench", "registry_bench")
    if not os.path.exists(bench):
        sys.exit("registry_bench not found at %s (build it, or pass its path)" % bench)

    if not os.path.exists(qkcore):
        sys.exit("qkcore not found at %s (build it, or pass --qkcore)" % qkcore)

    with tempfile.TemporaryDirectory(prefix="qk_registry_compare_") as tmp:
        per_process(qkcore, tmp, max(5, repetitions // 2))
        env = dict(os.environ, TMPDIR=tmp)
        out = subprocess.run([bench, "--benchmark_format=json",
                              "--benchmark_repetitions=%d" % max(3, repetitions // 4),
                              "--benchmark_report_aggregates_only=true"],
                             env=env, check=True, capture_output=True, text=True).stdout
        ours = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                ours[b["run_name"]] = b["real_time"]  # milliseconds (the program's unit)

        t = tree()
        path = os.path.join(tmp, "plistlib.plist")

        def dump():
            with open(path, "wb") as f:
                plistlib.dump(t, f)

        def load():
            with open(path, "rb") as f:
                assert plistlib.load(f)["section099"]["key096"] == 99096

        py_dump = median_ms(dump, repetitions)
        py_load = median_ms(load, repetitions)
        size = os.path.getsize(path)

    plain_save = ours["BM_Save/encrypted:0"]
    plain_load = ours["BM_Load/encrypted:0"]
    enc_save = ours["BM_Save/encrypted:1"]
    enc_load = ours["BM_Load/encrypted:1"]
    print("in one process: registry of 10,000 keys in 100 dictionaries (%d bytes of XML), "
          "median times in ms" % size)
    print("%-34s %9s %9s %9s" % ("", "save", "load", "total"))
    rows = [("qkcore registry, plain", plain_save, plain_load),
            ("qkcore registry, encrypted", enc_save, enc_load),
            ("Python plistlib (dump, load)", py_dump, py_load)]
    for name, s, l in rows:
        print("%-34s %9.2f %9.2f %9.2f" % (name, s, l, s + l))
    ratio = (plain_save + plain_load) / (py_dump + py_load)
    print("plain registry / plistlib: %.3f (goal: at most 0.25) -> %s" %
          (ratio, "met" if ratio <= 0.25 else "missed"))
    print("encrypted registry / plistlib: %.3f" % ((enc_save + enc_load) / (py_dump + py_load)))
    print("(registry saves are atomic: temporary file, fsync, rename, folder fsync; "
          "plistlib writes without fsync)")


if __name__ == "__main__":
    main()
