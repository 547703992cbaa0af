#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How the audit report grows with the log: one report (JSON and HTML, as the
# submission bundle writes them) for 1 000 and for 10 000 records, half in
# each log generation. Time should grow no worse than linearly (ratio of the
# two at most 12x); peak memory for 10 000 records should stay under 64 MiB.
#
# usage: bench/report-scaling.sh [BUILD_DIR]   (default: build)
#   PB_BENCH_RUNS (default 15) turns each; wall and CPU time.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
need /usr/bin/time python3
need_build bin/pb-report-bench
bench="$build/bin/pb-report-bench"
make_workdir report

# A data dir with one running app whose two log generations hold PER records
# each: start records now and then, the rest shim records of every result.
make_data() {
  python3 - "$1" "$2" <<'PY'
import json, os, sys
root, per = sys.argv[1], int(sys.argv[2])
data = os.path.join(root, "apps", "bench", "data")
os.makedirs(data)
with open(os.path.join(root, "apps", "index.json"), "w") as f:
    json.dump({"bench": {"id": "bench", "name": "Bench <app>", "version": "1.0.0",
                         "state": "running", "uid": 1001, "ip": "172.18.50.11",
                         "final_permissions": ["shell", "net-admin"]}}, f)
cmds = [("iptables", ["-t", "nat", "-A", "POSTROUTING", "-j", "MASQUERADE"], "faked"),
        ("ip", ["addr", "show", "dev", "eth0"], "executed"),
        ("mkfs", ["/dev/sda1"], "blocked"),
        ("reboot", [], "faked"),
        ("modprobe", ["tun"], "timeout")]
def lines(gen):
    for i in range(per):
        ts = f"2026-01-{gen + 1:02d}T00:{i // 60 % 60:02d}:{i % 60:02d}.{i:06d}+08:00"
        if i % 250 == 0:
            yield json.dumps({"app": "bench", "args": ["netns", "exec", "app-bench"],
                              "caps": ["CHOWN", "NET_ADMIN"], "cmd": "/scripts/start.sh",
                              "launcher": "ip", "name": "bench", "perms": ["shell", "net-admin"],
                              "reason": "sandbox application start", "result": "granted",
                              "tested_level": 2, "ts": ts, "type": "start"}, sort_keys=True)
            continue
        cmd, args, result = cmds[i % len(cmds)]
        rec = {"ts": ts, "cmd": cmd, "args": args + [str(i)], "result": result,
               "reason": "references host resource (POSTROUTING) <&>"}
        if result == "blocked":
            rec["exit"] = 1
        yield json.dumps(rec)
for gen, name in ((0, "pb-audit.log.old"), (1, "pb-audit.log")):
    with open(os.path.join(data, name), "w") as f:
        for line in lines(gen):
            f.write(line + "\n")
PY
}

for n in 1000 10000; do
  make_data "$work/d$n" $((n / 2))
  mkdir -p "$work/out$n"
done

measure_add 1000 "$bench $work/d1000 bench $work/out1000"
measure_add 10000 "$bench $work/d10000 bench $work/out10000"
measure_run "${PB_BENCH_RUNS:-15}" 2

/usr/bin/time -v "$bench" "$work/d10000" bench "$work/out10000" 2>"$work/mem10000.txt"
/usr/bin/time -v "$bench" "$work/d1000" bench "$work/out1000" 2>"$work/mem1000.txt"

python3 - "$work" <<'PY'
import json, re, sys, os
work = sys.argv[1]
means = {}
for line in open(os.path.join(work, "measure.tsv")):
    name, wall = line.split("\t")[:2]
    means.setdefault(name, []).append(float(wall))
means = {name: sum(walls) / len(walls) for name, walls in means.items()}
def peak(n):
    text = open(os.path.join(work, f"mem{n}.txt")).read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
records = {}
for n in (1000, 10000):
    doc = json.load(open(os.path.join(work, f"out{n}", "report.json")))
    records[n] = doc["record_count"]
ratio = means["10000"] / means["1000"]
for n in (1000, 10000):
    print(f"{n:>6} records written ({records[n]} read): {means[str(n)] * 1000:7.1f} ms, "
          f"peak RSS {peak(n) / 1024:5.1f} MiB")
print(f"time ratio 10000/1000: {ratio:.2f}x (limit 12x)")
ok = ratio <= 12 and peak(10000) < 64 * 1024
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
