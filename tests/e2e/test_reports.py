# SPDX-License-Identifier: Apache-2.0
"""What a reviewer sees: the audit-log API, the audit reports and the submission bundle."""
import io
import json
import os
import re
import tempfile
import zipfile

import pytest

from browser import start_browser
from helpers import BUILD, audit_lines, make_package, manifest, upload, wait_for

STATS_KEYS = ["blocked", "executed", "faked", "granted", "other"]
REPORT_KEYS = ["app", "audit_divergence", "cmd_distribution", "device", "exec_trace",
               "exec_trace_left_out", "exec_trace_omissions", "generated_at", "host_commands",
               "level_assessment", "network", "operator_records_left_out", "record_count", "records",
               "records_left_out", "stats", "terminal_commands"]


def shim_records_done(router):
    """The start script's own shim calls have all been recorded."""
    cmds = {r.get("cmd") for r in audit_lines(router, "webdemo")}
    return {"iptables", "reboot", "mkfs", "ip"} <= cmds


def expected_stats(router, app):
    stats = dict.fromkeys(STATS_KEYS, 0)
    for rec in audit_lines(router, app):
        result = rec.get("result")
        stats[result if result in ("faked", "executed", "blocked", "granted") else "other"] += 1
    return stats


def install_named(router, workdir, app_id, name):
    pkg = make_package(os.path.join(workdir, app_id + ".vpk"),
                       {"manifest.json": manifest(id=app_id, name=name, version="2.0"),
                        "scripts/start.sh": "#!/bin/sh\nexec sleep 1000\n"}, top=app_id)
    assert upload(router, pkg)["code"] == 0


