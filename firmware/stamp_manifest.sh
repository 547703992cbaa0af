#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Stand-in for the publisher's stamping script, called the way pb-sign resign
# calls it:
#   stamp_manifest.sh --key PRIVATE.pem --pubkey PUBLIC.pem --no-backup PKG_DIR
# It records a "publisher" object in PKG_DIR/manifest.json (gwid and issued_to
# from PKG_DIR/.resign-meta.json when that file exists) and signs the exact
# bytes of the rewritten manifest with RSA PKCS#1 v1.5 over SHA-256 into
# PKG_DIR/manifest.json.sig. The caller checks the signature against the
# public key itself, so --pubkey is only required to be present.
set -eu

die() { echo "stamp_manifest.sh: $*" >&2; exit 1; }

key="" pubkey="" dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || die "--key needs a value"; key=$2; shift 2 ;;
    --pubkey) [ $# -ge 2 ] || die "--pubkey needs a value"; pubkey=$2; shift 2 ;;
    --no-backup) shift ;;
    --*) die "unknown option $1" ;;
    *) [ -z "$dir" ] || die "more than one package directory"; dir=$1; shift ;;
  esac
done
[ -n "$key" ] || die "--key is required"
[ -n "$pubkey" ] || die "--pubkey is required"
[ -n "$dir" ] || die "package directory is required"
[ -r "$key" ] || die "cannot read key $key"
[ -f "$dir/manifest.json" ] || die "no manifest.json in $dir"
command -v openssl >/dev/null 2>&1 || die "openssl not found"
command -v python3 >/dev/null 2>&1 || die "python3 not found"

manifest="$dir/manifest.json"
tmp="$manifest.stamp.$$"
sigtmp="$dir/manifest.json.sig.stamp.$$"
trap 'rm -f "$tmp" "$sigtmp"' EXIT

python3 - "$manifest" "$dir/.resign-meta.json" "$tmp" <<'PY' || die "cannot stamp $manifest"
import json, sys, datetime
manifest_path, meta_path, out_path = sys.argv[1:4]
with open(manifest_path, "rb") as f:
    manifest = json.loads(f.read().decode("utf-8"))
if not isinstance(manifest, dict):
    sys.exit("manifest.json is not a JSON object")
meta = {}
try:
    with open(meta_path, "rb") as f:
        meta = json.loads(f.read().decode("utf-8"))
except FileNotFoundError:
    pass
publisher = {
    "gwid": meta.get("gwid", "") if isinstance(meta, dict) else "",
    "issued_to": meta.get("issued_to", "") if isinstance(meta, dict) else "",
    "signed_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "signature_algorithm": "rsa-3072-sha256-pkcs1v15",
}
manifest["publisher"] = publisher
with open(out_path, "wb") as f:
    f.write(json.dumps(manifest, indent=2, ensure_ascii=False).encode("utf-8"))
PY

openssl dgst -sha256 -sign "$key" -out "$sigtmp" "$tmp" || die "openssl could not sign with $key"
mv -f "$tmp" "$manifest"
mv -f "$sigtmp" "$dir/manifest.json.sig"
echo "stamped $manifest"
