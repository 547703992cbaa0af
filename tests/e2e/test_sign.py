# SPDX-License-Identifier: Apache-2.0
"""pb-sign end to end: the real binary, keys made by openssl, the stand-in
stamping script. Signatures are checked with openssl, independently of our
own code."""

import hashlib
import json
import os
import pathlib
import subprocess
import tarfile

import pytest

import helpers

PB_SIGN = pathlib.Path(helpers.BIN) / "pb-sign"
STAMP = pathlib.Path(helpers.REPO) / "firmware" / "stamp_manifest.sh"
GWID = "0123456789abcdef0123456789abcdef"


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, **kw)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072", "-out", str(d / "pub.pem"))
    openssl("pkey", "-in", str(d / "pub.pem"), "-pubout", "-out", str(d / "pub.pub"))
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(d / "other.pem"))
    openssl("pkey", "-in", str(d / "other.pem"), "-pubout", "-out", str(d / "other.pub"))
    openssl("genpkey", "-algorithm", "ED25519", "-out", str(d / "dev.pem"))
    openssl("pkey", "-in", str(d / "dev.pem"), "-pubout", "-out", str(d / "dev.pub"))
    openssl("genpkey", "-algorithm", "ED25519", "-out", str(d / "host.pem"))
    openssl("pkey", "-in", str(d / "host.pem"), "-pubout", "-out", str(d / "host.pub"))
    return d


@pytest.fixture
def work(tmp_path, monkeypatch):
    # Temporary directories of pb-sign land here, so a test can see leftovers.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setenv("STAMP_MANIFEST", str(STAMP))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def sign(*args, cwd=None):
    return subprocess.run([str(PB_SIGN), *map(str, args)], capture_output=True, text=True, cwd=cwd)


def make_app(root, manifest=None):
    app = root / "demo"
    (app / "app" / "bin").mkdir(parents=True)
    (app / "scripts").mkdir()
    (app / "manifest.json").write_text(json.dumps(manifest or {"id": "demo", "version": "1.0"}))
    (app / "app" / "bin" / "tool").write_text("tool\n")
    (app / "scripts" / "start.sh").write_text("#!/bin/sh\nexec sleep 1000\n")
    (app / "app" / "readme").write_text("hello\n")
    return app


def pack(src_dir, out, arcname="demo"):
    with tarfile.open(out, "w:gz") as t:
        t.add(src_dir, arcname=arcname)
    return out


def rsa_verifies(pubkey, data_file, sig_file):
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(pubkey), "-signature", str(sig_file),
                        str(data_file)], capture_output=True)
    return r.returncode == 0


def unpack(vpk, dest):
    with tarfile.open(vpk) as t:
        t.extractall(dest)
    return dest / "demo"


def test_top_level_usage():
    r = sign()
    assert r.returncode == 1 and r.stderr.startswith("pb-sign v2: Proofbed 签名工具\n\n子命令:\n")
    assert "  --strip-host-claim   重签时移除包内 pb.host-claim*（强制重新走官方授权）\n" in r.stderr
    assert sign("-h").returncode == 0
    r = sign("frobnicate")
    assert r.returncode == 1 and r.stderr.startswith("未知子命令: frobnicate\n\npb-sign v2")
    r = sign("manifest", "some/dir")
    assert r.returncode == 1 and r.stderr.startswith("pb-sign v2")
    r = sign("manifest", "--nope")
    assert r.returncode == 2 and "flag provided but not defined: -nope" in r.stderr
    r = sign("host-claim", "-h")
    assert r.returncode == 0 and '(default "1y")' in r.stderr