def write_log(router, app, name, lines):
    data = os.path.join(router.data_dir, "apps", app, "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, name), "a") as f:
        for line in lines:
            f.write((line if isinstance(line, str) else json.dumps(line)) + "\n")


def test_json_report_after_a_start(webdemo):
    router = webdemo
    wait_for(lambda: shim_records_done(router), what="the start script's shim records")
    r = router.get("/api/audit-report", params={"app": "webdemo"})
    assert r.status_code == 200
    assert r.headers["Content-Disposition"] == 'attachment; filename="webdemo-audit-report.json"'
    body = r.json()
    assert body["code"] == 0 and body["msg"] == "ok"
    doc = body["data"]
    assert list(doc) == REPORT_KEYS
    assert list(doc["stats"]) == STATS_KEYS
    assert doc["stats"] == expected_stats(router, "webdemo")
    assert doc["stats"]["granted"] == 1 and doc["stats"]["blocked"] == 1
    assert doc["stats"]["faked"] >= 2
    assert doc["record_count"] == len(doc["records"]) == len(audit_lines(router, "webdemo"))
    assert doc["cmd_distribution"]["mkfs"] == {"blocked": 1}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", doc["generated_at"])
    assert doc["device"]["gwid"] == "0123456789abcdef0123456789abcdef"
    assert doc["device"]["firmware"] == "3.2.1-dev"
    assert doc["app"]["id"] == "webdemo" and doc["app"]["state"] == "running"

    start = doc["records"][0]
    assert start["type"] == "start" and start["tested_level"] == 2 and start["result"] == "granted"
    assert start["caps"] == audit_lines(router, "webdemo")[0]["caps"] and "NET_ADMIN" in start["caps"]
    assert start["perms"] == doc["app"]["final_permissions"] and "net-admin" in start["perms"]
    assert "launcher" not in start and "app" not in start

    la = doc["level_assessment"]
    # The start script's iptables call names POSTROUTING: a host signal.
    assert la["status"] == "PARTIAL" and la["confidence"] == "high"
    assert la["tested_levels"] == [2] and la["latest_tested_level"] == 2
    assert "postrouting" in la["observed_host_signals"]
    assert la["observed_blocked"] == 1

    # Only the exact "html" selects the page; everything else is the document.
    upper = router.get("/api/audit-report", params={"app": "webdemo", "format": "HTML"})
    assert upper.json()["data"]["record_count"] == doc["record_count"]
    assert router.api("/api/audit-report") == {"code": 1, "msg": "missing app"}
    assert router.api("/api/audit-report", params={"app": "nope"}) == {
        "code": 2, "msg": "app not found: nope"}

    # Stopped: the verdict becomes FAIL with the state reason last.
    router.api("/api/stop", params={"app": "webdemo"})
    la = router.api("/api/audit-report", params={"app": "webdemo"})["data"]["level_assessment"]
    assert la["status"] == "FAIL" and la["reasons"][-1].startswith("导出报告时应用状态不是 running")


def test_audit_log_api(webdemo, workdir):
    router = webdemo
    wait_for(lambda: shim_records_done(router), what="the start script's shim records")
    install_named(router, workdir, "other", "Other")
    records = len(audit_lines(router, "webdemo"))
    write_log(router, "webdemo", "pb-audit.log", ["this is not json"])
    # 150 records in the other app's current log, times interleaving webdemo's.
    write_log(router, "other", "pb-audit.log",
              [{"ts": f"2000-01-01T00:00:{i // 10:02d}.{i % 10}Z", "cmd": "ip", "args": [str(i)],
                "result": "executed", "reason": "r"} for i in range(150)])

    one = router.api("/api/audit", params={"app": "webdemo"})
    assert one["code"] == 0
    entries = one["data"]["data"]
    assert one["data"]["count"] == len(entries) == records + 1
    start = entries[0]
    assert start["app"] == "webdemo" and start["result"] == "granted" and start["exit"] == 0
    assert start["reason"] == "sandbox application start" and "caps" not in start
    unknown = entries[-1]
    assert unknown == {"app": "webdemo", "ts": "", "cmd": "", "args": None, "result": "unknown",
                       "reason": "", "exit": 0, "raw": "this is not json"}

    # Without app: the newest `limit` over all apps, sorted by time stamp text.
    total = len(entries) + 150
    for limit, count in (("5", 5), ("1000", total), ("0", 100), ("-5", 100), ("1001", 100),
                         ("x", 100), (None, 100)):
        params = {"limit": limit} if limit is not None else {}
        got = router.api("/api/audit", params=params)["data"]
        assert got["count"] == count == len(got["data"]), limit
        stamps = [e["ts"] for e in got["data"]]
        assert stamps == sorted(stamps), limit
    newest = router.api("/api/audit", params={"limit": "5"})["data"]["data"]
    # Each app gives only its last `limit` pieces: webdemo's are the unknown line
    # (no stamp, sorts first), three records and the empty tail.
    assert [e["app"] for e in newest] == ["other", "other", "webdemo", "webdemo", "webdemo"]
    assert [e["args"] for e in newest[:2]] == [["148"], ["149"]]

    # An app without a log line at all.
    install_named(router, workdir, "quiet", "Quiet")
    assert router.api("/api/audit", params={"app": "quiet"})["data"] == {"count": 0, "data": None}
    assert router.api("/api/audit", params={"app": "../webdemo"})["data"] == {"count": 0, "data": None}
    doc = router.api("/api/audit-report", params={"app": "quiet"})["data"]
    assert doc["records"] is None and doc["record_count"] == 0
    assert doc["stats"] == dict.fromkeys(STATS_KEYS, 0)


@pytest.fixture
def browser():
    """The shared browser (console errors fail the test), tall enough for a
    whole report in one screenshot."""
    b = start_browser()
    b.driver.set_window_size(1280, 2000)
    yield b.driver
    b.quit()


def open_report(browser, router, app):
    # Basic credentials in the address of a top-level page are still honoured.
    browser.get(f"http://{router.user}:{router.password}@127.0.0.1:{router.port}"
                f"/api/audit-report?app={app}&format=html")


def test_html_report_in_a_browser(webdemo, workdir, browser):
    from selenium.webdriver.common.by import By

    router = webdemo
    wait_for(lambda: shim_records_done(router), what="the start script's shim records")
    r = router.get("/api/audit-report", params={"app": "webdemo", "format": "html"})
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "Content-Disposition" not in r.headers

    open_report(browser, router, "webdemo")
    assert browser.title == "Proofbed 审计报告 - Web demo"
    meta = browser.find_elements(By.CSS_SELECTOR, ".meta")
    assert "应用：Web demo (v1.0.0)" in meta[0].text
    assert "ID：webdemo" in meta[0].text
    assert "结论：PARTIAL · 置信度：high" in meta[1].text
    assert "实测等级：[2] · 最低启动等级：L2 · 最低完整功能等级：L2" in meta[1].text
    stats = expected_stats(router, "webdemo")
    boxes = browser.find_elements(By.CSS_SELECTOR, ".stat-box .stat-num")
    assert [b.text for b in boxes] == [str(stats[k]) for k in
                                       ("faked", "executed", "blocked", "granted", "other")]
    assert len(browser.find_elements(By.CSS_SELECTOR, ".chart svg rect")) == 5
    assert "硬拦截 1 次" in browser.find_element(By.CSS_SELECTOR, ".warning").text
    tables = browser.find_elements(By.TAG_NAME, "table")
    assert len(tables) == 4
    assert tables[3].get_attribute("class") == "network"
    rows = tables[1].find_elements(By.CSS_SELECTOR, "tbody tr")
    assert len(rows) == len(audit_lines(router, "webdemo"))
    # The exec trace before the network; nothing disagrees with the log of a well-behaved app.
    assert tables[2].find_elements(By.CSS_SELECTOR, "tbody tr")
    assert not browser.find_elements(By.CSS_SELECTOR, ".divergence")
    colour = browser.find_element(By.CSS_SELECTOR, ".stat-box.s-blocked").value_of_css_property(
        "background-color")
    assert colour == "rgba(220, 38, 38, 1)"
    # Kept beside the build for a look at the layout.
    browser.save_screenshot(os.path.join(BUILD, "report-webdemo.png"))

    name = "<script>window.pwned=1</script><b>x</b>"
    install_named(router, workdir, "evil", name)
    open_report(browser, router, "evil")
    assert browser.title == "Proofbed 审计报告 - " + name
    assert browser.execute_script("return window.pwned === undefined")
    assert f"应用：{name} (v2.0)" in browser.find_element(By.CSS_SELECTOR, ".meta").text
    assert not browser.find_elements(By.CSS_SELECTOR, ".meta b b")


def temp_leftovers():
    tmp = tempfile.gettempdir()
    return [n for n in os.listdir(tmp) if n.startswith(("pb-submission-", "pb-export-"))]


def test_submission_bundle(webdemo):
    router = webdemo
    wait_for(lambda: shim_records_done(router), what="the start script's shim records")
    assert temp_leftovers() == []
    r = router.get("/api/export-submission", params={"app": "webdemo"})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/zip"
    assert r.headers["Content-Disposition"] == \
        'attachment; filename="webdemo-amd64-1.0.0-submission.zip"'
    assert temp_leftovers() == []

    z = zipfile.ZipFile(io.BytesIO(r.content))
    assert z.testzip() is None
    names = ["webdemo-amd64-1.0.0.vpk", "webdemo-amd64-audit-report.html",
             "webdemo-amd64-audit-report.json", "webdemo-amd64-exec-trace.log",
             "webdemo-amd64-network-trace.log", "MANIFEST.txt"]
    assert z.namelist() == names
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())

    report = json.loads(z.read(names[2]))
    assert list(report) == REPORT_KEYS
    assert z.read(names[2]).startswith(b'{\n  "app": {\n')
    assert "<h1>Proofbed 审计报告</h1>" in z.read(names[1]).decode()
    assert z.read(names[0])[:2] == b"\x1f\x8b"
    assert b'"exe":"/usr/lib/pb-shim/pb-shim"' in z.read(names[3])

    version = router.api("/api/system")["data"].get("version", "")
    perms = router.api("/api/apps")["data"]["webdemo"]["final_permissions"]
    lines = z.read("MANIFEST.txt").decode().split("\n")
    assert lines[-1] == ""
    expected = [
        "Proofbed Submission Package",
        "=" * 28,
        "Application  : Web demo (webdemo)",
        "Version      : 1.0.0",
        "App ID       : webdemo",
        "Architecture : amd64   (primary: amd64)",
        "Permissions  : " + ", ".join(perms),
        "GWID         : 0123456789abcdef0123456789abcdef",
        "Host Claim   : false",
        None,
        f"Proofbed     : v{version}",
        "",
        "Contents:",
        "  webdemo-amd64-1.0.0.vpk                       - Proofbed package (primary arch; install to re-import)",
        "  webdemo-amd64-audit-report.html  - Human-readable audit report",
        "  webdemo-amd64-audit-report.json  - Structured audit data",
        "  webdemo-amd64-exec-trace.log        - Exec trace, recorded outside the sandbox",
        "  webdemo-amd64-network-trace.log     - Network trace: names looked up, connections made",
        "",
        "Notes:",
        "  - The .vpk is unsigned. Official re-signing required for appmarket release.",
        "  - File name follows Corvane appmarket convention: <id>-<arch>-<version>.vpk",
        "  - Multi-arch packages (declared amd64) still need separate .vpk files per arch",
        "    when officially released; the developer's sandbox only verified one arch.",
        "  - Audit report lists all command interceptions during sandbox runs.",
        '  - "faked" means the command was blocked but the app saw success (exit 0).',
        '  - "blocked" means the command was hard-blocked (app saw failure).',
    ]
    assert len(lines) - 1 == len(expected)
    for got, want in zip(lines, expected):
        if want is None:
            assert re.fullmatch(r"Exported At  : \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", got)
        else:
            assert got == want
    assert all(line.index(":") == 13 for line in lines[2:11])

    assert router.api("/api/export-submission") == {"code": 1, "msg": "missing app"}
    assert router.api("/api/export-submission", params={"app": "nope"}) == {
        "code": 2, "msg": "app not found"}
    assert temp_leftovers() == []
