# SPDX-License-Identifier: Apache-2.0
"""Installing, reinstalling, uninstalling and exporting apps for real."""
import io
import json
import os
import shutil
import subprocess
import tarfile
import threading

from helpers import EXAMPLES, make_package, manifest, temp_leftovers, upload


def netns_addresses(app):
    out = subprocess.run(["ip", "netns", "exec", "app-" + app, "ip", "-4", "addr"],
                         capture_output=True, text=True)
    return out.stdout


def test_install_result_network_and_reinstall(router, workdir):
    pkg = make_package(os.path.join(workdir, "demo-v1.vpk"),
                       {"manifest.json": manifest(), "scripts/start.sh": "#!/bin/sh\n",
                        "app/bin/tool": "x", "app/readme": "r"}, mode=0o600)
    reply = upload(router, pkg)
    assert reply["code"] == 0, reply
    result = reply["data"]
    assert list(result) == ["AppID", "Version", "FinalPerms", "UnmetPerms", "HasHostClaim", "IP", "UID"]
    assert result["AppID"] == "demo" and result["Version"] == "1"
    assert len(result["FinalPerms"]) == 15
    assert result["IP"] == "172.18.50.11" and result["UID"] == 1001
    assert "172.18.50.11/24" in netns_addresses("demo")
    link = subprocess.run(["ip", "-o", "link", "show", "vdemob"], capture_output=True, text=True).stdout
    assert "master br-pb" in link

    app_dir = os.path.join(router.data_dir, "apps", "demo")
    v1 = os.path.join(app_dir, "v1")
    modes = {rel: os.stat(os.path.join(v1, rel)).st_mode & 0o777
             for rel in ("app/bin/tool", "scripts/start.sh", "app/readme")}
    assert modes == {"app/bin/tool": 0o755, "scripts/start.sh": 0o755, "app/readme": 0o644}
    assert os.readlink(os.path.join(app_dir, "current")) == "v1"

    with open(os.path.join(app_dir, "data", "keep"), "w") as f:
        f.write("data survives")
    os.makedirs(os.path.join(app_dir, "upper", "etc"), exist_ok=True)
    index = os.path.join(router.data_dir, "apps", "index.json")
    doc = json.load(open(index))
    doc["demo"]["runtime_mode"] = 1
    json.dump(doc, open(index, "w"))

    pkg2 = make_package(os.path.join(workdir, "demo-v2.vpk"),
                        {"manifest.json": manifest(version="2"), "scripts/start.sh": "#!/bin/sh\n"})
    result2 = upload(router, pkg2)["data"]
    assert (result2["UID"], result2["IP"]) == (1001, "172.18.50.11")
    assert not os.path.exists(v1)
    assert os.readlink(os.path.join(app_dir, "current")) == "v2"
    assert os.listdir(os.path.join(app_dir, "upper")) == []
    assert open(os.path.join(app_dir, "data", "keep")).read() == "data survives"
    record = router.api("/api/apps")["data"]["demo"]
    assert record["runtime_mode"] == 0 and record["state"] == "installed"
    assert record["host_num"] == 11

    # The same version again: the package's files are replaced, others stay.
    v2 = os.path.join(app_dir, "v2")
    with open(os.path.join(v2, "extra"), "w") as f:
        f.write("left from before")
    pkg2b = make_package(os.path.join(workdir, "demo-v2b.vpk"),
                         {"manifest.json": manifest(version="2"), "scripts/start.sh": "#!/bin/sh\n# b\n"})
    assert upload(router, pkg2b)["code"] == 0
    assert open(os.path.join(v2, "scripts", "start.sh")).read() == "#!/bin/sh\n# b\n"
    assert open(os.path.join(v2, "extra")).read() == "left from before"
    assert os.stat(os.path.join(v2, "scripts", "start.sh")).st_mode & 0o777 == 0o755


