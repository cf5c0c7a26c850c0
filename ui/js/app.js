// The signed-in frame (menu, screens, sign-out) and the start of the page.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, byId, replace } = TW.dom;
  const call = TW.client.call;
  const ORDER = ['library', 'study', 'trash', 'popups', 'drive', 'settings'];

  const state = { user: null, screen: null, mounted: {}, hosts: {} };

  // A screen with `available` (the drive) is in the menu only while it answers true.
  function visible() {
    return ORDER.filter((name) => !TW.screens[name].available || TW.screens[name].available());
  }

  function buildNav() {
    const nav = byId('nav');
    replace(nav, ORDER.map((name) => h('button', {
      type: 'button', class: 'nav-item', dataset: { screen: name }, onclick: () => go(name),
    }, TW.screens[name].title)));
    refreshNav();
  }

  function refreshNav() {
    const shown = visible();
    for (const item of byId('nav').children) {
      const at = shown.indexOf(item.dataset.screen);
      item.hidden = at < 0;
      item.title = TW.screens[item.dataset.screen].title + (at < 0 ? '' : ' (Alt+' + (at + 1) + ')');
    }
  }

  // Where the user is (the screen; the library's folder, source and opened folders; study's scope,
  // round and answered words; the drive open), kept in the page's session storage for the window's
  // life: a page loaded again after its web process ended comes back there. Only for the account
  // that left it; gone at sign-out and whenever the page starts signed out.
  const PLACE_KEY = 'tarnwick.place';
  // Characters read back at most: each part is bounded where it is kept (a thousand folders opened,
  // a round of a thousand words, thirty answers), which stays below this.
  const PLACE_MAX = 131072;

  const whoOf = (user) => String(user.username || '') + '\n' + String(user.email || '');

  function storage() {
    try {
      return window.sessionStorage || null;
    } catch (e) {
      return null; // storage refused for this page: it simply starts at the library
    }
  }

  function remember() {
    const store = storage();
    if (!store || !state.user || !state.screen) return;
    try {
      store.setItem(PLACE_KEY, JSON.stringify({
        who: whoOf(state.user), screen: state.screen, library: TW.library.place(), study: TW.study.place(), drive: TW.drive.place(),
      }));
    } catch (e) {
      // a full or refused store keeps no place; the page works on
    }
  }

  function forgetPlace() {
    const store = storage();
    try {
      if (store) store.removeItem(PLACE_KEY);
    } catch (e) {
      // nothing kept to forget
    }
  }

  // The place left by `user`, or null.
  function recall(user) {
    const store = storage();
    let place = null;
    try {
      const text = store ? store.getItem(PLACE_KEY) : null;
      if (typeof text === 'string' && text.length <= PLACE_MAX) place = JSON.parse(text);
    } catch (e) {
      return null;
    }
    if (!place || typeof place !== 'object' || place.who !== whoOf(user) || ORDER.indexOf(place.screen) < 0) return null;
    return place;
  }

  // Shows one screen; each is built once and kept while signed in.
  function go(name, options) {
    const screen = TW.screens[name];
    if (!screen || !state.user || (screen.available && !screen.available())) return Promise.resolve(null);
    const root = byId('screen');
    for (const other of Object.keys(state.hosts)) state.hosts[other].hidden = other !== name;
    if (!state.hosts[name]) {
      state.hosts[name] = h('div', { class: 'screen-host', dataset: { screen: name } });
      root.appendChild(state.hosts[name]);
    }
    if (!state.mounted[name]) { screen.mount(state.hosts[name]); state.mounted[name] = true; }
    state.screen = name;
    for (const item of byId('nav').children) {
      const on = item.dataset.screen === name;
      item.classList.toggle('active', on);
      if (on) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    remember();
    return Promise.resolve(screen.show(options));
  }

  function enter(user) {
    state.user = user;
    replace(byId('user-name'), user.username || user.email || '');
    byId('auth-view').hidden = true;
    byId('app-view').hidden = false;
    replace(byId('auth-view'));
    TW.detect.start();
    const place = recall(user);
    if (place) {
      TW.library.setPlace(place.library);
      TW.study.setPlace(place.study);
      TW.drive.setPlace(place.drive);
    }
    const screen = place ? place.screen : 'library';
    // the drive is a screen only once the host said it is there
    if (screen === 'drive') return TW.drive.probe().then((on) => go(on ? 'drive' : 'library'));
    const shown = go(screen);
    TW.drive.probe();
    return shown;
  }

  // Back to signed out: every screen and cached account data is dropped.
  function leave() {
    TW.dialogs.closeAll();
    TW.detect.stop();
    forgetPlace();
    state.user = null;
    state.screen = null;
    state.mounted = {};
    state.hosts = {};
    replace(byId('screen'));
    replace(byId('user-name'));
    TW.library.reset();
    TW.study.reset();
    TW.popups.reset();
    TW.drive.reset();
    refreshNav();
    byId('app-view').hidden = true;
    byId('auth-view').hidden = false;
  }

  function signOut() {
    const button = byId('sign-out');
    return TW.notify.busy(button, '로그아웃 중…', call('sign_out', [])).then((result) => {
      if (result.ok) { leave(); TW.account.showSignIn({ text: '로그아웃했어요.', kind: 'ok' }); }
      else if (!result.stale) TW.notify.toast('로그아웃하지 못했어요. ' + result.text, 'error');
      return result;
    });
  }

  function onKey(event) {
    if (!state.user || TW.dialogs.count()) return;
    const shown = visible();
    if (event.altKey && !event.ctrlKey && event.key >= '1' && event.key <= String(shown.length)) {
      event.preventDefault();
      go(shown[Number(event.key) - 1]).then(() => byId('screen').focus());
    }
  }

  // Page-script errors are counted by the host by their kind only, never with their text.
  function reportErrors() {
    window.addEventListener('error', () => { call('ui_error', ['error']); });
    window.addEventListener('unhandledrejection', () => { call('ui_error', ['rejection']); });
  }

  function start() {
    buildNav();
    byId('sign-out').addEventListener('click', signOut);
    document.addEventListener('keydown', onKey);
    reportErrors();
    TW.theme.refresh();
    TW.theme.follow();
    TW.theme.loadFonts();
    return TW.account.restore();
  }

  TW.app = { start, enter, leave, go, signOut, refreshNav, remember, forgetPlace, state };
  TW.ready = start();
})();