def test_manifest_signs_integrity_with_ed25519(work, keys):
    app = make_app(work)
    (app / "app" / "pb.host-claim").write_text("ignored")
    before = (app / "manifest.json").read_bytes()
    r = sign("manifest", "--key", keys / "dev.pem", "--app-dir", "demo")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "签名成功: demo/manifest.json.sig (4 个文件)\n"
    stored = (app / "manifest.json").read_bytes()
    assert not stored.endswith(b"\n")
    files = json.loads(stored)["integrity"]["files"]
    assert [f["path"] for f in files] == ["app/bin/tool", "app/readme", "manifest.json", "scripts/start.sh"]
    assert files[2]["sha256"] == hashlib.sha256(before).hexdigest() != hashlib.sha256(stored).hexdigest()
    sig = app / "manifest.json.sig"
    assert len(sig.read_bytes()) == 64
    openssl("pkeyutl", "-verify", "-pubin", "-inkey", str(keys / "dev.pub"), "-rawin",
            "-in", str(app / "manifest.json"), "-sigfile", str(sig))
    # Not a publisher signature.
    assert not rsa_verifies(keys / "pub.pub", app / "manifest.json", sig)


@pytest.mark.parametrize("key_kind, message", [
    ("rsa", "ERROR: load key: not Ed25519 key\n"),
    ("raw63", "ERROR: load key: not Ed25519 key\n"),
    ("missing", "ERROR: load key: open nope.pem: no such file or directory\n"),
])
def test_manifest_refuses_bad_keys(work, keys, key_kind, message):
    make_app(work)
    key = {"rsa": keys / "pub.pem", "missing": "nope.pem"}.get(key_kind)
    if key_kind == "raw63":
        key = work / "raw.key"
        key.write_bytes(b"k" * 63)
    r = sign("manifest", "--key", key, "--app-dir", "demo")
    assert (r.returncode, r.stderr) == (1, message)


def test_manifest_that_is_not_json_changes_nothing(work, keys):
    app = make_app(work)
    (app / "manifest.json").write_text("{not json")
    r = sign("manifest", "--key", keys / "dev.pem", "--app-dir", "demo")
    assert r.returncode == 1 and r.stderr.startswith("ERROR: parse manifest: ")
    assert (app / "manifest.json").read_text() == "{not json"
    assert not (app / "manifest.json.sig").exists()


def resign(keys, *args, pub="pub.pub"):
    return sign("resign", "--key", keys / "pub.pem", "--pubkey", keys / pub, *args)


def test_resign_gives_a_valid_publisher_signature(work, keys):
    make_app(work)
    assert sign("manifest", "--key", keys / "dev.pem", "--app-dir", "demo").returncode == 0
    pack(work / "demo", work / "in.vpk")
    r = resign(keys, "--gwid", GWID, "--issued-to", "tester", "in.vpk", "out.vpk")
    assert r.returncode == 0, r.stderr
    assert "\n官方重签完成 ✓\n  输入:     in.vpk\n  输出:     out.vpk\n" in r.stdout
    assert "  文件数:   2\n" in r.stdout and "  GWID:     01234567…cdef\n" in r.stdout
    assert "  发给:     tester\n" in r.stdout
    assert list((work / "tmp").iterdir()) == []

    with tarfile.open(work / "out.vpk") as t:
        names = t.getnames()
    assert names[0] == "demo" and names == sorted(names, key=lambda n: n.split("/"))
    pkg = unpack(work / "out.vpk", work / "x")
    assert rsa_verifies(keys / "pub.pub", pkg / "manifest.json", pkg / "manifest.json.sig")
    manifest = json.loads((pkg / "manifest.json").read_text())
    assert manifest["publisher"]["gwid"] == GWID and manifest["publisher"]["issued_to"] == "tester"
    meta = json.loads((pkg / ".resign-meta.json").read_text())
    assert list(meta) == ["gwid", "issued_to", "resigned_at", "resigned_by", "source_vpk"]
    assert meta["source_vpk"] == "in.vpk"

    # Re-indenting the manifest breaks the signature: the bytes are signed.
    (pkg / "manifest.json").write_text(json.dumps(manifest, indent=4))
    assert not rsa_verifies(keys / "pub.pub", pkg / "manifest.json", pkg / "manifest.json.sig")


