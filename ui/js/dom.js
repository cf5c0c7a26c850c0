// Small DOM helpers. Every text that reaches the page (server data, the user's own text, our
// messages) goes in as a text node: nothing here ever parses HTML.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});

  function append(node, kids) {
    for (const kid of kids) {
      if (kid === null || kid === undefined || kid === false) continue;
      if (Array.isArray(kid)) append(node, kid);
      else if (kid instanceof Node) node.appendChild(kid);
      else node.appendChild(document.createTextNode(String(kid)));
    }
    return node;
  }

  // h('button', {class: 'btn', onclick: fn, disabled: true}, 'text', child, [more])
  function h(tag, props, ...kids) {
    const node = document.createElement(tag);
    if (props) {
      for (const key of Object.keys(props)) {
        const value = props[key];
        if (value === null || value === undefined || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'text') node.textContent = String(value);
        else if (key.startsWith('on')) { if (typeof value === 'function') node.addEventListener(key.slice(2), value); } // never an inline handler
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key === 'value' || key === 'checked' || key === 'selected') node[key] = value;
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    return append(node, kids);
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function replace(node, ...kids) {
    clear(node);
    return append(node, kids);
  }

  function byId(id) {
    return document.getElementById(id);
  }

  // Whole days since an ISO date and time; a time without offset counts as UTC, unreadable gives 0.
  function daysSince(iso, now) {
    if (typeof iso !== 'string' || !iso) return 0;
    let text = iso;
    if (!/[zZ]|[+-]\d\d:?\d\d$/.test(text)) text += 'Z';
    const at = Date.parse(text);
    if (Number.isNaN(at)) return 0;
    const days = Math.floor(((now === undefined ? Date.now() : now) - at) / 86400000);
    return days > 0 ? days : 0;
  }

  // "2026. 12. 16." style short date for lists; empty for an unreadable value.
  function shortDate(iso) {
    const at = Date.parse(typeof iso === 'string' ? iso : '');
    if (Number.isNaN(at)) return '';
    const d = new Date(at);
    return d.getFullYear() + '. ' + (d.getMonth() + 1) + '. ' + d.getDate() + '.';
  }

  function debounce(fn, ms) {
    let timer = null;
    const wrapped = function (...args) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn(...args);
      }, ms);
    };
    wrapped.cancel = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    return wrapped;
  }

  // 12,345: thousands with commas (by hand: a locale formatter is slow to make, and lists call
  // this for every row)
  function number(n) {
    const value = Math.trunc(Number(n) || 0);
    return (value < 0 ? '-' : '') + String(Math.abs(value)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // An arrow in a font that draws it at full size (the Korean font's arrows are small).
  function arrow(ch) {
    return h('span', { class: 'arrow' }, ch);
  }

  // When something went to a trash, in the one wording of both trashes (it stays until restored
  // or purged): whole days ago, 0 for today.
  function trashedAgo(days) {
    return (days > 0 ? number(days) + '일 전' : '오늘') + ' 휴지통으로 옮김';
  }

  // The word tap, named the same wherever the page tells it: left Ctrl with left Alt.
  function gesture() {
    return h('span', { class: 'gesture' }, h('kbd', null, '왼쪽 Ctrl'), ' + ', h('kbd', null, '왼쪽 Alt'));
  }

  TW.dom = { h, append, clear, replace, byId, daysSince, shortDate, debounce, number, arrow, trashedAgo, gesture };
})();
