// Modal dialogs of our own: confirm, prompt, choose and a free form. Esc or the cancel button
// closes them, Enter in a field confirms, focus stays inside and returns where it came from.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, byId } = TW.dom;

  const stack = [];

  function focusables(node) {
    return Array.from(node.querySelectorAll('button, input, select, textarea, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && !el.hidden && el.offsetParent !== null);
  }

  // open({title, body: Node | [Node], actions: [{label, kind, id, value, onclick}]}) -> handle
  // The handle's promise resolves with the value of the action that closed it (null for Esc).
  function open(opts) {
    const root = byId('modal-root');
    const previous = document.activeElement;
    let resolveFn;
    const promise = new Promise((resolve) => { resolveFn = resolve; });
    const titleId = 'dlg-title-' + (stack.length + 1) + '-' + Date.now();
    const actions = h('div', { class: 'dlg-actions' });
    const box = h('div', { class: 'dlg', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
      h('h2', { id: titleId, class: 'dlg-title' }, opts.title),
      h('div', { class: 'dlg-body' }, opts.body || null),
      actions);
    const overlay = h('div', { class: 'overlay' }, box);
    const handle = {
      node: box,
      promise,
      close(value) {
        const at = stack.indexOf(handle);
        if (at < 0) return;
        stack.splice(at, 1);
        overlay.remove();
        if (previous && typeof previous.focus === 'function' && document.contains(previous)) previous.focus();
        resolveFn(value === undefined ? null : value);
      },
      buttons: {},
    };
    for (const action of opts.actions || []) {
      const button = h('button', { type: 'button', class: 'btn ' + (action.kind || '') }, action.label);
      button.addEventListener('click', () => {
        if (action.onclick) action.onclick(handle, button);
        else handle.close(action.value);
      });
      handle.buttons[action.id || action.label] = button;
      actions.appendChild(button);
    }
    overlay.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        handle.close(null);
      } else if (event.key === 'Tab') {
        const items = focusables(box);
        if (!items.length) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (event.shiftKey && document.activeElement === first) { event.preventDefault(); last.focus(); }
        else if (!event.shiftKey && document.activeElement === last) { event.preventDefault(); first.focus(); }
      }
    });
    root.appendChild(overlay);
    stack.push(handle);
    const first = box.querySelector('[autofocus]') || focusables(box)[0];
    if (first) first.focus();
    return handle;
  }

  function confirm({ title, text, okLabel, danger }) {
    return open({
      title,
      body: h('p', null, text),
      actions: [
        { label: '취소', value: false },
        { label: okLabel || '확인', kind: danger ? 'danger' : 'primary', value: true },
      ],
    }).promise.then((value) => value === true);
  }

  // Resolves with the trimmed text, or null when cancelled.
  function prompt({ title, label, value, okLabel, maxLength }) {
    const input = h('input', { type: 'text', class: 'field', value: value || '', maxlength: maxLength || 200, autofocus: true });
    const msg = TW.notify.line();
    const handle = open({
      title,
      body: [h('label', { class: 'label' }, label, input), msg.node],
      actions: [
        { label: '취소', value: null },
        { label: okLabel || '확인', kind: 'primary', onclick: submit },
      ],
    });
    function submit(dlg) {
      const text = input.value.trim();
      if (!text) { msg.show('한 글자 이상 써 주세요.', 'error'); input.focus(); return; }
      dlg.close(text);
    }
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') { event.preventDefault(); submit(handle); }
    });
    input.select();
    return handle.promise;
  }

  // choices: [{value, label}] -> the chosen value, or undefined when cancelled.
  function choose({ title, label, choices, value, okLabel }) {
    const select = h('select', { class: 'field', autofocus: true },
      choices.map((c, i) => h('option', { value: String(i), selected: c.value === value }, c.label)));
    const handle = open({
      title,
      body: h('label', { class: 'label' }, label, select),
      actions: [
        { label: '취소', value: undefined },
        { label: okLabel || '확인', kind: 'primary', onclick: (dlg) => dlg.close({ chosen: choices[Number(select.value)].value }) },
      ],
    });
    select.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') { event.preventDefault(); handle.close({ chosen: choices[Number(select.value)].value }); }
    });
    return handle.promise.then((v) => (v && Object.prototype.hasOwnProperty.call(v, 'chosen') ? v.chosen : undefined));
  }

  function closeAll() {
    while (stack.length) stack[stack.length - 1].close(null);
  }

  TW.dialogs = { open, confirm, prompt, choose, closeAll, count: () => stack.length };
})();