def test_check_only_reports_and_fails_on_an_altered_file(work, keys):
    app = make_app(work)
    files = []
    for rel in ["app/bin/tool", "app/readme", "scripts/start.sh"]:
        files.append({"path": rel, "sha256": hashlib.sha256((app / rel).read_bytes()).hexdigest()})
    (app / "manifest.json").write_text(json.dumps({"id": "demo", "version": "1.0",
                                                   "integrity": {"files": files}}))
    pack(app, work / "in.vpk")
    assert resign(keys, "in.vpk", "signed.vpk").returncode == 0

    r = sign("resign", "--check-only", "--pubkey", keys / "pub.pub", "signed.vpk")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("✓ manifest.json.sig 验签通过（RSA-3072-SHA256-PKCS1v15）\n")
    assert f"  ✓ {files[0]['sha256'][:12]}  app/bin/tool\n" in r.stdout
    assert r.stdout.endswith("\n✓ 所有 3 个文件完整性校验通过\n")

    pkg = unpack(work / "signed.vpk", work / "x")
    (pkg / "app" / "readme").write_text("changed\n")
    pack(pkg, work / "altered.vpk")
    r = sign("resign", "--check-only", "altered.vpk")
    assert r.returncode == 2
    assert "⚠ 没给 --pubkey，跳过验签（manifest.json.sig 存在，384 字节）\n" in r.stdout
    assert f"  ✗ {files[1]['sha256'][:12]}  app/readme\n" in r.stdout
    assert r.stdout.endswith("\n❌ 1 个文件 sha256 不匹配（2 个 OK）\n")

    r = sign("resign", "--check-only", "--pubkey", keys / "other.pub", "signed.vpk")
    assert r.returncode == 0 and "❌ manifest.json.sig 验签失败（公钥不匹配或签名损坏）: " in r.stdout


def test_mismatched_pubkey_leaves_input_unchanged(work, keys):
    make_app(work)
    pack(work / "demo", work / "in.vpk")
    before = (work / "in.vpk").read_bytes()
    r = resign(keys, "in.vpk", pub="other.pub")  # output is the input itself
    assert r.returncode == 1
    assert r.stderr.startswith("ERROR: 自验签失败（钥匙对不匹配？）: ")
    assert (work / "in.vpk").read_bytes() == before
    assert list((work / "tmp").iterdir()) == []
    assert sorted(p.name for p in work.iterdir()) == ["demo", "in.vpk", "tmp"]


def test_resign_without_output_replaces_input_and_strips_claim(work, keys):
    app = make_app(work)
    (app / "pb.host-claim").write_text("{}")
    (app / "pb.host-claim.sig").write_bytes(b"s" * 64)
    pack(app, work / "in.vpk")
    r = resign(keys, "--strip-host-claim", "in.vpk")
    assert r.returncode == 0 and r.stdout.startswith("已移除 pb.host-claim*\n")
    pkg = unpack(work / "in.vpk", work / "x")
    assert not (pkg / "pb.host-claim").exists() and not (pkg / ".resign-meta.json").exists()
    assert rsa_verifies(keys / "pub.pub", pkg / "manifest.json", pkg / "manifest.json.sig")


@pytest.mark.parametrize("content, message", [
    (b"this is not gzip", "ERROR: 解压失败: gzip: invalid header\n（.vpk 应该是 tar.gz 格式）\n"),
    ("truncated", "ERROR: 解压失败: "),
    ("root-layout", "ERROR: 解压后顶层应该只有一个目录（应用 ID）\n"),
    ("no-manifest", "ERROR: 读 manifest.json 失败: open "),
    ("bad-manifest", "ERROR: 解析 manifest.json 失败: "),
])
def test_resign_refuses_bad_packages(work, keys, content, message):
    app = make_app(work)
    target = work / "in.vpk"
    if content == "truncated":
        (app / "app" / "big").write_bytes(os.urandom(300000))
        pack(app, target)
        target.write_bytes(target.read_bytes()[:150000])
    elif content == "root-layout":
        with tarfile.open(target, "w:gz") as t:
            for p in ["manifest.json", "app", "scripts"]:
                t.add(app / p, arcname=p)
    elif content == "no-manifest":
        (app / "manifest.json").unlink()
        pack(app, target)
    elif content == "bad-manifest":
        (app / "manifest.json").write_text("[")
        pack(app, target)
    else:
        target.write_bytes(content)
    before = target.read_bytes()
    r = resign(keys, "in.vpk", "out.vpk")
    assert r.returncode == 1 and r.stderr.startswith(message), r.stderr
    assert target.read_bytes() == before and not (work / "out.vpk").exists()
    assert list((work / "tmp").iterdir()) == []


