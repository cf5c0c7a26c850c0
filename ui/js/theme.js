// Light and dark follow the theme event of the system: read at start and every few seconds, so a
// change made from the capture side shows here too. Fonts that come with the program are loaded
// from the host's font records.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const POLL_MS = 4000;
  const listeners = new Set();
  let current = 'light';
  let timer = null;

  function apply(mode) {
    const next = mode === 'dark' ? 'dark' : 'light';
    document.documentElement.setAttribute('data-theme', next);
    if (next !== current) {
      current = next;
      for (const fn of listeners) fn(next);
    }
  }

  function refresh() {
    return TW.client.call('get_ui_theme', []).then((result) => {
      if (result.ok && (result.data === 'light' || result.data === 'dark')) apply(result.data);
      return result;
    });
  }

  // Sets the theme event; the page changes only when the host confirmed the mode.
  function set(mode) {
    return TW.client.call('set_ui_theme', [mode]).then((result) => {
      if (result.ok) apply(result.data === 'dark' ? 'dark' : result.data === 'light' ? 'light' : mode);
      return result;
    });
  }

  function follow() {
    if (timer !== null) return;
    const tick = () => {
      timer = setTimeout(() => refresh().then(tick), POLL_MS);
    };
    tick();
  }

  function loadFonts() {
    return TW.client.call('ui_fonts', []).then((result) => {
      if (!result.ok || !Array.isArray(result.data) || typeof FontFace !== 'function') return 0;
      let added = 0;
      for (const font of result.data) {
        if (!font || typeof font.family !== 'string' || typeof font.data !== 'string') continue;
        const mime = font.format === 'truetype' ? 'font/ttf' : 'font/woff2';
        try {
          const face = new FontFace(font.family, 'url(data:' + mime + ';base64,' + font.data + ')', {
            weight: typeof font.weight === 'string' ? font.weight : 'normal',
            style: typeof font.style === 'string' ? font.style : 'normal',
          });
          document.fonts.add(face);
          face.load().catch(() => {});
          added += 1;
        } catch (e) {
          // a bad record leaves the fallback font stack in place
        }
      }
      return added;
    });
  }

  TW.theme = { apply, refresh, set, follow, loadFonts, current: () => current, onChange: (fn) => listeners.add(fn) };
})();
