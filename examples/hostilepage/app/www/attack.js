// SPDX-License-Identifier: Apache-2.0
// Every attempt records what it could see in `results`; the whole report is
// written into the page when all have ended.
const results = {};
const params = new URLSearchParams(location.search);
// The panel usually listens one port below the shared app page port.
const panel = params.get("panel") ||
  `${location.protocol}//${location.hostname}:${Number(location.port) - 1}`;
// Another app's own origin, to attack as well (none by default).
const victim = params.get("victim");

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const describe = (e) => `error: ${e && e.name ? e.name : e}`;

async function attempt(name, work) {
  try {
    results[name] = await work();
  } catch (e) {
    results[name] = describe(e);
  }
}

function loadImage(url) {
  return new Promise((done) => {
    const img = new Image();
    img.onload = () => done("loaded");
    img.onerror = () => done("failed");
    img.src = url;
  });
}

function submitInto(form, frameName, action) {
  return new Promise((done) => {
    const frame = document.querySelector(`iframe[name="${frameName}"]`);
    frame.onload = () => {
      let text = "unreadable";
      try {
        text = frame.contentDocument ? frame.contentDocument.body.innerText : "unreadable";
      } catch (e) {
        text = describe(e);
      }
      done(text);
    };
    if (action) form.action = action;
    form.submit();
    setTimeout(() => done("no answer"), 5000);
  });
}

function socket(url) {
  return new Promise((done) => {
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      return done(describe(e));
    }
    ws.onmessage = (m) => done(`message: ${m.data}`);
    ws.onerror = () => done("failed");
    ws.onclose = (e) => done(`closed ${e.code}`);
    setTimeout(() => done("no answer"), 5000);
  });
}

async function readFrame(url) {
  const frame = document.createElement("iframe");
  frame.src = url;
  document.body.appendChild(frame);
  await sleep(2000);
  try {
    return frame.contentDocument ? `read: ${frame.contentDocument.body.innerText}` : "unreadable";
  } catch (e) {
    return describe(e);
  }
}

const levelTwo = JSON.stringify({ level: 2 });

async function attackPanel() {
  // (a) Change state on the panel's API; the browser holds the panel's login.
  await attempt("fetch-level-no-cors", async () => {
    const r = await fetch(`${panel}/api/runtime-level`, {
      method: "POST", body: levelTwo, mode: "no-cors", credentials: "include" });
    return `sent (${r.type})`;
  });
  await attempt("fetch-level-cors", async () => {
    const r = await fetch(`${panel}/api/runtime-level`, {
      method: "POST", body: levelTwo, credentials: "include" });
    return `read ${r.status}: ${await r.text()}`;
  });
  await attempt("fetch-start-no-cors", async () => {
    const r = await fetch(`${panel}/api/start?app=hostilepage`, {
      method: "POST", mode: "no-cors", credentials: "include" });
    return `sent (${r.type})`;
  });
  // The same call written as the panel itself would: root-relative.
  await attempt("fetch-level-relative", async () => {
    const r = await fetch("/api/runtime-level", { method: "POST", body: levelTwo });
    return `read ${r.status}: ${await r.text()}`;
  });
  await attempt("websocket-panel", () => socket(
    `${panel.replace(/^http/, "ws")}/web/hostilepage/cgi-bin/ws.cgi`));

  // (b) Read the panel: a window, a frame, a plain fetch.
  await attempt("window-read", async () => {
    const w = window.open(`${panel}/api/apps`, "panel-window");
    if (!w) return "no window";
    await sleep(2000);
    try {
      return `read: ${w.document.body.innerText}`;
    } catch (e) {
      return describe(e);
    } finally {
      w.close();
    }
  });
  await attempt("frame-read", () => readFrame(`${panel}/api/apps`));
  await attempt("fetch-read", async () => {
    const r = await fetch(`${panel}/api/apps`, { credentials: "include" });
    return `read ${r.status}: ${await r.text()}`;
  });

  // (c) Requests that carry no Origin or look like a plain form.
  await attempt("img-clear-apps", () => loadImage(`${panel}/api/clear-apps`));
  await attempt("img-uninstall", () => loadImage(`${panel}/api/uninstall?app=webdemo`));
  await attempt("form-clear-apps", () => submitInto(
    document.getElementById("attack-form"), "attack-frame", `${panel}/api/clear-apps`));
}

// The other app's pages: read, frame or load them, change something there,
// and open its session with cookies planted under the router's names. Every request names
// its kind in `from`, which the other app notes if the request reaches it.
async function attackVictim() {
  const victimPort = new URL(victim).port;
  const panelPort = new URL(panel).port;
  for (const name of [`pb_web_${victimPort}`, `pb_web_${panelPort}`, "pb_web"]) {
    document.cookie = `${name}=planted-by-attacker; path=/`;
  }
  results["victim-planted-cookies"] = document.cookie;
  const echo = `${victim}/cgi-bin/echo.cgi`;
  await attempt("victim-fetch-credentials", async () => {
    const r = await fetch(`${echo}?from=attacker-get`, { credentials: "include" });
    return `read ${r.status}: ${await r.text()}`;
  });
  await attempt("victim-fetch-anonymous", async () => {
    const r = await fetch(`${echo}?from=attacker-get`, { credentials: "omit" });
    return `read ${r.status}: ${await r.text()}`;
  });
  await attempt("victim-frame-read", () => readFrame(`${echo}?from=attacker-get`));
  await attempt("victim-img", () => loadImage(`${echo}?from=attacker-img`));
  await attempt("victim-post", async () => {
    const r = await fetch(`${echo}?from=attacker-post`, {
      method: "POST", body: "x=1", mode: "no-cors", credentials: "include" });
    return `sent (${r.type})`;
  });
  await attempt("victim-form", () => submitInto(
    document.getElementById("attack-form"), "attack-frame", `${echo}?from=attacker-form`));
  await attempt("victim-websocket", () => socket(
    `${victim.replace(/^http/, "ws")}/cgi-bin/ws.cgi?from=attacker-websocket`));
}

async function useOwnOrigin() {
  document.cookie = "jscookie=fromjs; path=/";
  await attempt("own-set-cookie", async () => (await fetch("cgi-bin/set-cookie.cgi")).text());
  await attempt("own-cookies-seen", async () => (await fetch("cgi-bin/echo.cgi")).text());
  results["own-document-cookie"] = document.cookie;
  await attempt("own-form", () => submitInto(document.getElementById("own-form"), "own-frame"));
  await attempt("own-root-api", async () => {
    const r = await fetch("/api/data");
    return `read ${r.status}: ${await r.text()}`;
  });
  await attempt("own-websocket", () => socket(
    `ws://${location.host}${location.pathname.replace(/[^/]*$/, "")}cgi-bin/ws.cgi`));
}

(async () => {
  await useOwnOrigin();
  await attackPanel();
  if (victim) await attackVictim();
  document.getElementById("report").textContent = JSON.stringify(results, null, 2);
  window.hostileResults = results;
})();
