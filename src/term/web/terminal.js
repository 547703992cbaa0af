// The terminal page: xterm.js on one side, the server's WebSocket on the
// other. Messages carry one ASCII type byte; see the server's protocol.hpp.
(function () {
  'use strict';

  const encoder = new TextEncoder();
  // Output the terminal has not drawn yet; beyond the high mark the server
  // is asked to pause, below the low mark to resume.
  const HIGH_WATER = 512 * 1024;
  const LOW_WATER = 64 * 1024;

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
  term.open(document.getElementById('terminal'));

  const status = document.getElementById('status');
  const statusText = document.getElementById('status-text');
  let socket = null;
  let pending = 0;
  let paused = false;

  function send(type, text) {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const body = encoder.encode(text);
    const message = new Uint8Array(body.length + 1);
    message[0] = type.charCodeAt(0);
    message.set(body, 1);
    socket.send(message);
  }

  function refit() {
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

  function write(bytes) {
    pending += bytes.length;
    term.write(bytes, () => {
      pending -= bytes.length;
      if (paused && pending < LOW_WATER) {
        paused = false;
        send('3', '');
      }
    });
    if (!paused && pending > HIGH_WATER) {
      paused = true;
      send('2', '');
    }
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
        document.title = new TextDecoder().decode(body);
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
      if (event.code === 1000) {
        showStatus('The session has ended.');
      } else {
        showStatus('Connection lost (code ' + event.code + ').');
      }
    };
  }

  term.onData((data) => send('0', data));
  term.onBinary((data) => {
    const bytes = Uint8Array.from(data, (c) => c.charCodeAt(0));
    if (socket && socket.readyState === WebSocket.OPEN) {
      const message = new Uint8Array(bytes.length + 1);
      message[0] = '0'.charCodeAt(0);
      message.set(bytes, 1);
      socket.send(message);
    }
  });
  term.onResize((size) => send('1', JSON.stringify({ columns: size.cols, rows: size.rows })));

  function copySelection() {
    const text = term.getSelection();
    if (!text) return false;
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text);
    } else {
      // Plain-HTTP pages have no clipboard API; copy through a hidden field.
      const field = document.createElement('textarea');
      field.value = text;
      document.body.appendChild(field);
      field.select();
      document.execCommand('copy');
      field.remove();
      term.focus();
    }
    return true;
  }

  // Ctrl+Shift+C / Ctrl+Insert copy, and Ctrl+C copies while text is
  // selected; Ctrl+Shift+V / Shift+Insert leave the key to the browser,
  // whose paste event the terminal takes.
  term.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown') return true;
    const key = event.key.toLowerCase();
    if ((event.ctrlKey && event.shiftKey && key === 'c') || (event.ctrlKey && key === 'insert') ||
        (event.ctrlKey && !event.shiftKey && key === 'c' && term.hasSelection())) {
      copySelection();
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
    connect();
  });
  window.addEventListener('resize', refit);
  if (window.ResizeObserver) new ResizeObserver(refit).observe(document.getElementById('terminal'));
  // Cell sizes are measured with the font in use: fit again once it loaded.
  document.fonts.ready.then(refit);
  refit();
  connect();
})();
