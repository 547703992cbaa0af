// SPDX-License-Identifier: Apache-2.0
// The terminal page: xterm.js on one side, the server's WebSocket on the
// other. Messages carry one ASCII type byte; see the server's protocol.hpp.
(function () {
  'use strict';

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  // Output the terminal has not drawn yet; beyond the high mark the server
  // is asked to pause, below the low mark to resume.
  const HIGH_WATER = 512 * 1024;
  const LOW_WATER = 64 * 1024;
  // The longest clipboard text a program may set through OSC 52, in
  // base64 characters (about 768 KiB of text).
  const OSC52_LIMIT = 1024 * 1024;

  const term = new Terminal({
    allowProposedApi: true,
    cursorBlink: true,
    fontFamily: 'Menlo, Consolas, "DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 14,
    scrollback: 5000,
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon.WebLinksAddon());
  term.loadAddon(new Unicode11Addon.Unicode11Addon());
  term.unicode.activeVersion = '11';
  const container = document.getElementById('terminal');
  term.open(container);

  const status = document.getElementById('status');
  const statusText = document.getElementById('status-text');
  const roleBadge = document.getElementById('role');
  const copyNotice = document.getElementById('copy-notice');
  const copyOffer = document.getElementById('copy-offer');
  const copyOfferTitle = document.getElementById('copy-offer-title');
  const copyOfferText = document.getElementById('copy-offer-text');
  const copyOfferCopy = document.getElementById('copy-offer-copy');
  const copyOfferDismiss = document.getElementById('copy-offer-dismiss');
  let socket = null;
  let pending = 0;
  let paused = false;
  // Until the server says otherwise this page types; a viewer only watches
  // and takes the size of the writer's terminal.
  let writer = true;
  // While output shown before is drawn again, the clipboard requests in it
  // have been served already.
  let replaying = false;

  function send(type, text) {
    sendBytes(type, encoder.encode(text));
  }

  function sendBytes(type, body) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const message = new Uint8Array(body.length + 1);
    message[0] = type.charCodeAt(0);
    message.set(body, 1);
    socket.send(message);
  }

  function refit() {
    if (!writer) return;
    try {
      fit.fit();
    } catch (e) {
      // The page is hidden or has no size yet; the next resize fits it.
    }
  }

  function showStatus(text) {
    statusText.textContent = text;
    status.hidden = false;
  }

  function write(bytes, drawn) {
    pending += bytes.length;
    term.write(bytes, () => {
      pending -= bytes.length;
      if (paused && pending < LOW_WATER) {
        paused = false;
        send('3', '');
      }
      if (drawn) drawn();
    });
    if (!paused && pending > HIGH_WATER) {
      paused = true;
      send('2', '');
    }
  }

  function showRole(state) {
    if (!writer) {
      roleBadge.textContent = 'View only: another window types';
    } else if (state.viewers > 1) {
      roleBadge.textContent = 'You type here · ' + (state.viewers - 1) + ' more watching';
    } else {
      roleBadge.textContent = '';
    }
    roleBadge.hidden = roleBadge.textContent === '';
    roleBadge.className = writer ? 'writer' : 'viewer';
  }

  function onState(state) {
    writer = state.role === 'writer';
    term.options.disableStdin = !writer;
    if (writer) {
      refit();
      if (term.cols !== state.columns || term.rows !== state.rows) sendSize();
    } else if (term.cols !== state.columns || term.rows !== state.rows) {
      term.resize(state.columns, state.rows);
    }
    showRole(state);
  }

  function onMessage(event) {
    const data = new Uint8Array(event.data);
    if (data.length === 0) return;
    const body = data.subarray(1);
    switch (String.fromCharCode(data[0])) {
      case '0':
        write(body);
        break;
      case '1':
        document.title = decoder.decode(body);
        break;
      case '3':
        onState(JSON.parse(decoder.decode(body)));
        break;
      case '4':
        // Both callbacks run in order with the parsing of the writes.
        term.write('', () => { replaying = true; });
        write(body, () => { replaying = false; });
        break;
      default:
        break;  // preferences: none are used
    }
  }

  async function connect() {
    status.hidden = true;
    pending = 0;
    paused = false;
    let token = '';
    try {
      const answer = await fetch('token', { cache: 'no-store', credentials: 'same-origin' });
      if (answer.ok) token = (await answer.json()).token || '';
    } catch (e) {
      // The WebSocket below reports the failure.
    }
    const url = new URL('ws', window.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    socket = new WebSocket(url.href, ['tty']);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      refit();
      socket.send(JSON.stringify({ AuthToken: token, columns: term.cols, rows: term.rows }));
      term.focus();
    };
    socket.onmessage = onMessage;
    socket.onclose = (event) => {
      socket = null;
      roleBadge.hidden = true;
      if (event.code === 1000) {
        showStatus('The session has ended.');
      } else {
        showStatus('Connection lost (code ' + event.code + ').');
      }
    };
  }

  function sendSize() {
    send('1', JSON.stringify({ columns: term.cols, rows: term.rows }));
  }

  term.onData((data) => send('0', data));
  term.onBinary((data) => sendBytes('0', Uint8Array.from(data, (c) => c.charCodeAt(0))));
  term.onResize(() => {
    if (writer) sendSize();
  });

  // Plain-HTTP pages have no clipboard API: a hidden field is copied with
  // the copy command instead, which the browser allows during a user's
  // click or key press.
  function copyByCommand(text) {
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.className = 'copy-field';
    document.body.appendChild(field);
    field.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (e) {
      copied = false;
    }
    field.remove();
    term.focus();
    return copied;
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).then(() => true, () => copyByCommand(text));
    }
    return Promise.resolve(copyByCommand(text));
  }

  let noticeTimer = null;

  function showNotice(text) {
    clearTimeout(noticeTimer);
    copyNotice.textContent = text;
    copyNotice.hidden = false;
    noticeTimer = setTimeout(() => { copyNotice.hidden = true; }, 3000);
  }

  // What a program sends to the clipboard may come from anywhere its output
  // does (an app's own log, shown by pb-logs), and the user's last key press
  // may be the Enter that ran it: so it is never copied unseen. The offer
  // shows the text, and only the user's own click on its button copies it.
  let offered = '';

  function offerProgramCopy(text) {
    offered = text;
    copyOfferTitle.textContent = 'The program sent ' + text.length +
      ' characters for the clipboard:';
    copyOfferText.textContent = text;
    copyNotice.hidden = true;
    copyOffer.hidden = false;
  }

  function closeOffer() {
    copyOffer.hidden = true;
    offered = '';
    copyOfferText.textContent = '';
    term.focus();
  }

  copyOfferCopy.addEventListener('click', (event) => {
    if (!event.isTrusted || offered === '') return;
    const text = offered;
    closeOffer();
    copyText(text).then((ok) => showNotice(ok ? 'Copied ' + text.length +
      ' characters the program sent.' : 'Copying failed.'));
  });
  copyOfferDismiss.addEventListener('click', closeOffer);

  // Selecting copies: once the mouse button is up the selection is final.
  container.addEventListener('mouseup', () => {
    setTimeout(() => {
      if (term.hasSelection()) copyText(term.getSelection());
    }, 0);
  });

  // OSC 52: "52;<targets>;<base64 text>" sets the clipboard. A "?" asks
  // for the clipboard's content, which is never handed to a program.
  term.parser.registerOscHandler(52, (data) => {
    const semicolon = data.indexOf(';');
    const payload = semicolon < 0 ? '' : data.slice(semicolon + 1);
    if (replaying || payload === '' || payload === '?' || payload.length > OSC52_LIMIT) return true;
    let text;
    try {
      text = decoder.decode(Uint8Array.from(atob(payload), (c) => c.charCodeAt(0)));
    } catch (e) {
      return true;  // not base64: nothing to copy
    }
    offerProgramCopy(text);
    return true;
  });

  // Ctrl+Shift+C / Ctrl+Insert copy, and Ctrl+C copies while text is
  // selected; Ctrl+Shift+V / Shift+Insert leave the key to the browser,
  // whose paste event the terminal takes.
  term.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown') return true;
    const key = event.key.toLowerCase();
    if ((event.ctrlKey && event.shiftKey && key === 'c') || (event.ctrlKey && key === 'insert') ||
        (event.ctrlKey && !event.shiftKey && key === 'c' && term.hasSelection())) {
      copyText(term.getSelection());
      event.preventDefault();
      return false;
    }
    if ((event.ctrlKey && event.shiftKey && key === 'v') || (event.shiftKey && key === 'insert')) {
      return false;
    }
    return true;
  });

  document.getElementById('reconnect').addEventListener('click', () => {
    term.reset();
    writer = true;
    connect();
  });
  window.addEventListener('resize', refit);
  if (window.ResizeObserver) new ResizeObserver(refit).observe(container);
  // Cell sizes are measured with the font in use: fit again once it loaded.
  document.fonts.ready.then(refit);
  refit();
  connect();
})();
