// Answers with math: the text is split at its math delimiters ($$…$$, \[…\], \(…\), $…$); plain
// parts go in as text nodes and math parts are typeset by the vendored math script (fetched once
// through drive_math_lib) into MathML, which is then cut down to MathML elements and attributes
// only. Nothing from the server is ever parsed as HTML; without the script the math stays text.
// Both pages that typeset answers use this file: the management page lists it in its manifest, and
// the build writes it into the AI answer page.
//
// Typesetting is bounded before the script sees a formula: the script's own expansion limit does
// not hold for macros a formula defines itself (\edef doubling a macro 17 times costs the web
// process seconds of CPU per formula, and the page answers nothing meanwhile), so a formula that
// defines macros is shown as written; so is a formula longer than MAX_CHARS, and every formula of a
// text after its first MAX_FORMULAS.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  // The window runs only the scripts that carry the page's own nonce: the math script's element
  // carries it too.
  const NONCE = (document.currentScript && document.currentScript.nonce) || '';

  const MATH_NS = 'http://www.w3.org/1998/Math/MathML';
  const TAGS = new Set(['math', 'semantics', 'annotation', 'mrow', 'mi', 'mn', 'mo', 'ms', 'mtext', 'mspace',
    'msup', 'msub', 'msubsup', 'mfrac', 'msqrt', 'mroot', 'mover', 'munder', 'munderover', 'mtable', 'mtr',
    'mtd', 'mstyle', 'mpadded', 'mphantom', 'menclose', 'mmultiscripts', 'mprescripts', 'none']);
  const ATTRS = new Set(['display', 'mathvariant', 'encoding', 'stretchy', 'fence', 'separator', 'lspace',
    'rspace', 'width', 'height', 'depth', 'linethickness', 'columnalign', 'rowalign', 'rowspacing',
    'columnspacing', 'columnlines', 'rowlines', 'scriptlevel', 'displaystyle', 'accent', 'accentunder',
    'minsize', 'maxsize', 'movablelimits', 'notation', 'symmetric', 'largeop', 'form', 'voffset']);

  const MAX_CHARS = 1000;   // longest formula typeset, in characters
  const MAX_FORMULAS = 40;  // formulas typeset per text
  const MAX_EXPAND = 200;   // the script's own limit on macro expansions
  // Commands that define macros, environments or operators, and the prefixes of definitions; a
  // control word ends at the first character that is not a letter (the script counts "@" as one).
  const DEFINING = /\\(?:def|edef|gdef|xdef|global|long|outer|let|futurelet|newcommand|renewcommand|providecommand|DeclareMathOperator|DeclareRobustCommand|newenvironment|renewenvironment|newtheorem)(?![A-Za-z@])/;

  // Why a formula is shown as written instead of typeset: 'defines', 'length', or null.
  function refusal(tex) {
    const text = typeof tex === 'string' ? tex : '';
    if (Array.from(text).length > MAX_CHARS) return 'length';
    if (DEFINING.test(text)) return 'defines';
    return null;
  }

  let engine = null; // the script's render function, once loaded
  let loading = null;

  // The host answers drive_math_lib with the script text itself, not an envelope; a text that is
  // JSON (a quoted string, or an envelope from an older host) is read as such.
  function scriptText(answer) {
    let value = answer;
    if (typeof value === 'string') {
      const t = value.trimStart();
      if (t.startsWith('"') || t.startsWith('{')) {
        try { value = JSON.parse(value); } catch (e) { return answer; }
      } else return value;
    }
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object' && value.ok === true && typeof value.data === 'string') return value.data;
    return '';
  }

  function install(text) {
    if (!text) return null;
    try {
      const node = document.createElement('script');
      node.nonce = NONCE;
      node.textContent = text;
      document.head.appendChild(node);
      node.remove();
    } catch (e) {
      return null;
    }
    const lib = window.katex;
    return lib && typeof lib.render === 'function' ? lib : null;
  }

  // Resolves with true when math can be typeset; asks the host once per page.
  function load() {
    if (engine) return Promise.resolve(true);
    if (!loading) {
      const host = window.tarnwickHost;
      loading = new Promise((resolve) => {
        if (!host || typeof host.call !== 'function') { resolve(''); return; }
        const scale = TW.client && TW.client.config && TW.client.config.scale > 0 ? TW.client.config.scale : 1;
        const timer = setTimeout(() => resolve(''), 20000 * scale);
        let answer;
        try { answer = host.call('drive_math_lib', []); } catch (e) { clearTimeout(timer); resolve(''); return; }
        Promise.resolve(answer).then((value) => { clearTimeout(timer); resolve(scriptText(value)); }, () => { clearTimeout(timer); resolve(''); });
      }).then((text) => {
        engine = install(text);
        if (!engine) loading = null; // a later thread may try again
        return Boolean(engine);
      });
    }
    return loading;
  }

  // The first place at or after a point where `find` finds something, remembered: the points
  // asked for only grow, so every search goes over the text once and a split stays linear however
  // many delimiters are left open.
  function nextFinder(find) {
    let found = null; // the last answer (-1: nothing from `asked` on)
    let asked = -1;
    return (from) => {
      if (found !== null && (found === -1 ? from >= asked : from <= found)) return found;
      asked = from;
      found = find(from);
      return found;
    };
  }

  // [{math: false, text}, {math: true, text, display}] in order. Delimiters, tried in this order at
  // each place: $$…$$, \[…\], \(…\) (the nearest closing one, at least one character inside), and
  // $…$ inline: no blank or $ just inside either end, no line break, every $ inside written \$,
  // and no digit right after the closing $ (so "$5 and $10" stays text).
  function split(source) {
    const text = typeof source === 'string' ? source : '';
    const parts = [];
    const blank = (c) => /\s/.test(c);
    const closers = {
      '$$': nextFinder((from) => text.indexOf('$$', from)),
      '\\]': nextFinder((from) => text.indexOf('\\]', from)),
      '\\)': nextFinder((from) => text.indexOf('\\)', from)),
    };
    // Where an inline formula's inside must stop: a line break or a $ not written \$.
    const stop = nextFinder((from) => {
      for (let p = from; p < text.length; p += 1) {
        const c = text[p];
        if (c === '\n' || (c === '$' && text[p - 1] !== '\\')) return p;
      }
      return -1;
    });
    const digit = (p) => p < text.length && text[p] >= '0' && text[p] <= '9';
    // The end (after the closing delimiter) of a formula opened at i, with its inside; null for none.
    function formula(i) {
      for (const [open, close, display] of [['$$', '$$', true], ['\\[', '\\]', true], ['\\(', '\\)', false]]) {
        if (!text.startsWith(open, i)) continue;
        const j = closers[close](i + 3);
        if (j !== -1) return { end: j + 2, inner: text.slice(i + 2, j), display };
      }
      if (text[i] !== '$') return null;
      const first = text[i + 1];
      if (first === undefined || first === '$' || blank(first)) return null;
      if (text[i + 2] === '$') return digit(i + 3) ? null : { end: i + 3, inner: first, display: false };
      if (i + 2 >= text.length || text[i + 2] === '\n') return null;
      const p = stop(i + 3);
      if (p === -1 || text[p] !== '$') return null;
      const last = text[p - 1];
      if (blank(last) || last === '$' || digit(p + 1)) return null;
      return { end: p + 1, inner: text.slice(i + 1, p), display: false };
    }
    let at = 0;
    for (let i = 0; i < text.length; i += 1) {
      const c = text[i];
      if (c !== '$' && c !== '\\') continue;
      const f = formula(i);
      if (!f) continue;
      if (i > at) parts.push({ math: false, text: text.slice(at, i) });
      parts.push({ math: true, text: f.inner, display: f.display, raw: text.slice(i, f.end) });
      at = f.end;
      i = f.end - 1;
    }
    if (at < text.length) parts.push({ math: false, text: text.slice(at) });
    return parts;
  }

  // Keeps MathML elements and their layout attributes; anything else is dropped whole.
  function clean(node) {
    for (const kid of Array.from(node.childNodes)) {
      if (kid.nodeType === Node.TEXT_NODE) continue;
      if (kid.nodeType !== Node.ELEMENT_NODE || kid.namespaceURI !== MATH_NS || !TAGS.has(kid.localName)) {
        kid.remove();
        continue;
      }
      for (const attr of Array.from(kid.attributes)) {
        if (!ATTRS.has(attr.name)) kid.removeAttribute(attr.name);
      }
      clean(kid);
    }
    return node;
  }

  function typeset(part) {
    if (refusal(part.text)) return null;
    const box = document.createElement('span');
    try {
      // A fresh macro table for every formula: nothing one formula defines reaches the next.
      engine.render(part.text, box, { output: 'mathml', displayMode: part.display, throwOnError: true, trust: false,
        strict: 'ignore', maxExpand: MAX_EXPAND, macros: {}, globalGroup: false });
    } catch (e) {
      return null;
    }
    const math = box.querySelector('math');
    if (!math || math.namespaceURI !== MATH_NS) return null;
    const out = document.createElementNS(MATH_NS, 'math');
    if (part.display) out.setAttribute('display', 'block');
    for (const kid of Array.from(math.childNodes)) out.appendChild(kid);
    return clean(out);
  }

  // Fills node with the text, math typeset where the script is loaded; returns node.
  function render(node, text) {
    while (node.firstChild) node.removeChild(node.firstChild);
    let formulas = 0;
    for (const part of split(text)) {
      const math = part.math && engine && formulas++ < MAX_FORMULAS ? typeset(part) : null;
      if (math) {
        const wrap = document.createElement(part.display ? 'div' : 'span');
        wrap.className = part.display ? 'math display' : 'math';
        wrap.appendChild(math);
        node.appendChild(wrap);
      } else node.appendChild(document.createTextNode(part.math ? part.raw : part.text));
    }
    return node;
  }

  TW.driveMath = { load, render, split, clean, scriptText, refusal, MAX_CHARS, MAX_FORMULAS, MAX_EXPAND,
    ready: () => Boolean(engine), reset() { engine = null; loading = null; } };
})();
