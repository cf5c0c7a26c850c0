// Short notes at the bottom of the window, the thin busy bar at the top, and the inline message
// line that each form keeps under its buttons.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, byId, replace } = TW.dom;

  // kind: 'ok' | 'error' | 'info'
  function toast(text, kind) {
    const root = byId('toasts');
    if (!root) return;
    const node = h('div', { class: 'toast ' + (kind || 'info'), role: kind === 'error' ? 'alert' : 'status' }, text);
    root.appendChild(node);
    while (root.children.length > 3) root.removeChild(root.firstChild);
    setTimeout(() => node.remove(), kind === 'error' ? 8000 : 4000);
  }

  // A message line: line.show(text, kind), line.clear().
  function line(extraClass) {
    const node = h('p', { class: 'msg ' + (extraClass || ''), 'aria-live': 'polite' });
    node.hidden = true;
    return {
      node,
      show(text, kind) {
        node.className = 'msg ' + (kind || 'info') + ' ' + (extraClass || '');
        node.setAttribute('role', kind === 'error' ? 'alert' : 'status');
        replace(node, text);
        node.hidden = false;
      },
      result(result, okText) {
        if (result.ok) {
          if (okText) this.show(okText, 'ok');
          else this.clear();
        } else if (!result.stale) this.show(result.text, 'error');
      },
      clear() {
        node.hidden = true;
        replace(node);
      },
    };
  }

  // The busy bar shows while any call has been waiting for more than a moment.
  let busyTimer = null;
  TW.client.onPending((count) => {
    const bar = byId('busy');
    if (!bar) return;
    if (count > 0) {
      if (busyTimer === null && bar.hidden) busyTimer = setTimeout(() => { busyTimer = null; bar.hidden = TW.client.pending() === 0; }, 250);
    } else {
      if (busyTimer !== null) clearTimeout(busyTimer);
      busyTimer = null;
      bar.hidden = true;
    }
  });

  // A call that never answered is told once, whatever screen made it.
  const lastTold = new Map();
  TW.client.onTimeout((name) => {
    const now = Date.now();
    if (now - (lastTold.get(name) || -Infinity) < 30000) return;
    lastTold.set(name, now);
    toast(TW.messages.text('PAGE_CALL_TIMEOUT'), 'error');
  });

  // A busy button: disables it and shows a working label until the promise settles.
  function busy(button, workingText, promise) {
    const label = button.textContent;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    if (workingText) button.textContent = workingText;
    const restore = () => {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      button.textContent = label;
    };
    return promise.then((value) => { restore(); return value; }, (error) => { restore(); throw error; });
  }

  TW.notify = { toast, line, busy };
})();