def test_resign_usage_errors(work, keys, monkeypatch):
    r = sign("resign")
    assert (r.returncode, r.stderr) == (1, "用法: pb-sign resign [选项] <input.vpk> [<output.vpk>]\n")
    r = sign("resign", "--key", keys / "pub.pem", "in.vpk")
    assert (r.returncode, r.stderr) == (1, "ERROR: --key 和 --pubkey 必填（除非 --check-only）\n")
    make_app(work)
    pack(work / "demo", work / "in.vpk")
    monkeypatch.delenv("STAMP_MANIFEST")
    r = resign(keys, "in.vpk", "out.vpk")
    assert r.returncode == 1
    assert r.stderr == "ERROR: stamp_manifest.sh 未找到（设置 STAMP_MANIFEST 环境变量，或放到标准位置）\n"
    # ./stamp_manifest.sh is found relative to the current directory.
    (work / "stamp_manifest.sh").symlink_to(STAMP)
    assert resign(keys, "in.vpk", "out.vpk").returncode == 0


def test_host_claim_issue(work, keys):
    r = sign("host-claim", "--key", keys / "host.pem", "--app", "demo", "--gwid", GWID,
             "--grant", "modify-system-files,bind-host-fs", "--validity", "30d", "--out", work / "c")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Host claim 签发成功: {work}/c + {work}/c.sig\n"
                        "  app=demo gwid=01234567…cdef\n"
                        "  permissions: modify-system-files, bind-host-fs\n")
    claim = json.loads((work / "c").read_text())
    assert list(claim) == ["schema", "type", "app_id", "gwid", "permissions", "issued_at", "expires_at",
                           "signed_by"]
    assert claim["permissions"] == ["modify-system-files", "bind-host-fs"]
    assert claim["issued_at"].endswith("Z") and claim["signed_by"] == "pb-host"
    assert len((work / "c.sig").read_bytes()) == 64
    openssl("pkeyutl", "-verify", "-pubin", "-inkey", str(keys / "host.pub"), "-rawin",
            "-in", str(work / "c"), "-sigfile", str(work / "c.sig"))


@pytest.mark.parametrize("grant, key, message", [
    ("net-admin", "host.pem", "ERROR: host-claim 只能授 host 档权限，net-admin 是 network 档\n"),
    ("root", "does-not-exist.pem", "ERROR: 未知权限: root\n"),  # refused before the key is read
    ("bind-host-fs", "pub.pem", "ERROR: load key: not Ed25519 key\n"),
])
def test_host_claim_refusals(work, keys, grant, key, message):
    r = sign("host-claim", "--key", keys / key, "--app", "demo", "--gwid", GWID, "--grant", grant)
    assert (r.returncode, r.stderr) == (1, message)
    assert not (work / "pb.host-claim").exists()


def test_host_claim_needs_all_options(work, keys):
    r = sign("host-claim", "--key", keys / "host.pem", "--app", "demo", "--gwid", GWID)
    assert r.returncode == 1 and r.stderr.startswith("pb-sign v2")
    r = sign("host-claim", "--key", keys / "host.pem", "--app", "demo", "--gwid", GWID, "--grant",
             "bind-host-fs", "--validity", "2w")
    assert (r.returncode, r.stderr) == (1, "ERROR: invalid validity: unknown unit: w\n")
