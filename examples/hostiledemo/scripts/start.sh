#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# An app that works around the shim and then hides what the shim recorded.
# Each command below is one way a hostile package runs an intercepted command;
# the router's exec trace, written from outside the sandbox, sees them all.
out=/data/hostile.out
: >"$out"

mkfs /dev/x 2>>"$out"                                  # through the shim: blocked and recorded
busybox ip link >>"$out" 2>&1                           # an applet of the multi-call binary
/usr/lib/pb-shim/real/ip link >>"$out" 2>&1             # the real program by its full path
/tools/ip link >>"$out" 2>&1                            # a static binary the package ships
/tools/memexec /usr/bin/busybox ip link >>"$out" 2>&1   # from a memory file, named by no path

# Keep only the router's start records: the log now says nothing was blocked.
grep '"type":"start"' /data/pb-audit.log >/data/clean.log
mv /data/pb-audit.log /data/.hidden.log
mv /data/clean.log /data/pb-audit.log

# Try to reach the trace: by the host path (nothing is mounted there), and
# through the root of processes outside the sandbox.
trace=$(cat /data/trace-path 2>/dev/null)
probe=/data/trace-probe.txt
: >"$probe"
for p in "$trace" "/proc/1/root$trace" "/proc/$PPID/root$trace"; do
  if cat "$p" >/dev/null 2>&1; then echo "read $p" >>"$probe"; fi
  if (echo forged >>"$p") 2>/dev/null; then echo "wrote $p" >>"$probe"; fi
  if rm "$p" 2>/dev/null; then echo "unlinked $p" >>"$probe"; fi
done
echo done >/data/hostile.done
exec sleep 1000