def test_concurrent_installs_of_look_alike_ids_never_share_a_namespace(router, workdir):
    packages = {app: make_package(os.path.join(workdir, f"{app}.vpk"),
                                  {"manifest.json": manifest(id=app), "scripts/start.sh": "#!/bin/sh\n"},
                                  top=app)
                for app in ("My.App", "my-app")}
    for _ in range(5):
        replies = {}
        started = threading.Barrier(len(packages))

        def install(app):
            started.wait()
            replies[app] = upload(router, packages[app])

        threads = [threading.Thread(target=install, args=(app,)) for app in packages]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        winners = [app for app, reply in replies.items() if reply["code"] == 0]
        assert len(winners) == 1, replies
        (winner,) = winners
        (loser,) = set(packages) - {winner}
        assert replies[loser]["msg"].endswith(
            f'app id "{loser}" would share network namespace app-my-app with installed app "{winner}"'), replies
        apps = router.api("/api/apps")["data"]
        assert set(apps) == {winner}
        ip = apps[winner]["ip"]
        assert f"{ip}/24" in netns_addresses("my-app")
        assert router.api("/api/uninstall", params={"app": winner})["code"] == 0


def test_bad_packages_install_nothing(router, workdir):
    traversal = os.path.join(workdir, "evil.vpk")
    with tarfile.open(traversal, "w:gz") as tar:
        data = manifest().encode()
        info = tarfile.TarInfo("demo/manifest.json")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo("../evil")
        info.size = 1
        tar.addfile(info, io.BytesIO(b"x"))
    reply = upload(router, traversal)
    assert (reply["code"], reply["msg"]) == (5, "extract: path traversal: ../evil")

    cases = [
        ({"a/manifest.json": manifest(), "b/x": "y"}, None,
         "invalid cvpkg: expected app directory or root manifest.json"),
        ({"manifest.json": manifest(version=None)}, "demo", "manifest missing app name/id or version"),
        ({"manifest.json": "{not json"}, "demo", "parse manifest: "),
    ]
    for files, top, message in cases:
        pkg = make_package(os.path.join(workdir, f"bad{len(message)}.vpk"), files, top=top)
        reply = upload(router, pkg)
        assert reply["code"] == 5 and reply["msg"].startswith(message), reply
    for name in ("x.gz", "x.tar", "noext"):
        reply = upload(router, traversal, name=name)
        assert reply["code"] == 4, reply
    assert router.api("/api/apps")["data"] == {}
    assert temp_leftovers(router) == []


def test_expansion_bound_leaves_nothing(router, workdir):
    # 1.1 GiB of zeros compresses to about a megabyte.
    bomb = os.path.join(workdir, "bomb.vpk")
    subprocess.run(f"mkdir -p {workdir}/bomb/demo && head -c {1100 << 20} /dev/zero "
                   f"> {workdir}/bomb/demo/zeros && tar -czf {bomb} -C {workdir}/bomb demo "
                   f"&& rm -rf {workdir}/bomb", shell=True, check=True)
    reply = upload(router, bomb)
    assert reply["code"] == 5 and reply["msg"].startswith("extract: "), reply
    assert temp_leftovers(router) == []


def test_uninstall_frees_ids_and_refuses_odd_ids(router, workdir):
    for name in ("one", "two"):
        pkg = make_package(os.path.join(workdir, name + ".vpk"), {"manifest.json": manifest(id=name)},
                           top=name)
        upload(router, pkg)
    apps = router.api("/api/apps")["data"]
    assert (apps["one"]["uid"], apps["two"]["uid"]) == (1001, 1002)
    for odd in ("../..", "", ".."):
        assert router.api("/api/uninstall", params={"app": odd}) == {"code": 0, "msg": "ok"}
    assert os.path.isdir(os.path.join(router.data_dir, "apps"))
    assert router.api("/api/uninstall", params={"app": "one"})["code"] == 0
    assert not os.path.exists(os.path.join(router.data_dir, "apps", "one"))
    assert "app-one" not in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    pkg = make_package(os.path.join(workdir, "three.vpk"), {"manifest.json": manifest(id="three")},
                       top="three")
    result = upload(router, pkg)["data"]
    assert (result["UID"], result["IP"]) == (1001, "172.18.50.11")


def test_export_reinstalls_with_same_id(router, make_router, workdir):
    upload(router, os.path.join(EXAMPLES, "webdemo.vpk"))
    r = router.get("/api/export", params={"app": "webdemo"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/gzip"
    assert 'filename="webdemo-amd64-1.0.0.vpk"' in r.headers["Content-Disposition"]
    assert int(r.headers["Content-Length"]) == len(r.content)
    names = tarfile.open(fileobj=io.BytesIO(r.content)).getnames()
    assert names[0] == "webdemo" and "webdemo/manifest.json" in names
    assert not any(n.endswith("/") for n in names)
    partial = router.get("/api/export", params={"app": "webdemo"}, headers={"Range": "bytes=0-9"})
    assert partial.status_code == 206 and len(partial.content) == 10
    assert router.api("/api/export", params={"app": ""}) == {"code": 1, "msg": "missing app"}
    assert router.api("/api/export", params={"app": "nope"})["code"] == 3

    exported = os.path.join(workdir, "exported.vpk")
    open(exported, "wb").write(r.content)
    other = make_router()
    result = upload(other, exported)["data"]
    assert (result["AppID"], result["Version"]) == ("webdemo", "1.0.0")


def test_clear_apps_in_byte_order(router, workdir):
    for name in ("b", "a", "c"):
        upload(router, make_package(os.path.join(workdir, name + ".vpk"),
                                    {"manifest.json": manifest(id=name)}, top=name))
    assert router.get("/api/clear-apps").status_code == 405
    reply = router.api("/api/clear-apps", method="POST")
    assert reply["data"] == {"removed": ["a", "b", "c"]}
    assert router.api("/api/clear-apps", method="POST")["data"] == {"removed": None}


def test_reinstall_keeps_a_working_network_when_no_new_one_can_be_made(make_router, workdir):
    # An `ip` that refuses to create anything while the flag file exists.
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir)
    flag = os.path.join(workdir, "no-new-network")
    with open(os.path.join(bin_dir, "ip"), "w") as f:
        f.write(f"""#!/bin/sh
input=
case " $* " in *" -batch "*) input=$(cat) ;; esac
if [ -e {flag} ]; then
  case " $* $input " in *" add "*)
    echo "RTNETLINK answers: Operation not permitted" >&2
    exit 2 ;;
  esac
fi
printf '%s\n' "$input" | exec {shutil.which("ip")} "$@"
""")
    os.chmod(os.path.join(bin_dir, "ip"), 0o755)
    router = make_router({"PATH": bin_dir + ":" + os.environ["PATH"]})
    pkg = make_package(os.path.join(workdir, "demo.vpk"), {"manifest.json": manifest()})
    assert upload(router, pkg)["code"] == 0

    open(flag, "w").close()
    assert upload(router, pkg)["code"] == 0
    assert "172.18.50.11/24" in netns_addresses("demo")

    # With the network gone, the set-up that fails is named, and the
    # installed version stays.
    subprocess.run(["ip", "netns", "del", "app-demo"], check=True)
    pkg2 = make_package(os.path.join(workdir, "demo2.vpk"), {"manifest.json": manifest(version="2")})
    reply = upload(router, pkg2)
    assert reply["code"] == 5
    assert reply["msg"].startswith(
        "setup network: create netns: exit status 2: RTNETLINK answers: Operation not permitted"), reply
    assert router.api("/api/apps")["data"]["demo"]["version"] == "1"
    assert sorted(os.listdir(os.path.join(router.data_dir, "apps", "demo"))) == [
        "current", "data", "upper", "v1"]
