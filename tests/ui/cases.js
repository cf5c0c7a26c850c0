// Page-logic cases, run in a headless browser against the scripted bridge. The report goes into
// <pre id="tw-report" data-result="pass|fail"> for the CTest driver to read.
(function () {
  'use strict';
  const F = window.fixtures;
  const fake = window.fakeHost;
  const tests = [];
  const test = (name, fn) => tests.push({ name, fn });
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms || 0));
  const $ = (sel, root) => (root || document).querySelector(sel);
  const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));
  const text = (node) => (node ? node.textContent : '');

  function eq(actual, expected, what) {
    const a = JSON.stringify(actual);
    const b = JSON.stringify(expected);
    if (a !== b) throw new Error((what || 'value') + ': expected ' + b + ', got ' + a);
  }
  function check(cond, what) {
    if (!cond) throw new Error(what);
  }
  async function until(fn, what, ms) {
    const end = Date.now() + (ms || 5000);
    while (!fn()) {
      if (Date.now() > end) throw new Error('waited in vain for ' + what);
      await wait(10);
    }
  }
  const hangul = (s) => /[\uac00-\ud7a3]/.test(s);
  const lastDialog = () => { const all = $$('.dlg'); return all[all.length - 1] || null; };
  const primary = (dlg) => $('.dlg-actions .btn.primary, .dlg-actions .btn.danger', dlg);
  function button(label, root) {
    return $$('button', root).find((b) => b.textContent.trim() === label) || null;
  }
  async function press(label, root) {
    const b = button(label, root);
    check(b, 'no button "' + label + '"');
    b.click();
    await wait(0);
    return b;
  }
  async function answerPrompt(value) {
    await until(lastDialog, 'a dialog');
    const dlg = lastDialog();
    $('input', dlg).value = value;
    primary(dlg).click();
    await wait(0);
  }
  async function answerChoice(label) {
    await until(lastDialog, 'a dialog');
    const dlg = lastDialog();
    const select = $('select', dlg);
    const option = Array.from(select.options).find((o) => o.textContent.trim() === label);
    check(option, 'no choice "' + label + '"');
    select.value = option.value;
    primary(dlg).click();
    await wait(0);
  }
  async function confirmDialog() {
    await until(lastDialog, 'a dialog');
    primary(lastDialog()).click();
    await wait(0);
  }
  async function settle() {
    for (let i = 0; i < 20 && TW.client.pending() > 0; i += 1) await wait(5);
    await wait(0);
  }

  // A fresh signed-in page over a library.
  async function signedIn(library) {
    TW.dialogs.closeAll();
    if (TW.app.state.user) TW.app.leave();
    fake.useWorld(library || F.small());
    await TW.app.enter({ username: '민지', email: 'minji@example.com' });
    await settle();
    fake.clearCalls();
  }

  // the drive's cases at the end of this file use the same helpers
  window.pageCases = { test, eq, check, until, wait, $, $$, text, hangul, lastDialog, primary, button, press, answerPrompt, confirmDialog, settle, signedIn };

  // ---- envelope ---------------------------------------------------------------------------------

  test('envelopes read into results', () => {
    const cases = [
      [{ ok: true, data: { a: 1 }, account_generation: 4 }, { ok: true, data: { a: 1 }, generation: 4 }],
      [{ ok: true, data: null }, { ok: true, data: null, generation: null }],
      [{ ok: true }, { ok: true, data: null, generation: null }],
      ['{"ok":true,"data":[1,2],"account_generation":2}', { ok: true, data: [1, 2], generation: 2 }],
      [{ ok: false, msg: 'AUTH_STALE_COMPLETION', stale: true }, { ok: false, code: 'AUTH_STALE_COMPLETION', stale: true }],
      [{ ok: false, msg: 'AUTH_ADMISSION_CLOSED', error_class: 'auth' }, { ok: false, code: 'AUTH_ADMISSION_CLOSED', errorClass: 'auth', stale: false }],
      [{ ok: false, msg: 'SAVE_NOT_CONFIRMED', error_class: 'save', save: { operation_id: 'op', state: 'commit_unknown' } }, { ok: false, code: 'SAVE_NOT_CONFIRMED', errorClass: 'save', save: { operation_id: 'op', state: 'commit_unknown' } }],
      [{ ok: false, msg: 'server_contract_unavailable', error_class: 'save', save: null }, { ok: false, code: 'server_contract_unavailable', errorClass: 'save', save: null }],
      [{ ok: false, msg: 'REQUEST_FAILED', error_class: 'request' }, { ok: false, code: 'REQUEST_FAILED', errorClass: 'request' }],
      [{ ok: false, msg: 'UI_THEME_UNAVAILABLE' }, { ok: false, code: 'UI_THEME_UNAVAILABLE', errorClass: null }],
      [{ ok: false, msg: 'AUTH_LOGIN_FAILED', error_class: 'auth', account_cleanup_offer: true }, { ok: false, code: 'AUTH_LOGIN_FAILED', cleanupOffer: true }],
      [{ ok: false }, { ok: false, code: 'REQUEST_FAILED' }],
      [{ ok: false, msg: '' }, { ok: false, code: 'REQUEST_FAILED' }],
      [null, { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
      [undefined, { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
      [[], { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
      [{}, { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
      [{ ok: 'true', data: 1 }, { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
      ['not json', { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
      [7, { ok: false, code: 'PAGE_REPLY_MALFORMED' }],
    ];
    cases.forEach(([envelope, expected], i) => {
      const result = TW.client.read(envelope);
      for (const k of Object.keys(expected)) eq(result[k], expected[k], 'case ' + i + ' ' + k);
      if (!result.ok) check(hangul(result.text), 'case ' + i + ' has a Korean text');
    });
  });

  test('a failure text never carries the code or any server text', () => {
    const result = TW.client.read({ ok: false, msg: 'SOME_NEW_CODE', error_class: 'request', detail: 'server said <b>boom</b>' });
    eq(result.code, 'SOME_NEW_CODE', 'code');
    check(!result.text.includes('SOME_NEW_CODE') && !result.text.includes('boom'), 'text shows nothing of the reply');
    eq(result.text, TW.messages.text('REQUEST_FAILED'), 'unknown request code');
    eq(TW.client.read({ ok: false, msg: 'AUTH_SOMETHING_NEW', error_class: 'auth' }).text, TW.messages.text('x', 'auth'), 'unknown auth code');
  });

  test('numbers read with thousands commas', () => {
    const cases = [[0, '0'], [7, '7'], [999, '999'], [1000, '1,000'], [2500, '2,500'], [1234567, '1,234,567'], [-1200, '-1,200'], [null, '0'], ['12', '12']];
    for (const [n, shown] of cases) eq(TW.dom.number(n), shown, String(n));
  });

  // ---- code -> message --------------------------------------------------------------------------

  test('every fixed code has its own Korean message', () => {
    const codes = [
      'REQUEST_FAILED', 'SAVE_NOT_CONFIRMED', 'server_contract_unavailable', 'AUTH_STALE_COMPLETION', 'UI_THEME_UNAVAILABLE', 'UI_FONTS_UNAVAILABLE',
      'AUTH_ADMISSION_CLOSED', 'AUTH_REAUTH_REQUIRED', 'AUTH_REQUEST_RATE_LIMIT', 'AUTH_EMAIL_RATE_LIMIT', 'AUTH_NETWORK_UNAVAILABLE',
      'AUTH_LOGIN_FAILED', 'AUTH_EMAIL_NOT_CONFIRMED', 'AUTH_SIGNUP_EMAIL_EXISTS', 'AUTH_SIGNUP_WEAK_PASSWORD', 'AUTH_SIGNUP_EMAIL_INVALID',
      'AUTH_SIGNUP_FAILED', 'AUTH_RESEND_FAILED', 'AUTH_PREVIOUS_WORK_UNRESOLVED', 'AUTH_TRANSITION_BUSY', 'AUTH_RESPONSE_INCOMPLETE',
      'AUTH_IDENTITY_MISMATCH', 'AUTH_FAMILY_IDENTITY_MISMATCH', 'AUTH_CREDENTIAL_STORE_UNAVAILABLE', 'AUTH_CREDENTIAL_COMMIT_FAILED',
      'AUTH_CREDENTIAL_READBACK_FAILED', 'AUTH_MARKER_COMMIT_FAILED', 'AUTH_MARKER_UNAVAILABLE', 'AUTH_MARKER_RECONCILIATION_REQUIRED',
      'AUTH_MARKER_REPARSE_REFUSED', 'AUTH_PREPARE_GUARD_FAILED', 'AUTH_RESET_CREDENTIALS_UNCONFIRMED', 'AUTH_RESET_MARKER_FAILED',
      'ACCOUNT_DELETE_WRONG_PASSWORD', 'ACCOUNT_DELETE_RATE_LIMITED', 'ACCOUNT_DELETE_NO_RESPONSE', 'ACCOUNT_DELETE_FAILED', 'ACCOUNT_CLEANUP_NOT_OFFERED',
      'FEEDBACK_TEXT_INVALID', 'FEEDBACK_NETWORK', 'FEEDBACK_RATE_LIMITED', 'FEEDBACK_UNAVAILABLE', 'FEEDBACK_FAILED',
      'CREDENTIAL_WRITE_FAILED', 'CREDENTIAL_DELETE_FAILED', 'CREDENTIAL_READ_FAILED',
      'drain_unresolved', 'unowned_or_unknown_child', 'awaiting_verified_child_ack',
      'no_key', 'no_call', 'invalid_description', 'no_session', 'malformed_proposal', 'custom_ai_unavailable', 'stale_credentials',
      'caller_timeout', 'capacity_busy', 'stale_generation', 'name_taken',
      'PAGE_CALL_TIMEOUT', 'PAGE_HOST_MISSING', 'PAGE_BRIDGE_FAILED', 'PAGE_REPLY_MALFORMED',
    ];
    const generic = TW.messages.text('REQUEST_FAILED');
    for (const code of codes) {
      check(TW.messages.known(code), code + ' is in the table');
      const t = TW.messages.text(code);
      check(hangul(t), code + ' reads in Korean');
      check(!t.includes(code), code + ' is not shown as itself');
      if (code !== 'REQUEST_FAILED') check(t !== generic, code + ' says more than the generic failure');
    }
  });

  // ---- time-outs --------------------------------------------------------------------------------

  test('a name that never answers times out visibly and frees the page', async () => {
    const started = Date.now();
    const result = await TW.client.call('no_such_operation', [1]);
    const took = Date.now() - started;
    eq(result.code, 'PAGE_CALL_TIMEOUT', 'code');
    eq(result.timedOut, true, 'timedOut');
    check(took >= TW.client.config.defaultTimeoutMs * TW.client.config.scale - 5, 'waited the whole time-out (' + took + ' ms)');
    eq(TW.client.pending(), 0, 'nothing pending');
    check($$('.toast.error').some((t) => t.textContent === TW.messages.text('PAGE_CALL_TIMEOUT')), 'a note says the program did not answer');
    check($('#busy').hidden, 'busy bar gone');
  });

  test('an answer after the time-out changes nothing', async () => {
    let answer;
    fake.handlers.slow_op = () => new Promise((resolve) => { answer = resolve; });
    const result = await TW.client.call('slow_op', [], { timeoutMs: 500 });
    eq(result.code, 'PAGE_CALL_TIMEOUT', 'code');
    answer({ ok: true, data: 1 });
    await wait(10);
    eq(TW.client.pending(), 0, 'pending count stays right');
    delete fake.handlers.slow_op;
  });

  test('a missing, throwing or refusing bridge gives a fixed failure', async () => {
    const real = window.tarnwickHost;
    try {
      window.tarnwickHost = undefined;
      eq((await TW.client.call('login', [])).code, 'PAGE_HOST_MISSING', 'missing');
      window.tarnwickHost = { call() { throw new Error('secret text'); } };
      const thrown = await TW.client.call('login', []);
      eq(thrown.code, 'PAGE_BRIDGE_FAILED', 'throws');
      check(!thrown.text.includes('secret'), 'no exception text');
      window.tarnwickHost = { call: () => Promise.reject(new Error('secret text')) };
      eq((await TW.client.call('login', [])).code, 'PAGE_BRIDGE_FAILED', 'rejects');
      eq(TW.client.pending(), 0, 'nothing pending');
    } finally {
      window.tarnwickHost = real;
    }
  });

  test('sign-in that never answers gives the form back with the time-out message', async () => {
    TW.app.leave();
    fake.useWorld(F.small(), { signedIn: false });
    fake.handlers.sign_in = () => new Promise(() => {});
    TW.account.showSignIn(null);
    $('input[type=email]').value = 'minji@example.com';
    $('input[type=password]').value = 'pw';
    const submit = $('#auth-view button[type=submit]');
    submit.click();
    await wait(0);
    check(submit.disabled, 'button busy while waiting');
    await until(() => !submit.disabled, 'the button back', 40000);
    check(text($('#auth-view .msg.error')).includes(TW.messages.text('PAGE_CALL_TIMEOUT')), 'time-out told in the form');
    eq(fake.last('sign_in').params, ['minji@example.com', 'pw'], 'sign_in arguments');
  });

  // ---- account ----------------------------------------------------------------------------------

  test('restore on start: each answer of login leads to its screen', async () => {
    const cases = [
      [okT({ username: '민지', email: 'm@x' }), () => !$('#app-view').hidden && text($('#user-name')) === '민지'],
      [okT({ need_login: true, auth_state: 'offline_or_unavailable' }), () => text($('#auth-view .msg')) === TW.messages.text('restore.offline_or_unavailable')],
      // a builder reason of the same spelling as a state word must not be shown at start
      [okT({ need_login: true, auth_state: 'no_session' }), () => $('#auth-view .msg').hidden && $('#auth-view input[type=email]') !== null],
      // the guard a sign-out leaves makes the next restore say reauth_required: nothing expired
      [okT({ need_login: true, auth_state: 'reauth_required' }), () => $('#auth-view .msg').hidden],
      [okT({ need_login: true, auth_state: 'reauth_required', account_deleted: true }), () => text($('#auth-view .msg')) === '계정이 삭제됐어요.'],
      [okT({ need_login: true, auth_state: 'reauth_required', account_cleanup_offer: true }), () => text(lastDialog()).includes('계정 정보 정리')],
      [okT({ need_profile: true, suggested_username: 'minji', username_rejected: true }), () => $('#auth-view input').value === 'minji' && text($('#auth-view .msg.error')).length > 0],
      [{ ok: false, msg: 'AUTH_MARKER_RECONCILIATION_REQUIRED', error_class: 'auth' }, () => text($('#auth-view .msg.error')) === TW.messages.text('AUTH_MARKER_RECONCILIATION_REQUIRED')],
    ];
    for (let i = 0; i < cases.length; i += 1) {
      TW.dialogs.closeAll();
      TW.app.leave();
      fake.useWorld(F.small());
      fake.handlers.login = () => cases[i][0];
      await TW.account.restore();
      await settle();
      check(cases[i][1](), 'restore case ' + i);
    }
    TW.dialogs.closeAll();
  });
  function okT(data) { return { ok: true, data }; }

  // A page loaded again (its web process ended) is a new document: nothing of the old one's scripts
  // is left, only what its session storage kept. `login` answers as the host does then.
  const PLACE = 'tarnwick.place';
  async function loadedAgain(login) {
    const kept = sessionStorage.getItem(PLACE);
    TW.dialogs.closeAll();
    TW.app.leave();
    if (kept !== null) sessionStorage.setItem(PLACE, kept);
    fake.handlers.login = () => login;
    await TW.account.restore();
    await settle();
  }
  const treeRow = (name) => $$('#screen .tree-row').find((r) => text($('.tree-name', r)) === name) || null;
  const selectedFolder = () => text($('#screen .tree-item.selected .tree-name'));
  const paneTitle = () => text($('#screen .pane-title h2'));

  test('a page loaded again comes back where its account was (screen, folder, source), and only there', async () => {
    const minji = okT({ username: '민지', email: 'minji@example.com' });
    await signedIn(F.small());
    // 논문 opened in the tree, its folder 머신러닝, and a source in it
    $('.tree-toggle', treeRow('논문')).click();
    $('.tree-item', treeRow('머신러닝')).click();
    await settle();
    const row = $$('#screen .row-btn.source').find((b) => text(b).startsWith('Deep Residual'));
    check(row, 'the source row');
    row.click();
    await settle();
    eq(paneTitle(), 'Deep Residual Learning for Image Recognition', 'the source before');

    await loadedAgain(minji);
    eq(TW.app.state.screen, 'library', 'screen');
    eq(paneTitle(), 'Deep Residual Learning for Image Recognition', 'the same source again');
    eq(selectedFolder(), '머신러닝', 'its folder selected');
    check(treeRow('머신러닝') !== null, 'the tree opened as it was');
    eq(fake.last('list_words').params, ['s-4'], 'its words read');

    // another screen, then a folder's word list
    await TW.app.go('study');
    await settle();
    await loadedAgain(minji);
    eq(TW.app.state.screen, 'study', 'the study screen again');
    await TW.app.go('library');
    await settle();
    $('.tree-item', treeRow('뉴스 기사')).click();
    await settle();
    await press('단어 모두 보기', $('#screen'));
    await settle();
    await loadedAgain(minji);
    eq([TW.app.state.screen, TW.library.state.view, TW.library.state.folderId], ['library', 'folderWords', 'f-news'], 'the folder words again');
    // the drive's screen once the host says the drive is there, else the library
    fake.world.drive.enabled = true;
    await loadedAgain(minji);
    await TW.app.go('drive');
    await settle();
    await loadedAgain(minji);
    eq(TW.app.state.screen, 'drive', 'the drive again');
    fake.world.drive.enabled = false;
    await loadedAgain(minji);
    eq(TW.app.state.screen, 'library', 'a drive gone meanwhile: the library');

    // what is gone meanwhile falls back: a source to its folder view, a folder to the root
    $('.tree-item', treeRow('머신러닝')).click();
    await settle();
    $$('#screen .row-btn.source').find((b) => text(b).startsWith('Attention')).click();
    await settle();
    fake.world.sources = fake.world.sources.filter((x) => x.source_id !== 's-3');
    await loadedAgain(minji);
    eq([TW.library.state.view, selectedFolder()], ['folder', '머신러닝'], 'a gone source: its folder');
    fake.world.folders = fake.world.folders.filter((f) => f.folder_id !== 'f-ml');
    await loadedAgain(minji);
    eq([TW.library.state.view, selectedFolder()], ['folder', '맨 위 폴더'], 'a gone folder: the root');

    // only for its account, gone once signed out, and read within bounds
    const atNews = async () => {
      await signedIn(F.small());
      $('.tree-item', treeRow('뉴스 기사')).click();
      await settle();
      eq(selectedFolder(), '뉴스 기사', 'at the news folder');
    };
    const atRoot = (what) => eq([TW.app.state.screen, TW.library.state.view, selectedFolder()], ['library', 'folder', '맨 위 폴더'], what);

    await atNews();
    await loadedAgain(okT({ username: '하늘', email: 'sky@example.com' }));
    atRoot('another account starts at the root');

    await atNews();
    await loadedAgain(okT({ need_login: true, auth_state: 'reauth_required' }));
    check(!$('#auth-view').hidden && $('#auth-view input[type=email]') !== null, 'signed out: the sign-in form');
    eq(sessionStorage.getItem(PLACE), null, 'nothing kept once the page started signed out');
    TW.account.afterLogin(minji.data);
    await settle();
    atRoot('signed in again: the root');

    await atNews();
    TW.app.leave();
    eq(sessionStorage.getItem(PLACE), null, 'a sign-out forgets the place');

    const bad = [
      'not json',
      JSON.stringify({ who: '민지\nminji@example.com', screen: 'library', library: { view: 'folder', folderId: 'f-news', sourceId: null, expanded: ['x'.repeat(140000)] } }),
      JSON.stringify({ who: '민지\nminji@example.com', screen: 'elsewhere', library: { view: 'folder', folderId: 'f-news' } }),
      JSON.stringify({ who: '민지\nminji@example.com', screen: 'library', library: { view: 'folder', folderId: { id: 'f-news' }, sourceId: null } }),
    ];
    for (const [i, kept] of bad.entries()) {
      await signedIn(F.small());
      sessionStorage.setItem(PLACE, kept);
      await loadedAgain(minji);
      atRoot('bad kept place ' + i);
    }
  });

  test('a page loaded again comes back to study\'s scope, round and answers, and to the drive open', async () => {
    const minji = okT({ username: '민지', email: 'minji@example.com' });
    const progress = () => { const m = /^(\d+) \/ (\d+)/.exec(text($('#screen .study-progress'))); return m ? m[1] + '/' + m[2] : ''; };
    const scope = () => { const sel = $('#screen .study select'); return sel.options[sel.selectedIndex].textContent.trim(); };
    const lemma = () => text($('#screen .study-lemma'));
    const rows = () => $$('#screen .saves .save-row').map((r) => text($('.lemma', r)) + ' ' + text($('.save-state', r)));

    // 머신러닝 (twelve words), two answered: one saved, one whose save is not confirmed
    await signedIn(F.small());
    await TW.app.go('study', { folderId: 'f-ml' });
    await settle();
    await press('알아요 →', $('#screen .study-card'));
    await settle();
    fake.handlers.save_review = () => ({ ok: false, msg: 'SAVE_NOT_CONFIRMED', error_class: 'save', save: { operation_id: 'op-9', state: 'commit_unknown' } });
    await press('몰라요 ←', $('#screen .study-card'));
    await settle();
    const third = lemma();
    const answered = rows();
    eq([progress(), answered.length], ['3/12', 2], 'the round before');

    await loadedAgain(minji);
    eq([TW.app.state.screen, scope(), progress(), lemma()], ['study', '머신러닝', '3/12', third], 'the same scope and card');
    eq(rows(), answered, 'the answers listed as they were');
    await press('상태 확인', $('#screen .saves'));
    await settle();
    eq(fake.last('save_status').params, ['op-9'], 'the unconfirmed one can still be asked about');
    await press('알아요 →', $('#screen .study-card'));
    await settle();
    eq([progress(), rows().length], ['4/12', 3], 'the round goes on from there');

    // an answer whose reply never came: unconfirmed, sent again only on request
    fake.handlers.save_review = () => new Promise(() => {});
    const fourth = lemma();
    await press('알아요 →', $('#screen .study-card'));
    await wait(0);
    await loadedAgain(minji);
    eq(progress(), '5/12', 'on the fifth card');
    check(text($('#screen .saves .save-row')).startsWith(fourth) && text($('#screen .saves .save-row')).includes('확인 안 됨'), 'the save in flight is unconfirmed');
    check(button('다시 저장', $('#screen .saves')) !== null, 'and may be sent again');

    // a word answered in the round gone meanwhile: the round one card shorter, on the same card
    const fifth = lemma();
    fake.world.words = fake.world.words.filter((w) => w.lemma !== third);
    await loadedAgain(minji);
    eq([progress(), lemma()], ['4/11', fifth], 'a gone word left out');
    // the scope gone: all words, a new round
    fake.world.folders = fake.world.folders.filter((f) => f.folder_id !== 'f-ml');
    await loadedAgain(minji);
    eq([scope(), progress().split('/')[0]], ['모든 단어', '1'], 'a gone scope: a new round of all words');

    // the drive: one drive open, its trash, a drive gone meanwhile
    fake.world.drive.enabled = true;
    await signedIn(F.small());
    fake.world.drive.enabled = true;
    await loadedAgain(minji);
    await TW.app.go('drive');
    await settle();
    $$('#screen .drive-row').find((b) => text(b).startsWith('생물학 논문')).click();
    await settle();
    await loadedAgain(minji);
    eq([TW.app.state.screen, text($('#screen .drive-name'))], ['drive', '생물학 논문'], 'the drive open again');
    await press('← 드라이브 목록', $('#screen'));
    await settle();
    await press('드라이브 휴지통', $('#screen'));
    await settle();
    await loadedAgain(minji);
    eq(TW.drive.state.view, 'trash', 'the drive trash again');
    await press('← 드라이브 목록', $('#screen'));
    await settle();
    $$('#screen .drive-row').find((b) => text(b).startsWith('생물학 논문')).click();
    await settle();
    fake.world.drive.drives = fake.world.drive.drives.filter((x) => x.drive_id !== 'd-bio');
    await loadedAgain(minji);
    eq([TW.drive.state.view, $$('#screen .drive-row').length], ['drives', 2], 'a drive gone: the list');

    // parts not as they are kept: study starts a new round of all words, the drive at its list
    const kept = (study, drive) => JSON.stringify({ who: '민지\nminji@example.com', screen: 'study', library: null, study, drive });
    const bad = [
      kept({ folderId: { id: 'f-ml' }, seen: [], saves: [] }, { view: 'drive', driveId: { id: 'd-bio' } }),
      kept({ folderId: null, seen: 'w-0', saves: [{ id: 'w-0', lemma: 7, known: true, state: 'saved', op: null, note: null }] }, { view: 'drive', driveId: '' }),
      kept({ folderId: null, seen: Array.from({ length: 1001 }, (_, i) => 'w-' + i), saves: [{ id: 'w-0', lemma: 'x', known: 'yes', state: 'saved', op: null, note: null }] }, { view: 'elsewhere' }),
      kept({ folderId: null, seen: [{ id: 'w-0' }], saves: [{ id: 'w-0', lemma: 'x', known: true, state: 'gone', op: null, note: null }, { id: 'w-1', lemma: 'x'.repeat(201), known: true, state: 'saved', op: null, note: null }] }, null),
    ];
    for (const [i, place] of bad.entries()) {
      await signedIn(F.small());
      fake.world.drive.enabled = true;
      sessionStorage.setItem(PLACE, place);
      await loadedAgain(minji);
      eq([TW.app.state.screen, scope(), progress().split('/')[0], rows().length], ['study', '모든 단어', '1', 0], 'bad kept study ' + i);
      await TW.app.go('drive');
      await settle();
      eq(TW.drive.state.view, 'drives', 'bad kept drive ' + i);
    }
  });

  test('sign-up asks for the mail, resends it, and sign-in enters the page', async () => {
    TW.app.leave();
    fake.useWorld(F.small(), { signedIn: false });
    TW.account.showSignUp('');
    const inputs = $$('#auth-view input');
    inputs[0].value = 'new@example.com';
    inputs[1].value = '  새 이름 ';
    inputs[2].value = 'pw1';
    inputs[3].value = 'pw2';
    $('#auth-view button[type=submit]').click();
    await settle();
    check(text($('#auth-view .msg.error')).includes('달라요'), 'different passwords refused');
    eq(fake.callsOf('sign_up').length, 0, 'nothing sent');
    inputs[3].value = 'pw1';
    $('#auth-view button[type=submit]').click();
    await settle();
    eq(fake.last('sign_up').params, ['new@example.com', 'pw1', '새 이름'], 'sign_up arguments');
    check(text($('#auth-view')).includes('new@example.com'), 'confirm screen names the address');
    await press('인증 메일 다시 보내기', $('#auth-view'));
    await settle();
    eq(fake.last('resend_confirmation').params, ['new@example.com'], 'resend arguments');
    check(text($('#auth-view .msg.ok')).includes('다시 보냈어요'), 'resend confirmed');
    await press('인증했어요, 로그인하기', $('#auth-view'));
    eq($('#auth-view input[type=email]').value, 'new@example.com', 'address carried to sign-in');
    $('#auth-view input[type=password]').value = 'pw1';
    $('#auth-view button[type=submit]').click();
    await settle();
    check(!$('#app-view').hidden, 'signed in');
    eq($('#auth-view').children.length, 0, 'the password form is gone');
  });

  test('sign-in failures: message, mail confirmation, cleanup offer', async () => {
    const cases = [
      [{ ok: false, msg: 'AUTH_LOGIN_FAILED', error_class: 'auth' }, () => text($('#auth-view .msg.error')) === TW.messages.text('AUTH_LOGIN_FAILED')],
      [{ ok: false, msg: 'AUTH_EMAIL_NOT_CONFIRMED', error_class: 'auth' }, () => button('인증 메일 다시 보내기', $('#auth-view')) !== null],
      [{ ok: false, msg: 'AUTH_LOGIN_FAILED', error_class: 'auth', account_cleanup_offer: true }, () => text(lastDialog()).includes('계정 정보 정리')],
    ];
    for (let i = 0; i < cases.length; i += 1) {
      TW.dialogs.closeAll();
      TW.app.leave();
      fake.useWorld(F.small(), { signedIn: false });
      fake.handlers.sign_in = () => cases[i][0];
      TW.account.showSignIn(null, 'm@example.com');
      $('#auth-view input[type=password]').value = 'pw';
      $('#auth-view button[type=submit]').click();
      await settle();
      check(cases[i][1](), 'sign-in case ' + i);
      check($('#app-view').hidden, 'still signed out');
    }
    await confirmDialog();
    await settle();
    eq(fake.last('forget_deleted_account').params, [], 'cleanup confirmed');
  });

  test('the profile step sends the trimmed name and enters', async () => {
    TW.app.leave();
    fake.useWorld(F.small(), { signedIn: false });
    TW.account.showProfile({ need_profile: true, suggested_username: '', username_rejected: false }, 'm@x');
    $('#auth-view input').value = '  하늘 ';
    $('#auth-view button[type=submit]').click();
    await settle();
    eq(fake.last('set_username').params, ['하늘'], 'set_username arguments');
    eq(text($('#user-name')), '하늘', 'signed in under the name');
  });

  test('leaveApp and sign-out return to sign-in and stop the status poll', async () => {
    await signedIn();
    window.leaveApp('로그인이 만료되었습니다. 다시 로그인해 주세요.');
    check($('#app-view').hidden, 'app hidden');
    eq(text($('#auth-view .msg')), '로그인이 만료되었습니다. 다시 로그인해 주세요.', 'host text shown');
    const polls = fake.callsOf('detect_status').length;
    await wait(6000);
    eq(fake.callsOf('detect_status').length, polls, 'no poll after leaving');
    await signedIn();
    await TW.app.signOut();
    eq(fake.last('sign_out').params, [], 'sign_out');
    check($('#app-view').hidden && text($('#auth-view')).includes('로그아웃했어요'), 'signed out');
    eq($('#screen').children.length, 0, 'screens dropped');
  });

  // ---- library ----------------------------------------------------------------------------------

  test('a library of 2,500 sources and 10,000 words opens to its first screen', async () => {
    const big = F.large();
    await signedIn(big);
    TW.library.reset();
    await TW.library.load();
    const topFolders = big.folders.filter((f) => f.parent_id === null).length;
    eq($$('.tree-row').length, topFolders + 1, 'top folders and the root in the tree');
    const rootSources = big.sources.filter((s) => s.folder_id === null).length;
    eq($$('.lib-main .row-btn.source').length, 100, 'first page of root sources');
    check(text($('.lib-main .more')).includes(String(rootSources - 100)), 'the rest is offered');
    $('.lib-main .more button').click();
    eq($$('.lib-main .row-btn.source').length, 200, 'next page drawn');
    await press('단어 모두 보기', $('.lib-main'));
    await settle();
    eq($$('.lib-main .word-row').length, 100, 'first 100 of the capped words');
    check(text($('.lib-main .note')).includes('1,000'), 'the cap is told');
  });

  test('server and user text goes in as text', async () => {
    const lib = F.small();
    lib.sources[9].title = '<img src=x onerror="window.__xss=1">';
    lib.folders[0].name = '<b>bold</b>';
    await signedIn(lib);
    await TW.library.load();
    check($$('.tree-name').some((n) => n.textContent === '<b>bold</b>'), 'folder name literal');
    check($$('.lib-main .row-main').some((n) => n.textContent === lib.sources[9].title), 'title literal');
    eq($$('img, b').length, 0, 'no markup was made');
    check(window.__xss === undefined, 'nothing ran');
  });

  test('search waits for a pause in typing and shows only the newest answer', async () => {
    await signedIn(F.large());
    const box = $('.search');
    for (const q of ['a', 'ar', 'arb']) { box.value = q; box.dispatchEvent(new Event('input')); await wait(30); }
    await wait(400);
    await settle();
    eq(fake.callsOf('search_words').map((c) => c.params), [['arb']], 'one call for the typed word');
    check(text($('.search-results')).includes('arbitrary'), 'results drawn');
    check($('.search-results .note') !== null, 'the cap on results is told');
    // an older answer arriving after a newer one is dropped
    let slowAnswer;
    const real = fake.handlers.search_words;
    fake.handlers.search_words = ([q]) => (q === 'ubiq' ? new Promise((r) => { slowAnswer = () => r(real([q])); }) : real([q]));
    const first = TW.library.searchNow('ubiq');
    box.value = 'mitig';
    await TW.library.searchNow('mitig');
    slowAnswer();
    await first;
    check(text($('.search-results')).includes('mitigate') && !text($('.search-results')).includes('ubiquitous'), 'newest answer stays');
    await TW.library.searchNow('zzzz');
    check(text($('.search-results .empty')).includes('결과가 없어요'), 'empty result says what to try');
    box.value = '';
    box.dispatchEvent(new Event('input'));
    check($('.search-results') === null && $('.lib-main .pane-head') !== null, 'clearing the box returns to the folder');
  });

  test('twenty quick keystrokes make one search call', async () => {
    await signedIn(F.large());
    const box = $('.search');
    for (let i = 0; i < 20; i += 1) { box.value = 'word' + i; box.dispatchEvent(new Event('input')); }
    await wait(400);
    await settle();
    eq(fake.callsOf('search_words').length, 1, 'one call after the pause');
  });

  test('folder and source changes call their operations with the right arguments', async () => {
    await signedIn();
    const steps = [
      ['create at the top', async () => { TW.library.selectFolder(null); await press('새 폴더', $('.lib-main')); await answerPrompt(' 단어 시험 '); }, 'create_folder', ['단어 시험', null]],
      ['create inside', async () => { TW.library.selectFolder('f-papers'); await press('새 폴더', $('.lib-main')); await answerPrompt('물리학'); }, 'create_folder', ['물리학', 'f-papers']],
      ['rename folder', async () => { TW.library.selectFolder('f-news'); await press('이름 바꾸기', $('.lib-main')); await answerPrompt('기사'); }, 'rename_folder', ['f-news', '기사']],
      ['reorder down', async () => { TW.library.selectFolder('f-news'); await press('▼', $('.lib-main')); }, 'reorder_folders', [null, ['f-papers', 'f-news', 'f-toeic', 'f-novel', 'f-dev', 'new-7']]],
      ['move folder to the top', async () => { TW.library.selectFolder('f-bio'); await press('옮기기', $('.lib-main')); await answerChoice('맨 위 폴더 (어느 폴더에도 넣지 않음)'); }, 'move_folder', ['f-bio', null]],
      ['move source', async () => { TW.library.openSource('s-9'); await settle(); await press('옮기기', $('.lib-main')); await answerChoice('기사'); }, 'move_source', ['s-9', 'f-news']],
      ['rename source', async () => { TW.library.openSource('s-9'); await settle(); await press('이름 바꾸기', $('.lib-main')); await answerPrompt('Sleep and memory'); }, 'rename_source', ['s-9', 'Sleep and memory']],
      ['trash a word', async () => { TW.library.openSource('s-9'); await settle(); $('.word-row .btn.quiet').click(); }, 'delete_word', ['w-48']],
      ['trash source', async () => { TW.library.openSource('s-9'); await settle(); await press('휴지통으로', $('.lib-main')); await confirmDialog(); }, 'delete_source', ['s-9']],
      ['trash folder', async () => { TW.library.selectFolder('f-dev'); await press('휴지통으로', $('.lib-main')); await confirmDialog(); }, 'delete_folder', ['f-dev']],
    ];
    for (const [what, act, name, params] of steps) {
      fake.clearCalls();
      await TW.library.load();
      await act();
      await settle();
      const calls = fake.callsOf(name);
      eq(calls.map((c) => c.params), [params], what);
    }
  });

  test('texts around a name the user gave read as sentences whatever the name ends in', async () => {
    // a final consonant, none, a final ㄹ (which takes 로), Latin letters, digits
    for (const name of ['여행', '소설', '서울', 'rule', '2024']) {
      const lib = F.small();
      lib.folders.find((f) => f.folder_id === 'f-news').name = name;
      lib.sources.find((x) => x.source_id === 's-9').title = name;
      lib.words.find((w) => w.word_id === 'w-48').lemma = name;
      await signedIn(lib);
      const lastToast = () => text($$('#toasts .toast').pop());
      const dialogLabel = () => $('label', lastDialog()).firstChild.textContent;
      const seen = {};
      TW.library.openSource('s-9');
      await settle();
      $('.word-row .btn.quiet').click();
      await settle();
      seen.word = lastToast();
      await press('옮기기', $('.lib-main'));
      await until(lastDialog, 'the source move');
      seen.sourceMove = dialogLabel();
      await answerChoice(name);
      await settle();
      seen.sourceMoved = lastToast();
      TW.library.openSource('s-9');
      await settle();
      await press('휴지통으로', $('.lib-main'));
      await until(lastDialog, 'the source trash');
      seen.sourceTrash = text($('.dlg-body', lastDialog()));
      TW.dialogs.closeAll();
      TW.library.selectFolder('f-news');
      await press('옮기기', $('.lib-main'));
      await until(lastDialog, 'the folder move');
      seen.folderMove = dialogLabel();
      TW.dialogs.closeAll();
      const q = '"' + name + '"';
      eq(seen, {
        word: q + ' 단어를 휴지통으로 옮겼어요.',
        sourceMove: q + ' 출처를 옮길 폴더',
        sourceMoved: q + ' 폴더로 옮겼어요.',
        sourceTrash: q + ' 출처와 그 단어, 문장을 휴지통으로 옮길까요? 휴지통에서 되돌릴 수 있어요.',
        folderMove: q + ' 폴더를 옮길 곳',
      }, name);
    }
  });

  test('a taken source name and a failed change are told, nothing else changes', async () => {
    await signedIn();
    TW.library.openSource('s-9');
    await settle();
    await press('이름 바꾸기', $('.lib-main'));
    await answerPrompt('Podcast transcript: Hidden Brain');
    await settle();
    check($$('.toast.error').some((t) => t.textContent.includes('같은 이름')), 'name taken told');
    fake.handlers.rename_folder = () => ({ ok: false, msg: 'REQUEST_FAILED', error_class: 'request' });
    TW.library.selectFolder('f-news');
    await press('이름 바꾸기', $('.lib-main'));
    await answerPrompt('x');
    await settle();
    check($$('.toast.error').some((t) => t.textContent === TW.messages.text('REQUEST_FAILED')), 'failure told');
    eq(fake.callsOf('load_tree').length, 0, 'no reload after a failure');
    fake.handlers.move_folder = () => ({ ok: false, msg: 'SAVE_NOT_CONFIRMED', error_class: 'save', save: { operation_id: null, state: null, attempt_count: null, transport_active: null, error_code: 'MOVE_OUTCOME_UNKNOWN' } });
    TW.library.selectFolder('f-bio');
    await press('옮기기', $('.lib-main'));
    await answerChoice('맨 위 폴더 (어느 폴더에도 넣지 않음)');
    await settle();
    eq(fake.callsOf('load_tree').length, 1, 'a move of unknown outcome reloads the tree');
  });

  test('opening a source: web pages open, a missing PDF is told', async () => {
    await signedIn();
    const cases = [
      ['s-9', {}, ['open_url'], '열었어요'],
      ['s-3', { status: 'available' }, ['local_pdf_status', 'open_url'], '열었어요'],
      ['s-3', { status: 'missing' }, ['local_pdf_status'], 'PDF 파일을 찾지 못했어요'],
      ['s-3', { status: 'unsupported' }, ['local_pdf_status'], '열 수 없어요'],
    ];
    for (const [id, pdf, names, told] of cases) {
      fake.clearCalls();
      $('#toasts').textContent = '';
      fake.handlers.local_pdf_status = () => fake.ok(pdf);
      await TW.library.openUrl(TW.library.state.sources.get(id));
      eq(fake.calls.map((c) => c.name), names, id + ' ' + JSON.stringify(pdf));
      const url = TW.library.state.sources.get(id).url;
      for (const c of fake.calls) eq(c.params, [url], c.name + ' arguments');
      check(text($('#toasts')).includes(told), 'told: ' + told);
    }
    TW.library.openSource('s-6');
    await settle();
    check(button('열기', $('.lib-main')).disabled, 'a window without address cannot be opened');
  });

  test('word details show the texts under their content labels', async () => {
    await signedIn();
    TW.library.openSource('s-1');
    await settle();
    $('.word-row .row-btn').click();
    await settle();
    eq(fake.last('word_details').params, [['w-0']], 'word_details arguments');
    eq($$('.word-detail dt').map((n) => n.textContent), ['영어 정의', '예문', '발음기호', '한글 뜻'], 'labels in registry order');
    fake.handlers.word_details = () => fake.ok({ 'w-1': {} });
    $$('.word-row .row-btn')[1].click();
    await settle();
    check(text($$('.word-detail')[1]).includes('저장된 뜻이 없어요'), 'a word without texts says so');
  });

  test('pronunciations keep their words whole: their marks are narrow in the word list, the details and study', async () => {
    const lib = F.small();
    lib.words.find((w) => w.word_id === 'w-48').phonetic = '/ruːl/ ˈbɑːroʊ';
    await signedIn(lib);
    await document.fonts.ready;
    // the widths of the stress and length marks in a pronunciation on the screen, in ems of its font size
    const marks = async (where, find) => {
      await until(() => { const n = find(); return n && n.firstChild && n.getBoundingClientRect().width > 0; }, where + ': a pronunciation on the screen');
      const node = find();
      const t = node.firstChild;
      const size = parseFloat(getComputedStyle(node).fontSize);
      const widths = [];
      for (let i = 0; i < t.data.length; i += 1) {
        if (t.data[i] !== 'ː' && t.data[i] !== 'ˈ') continue;
        const r = document.createRange();
        r.setStart(t, i);
        r.setEnd(t, i + 1);
        widths.push(Math.round((r.getBoundingClientRect().width / size) * 100) / 100);
      }
      check(widths.length > 0, where + ': marks in ' + t.data);
      check(widths.every((em) => em > 0 && em < 0.5), where + ': marks ' + JSON.stringify(widths) + ' em wide in ' + t.data);
    };
    await TW.app.go('library');
    await settle();
    TW.library.openSource('s-9');
    await settle();
    const row = () => $('.row-btn.word[data-word="w-48"]');
    await marks('the word list', () => row() && $('.phonetic', row()));
    row().click();
    await settle();
    await marks('the details', () => { const dt = $$('.word-detail dt').find((n) => n.textContent === '발음기호'); return dt && dt.nextElementSibling; });
    await TW.app.go('study');
    await settle();
    await marks('study', () => $('.study-front .phonetic'));
  });

  test('empty library and empty folder say what to do next, the word tap named', async () => {
    await signedIn({ folders: [], sources: [], words: [] });
    await TW.library.load();
    const first = text($('.lib-main .empty'));
    check(first.includes('단어 감지'), 'first-run hint');
    check(first.includes('왼쪽 Ctrl') && first.includes('왼쪽 Alt'), 'the empty library names the word tap: ' + first);
    await signedIn();
    TW.library.selectFolder('f-papers');
    check(text($('.lib-main')).includes('머신러닝'), 'subfolders listed');
    fake.world.folders.push({ folder_id: 'f-empty', name: '빈 폴더', parent_id: null, position: 9 });
    await TW.library.load();
    TW.library.selectFolder('f-empty');
    check(text($('.lib-main .empty')).includes('옮기기'), 'empty folder hint');
  });

  test('beside the detection switch the word tap is named while detection is on', async () => {
    await signedIn();
    const hint = () => $('#detect-slot .detect-hint');
    check(hint() && hint().hidden, 'no hint while detection is off');
    $('#detect-slot .switch').click();
    await settle();
    eq(text($('#detect-slot .detect-state')), '감지 중', 'on');
    check(!hint().hidden && text(hint()).includes('왼쪽 Ctrl') && text(hint()).includes('왼쪽 Alt'), 'the word tap beside the switch: ' + text(hint()));
    fake.world.detect.watching = false;
    await TW.detect.poll();
    check(!hint().hidden, 'still told while paused');
    $('#detect-slot .switch').click();
    await settle();
    check(hint().hidden, 'gone once off');
  });

  // Captures land in the library while the window is open and the user is elsewhere.
  function capture(world, n) {
    const source = { source_id: 's-new', title: 'Running - Wikipedia', url: 'https://en.wikipedia.org/wiki/Running', folder_id: null, last_seen_at: F.iso(0) };
    if (!world.sources.some((s) => s.source_id === 's-new')) world.sources.push(source);
    for (let i = 0; i < n; i += 1) world.words.unshift({ word_id: 'w-new-' + world.words.length, lemma: 'stride' + i, korean: '성큼성큼 걷다', phonetic: '', created_at: F.iso(0), source_id: 's-new' });
  }

  test('the library shown again, or the window back in focus, shows what was captured meanwhile', async () => {
    await signedIn({ folders: [], sources: [], words: [] });
    check(text($('.lib-main .empty')).includes('아직 모은 단어가 없어요'), 'empty at first');
    // twelve words saved while the study screen was open
    await TW.app.go('study');
    await settle();
    capture(fake.world, 12);
    await TW.app.go('library');
    await settle();
    check(!text($('.lib-main')).includes('아직 모은 단어가 없어요'), 'no empty text after the captures');
    check(text($('.lib-main .row-btn.source')).includes('Running - Wikipedia'), 'the new source shown');

    // the place is kept: an open source with an opened word, scrolled, gets its new words in place
    TW.library.openSource('s-new');
    await settle();
    $('.word-row .row-btn').click();
    await settle();
    check(!$('.word-detail').hidden, 'a word opened');
    fake.clearCalls();
    window.dispatchEvent(new Event('focus'));
    await settle();
    eq(fake.callsOf('load_tree').length, 1, 'the tree read again when the window came back');
    eq(fake.callsOf('list_words').map((c) => c.params), [['s-new']], 'the open source read again');
    check(!$('.word-detail').hidden, 'nothing redrawn when nothing changed');
    capture(fake.world, 3);
    window.dispatchEvent(new Event('focus'));
    await settle();
    eq(TW.library.state.view, 'source', 'still in the source');
    eq($$('.lib-main .word-row').length, 15, 'its new words shown');
    // only page reads: nothing else is asked
    eq(Array.from(new Set(fake.calls.map((c) => c.name))).filter((n) => n !== 'detect_status' && n !== 'get_ui_theme').sort(), ['list_words', 'load_tree'], 'existing reads only');

    // another screen on top: no read for a hidden library
    await TW.app.go('trash');
    await settle();
    fake.clearCalls();
    window.dispatchEvent(new Event('focus'));
    await settle();
    eq(fake.callsOf('load_tree').length, 0, 'no read while another screen is shown');
  });

  test('the empty text never comes from a tree older than saves the page learnt of', async () => {
    await signedIn({ folders: [], sources: [], words: [] });
    check(text($('.lib-main .empty')).includes('아직 모은 단어가 없어요'), 'empty at first');
    // detection on; the capture process's queues fill and drain while the library is shown
    fake.world.detect = Object.assign(fake.world.detect, { enabled: true, watching: true, health: { queues: { capture: 0, lookup: 1, save: 1, retry: 0 } } });
    await TW.detect.poll();
    capture(fake.world, 2);
    fake.world.detect.health = { queues: { capture: 0, lookup: 0, save: 0, retry: 0 } };
    let answer;
    fake.handlers.load_tree = () => new Promise((resolve) => { answer = resolve; });
    await TW.detect.poll();
    await wait(5);
    check(!text($('.lib-main')).includes('아직 모은 단어가 없어요'), 'the old empty tree is not told as empty once saves settled');
    answer(fake.ok({ folders: [], sources: fake.world.sources }));
    await settle();
    check(text($('.lib-main .row-btn.source')).includes('Running - Wikipedia'), 'the saved source shown');
    // an older answer that comes after a newer one is dropped
    const answers = [];
    fake.handlers.load_tree = () => new Promise((resolve) => answers.push(resolve));
    TW.library.reload();
    TW.library.reload();
    answers[1](fake.ok({ folders: [], sources: fake.world.sources }));
    await settle();
    answers[0](fake.ok({ folders: [], sources: [] }));
    await settle();
    check(text($('.lib-main .row-btn.source')).includes('Running - Wikipedia'), 'the older, empty answer changed nothing');
  });

  // ---- study ------------------------------------------------------------------------------------

  test('reviews are saved with their status, an unconfirmed one can be checked', async () => {
    await signedIn();
    await TW.app.go('study');
    await settle();
    eq(fake.last('words_in_scope').params, [null], 'all words by default');
    check(fake.callsOf('review_states').length === 1, 'states read');
    const first = text($('.study-lemma'));
    $('.study-card').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    await settle();
    eq(fake.last('save_review').params, [true, 'w-0'], 'known saved for the first word');
    check(text($('.saves')).includes('저장됨') && text($('.saves')).includes(first), 'save shown as saved');
    fake.handlers.save_review = () => ({ ok: false, msg: 'SAVE_NOT_CONFIRMED', error_class: 'save', save: { operation_id: 'op-7', state: 'commit_unknown', attempt_count: 3, transport_active: false, error_code: 'timeout' } });
    await press('몰라요 ←', $('.study-card'));
    await settle();
    eq(fake.last('save_review').params[0], false, 'unknown saved');
    check(text($('.save-row')).includes('확인 안 됨'), 'unconfirmed shown');
    check(button('다시 저장', $('.saves')) === null, 'a save that may still land is not sent twice');
    await press('상태 확인', $('.saves'));
    await settle();
    eq(fake.last('save_status').params, ['op-7'], 'save_status arguments');
    check(text($('.save-row')).includes('저장됨'), 'confirmed after the check');
  });

  test('study keys: → and ← are heard after Space, after a click on 뜻 보기 and wherever the focus is but a text field', async () => {
    await signedIn();
    await TW.app.go('study');
    await settle();
    // keys go where the focus is, as a real key press does
    const key = (k) => (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    const lemma = () => text($('.study-front .study-lemma'));
    const reveal = () => $('.study-card > button.btn:not(.big)');
    const seen = [lemma()];
    key(' ');
    await settle();
    check(!$('.study-meaning').hidden, 'Space turned the card');
    check($('.study').contains(document.activeElement) && !document.activeElement.hidden, 'the focus stays in the study card');
    key('ArrowRight');
    await settle();
    eq(fake.callsOf('save_review').map((c) => c.params), [[true, 'w-0']], '→ after Space saved 알아요');
    seen.push(lemma());
    reveal().click();
    await settle();
    check($('.study').contains(document.activeElement), 'after a click on 뜻 보기 the focus stays in the card');
    key('ArrowLeft');
    await settle();
    eq(fake.last('save_review').params, [false, 'w-1'], '← after the click saved 몰라요');
    // a second Space after the turn saves nothing
    key(' ');
    await settle();
    key(' ');
    await settle();
    eq(fake.callsOf('save_review').length, 2, 'Space on a turned card saves no review');
    // the focus dropped (a click on the background): the keys still reach the card
    document.activeElement.blur();
    key('ArrowRight');
    await settle();
    eq(fake.callsOf('save_review').length, 3, '→ with the focus nowhere');
    // a click on the screen's background focuses the screen itself (it takes the focus for Alt+1…)
    $('#screen').focus();
    key('ArrowLeft');
    await settle();
    eq(fake.callsOf('save_review').length, 4, '← with the focus on the screen');
    // the focus left on a view setting just changed, on the scope, on a menu item: → and ← answer,
    // and the select keeps its choice
    const view = $('.study select[data-view="back"]');
    view.focus();
    view.value = 'brief';
    view.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    check(document.activeElement === view, 'the focus stays on the changed setting');
    key('ArrowLeft');
    await settle();
    eq(fake.callsOf('save_review').length, 5, '← after a view change');
    eq(view.value, 'brief', 'the setting keeps its choice');
    const scope = $('.study select');
    const scoped = scope.value;
    scope.focus();
    key('ArrowRight');
    await settle();
    eq(fake.callsOf('save_review').length, 6, '→ with the focus on the scope');
    eq(scope.value, scoped, 'the scope keeps its choice');
    $('.nav-item[data-screen="study"]').focus();
    key('ArrowRight');
    await settle();
    eq(fake.callsOf('save_review').length, 7, '→ with the focus on the menu');
    // Space on a select stays the select's; in a text field every key is the field's own
    scope.focus();
    key(' ');
    await settle();
    check($('.study-meaning').hidden, 'Space on the scope does not turn the card');
    const field = document.createElement('input');
    $('.study').appendChild(field);
    field.focus();
    key('ArrowRight');
    key('ArrowLeft');
    key(' ');
    await settle();
    eq(fake.callsOf('save_review').length, 7, 'keys in a text field stay there');
    check($('.study-meaning').hidden, 'nor turn the card');
    field.remove();
    // on another screen the keys are not the study's
    await TW.app.go('library');
    document.body.focus();
    key('ArrowRight');
    await settle();
    eq(fake.callsOf('save_review').length, 7, 'no review from the library');
  });

  test('study of a folder and an empty scope', async () => {
    await signedIn();
    await TW.app.go('study', { folderId: 'f-papers' });
    await settle();
    eq(fake.last('words_in_scope').params, ['f-papers'], 'folder scope');
    // folder ids go back as they came (a number stays a number)
    const lib = F.small();
    lib.folders.push({ folder_id: 42, name: '숫자 폴더', parent_id: null, position: 9 });
    await signedIn(lib);
    await TW.app.go('study');
    await settle();
    const select = $('.study select');
    select.value = Array.from(select.options).find((o) => o.textContent.trim() === '숫자 폴더').value;
    select.dispatchEvent(new Event('change'));
    await settle();
    eq(fake.last('words_in_scope').params, [42], 'numeric folder id');
    fake.handlers.words_in_scope = () => fake.ok({ words: [], capped: false });
    await TW.study.load();
    check(text($('.study .empty')).includes('학습할 단어가 없어요'), 'empty study says what to do');
  });

  test('study view settings: read once, stored whole, shape the card, kept when the store fails', async () => {
    await signedIn();
    const first = F.small().words[0];
    fake.world.viewSettings = { mode: 'flip', front: 'meaning', back: 'brief' };
    await TW.app.go('study');
    await settle();
    const view = (key) => $('.study select[data-view="' + key + '"]');
    eq(['mode', 'front', 'back'].map((k) => view(k).value), ['flip', 'meaning', 'brief'], 'stored settings shown');
    eq(text($('.study-gloss')), first.korean, 'the meaning is the front');
    check($('.study-lemma') === null, 'the word waits for the turn');
    check(text($('.study .sub')).includes('Space: 단어 보기'), 'the hint names the turn');
    $('.study-card').dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
    await settle();
    eq(text($('.study-meaning .study-lemma')), first.lemma, 'the word on the back');
    eq(fake.callsOf('word_details').length, 0, 'a brief back reads no details');

    fake.clearCalls();
    view('mode').value = 'open';
    view('mode').dispatchEvent(new Event('change'));
    await settle();
    eq(fake.last('set_view_settings').params, [{ mode: 'open', front: 'meaning', back: 'brief' }], 'the whole record stored');
    check(!$('.study-meaning').hidden && $('.study-card > button.btn:not(.big)').hidden, 'both sides open, nothing to turn');
    view('front').value = 'word';
    view('front').dispatchEvent(new Event('change'));
    view('back').value = 'detailed';
    view('back').dispatchEvent(new Event('change'));
    await settle();
    eq(fake.world.viewSettings, { mode: 'open', front: 'word', back: 'detailed' }, 'each change stored');
    eq(text($('.study-front .study-lemma')), first.lemma, 'the word is the front again');
    check(fake.callsOf('word_details').length === 1 && text($('.study-meaning')).includes(first.korean), 'a detailed back reads the details');

    await TW.app.go('library');
    await TW.app.go('study');
    await settle();
    eq(fake.callsOf('get_view_settings').length, 0, 'read once per sign-in');

    fake.handlers.set_view_settings = () => fake.fail('REQUEST_FAILED');
    view('mode').value = 'flip';
    view('mode').dispatchEvent(new Event('change'));
    await settle();
    eq(view('mode').value, 'open', 'a choice that was not stored goes back');
    check(text($('#toasts')).includes('보기 설정을 저장하지 못했어요'), 'the failure is told');

    // a record the page does not know falls back field by field; after a sign-out the next account reads its own
    await signedIn();
    fake.world.viewSettings = { mode: 'sideways', front: 'meaning', back: 7 };
    await TW.app.go('study');
    await settle();
    eq(['mode', 'front', 'back'].map((k) => view(k).value), ['flip', 'meaning', 'detailed'], 'unknown values take the defaults');
    eq(fake.callsOf('get_view_settings').length, 1, 'read again for the new sign-in');
  });

  // ---- trash ------------------------------------------------------------------------------------

  test('trash lists all four kinds with days since deletion and restores each', async () => {
    await signedIn();
    await TW.app.go('trash');
    await settle();
    eq($$('.trash .group').map((n) => n.textContent), ['폴더 1', '출처 1', '단어 2', '문장 1'], 'groups');
    const expected = [['restore_folder', ['tf-1']], ['restore_source', ['ts-1']], ['restore_word', ['tw-1']], ['restore_word', ['tw-2']], ['restore_sentence', ['tt-1']]];
    for (let i = 0; i < expected.length; i += 1) {
      fake.clearCalls();
      $$('.trash-row button')[i].click();
      await settle();
      eq(fake.calls.filter((c) => c.name.startsWith('restore_')).map((c) => [c.name, c.params]), [expected[i]], 'restore ' + i);
    }
    check(text($('#toasts')).includes('출처도 되돌려야'), 'a sentence whose source is trashed is told');
    const now = Date.UTC(2026, 11, 16, 12, 0, 0);
    eq([F.iso(0), F.iso(3), '2026-12-10T09:00:00', 'garbage', null].map((d) => TW.dom.daysSince(d, now)), [0, 3, 6, 0, 0], 'days since deletion');
    fake.world.trash = { folders: [], sources: [], words: [], sentences: [] };
    await TW.trash.load();
    check(text($('.trash .empty')).includes('비어 있어요'), 'empty trash');
  });

  // ---- custom popups ----------------------------------------------------------------------------

  test('popups: switch, edit and delete call their operations', async () => {
    await signedIn();
    await TW.app.go('popups');
    await settle();
    eq($$('.popup-row .row-main').map((n) => n.textContent), ['단어', '문장', '정의와 예문'], 'list');
    $$('.popup-row .switch')[2].click();
    await settle();
    eq(fake.last('toggle_assistant').params, ['a-3', true], 'toggle arguments');
    await press('편집', $$('.popup-row')[2]);
    await settle();
    const dlg = lastDialog();
    $('input[type=text]', dlg).value = '정의 먼저';
    $$('.content-item.on button', dlg)[2].click(); // ▲ of the second content: example before definition
    await wait(0);
    primary(dlg).click();
    await settle();
    const args = fake.last('update_assistant').params;
    eq(args.slice(0, 3), ['a-3', '정의 먼저', true], 'id, name, save');
    eq(args[3], ['example', 'definition'], 'contents in the chosen order');
    eq(args[4], { duration: 6, width: 'wide' }, 'options kept');
    check(lastDialog() === null, 'editor closed');
    await press('삭제', $$('.popup-row')[1]);
    await confirmDialog();
    await settle();
    eq(fake.last('delete_assistant').params, ['a-2'], 'delete arguments');
  });

  test('popup editor: a content ticked from the keyboard keeps its row until the focus leaves the list', async () => {
    await signedIn();
    await TW.app.go('popups');
    await settle();
    await press('직접 만들기', $('.popups'));
    await until(lastDialog, 'the editor');
    const dlg = lastDialog();
    const rows = () => $$('.content-item', dlg).map((n) => n.dataset.content + ($('input', n).checked ? ' ✓' : ''));
    const box = $$('.content-item input', dlg)[2];
    box.focus();
    box.click(); // as Space does on the focused box
    await wait(0);
    eq(rows(), ['definition', 'example', 'phonetic ✓', 'korean', 'translation'], 'numbered where it stands');
    eq(text($('.content-no', $$('.content-item', dlg)[2])), '1. ', 'its number');
    eq(document.activeElement, box, 'the focus stays on it');
    $('input[type=text]', dlg).focus();
    await wait(0);
    eq(rows(), ['phonetic ✓', 'definition', 'example', 'korean', 'translation'], 'in card order once the focus left');
    // a move button moves its row at once, the focus going with it
    $$('.content-item', dlg)[1].querySelector('input').click();
    await wait(0);
    const down = $$('.content-item.on button', dlg)[1]; // ▼ of the first
    down.focus();
    down.click();
    await wait(0);
    eq(rows(), ['definition ✓', 'phonetic ✓', 'example', 'korean', 'translation'], 'moved down');
    eq(document.activeElement, down, 'the focus on the moved button');
  });

  test('an option outside its range is refused before saving', async () => {
    await signedIn();
    await TW.app.go('popups');
    await settle();
    await press('편집', $$('.popup-row')[0]);
    await settle();
    const dlg = lastDialog();
    const row = $$('.option-row', dlg)[0];
    $('input[type=checkbox]', row).click();
    $('input[type=number]', row).value = '45';
    primary(dlg).click();
    await settle();
    eq(text($('.msg.error', dlg)), '팝업 지속시간(초) 값은 1~30 사이로 정해 주세요.', 'range told, no particle after the option\'s name');
    eq(fake.callsOf('update_assistant').length, 0, 'nothing saved');
    $('input[type=number]', row).value = '4.5';
    primary(dlg).click();
    await settle();
    eq(fake.last('update_assistant').params, ['a-1', '단어', true, ['korean'], { duration: 4.5 }], 'saved within range');
  });

  test('builder: progress, warnings, the save question and a taken name', async () => {
    await signedIn();
    await TW.app.go('popups');
    await settle();
    let answer;
    fake.handlers.propose_custom = () => new Promise((r) => { answer = r; });
    $('.builder textarea').value = '한글 뜻만 길게';
    $('.builder .btn.primary').click();
    await wait(0);
    check(!$('.builder .progress').hidden, 'progress while the builder works');
    eq(fake.last('propose_custom').params, ['한글 뜻만 길게'], 'propose arguments');
    answer(fake.ok({ status: 'ok', ok: true, reason: '', name: '', needs_name: true, contents: ['korean', 'translation'], options: { opacity: 40 }, proposed_save: false, needs_save_confirm: true, warnings: ["'팝업 불투명도(%)' 10 → 40(으)로 범위 조정"], dropped_contents: [] }));
    await settle();
    check($('.builder .progress').hidden, 'progress gone');
    const dlg = lastDialog();
    check(text($('.warnings', dlg)).includes('범위 조정'), 'warning shown');
    check(text(dlg).includes('이름을 써 주세요'), 'name asked for');
    $('input[type=text]', dlg).value = '단어';
    primary(dlg).click();
    await settle();
    check(text($('.msg.error', dlg)).includes('저장할지'), 'the save question must be answered');
    eq(fake.callsOf('save_assistant').length, 0, 'nothing saved yet');
    $('input[value=yes]', dlg).click();
    primary(dlg).click();
    await settle();
    eq(fake.last('save_assistant').params, ['단어', ['korean', 'translation'], { opacity: 40 }, true], 'save_assistant arguments');
    check(lastDialog() === dlg && text($('.msg.error', dlg)) === TW.messages.text('name_taken'), 'taken name keeps the editor open');
    $('input[type=text]', dlg).value = '한글 뜻 진하게';
    primary(dlg).click();
    await settle();
    check(lastDialog() === null, 'saved and closed');
    check($$('.popup-row .row-main').some((n) => n.textContent === '한글 뜻 진하게'), 'new popup listed');
  });

  test('builder statuses other than ok are told', async () => {
    await signedIn();
    await TW.app.go('popups');
    await settle();
    const cases = [
      [{ status: 'no_key' }, TW.messages.text('no_key')],
      [{ status: 'no_call' }, TW.messages.text('no_call')],
      [{ status: 'rejected', ok: false, reason: '보여줄 콘텐츠를 하나도 못 골랐어요(다시 설명해 주세요).' }, '보여줄 콘텐츠를 하나도 못 골랐어요(다시 설명해 주세요).'],
      [{ status: 'error', reason: 'capacity_busy' }, TW.messages.text('capacity_busy')],
      [{ status: 'no_db', reason: 'no_session' }, TW.messages.text('no_session')],
    ];
    for (const [data, told] of cases) {
      fake.handlers.propose_custom = () => fake.ok(data);
      $('.builder textarea').value = '무엇이든';
      $('.builder .btn.primary').click();
      await settle();
      check(text($('.builder .msg')).startsWith(told), JSON.stringify(data) + ' told');
      check(lastDialog() === null, 'no editor');
    }
    $('.builder textarea').value = '   ';
    fake.clearCalls();
    $('.builder .btn.primary').click();
    await settle();
    eq(fake.callsOf('propose_custom').length, 0, 'a blank description is not sent');
  });

  // ---- settings ---------------------------------------------------------------------------------

  test('settings: key, feedback, theme, account deletion', async () => {
    await signedIn();
    await TW.app.go('settings');
    await settle();
    check(text($('.key-status')).includes('저장된 키가 없어요'), 'no key');
    const key = $('.setting input[type=password]');
    key.value = 'AIza-secret';
    await press('키 저장', $('.settings'));
    eq(key.value, '', 'the key leaves the field at once');
    await settle();
    eq(fake.last('set_optional_credentials').params, ['customAI', 'AIza-secret'], 'set key arguments');
    check(!$('#app-view').textContent.includes('AIza-secret') && !$$('input, textarea').some((n) => n.value.includes('AIza-secret')), 'the key is nowhere on the page');
    check(text($('.settings .msg.ok')).includes('다시 시작'), 'restart told');
    fake.handlers.set_optional_credentials = () => fake.ok({ custom_ai: { configured: true }, storage_result: {}, transition: { state: 'drain_unresolved', worker_effective: false } });
    key.value = 'k2';
    await press('키 저장', $('.settings'));
    await settle();
    check(text($('.settings .msg.error')).includes(TW.messages.text('drain_unresolved')), 'unresolved restart told');
    await press('키 지우기', $('.settings'));
    await confirmDialog();
    await settle();
    eq(fake.last('remove_optional_credentials').params, ['customAI'], 'remove key arguments');

    $('.setting textarea').value = '좋아요';
    await press('보내기', $('.settings'));
    await settle();
    eq(fake.last('send_feedback').params, ['좋아요'], 'feedback arguments');
    fake.handlers.send_feedback = () => ({ ok: false, msg: 'FEEDBACK_RATE_LIMITED' });
    $('.setting textarea').value = '또';
    await press('보내기', $('.settings'));
    await settle();
    check(text($('.settings')).includes(TW.messages.text('FEEDBACK_RATE_LIMITED')), 'feedback refusal told');

    $('input[value=dark]').click();
    await settle();
    eq(fake.last('set_ui_theme').params, ['dark'], 'theme arguments');
    eq(document.documentElement.getAttribute('data-theme'), 'dark', 'dark applied');
    fake.handlers.set_ui_theme = () => ({ ok: false, msg: 'UI_THEME_UNAVAILABLE' });
    $('input[value=light]').click();
    await settle();
    eq(document.documentElement.getAttribute('data-theme'), 'dark', 'a refused change leaves the theme');
    check($('input[value=dark]').checked, 'radio back on the theme in use');
    check(text($('.settings')).includes(TW.messages.text('UI_THEME_UNAVAILABLE')), 'refusal told');
    fake.world.theme = 'light';
    await wait(4500);
    await settle();
    eq(document.documentElement.getAttribute('data-theme'), 'light', 'follows the theme event');
    check($('input[value=light]').checked, 'radio follows');

    const pw = $$('.setting input[type=password]')[1];
    pw.value = 'pw';
    await press('계정 삭제', $('.settings'));
    check(text($('.settings')).includes('되돌릴 수 없다는'), 'confirmation box required');
    eq(fake.callsOf('delete_account').length, 0, 'not deleted without it');
    $$('.setting input[type=checkbox]').pop().click();
    fake.handlers.delete_account = () => ({ ok: false, msg: 'ACCOUNT_DELETE_WRONG_PASSWORD', error_class: 'auth' });
    await press('계정 삭제', $('.settings'));
    await confirmDialog();
    await settle();
    eq(fake.last('delete_account').params, ['pw'], 'delete arguments');
    check(text($('.settings')).includes(TW.messages.text('ACCOUNT_DELETE_WRONG_PASSWORD')), 'wrong password told');
    fake.handlers.delete_account = () => ({ ok: true, data: {} });
    pw.value = 'pw';
    await press('계정 삭제', $('.settings'));
    await confirmDialog();
    await settle();
    check($('#app-view').hidden && text($('#auth-view')).includes('계정을 삭제했어요'), 'signed out after deletion');
  });

  // ---- detection --------------------------------------------------------------------------------

  test('detection state from the status poll and the switch', async () => {
    await signedIn();
    const cases = [
      [{ running: false, enabled: false, watching: false }, '꺼짐', 'false'],
      [{ running: true, enabled: true, watching: true }, '감지 중', 'true'],
      [{ running: true, enabled: true, watching: false }, '일시 정지', 'true'],
      [{ running: true, enabled: false, watching: true }, '꺼짐', 'false'],
    ];
    for (const [status, label, checked] of cases) {
      fake.handlers.detect_status = () => fake.ok(status);
      await TW.detect.poll();
      eq(text($('.detect-state')), label, JSON.stringify(status));
      eq($('#detect-slot .switch').getAttribute('aria-checked'), checked, 'switch');
    }
    fake.handlers.detect_status = () => fake.ok({ enabled: false, watching: false, server_notice: { key: 'update_required', text: 'x', update_required: true } });
    await TW.detect.poll();
    check(!$('#server-notice').hidden && text($('#server-notice')).includes('업데이트'), 'notice shown');
    fake.handlers.detect_status = () => fake.ok({ enabled: false, watching: false });
    await TW.detect.poll();
    check($('#server-notice').hidden, 'notice gone');
    $('#detect-slot .switch').click();
    await settle();
    eq(fake.last('detect_start').params, [], 'start');
    eq(text($('.detect-state')), '감지 중', 'on');
    $('#detect-slot .switch').click();
    await settle();
    eq(fake.last('detect_stop').params, [], 'stop');
    fake.handlers.detect_start = () => ({ ok: false, msg: 'REQUEST_FAILED', error_class: 'request' });
    $('#detect-slot .switch').click();
    await settle();
    check(text($('#toasts')).includes('감지를 켜지 못했어요'), 'failed start told');
    eq(text($('.detect-state')), '꺼짐', 'state unchanged');
  });

  // ---- wording ----------------------------------------------------------------------------------

  test('one word for each thing on every screen', async () => {
    await signedIn();
    const all = [];
    const look = async (screen, setup) => { await TW.app.go(screen); await settle(); if (setup) await setup(); all.push([screen, text($('#app-view')) + text($('#dialog'))]); };
    await look('library', async () => { TW.library.openSource('s-6'); await settle(); });
    // the word list's trash button names the same action as the source's and the folder's
    eq(text($('.word-row .btn.quiet')), '휴지통으로', 'a word to the trash');
    check(button('휴지통으로', $('.lib-main .toolbar')), 'a source to the trash');
    // a source without a web address says where it came from, not what it lacks
    check(!text($('.lib-main')).includes('주소 없는 창'), 'no "주소 없는 창"');
    TW.library.selectFolder('f-toeic');
    check(text($('.lib-main .row-btn.source')).includes('프로그램 창'), 'a program window as the place: ' + text($('.lib-main .row-btn.source')));
    await look('study');
    check(!text($('.study')).includes('복습'), 'the answers list speaks of answers: ' + text($('.saves')));
    fake.world.trash.words[0].deleted_at = new Date().toISOString();
    fake.world.trash.folders[0].deleted_at = new Date(Date.now() - 3 * 86400000 - 60000).toISOString();
    await look('trash');
    const meta = $$('.trash .row-meta').map(text);
    check(meta.includes('오늘 휴지통으로 옮김') && meta.includes('3일 전 휴지통으로 옮김'), 'when it went to the trash: ' + meta.join(' | '));
    check(!text($('.trash')).includes('삭제'), 'nothing in the trash reads as deleted');
    await look('popups', async () => { await press('직접 만들기', $('.popups')); await until(lastDialog, 'the editor'); });
    const editor = lastDialog();
    const tags = $$('.content-item', editor).map((n) => [text($('label', n)).replace(/^\d+\. /, '').trim()]);
    eq($$('.content-item .input-tag', editor).map(text), ['단어용', '단어용', '단어용', '단어용', '문장용'], 'each content marked by what it shows on: ' + JSON.stringify(tags));
    check(!text(editor).includes('감지한'), 'the save line: ' + text($('.check', editor)));
    $('.content-item input', editor).click(); // none yet: the first (a word's) checked
    await wait(0);
    check($('.hint.warn', editor).hidden, 'a word content: words are saved');
    for (const box of $$('.content-item.on input', editor)) { box.click(); await wait(0); }
    $$('.content-item input', lastDialog()).pop().click(); // only the sentence's
    await wait(0);
    check(!$('.hint.warn', lastDialog()).hidden, 'sentence contents only: said that nothing is saved');
    TW.dialogs.closeAll();
    await look('settings');
    check(text($('.settings')).includes('Gemini API 키'), 'the key says which service it is for');
    for (const [screen, shown] of all) check(!shown.includes('라이브러리'), screen + ': the library is 단어장 everywhere');
    eq(text($('.nav-item[data-screen="library"]')), '단어장', 'the menu item');
  });

  test('words a new user reads: states in Korean, the root folder says what it is, the tap in each how-to, only what is true', async () => {
    await signedIn();
    // detection off is a Korean word, like its other states
    fake.handlers.detect_status = () => fake.ok({ running: true, enabled: false, watching: false });
    await TW.detect.poll();
    eq(text($('.detect-state')), '꺼짐', 'detection off');
    check(!/[A-Z]{2,}/.test(text($('#detect-slot'))), 'no English state: ' + text($('#detect-slot')));
    // the library keeps its name; its root folder names the top of the tree, not the library again
    eq(text($('.nav-item[data-screen="library"]')), '단어장', 'the menu item');
    TW.library.selectFolder(null);
    const root = text($('.tree-item .tree-name'));
    check(root && !root.includes('단어장'), 'the root folder: ' + root);
    eq(text($('.lib-main h2')), root, 'its heading');
    TW.library.openSource('s-9');
    await settle();
    check(text($('.lib-main .crumbs')).includes(root), 'the way back names it');

    // the first screen: the sentence line names the tap too, and no gap follows the tap's last key
    await signedIn({ folders: [], sources: [], words: [] });
    const first = $('.first-run');
    const sentence = $('.first-run > p.muted');
    check(text(sentence).startsWith('문장을 선택하고') && $('.gesture', sentence), 'the sentence card with the tap: ' + text(sentence));
    for (const tap of $$('.gesture', first)) {
      const keys = $$('kbd', tap);
      eq(getComputedStyle(keys[keys.length - 1]).marginRight, '0px', 'no margin after the last key');
      check(/^[를을]/.test(tap.nextSibling.textContent), 'the particle right after the key: ' + JSON.stringify(tap.nextSibling.textContent));
    }

    // the popup editor says what a popup of sentence contents does with a sentence
    await TW.app.go('popups');
    await settle();
    await press('직접 만들기', $('.popups'));
    await until(lastDialog, 'the editor');
    $$('.content-item input', lastDialog()).pop().click(); // only the sentence's
    await wait(0);
    const warn = text($('.hint.warn', lastDialog()));
    check(warn.includes('문장을 톡 했을 때만') && warn.includes('번역과 함께') && !warn.includes('저장되지 않아요'), 'sentence contents only: ' + warn);
    TW.dialogs.closeAll();

    // the name step promises nothing that no screen does
    TW.app.leave();
    TW.account.showProfile({ need_profile: true, suggested_username: '', username_rejected: false }, 'm@x');
    check(!text($('#auth-view')).includes('바꿀 수 있어요'), 'no later change promised: ' + text($('#auth-view')));
    TW.account.showSignUp('');
    check(!text($('#auth-view')).includes('바꿀 수 있어요'), 'nor at sign-up');
  });

  // ---- state shown --------------------------------------------------------------------------------

  test('state shown right: a moved source, folder counts, the builder failure, kept view settings', async () => {
    await signedIn();
    // a source moved into a folder: the tree highlights that folder, the way back names it
    TW.library.openSource('s-9');
    await settle();
    await press('옮기기', $('.lib-main'));
    await answerChoice('뉴스 기사');
    await settle();
    eq($$('.tree-item.selected .tree-name').map(text), ['뉴스 기사'], 'the folder the source is in now');
    check(text($('.lib-main .crumbs')).includes('뉴스 기사'), 'the way back names it');
    // the count beside a folder says what it counts
    const counts = $$('.tree .count').map(text);
    check(counts.length && counts.every((c) => /^출처 \d+$/.test(c)), 'counts say they count sources: ' + counts.join(' | '));
    check($('.tree .count').title.includes('출처'), 'and say so in full');

    // the builder's failure (no key) goes once another popup is saved, and when the screen comes back
    await TW.app.go('popups');
    await settle();
    const builderMsg = () => $('.builder .msg');
    fake.handlers.propose_custom = () => fake.ok({ status: 'no_key' });
    $('.builder textarea').value = '한글 뜻만';
    $('.builder .btn.primary').click();
    await settle();
    check(!builderMsg().hidden && text(builderMsg()).includes('Gemini'), 'no key told: ' + text(builderMsg()));
    await press('편집', $('.popup-list'));
    await until(lastDialog, 'the editor');
    primary(lastDialog()).click();
    await settle();
    check(builderMsg().hidden, 'gone after another popup was saved');
    $('.builder .btn.primary').click();
    await settle();
    check(!builderMsg().hidden, 'told again');
    await TW.app.go('library');
    await TW.app.go('popups');
    await settle();
    check(builderMsg().hidden, 'gone after going elsewhere and back');

    // a changed study view setting says it was kept, and says nothing once it was not
    await TW.app.go('study');
    await settle();
    const sign = () => text($('.study .view-saved'));
    const view = $('.study select[data-view="front"]');
    view.value = 'meaning';
    view.dispatchEvent(new Event('change'));
    await settle();
    check(sign().includes('저장했어요'), 'kept: ' + sign());
    fake.handlers.set_view_settings = () => fake.fail('REQUEST_FAILED');
    view.value = 'word';
    view.dispatchEvent(new Event('change'));
    await settle();
    check(!sign().includes('저장했어요'), 'not kept, not said so: ' + sign());
  });

  // ---- layout -------------------------------------------------------------------------------------

  test('layout: the study controls in one bar under the title, a long dialog clear of the edges', async () => {
    await signedIn();
    await TW.app.go('study');
    await settle();
    // the screen as narrow as in a window of 800 pixels
    const screen = $('#screen');
    screen.style.width = '640px';
    screen.style.flex = 'none';
    try {
      const bar = $('.study-controls').getBoundingClientRect();
      const title = $('.study .pane-title').getBoundingClientRect();
      check(bar.top >= title.bottom - 1, 'the controls under the title, not beside it');
      const fields = $$('.study-controls .inline-label').map((n) => n.getBoundingClientRect());
      for (const f of fields) check(f.left >= bar.left && f.right <= bar.right + 0.5 && f.bottom <= bar.bottom + 0.5, 'each field inside the bar');
      // every row of fields starts at the bar's left edge (no field hangs alone at the right)
      const starts = fields.filter((f, i) => i === 0 || f.top > fields[i - 1].top + 2);
      check(starts.every((f) => Math.abs(f.left - starts[0].left) < 2), 'rows start at the same edge: ' + starts.map((f) => Math.round(f.left)).join(','));
    } finally {
      screen.style.width = '';
      screen.style.flex = '';
    }
    // a dialog taller than the window keeps a margin at the top and the bottom
    const long = TW.dialogs.open({ title: '긴 대화상자', body: TW.dom.h('div', { style: 'height: 3000px' }, '내용'), actions: [{ label: '닫기', value: null }] });
    const box = long.node.getBoundingClientRect();
    check(box.top >= 24, 'clear of the top edge (' + box.top + ')');
    check(window.innerHeight - box.bottom >= 24, 'clear of the bottom edge (' + (window.innerHeight - box.bottom) + ')');
    check(text(long.node).includes('닫기') && $('.dlg-actions', long.node).getBoundingClientRect().bottom <= box.bottom + 0.5, 'its buttons inside');
    long.close();
  });

  // ---- keyboard ---------------------------------------------------------------------------------

  test('keyboard: Enter submits a prompt, Esc closes and gives focus back, Alt+digit switches screens', async () => {
    await signedIn();
    const opener = button('새 폴더', $('.lib-main'));
    opener.focus();
    opener.click();
    await wait(0);
    const dlg = lastDialog();
    eq(document.activeElement, $('input', dlg), 'focus in the field');
    $('input', dlg).value = '키보드 폴더';
    $('input', dlg).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    eq(fake.last('create_folder').params, ['키보드 폴더', null], 'Enter submitted');
    const again = button('새 폴더', $('.lib-main'));
    again.focus();
    again.click();
    await wait(0);
    lastDialog().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    check(lastDialog() === null, 'Esc closed');
    eq(document.activeElement, again, 'focus returned');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: '3', altKey: true, bubbles: true }));
    await settle();
    eq(TW.app.state.screen, 'trash', 'Alt+3 opened the trash');
  });

  // ---- run --------------------------------------------------------------------------------------

  async function runAll() {
    // without virtual time (another engine, a real clock) the time-outs can be shortened: ?scale=0.05
    const scale = /[?&]scale=([0-9.]+)/.exec(location.href);
    if (scale) TW.client.config.scale = Number(scale[1]);
    await TW.ready;
    await settle();
    const lines = [];
    let failed = 0;
    for (const t of tests) {
      try {
        await t.fn();
        lines.push('ok - ' + t.name);
      } catch (e) {
        failed += 1;
        lines.push('not ok - ' + t.name + ': ' + (e && e.message));
      }
      TW.dialogs.closeAll();
    }
    lines.push('PAGE TESTS: ' + (tests.length - failed) + ' passed, ' + failed + ' failed');
    const pre = document.createElement('pre');
    pre.id = 'tw-report';
    pre.setAttribute('data-result', failed ? 'fail' : 'pass');
    pre.textContent = lines.join('\n');
    document.body.appendChild(pre);
  }
  runAll();
})();

// ---- the drive's screens, with the helpers above, against the drive part of the scripted bridge
// (the end of fake_host.js). They are registered before the run starts: it waits for the page first.
(function () {
  'use strict';
  const F = window.fixtures;
  const fake = window.fakeHost;
  const { test, eq, check, until, wait, $, $$, text, hangul, lastDialog, primary, button, press, answerPrompt, confirmDialog, settle } = window.pageCases;

  // Signed in with the drive on (unless told otherwise), the drive screen open.
  async function driveIn(opts) {
    const o = Object.assign({ enabled: true, open: true }, opts || {});
    TW.dialogs.closeAll();
    if (TW.app.state.user) TW.app.leave();
    fake.useWorld(F.small());
    fake.world.drive.enabled = o.enabled;
    if (o.setup) o.setup(fake.world.drive);
    await TW.app.enter({ username: '민지', email: 'minji@example.com' });
    await settle();
    if (o.open) { await TW.app.go('drive'); await settle(); }
    fake.clearCalls();
    return fake.world.drive;
  }

  async function openDrive(id) {
    await TW.drive.openDrive(id);
    await settle();
    await wait(0);
    await settle();
  }

  const navItem = (name) => $('.nav-item[data-screen="' + name + '"]');
  const toasts = () => text($('#toasts'));
  const clearToasts = () => { for (const n of $$('#toasts .toast')) n.remove(); };
  const card = (id) => $('.doc-card[data-document-id="' + id + '"]');
  const popupRow = (id) => $('.popup-row[data-popup-id="' + id + '"]');
  const alt = (digit) => document.dispatchEvent(new KeyboardEvent('keydown', { key: String(digit), altKey: true, bubbles: true }));

  test('drive: the menu item and Alt+digit follow drive_enabled, and leave with the account', async () => {
    const cases = [
      { name: 'on', answer: (f) => f.ok(true), shown: true },
      { name: 'off', answer: (f) => f.ok(false), shown: false },
      { name: 'not true', answer: (f) => f.ok('true'), shown: false },
      { name: 'failure', answer: (f) => f.fail('REQUEST_FAILED'), shown: false },
    ];
    for (const c of cases) {
      await driveIn({ open: false, setup: () => { fake.handlers.drive_enabled = () => c.answer(fake); } });
      eq(!navItem('drive').hidden, c.shown, c.name + ': menu item');
      alt(5);
      await settle();
      eq(TW.app.state.screen, c.shown ? 'drive' : 'settings', c.name + ': Alt+5');
      if (!c.shown) {
        await TW.app.go('drive');
        eq(TW.app.state.screen, 'settings', c.name + ': the hidden screen does not open');
      }
    }
    await driveIn({ open: false });
    check(!navItem('drive').hidden, 'shown');
    alt(6);
    await settle();
    eq(TW.app.state.screen, 'settings', 'Alt+6 is settings beside the drive');
    TW.app.leave();
    check(navItem('drive').hidden, 'hidden after leaving');

    // an answer for an account that has signed out meanwhile shows nothing
    let answer = null;
    TW.dialogs.closeAll();
    fake.useWorld(F.small());
    fake.handlers.drive_enabled = () => new Promise((resolve) => { answer = resolve; });
    await TW.app.enter({ username: '민지', email: 'minji@example.com' });
    await until(() => answer, 'the drive question');
    TW.app.leave();
    answer(fake.ok(true));
    await settle();
    check(navItem('drive').hidden && !TW.drive.state.enabled, 'a late answer is dropped');
  });

  test('drive: the list puts the vocabulary drive first; create, rename and trash send their arguments', async () => {
    await driveIn();
    const rows = $$('.drive-row');
    eq(rows.map((r) => r.dataset.driveId), ['d-vocab', 'd-law', 'd-bio'], 'vocabulary first, then by creation');
    check(text(rows[1]).includes('AI 팝업: 쉬운 설명') && text(rows[1]).includes('문서 3개'), 'count and active popup shown');

    await press('새 드라이브');
    await answerPrompt('  경제학  ');
    await settle();
    eq(fake.last('drive_create').params, ['경제학'], 'trimmed name');
    await settle();
    eq(TW.drive.state.open && TW.drive.state.open.drive_id, 'd-new-3', 'the new drive opens');

    fake.clearCalls();
    await openDrive('d-vocab');
    check(!button('이름 바꾸기') && !button('휴지통으로'), 'the vocabulary drive cannot be renamed or trashed');
    check(!$('.ai-popups'), 'and has no AI popups');
    check(!fake.last('drive_popups'), 'nor asks for them');

    await openDrive('d-law');
    await press('이름 바꾸기');
    await answerPrompt('법학 원서 2');
    await settle();
    eq(fake.last('drive_rename').params, ['d-law', '법학 원서 2'], 'rename');
    await settle();
    await press('이름 바꾸기');
    await answerPrompt('가'.repeat(41));
    await settle();
    eq(fake.callsOf('drive_rename').length, 1, 'a name over 40 characters is not sent');
    await press('휴지통으로');
    await confirmDialog();
    await settle();
    eq(fake.last('drive_delete').params, ['d-law'], 'trash');
    eq(TW.drive.state.view, 'drives', 'back to the list');
  });

  test('drive: the drive trash shows days left; restore, and purge only after confirmation', async () => {
    await driveIn();
    await press('드라이브 휴지통');
    await settle();
    const rows = $$('.trash-row');
    eq(rows.length, 2, 'two trashed drives');
    // when it went there in the library trash's words; days left, since the drive trash is purged
    check(text(rows[0]).includes('27일 뒤 자동 삭제') && text(rows[0]).includes('3일 전 휴지통으로 옮김'), 'days left: ' + text(rows[0]));
    check(!text(rows[0]).includes('전 삭제'), 'not told as deleted: ' + text(rows[0]));
    check(text(rows[1]).includes('곧 자동 삭제'), 'no days left');
    await press('영구 삭제', rows[1]);
    await until(lastDialog, 'the purge question');
    await press('취소', lastDialog());
    await settle();
    eq(fake.callsOf('drive_purge').length, 0, 'cancelled purge sends nothing');
    await press('영구 삭제', rows[1]);
    await confirmDialog();
    await settle();
    eq(fake.last('drive_purge').params, ['d-older'], 'purge');
    await press('되돌리기', $$('.trash-row')[0]);
    await settle();
    eq(fake.last('drive_restore').params, ['d-old'], 'restore');
    check(toasts().includes('되돌렸어요'), 'restore told');
  });

  test('drive: every failure shows a fixed Korean message, never the code or the server text', async () => {
    const cases = [
      { name: 'drive code', env: (f) => f.ok({ error: 'drive_not_deletable' }), want: '단어장 드라이브는' },
      { name: 'http status', env: (f) => f.ok({ error: 'http_418' }), want: '서버에서 문제가' },
      { name: 'unknown text', env: (f) => f.ok({ error: '<b>relation "drive_drives" does not exist</b>' }), want: '드라이브 작업을 하지 못했어요' },
      { name: 'request failed', env: (f) => f.fail('REQUEST_FAILED'), want: '요청을 처리하지 못했어요' },
      { name: 'stale', env: () => ({ ok: false, msg: 'AUTH_STALE_COMPLETION', stale: true }), want: null },
    ];
    for (const c of cases) {
      await driveIn();
      await openDrive('d-law');
      clearToasts();
      fake.handlers.drive_rename = () => c.env(fake);
      await press('이름 바꾸기');
      await answerPrompt('새 이름');
      await settle();
      const shown = toasts();
      if (c.want === null) eq(shown, '', c.name + ': nothing shown');
      else {
        check(shown.includes(c.want), c.name + ': ' + shown);
        check(!/drive_|http_|relation|<b>/.test(shown), c.name + ': no code or server text');
      }
    }
    for (const code of ['quota_exceeded', 'not_found', 'network_unavailable', 'different_file', 'no_window']) {
      check(hangul(TW.drive.errorText(code)) && !TW.drive.errorText(code).includes(code), code + ' has its own message');
    }
    eq(TW.drive.errorText('quota_exceeded', 'day'), TW.messages.text('drive.quota_exceeded.day'), 'quota scope');
    await driveIn({ open: false, setup: () => { fake.handlers.drive_list = () => fake.ok({ error: 'network_unavailable' }); } });
    await TW.app.go('drive');
    await settle();
    check(text($('.drive-body')).includes('서버에 연결하지 못했어요') && button('다시 시도'), 'list failure with retry');
  });

  test('drive: documents show their state and covers; missing files relink by picking; delete asks first', async () => {
    const d = await driveIn();
    await openDrive('d-law');
    await until(() => $('img', card('doc-1')), 'the cover');
    eq($('img', card('doc-1')).getAttribute('src'), 'data:image/png;base64,' + fake.driveCover, 'cover from drive_thumbnail');
    eq(fake.callsOf('drive_thumbnail').map((c) => c.params[0]), ['doc-1'], 'covers only for files that are here');
    check(text(card('doc-1')).includes('준비됨') && text(card('doc-1')).includes('412쪽'), 'ready with pages');
    check(text(card('doc-2')).includes('파일을 찾을 수 없어요'), 'missing file told');
    check(text(card('doc-3')).includes('글자 없음') && text(card('doc-3')).includes('연결된 파일이 없어요'), 'no text, unknown file');
    check(button('열기', card('doc-1')) && !button('열기', card('doc-2')), 'open only where the file is');

    const relinks = [
      { name: 'relinked', answer: { document_id: 'doc-2', relinked: true }, toast: '다시 연결했어요', reload: true },
      { name: 'cancelled', answer: { cancelled: true }, toast: '', reload: false },
      { name: 'other file', answer: { error: 'different_file' }, toast: '원래 문서와 다른 PDF', reload: false },
    ];
    for (const c of relinks) {
      clearToasts();
      fake.handlers.drive_document_relink_pick = () => fake.ok(c.answer);
      fake.clearCalls();
      await press('파일 다시 연결', card('doc-2'));
      await settle();
      await wait(0);
      await settle();
      eq(fake.last('drive_document_relink_pick').params, ['doc-2'], c.name + ': document id');
      eq(Boolean(fake.last('drive_documents')), c.reload, c.name + ': reload');
      if (c.toast) check(toasts().includes(c.toast), c.name + ': ' + toasts());
      else eq(toasts(), '', c.name + ': nothing told');
    }

    d.thumbs['doc-1'] = { state: 'ok', png: 'x" onerror="alert(1)' };
    await openDrive('d-law');
    await until(() => fake.last('drive_thumbnail'), 'a cover call');
    await settle();
    check(!$('img', card('doc-1')), 'a cover that is not Base64 is not shown');

    await press('삭제', card('doc-3'));
    const asked = text(lastDialog());
    check(asked.includes('이 문서로 한 질문은 질문 지도에서 더는 열 수 없어요') && asked.includes('같은 PDF를 다시 올려도 돌아오지 않아요') && asked.includes('PDF 파일은 그대로 남아요'),
      'the confirmation says what goes with the document and what stays: ' + asked);
    await press('취소', lastDialog());
    eq(fake.callsOf('drive_document_delete').length, 0, 'cancel sends nothing');
    await press('삭제', card('doc-3'));
    await confirmDialog();
    await settle();
    eq(fake.last('drive_document_delete').params, ['doc-3'], 'delete');
    await settle();
    check(!card('doc-3'), 'gone from the list');
  });

  test('drive: an upload shows a bar per file and for the batch, then each file\'s result', async () => {
    let release = null;
    const d = await driveIn({ setup: (w) => { w.hold = (resolve) => { release = resolve; }; } });
    d.pick = {
      results: [
        { file_name: 'a.pdf', document_id: 'x1', status: 'ready', duplicate_of: null },
        { file_name: 'b.pdf', document_id: 'x2', status: 'ready', duplicate_of: 'doc-1' },
        { file_name: 'c.pdf', error: 'pdf_unreadable' },
        { file_name: 'd.pdf', document_id: 'x4', status: 'no_text', duplicate_of: null },
        { file_name: 'e.pdf', document_id: 'doc-2', status: 'deleted', duplicate_of: 'doc-2' },
        { file_name: 'f.pdf', document_id: 'doc-3', status: 'not_found', duplicate_of: 'doc-3' },
      ],
      not_pdf: 1,
      too_many: 2,
    };
    await openDrive('d-law');
    await press('PDF 올리기');
    await settle();
    eq(fake.last('drive_upload').params, ['d-law'], 'picking for the open drive');
    check($('#drive-upload').disabled, 'upload button off while uploading');
    const bars = () => $$('.upload-box .meter').map((m) => [m.getAttribute('aria-valuenow'), m.getAttribute('aria-valuemax')]);
    const steps = [
      { p: { done: 0, total: 450, index: 1, count: 4 }, want: [['0', '450'], ['0', '4']] },
      { p: { done: 200, total: 450, index: 1, count: 4 }, want: [['200', '450'], [String(200 / 450), '4']] },
      { p: { done: 9, total: 3, index: 1, count: 4 }, want: null }, // more pages than the file has: ignored
      { p: { done: 1, total: 1, index: 5, count: 4 }, want: null }, // beyond the batch: ignored
      { p: { done: 10, total: 10, index: 2, count: 4 }, want: [['10', '10'], ['2', '4']] },
    ];
    let last = null;
    for (const s of steps) {
      window.driveUploadProgress(s.p);
      if (s.want) last = s.want;
      eq(bars(), last, 'bars after ' + JSON.stringify(s.p));
    }
    check(text($('.upload-box')).includes('2/4번째 파일') && text($('.upload-box')).includes('전체 2/4개'), 'batch text: ' + text($('.upload-box')));
    await press('PDF 올리기');
    eq(fake.callsOf('drive_upload').length, 1, 'no second upload while one runs');
    release();
    await settle();
    await wait(0);
    await settle();
    const box = text($('.upload-box'));
    check(box.includes('3/6개 완료'), 'done count: ' + box);
    check(box.includes('이 드라이브에 이미 있는 문서') && box.includes('PDF를 읽지 못했어요') && box.includes('글자가 없는 PDF'), 'each result told');
    // A duplicate whose document went to the trash or is gone was connected to nothing.
    check((box.match(/이미 있는 문서|이미 올린 문서/g) || []).length === 1, 'connected only once: ' + box);
    check(box.includes('막 삭제돼서 연결하지 못했어요') && box.includes('찾지 못해서 연결하지 못했어요'), 'trashed and missing duplicates told: ' + box);
    eq($$('.upload-results li.bad').length, 3, 'the unreadable file and both dead duplicates are failures');
    check(box.includes('1개는 올리지 않았어요') && box.includes('20개까지라서 2개는'), 'not_pdf and too_many told');
    check(!box.includes('pdf_unreadable'), 'no code shown');
    check(!$('#drive-upload').disabled, 'button back on');
    check(fake.last('drive_documents'), 'documents reloaded');

    d.hold = null;
    d.pick = null;
    clearToasts();
    await press('닫기', $('.upload-box'));
    await press('PDF 올리기');
    await settle();
    check($('.upload-box').hidden, 'a cancelled pick leaves no progress');
    eq(toasts(), '', 'and tells nothing');
  });

  test('drive: dropped PDFs go to drive_upload_paths with their verified paths only', async () => {
    const cases = [
      { name: 'one good, one without path', open: true, list: [{ name: 'a.pdf', path: '/home/minji/a.pdf' }, { name: 'dir', path: null }], paths: ['/home/minji/a.pdf'], toast: '1개는' },
      { name: 'nothing usable', open: true, list: [{ name: 'share.pdf', path: null }, 'junk'], paths: null, toast: '올릴 수 있는 PDF 파일이 없어요' },
      { name: 'no drive open', open: false, list: [{ name: 'a.pdf', path: '/home/minji/a.pdf' }], paths: null, toast: '드라이브를 먼저 열어' },
      { name: 'not a list', open: true, list: { name: 'a.pdf', path: '/a.pdf' }, paths: null, toast: '올릴 수 있는 PDF' },
    ];
    for (const c of cases) {
      await driveIn();
      if (c.open) await openDrive('d-law');
      fake.clearCalls();
      clearToasts();
      window.driveDropped(c.list);
      await settle();
      const sent = fake.last('drive_upload_paths');
      eq(sent ? sent.params : null, c.paths === null ? null : ['d-law', c.paths], c.name + ': call');
      check(toasts().includes(c.toast), c.name + ': ' + toasts());
    }
    TW.app.leave();
    fake.clearCalls();
    window.driveDropped([{ name: 'a.pdf', path: '/a.pdf' }]);
    await settle();
    eq(fake.calls.length, 0, 'signed out: nothing sent');
    await driveIn();
    await openDrive('d-law');
    const ev = new Event('dragover', { cancelable: true, bubbles: true });
    $('.doc-grid').dispatchEvent(ev);
    check(ev.defaultPrevented, 'the page never navigates to a dragged file');
    check($('.drive').classList.contains('dropping'), 'the drop target shows');
  });

  test('drive: AI popups are created, edited, switched and deleted with their arguments', async () => {
    await driveIn();
    await openDrive('d-law');
    eq(popupRow('p-1').querySelector('.switch').getAttribute('aria-checked'), 'true', 'active popup on');
    eq(popupRow('p-2').querySelector('.switch').getAttribute('aria-checked'), 'false', 'other off');

    await press('새 AI 팝업');
    const dlg = lastDialog();
    const [name, prompt] = [$('input', dlg), $('textarea', dlg)];
    const invalid = [
      { name: '  ', prompt: '지시', msg: '이름을 써 주세요' },
      { name: '가'.repeat(41), prompt: '지시', msg: '40자까지' },
      { name: '요약', prompt: '   ', msg: '지시를 써 주세요' },
      { name: '요약', prompt: '가'.repeat(301), msg: '300자까지' },
    ];
    for (const c of invalid) {
      name.value = c.name;
      prompt.value = c.prompt;
      primary(dlg).click();
      await settle();
      check(text(dlg).includes(c.msg), c.msg + ': ' + text(dlg));
    }
    eq(fake.callsOf('drive_popup_create').length, 0, 'nothing sent for invalid input');
    name.value = ' 세 줄 요약 ';
    prompt.value = ' 세 줄로 요약해 줘 ';
    primary(dlg).click();
    await settle();
    eq(fake.last('drive_popup_create').params, ['d-law', '세 줄 요약', '세 줄로 요약해 줘'], 'create');
    await settle();

    popupRow('p-2').querySelector('.switch').click();
    await settle();
    eq(fake.last('drive_popup_activate').params, ['p-2'], 'switch on');
    check(fake.last('drive_capture_revive'), 'the capture process is asked to run for the AI talk');
    await settle();
    eq($$('.popup-row .switch[aria-checked="true"]').map((s) => s.closest('.popup-row').dataset.popupId), ['p-2'], 'only one on');
    popupRow('p-2').querySelector('.switch').click();
    await settle();
    eq(fake.last('drive_popup_deactivate').params, ['p-2'], 'switch off');
    await settle();

    await press('편집', popupRow('p-1'));
    const edit = lastDialog();
    eq($('input', edit).value, '쉬운 설명', 'editor filled');
    $('textarea', edit).value = '더 쉽게';
    primary(edit).click();
    await settle();
    eq(fake.last('drive_popup_update').params, ['p-1', '쉬운 설명', '더 쉽게'], 'update');
    await settle();

    await press('삭제', popupRow('p-1'));
    await confirmDialog();
    await settle();
    eq(fake.last('drive_popup_delete').params, ['p-1'], 'delete');
    await settle();
    check(!popupRow('p-1'), 'gone');
  });

  test('drive: the AI talk switch reads drive_detect and sends JSON true or false', async () => {
    const d = await driveIn({ setup: (w) => { w.detectOn = false; } });
    const sw = $('.talk-box .switch');
    eq(sw.getAttribute('aria-checked'), 'false', 'read off');
    sw.click();
    await settle();
    eq(fake.last('drive_detect_set').params, [true], 'on as JSON true');
    eq(sw.getAttribute('aria-checked'), 'true', 'shown on');
    sw.click();
    await settle();
    eq(fake.last('drive_detect_set').params, [false], 'off as JSON false');
    fake.handlers.drive_detect_set = () => fake.ok({ error: 'local_busy' });
    clearToasts();
    sw.click();
    await settle();
    eq(sw.getAttribute('aria-checked'), 'false', 'a failure leaves the switch');
    check(toasts().includes('다른 창이 드라이브 설정을'), 'failure told: ' + toasts());
    eq(d.detectOn, false, 'still off');
  });

  test('drive: a new account is shown the way to an AI answer where it stands, and follows it', async () => {
    // a new account: the vocabulary drive alone, the AI talk on
    await driveIn({ setup: (w) => { w.drives = w.drives.filter((x) => x.kind === 'vocab'); w.documents = {}; w.popups = {}; w.unplaced = {}; } });
    const line = () => text($('.talk-box .talk-state'));
    check(line().includes('공부 드라이브') && !line().includes('Ctrl+C'), 'the AI talk line says what is missing: ' + line());
    check(button('공부 드라이브 만들기', $('.talk-box')), 'with a button that makes it');
    // the vocabulary drive's page says why it cannot be asked, and how to get there
    await openDrive('d-vocab');
    const way = $('.ai-way');
    check(way && text(way).includes('공부 드라이브') && text(way).includes('AI 팝업') && text(way).includes('Ctrl+C'), 'the way on the vocabulary drive: ' + text(way));
    await press('공부 드라이브 만들기', way);
    await answerPrompt('경제학 원서');
    await settle();
    await wait(0);
    await settle();
    eq(fake.last('drive_create').params, ['경제학 원서'], 'a study drive made');
    eq(text($('.drive-name')), '경제학 원서', 'and opened');
    // a study drive without a switched-on AI popup points to its popup section
    check(text($('.ai-way')).includes('AI 팝업을 먼저 만들고 켜'), 'the pointer: ' + text($('.ai-way')));
    check(line().includes('켜 둔 AI 팝업이 없어요'), 'the AI talk line: ' + line());
    await press('AI 팝업으로 가기', $('.ai-way'));
    check($('.ai-popups').contains(document.activeElement), 'the focus is in the popup section');
    await press('새 AI 팝업', $('.ai-popups'));
    const dlg = lastDialog();
    $('input', dlg).value = '쉬운 설명';
    $('textarea', dlg).value = '쉽게 설명해 줘';
    primary(dlg).click();
    await settle();
    await wait(0);
    await settle();
    check($('.ai-way') && line().includes('켜 둔 AI 팝업이 없어요'), 'still pointed while the new popup is off');
    $('.ai-popups .popup-row .switch').click();
    await settle();
    await wait(0);
    await settle();
    check(!$('.ai-way'), 'no pointer once its popup is on');
    check(line().includes('Ctrl+C 두 번'), 'the AI talk line names the question: ' + line());
    await TW.drive.showDrives();
    await settle();
    check(line().includes('Ctrl+C 두 번'), 'on the drive list too');
    // a popup on in another drive: a study drive of its own still says where to switch one on
    await press('새 드라이브');
    await answerPrompt('두 번째');
    await settle();
    await wait(0);
    await settle();
    check(text($('.ai-way')).includes('"경제학 원서" 드라이브의 AI 팝업이 켜져 있어요'), 'the other drive named: ' + text($('.ai-way')));
    $('.talk-box .switch').click();
    await settle();
    eq(line(), '꺼짐', 'the AI talk off');
  });

  test('drive: the way to an AI answer says only what is still to do, and "AI 팝업으로 가기" marks where it leads', async () => {
    const off = (p) => Object.assign({}, p, { is_active: false });
    const cases = [
      { name: 'no study drive', drives: ['d-vocab'], popups: {}, vocab: ['', '', ''], button: '공부 드라이브 만들기' },
      { name: 'a study drive without popups', drives: ['d-vocab', 'd-law'], popups: {}, vocab: ['완료', '', ''], button: '"법학 원서" 드라이브 열기', study: '먼저 만들고 켜' },
      { name: 'its popups all off', drives: ['d-vocab', 'd-law'], popups: { 'd-law': 'off' }, vocab: ['완료', '', ''], button: '"법학 원서" 드라이브 열기', study: 'AI 팝업을 켜 주세요' },
      { name: 'a popup on', drives: ['d-vocab', 'd-law'], popups: { 'd-law': 'on' }, vocab: ['완료', '완료', ''], button: '"법학 원서" 드라이브 열기', study: null },
    ];
    for (const c of cases) {
      await driveIn({ setup: (w) => {
        w.drives = w.drives.filter((x) => c.drives.includes(x.drive_id));
        for (const x of w.drives) x.active_popup_name = null;
        const law = w.popups['d-law'];
        w.popups = {};
        if (c.popups['d-law']) w.popups['d-law'] = c.popups['d-law'] === 'on' ? law : law.map(off);
      } });
      await openDrive('d-vocab');
      const line = text($('.talk-box .talk-state'));
      if (c.vocab[0] && !c.vocab[1]) check(line.includes('켜 둔 AI 팝업이 없어요. 공부 드라이브에서 만들거나 켜 주세요'), c.name + ': the AI talk line: ' + line);
      const steps = $$('.ai-way .steps li');
      eq(steps.map((li) => text($('.badge', li))), c.vocab, c.name + ': the steps done: ' + steps.map(text).join(' / '));
      check(!text($('.ai-way')).includes(c.vocab[0] ? '공부 드라이브를 만들어요' : '만들었어요'), c.name + ': the first step as it stands: ' + text(steps[0]));
      check(button(c.button, $('.ai-way')), c.name + ': the button ' + c.button + ' in ' + text($('.ai-way')));
      if (c.vocab[0]) {
        await press(c.button, $('.ai-way'));
        await settle();
        await wait(0);
        await settle();
        eq(TW.drive.state.open.drive_id, 'd-law', c.name + ': the button opens the study drive');
        const way = $('.ai-way');
        if (c.study) check(way && text(way).includes(c.study), c.name + ': the study drive says ' + c.study + ': ' + text(way));
        else check(!way, c.name + ': nothing left to say on the study drive');
      }
    }

    // "AI 팝업으로 가기" with the section already on the screen: the focus on its first switch,
    // and the section and the switch marked until the focus leaves it
    await driveIn({ setup: (w) => { w.popups['d-law'] = w.popups['d-law'].map(off); } });
    await openDrive('d-law');
    const section = $('.ai-popups');
    const outline = (n) => getComputedStyle(n).outlineStyle;
    eq(outline(section), 'none', 'no mark before');
    await press('AI 팝업으로 가기', $('.ai-way'));
    eq(document.activeElement, $('.ai-popups .switch'), 'the focus on the first switch');
    check(outline(section) !== 'none' && outline(document.activeElement) !== 'none', 'the section and the switch marked: ' + outline(section) + ' / ' + outline(document.activeElement));
    $$('.ai-popups .switch')[1].focus();
    check(outline(section) !== 'none', 'still marked while the focus is inside');
    $('.drive-head button').focus();
    eq([outline(section), outline($('.ai-popups .switch'))], ['none', 'none'], 'the marks go with the focus');
    // a drive without popups: the focus on "새 AI 팝업"
    await driveIn({ setup: (w) => { w.popups = {}; for (const x of w.drives) x.active_popup_name = null; } });
    await openDrive('d-law');
    await press('AI 팝업으로 가기', $('.ai-way'));
    eq(text(document.activeElement), '새 AI 팝업', 'the focus on the button that makes one');
    check(outline(document.activeElement) !== 'none', 'marked');
  });

  test('drive: switching an AI popup on says that another went off only when one was on', async () => {
    const cases = [
      { name: 'another of this drive on', setup: () => {}, other: true },
      { name: 'none on', setup: (w) => { for (const p of w.popups['d-law']) p.is_active = false; }, other: false },
      { name: 'one on in another drive', setup: (w) => { for (const p of w.popups['d-law']) p.is_active = false; w.popups['d-bio'] = [{ popup_id: 'p-b', drive_id: 'd-bio', name: '요약', prompt: '요약해 줘', is_active: true, created_at: F.iso(1) }]; }, other: true },
    ];
    for (const c of cases) {
      await driveIn({ setup: c.setup });
      await openDrive('d-law');
      clearToasts();
      popupRow('p-2').querySelector('.switch').click();
      await settle();
      eq(fake.last('drive_popup_activate').params, ['p-2'], c.name + ': switched on');
      eq(toasts(), '"판례 요약" AI 팝업을 켰어요.' + (c.other ? ' 다른 AI 팝업은 꺼졌어요.' : ''), c.name);
    }
  });

  test('drive: an upload\'s box shows on the drive it went to, and one still running names its drive elsewhere', async () => {
    const d = await driveIn();
    const box = () => $('.upload-box'); // its text as shown: innerText
    const shown = () => !box().hidden;
    await openDrive('d-law');
    await press('PDF 올리기');
    await settle();
    await wait(0);
    await settle();
    check(shown() && box().innerText.includes('올렸어요'), 'the result on its drive: ' + box().innerText);
    await openDrive('d-vocab');
    check(!shown(), 'not on another drive, over its own documents: ' + box().innerText);
    await TW.drive.showDrives();
    await settle();
    check(!shown(), 'nor on the list');
    await openDrive('d-law');
    check(shown() && box().innerText.includes('올렸어요'), 'back on its drive');
    await press('닫기', box());
    check(!shown(), 'closed');

    // still running: on every drive screen, named by its drive where another one is open
    let release = null;
    d.hold = (resolve) => { release = resolve; };
    await press('PDF 올리기');
    await until(() => release, 'the upload');
    TW.drive.progress({ done: 3, total: 10, index: 1, count: 1 });
    check(shown() && !box().innerText.includes('"법학 원서" 드라이브'), 'on its drive, unnamed: ' + box().innerText);
    await openDrive('d-vocab');
    check(shown() && box().innerText.includes('"법학 원서" 드라이브'), 'elsewhere, named: ' + box().innerText);
    release();
    await settle();
    await wait(0);
    await settle();
    check(!shown(), 'its result waits for its drive');
    await openDrive('d-law');
    check(shown() && box().innerText.includes('올렸어요') && !box().innerText.includes('"법학 원서" 드라이브'), 'and shows there: ' + box().innerText);
  });

  test('drive: a file already in another drive names it with a link; an upload that added nothing is not toasted', async () => {
    const vocabDoc = { document_id: 'doc-v', file_name: 'lecture.pdf', doc_title: 'Lecture', page_count: 12, toc_source: 'none', status: 'ready', toc_count: 0, created_at: '2026-12-01T09:00:00+00:00', source_state: 'ok' };
    const d = await driveIn({ setup: (w) => { w.documents['d-vocab'] = [vocabDoc]; } });
    const fresh = { file_name: 'new.pdf', document_id: 'x1', status: 'ready', duplicate_of: null };
    const elsewhere = { file_name: 'lecture.pdf', document_id: 'doc-v', status: 'ready', duplicate_of: 'doc-v' };
    const cases = [
      { name: 'in another drive', results: [elsewhere], says: '"단어장" 드라이브에 올린 문서', link: 'd-vocab', toast: null },
      { name: 'in this drive', results: [{ file_name: 'c.pdf', document_id: 'doc-1', status: 'ready', duplicate_of: 'doc-1' }], says: '이 드라이브에 이미 있는 문서', link: null, toast: null },
      { name: 'held by no drive listed', results: [{ file_name: 'g.pdf', document_id: 'doc-gone', status: 'ready', duplicate_of: 'doc-gone' }], says: '이미 올린 문서예요', link: null, toast: null },
      { name: 'a new document', results: [fresh], says: '올렸어요', link: null, toast: 'PDF를 올렸어요.' },
      { name: 'one new, one elsewhere', results: [fresh, elsewhere], says: '"단어장" 드라이브에 올린 문서', link: 'd-vocab', toast: '올리기가 끝났어요' },
      { name: 'nothing readable', results: [{ file_name: 'x.pdf', error: 'pdf_unreadable' }], says: 'PDF를 읽지 못했어요', link: null, toast: 'PDF를 올리지 못했어요' },
    ];
    for (const c of cases) {
      await openDrive('d-law');
      d.pick = { results: c.results, not_pdf: 0, too_many: 0 };
      clearToasts();
      await press('PDF 올리기');
      await settle();
      await wait(0);
      await settle();
      const box = text($('.upload-box'));
      check(box.includes(c.says), c.name + ': ' + box);
      const link = $('.upload-box .drive-link');
      eq(link ? link.dataset.driveId : null, c.link, c.name + ': the link');
      if (c.link) check(box.includes('다시 올려 주세요'), c.name + ': how to ask about it here: ' + box);
      if (c.toast) check(toasts().includes(c.toast), c.name + ': ' + toasts());
      else eq(toasts(), '', c.name + ': nothing toasted');
    }
    // the drives were read only until the document was found: this drive, then those with documents
    fake.clearCalls();
    await openDrive('d-law');
    d.pick = { results: [elsewhere], not_pdf: 0, too_many: 0 };
    await press('PDF 올리기');
    await settle();
    await wait(0);
    await settle();
    const looked = fake.callsOf('drive_documents').map((x) => x.params[0]);
    eq(looked.slice(1, 3), ['d-law', 'd-vocab'], 'looked in this drive, then in the one with documents: ' + JSON.stringify(looked));
    check(!looked.includes('d-bio'), 'a drive without documents is not read');
    // the link opens the drive that holds the document
    $('.upload-box .drive-link').click();
    await settle();
    await wait(0);
    await settle();
    eq(TW.drive.state.open && TW.drive.state.open.drive_id, 'd-vocab', 'the link opened that drive');
    check(card('doc-v'), 'with the document');
  });

  test('drive: a document map places questions on its contents; questions without a document are listed', async () => {
    await driveIn();
    await openDrive('d-law');
    check(text($('.unplaced')).includes('What does estoppel mean here?'), 'question without a document');
    await press('질문 지도', card('doc-1'));
    await settle();
    eq(fake.last('drive_document_map').params, ['doc-1'], 'map of the document');
    const entries = $$('.toc-entry');
    eq(entries.map((e) => e.style.getPropertyValue('--level').trim()), ['0', '1', '1', '0'], 'levels');
    eq(entries.map((e) => $$('.thread-row', e).map((r) => r.dataset.threadId)), [[], ['t-1'], ['t-2'], []], 'questions on their own entries');
    check(text(lastDialog()).includes('목차 밖 질문') && text(lastDialog()).includes('expectation damages'), 'the loose question');
    $('.thread-row[data-thread-id="t-3"]').click();
    await settle();
    eq(fake.last('drive_thread').params, ['t-3'], 'thread opened from the map');
  });

  test('drive: a thread shows its answers as text with math typeset and cleaned, never as HTML', async () => {
    const d = await driveIn();
    d.threads['t-x'] = {
      thread_id: 't-x', document_id: null, page_no: null, mode: 'selection_only', selection: '<img src=x onerror="window.hacked=1">',
      messages: [
        { id: 1, role: 'user', content: '<b>bold?</b>' },
        { id: 2, role: 'assistant', content: '답: $x^2$ 와 $$\\sum evil$$ 그리고 $\\bad$ 끝 <scr' + 'ipt>window.hacked=1</scr' + 'ipt>' },
      ],
    };
    TW.driveMath.reset();
    await TW.drive.showThread('t-x');
    await settle();
    const dlg = lastDialog();
    eq($$('img, b, script, a', dlg).length, 0, 'no element from the text');
    check(text($('.selection', dlg)).includes('<img src=x'), 'selection shown as text');
    const answer = $$('.message-text', dlg)[1];
    const maths = $$('math', answer);
    eq(maths.length, 2, 'two formulas typeset, the broken one left as text');
    eq(maths.map((m) => m.textContent), ['x^2', '\\sum evil'], 'formula text');
    eq(maths[1].getAttribute('display'), 'block', 'display math');
    eq($$('[onclick]', answer).length, 0, 'event attributes stripped');
    check(text(answer).includes('$\\bad$') && text(answer).includes('<scr' + 'ipt>'), 'the rest stays text: ' + text(answer));
    eq(window.mathOpts && window.mathOpts.trust, false, 'typeset without trust');
    eq(window.hacked, undefined, 'nothing ran');
    eq(fake.callsOf('drive_math_lib').length, 1, 'math script fetched');
    TW.dialogs.closeAll();
    await TW.drive.showThread('t-1');
    await settle();
    eq(fake.callsOf('drive_math_lib').length, 1, 'and only once');

    d.mathLib = '';
    TW.driveMath.reset();
    delete window.katex;
    TW.dialogs.closeAll();
    await TW.drive.showThread('t-x');
    await settle();
    const plain = $$('.message-text', lastDialog())[1];
    eq($$('math', plain).length, 0, 'without the script no math');
    check(text(plain).includes('$x^2$'), 'formulas stay as written');
  });

  test('drive math: formulas that define macros, overlong ones and those past the per-text cap stay as written', async () => {
    await driveIn({ open: false });
    TW.driveMath.reset();
    delete window.katex;
    check(await TW.driveMath.load(), 'math script loaded');
    const typeset = [];
    const real = window.katex.render;
    window.katex.render = (tex, el, opts) => { typeset.push(tex); return real(tex, el, opts); };
    try {
      const refusals = [
        ['\\def\\a{x}\\a', 'defines'], ['\\edef\\a{\\a\\a}', 'defines'], ['\\gdef\\b{1}', 'defines'],
        ['\\xdef\\b{1}', 'defines'], ['\\let\\a=\\b', 'defines'], ['\\futurelet\\a\\b\\c', 'defines'],
        ['\\newcommand{\\x}{1}', 'defines'], ['\\renewcommand\\x{1}', 'defines'], ['\\providecommand{\\x}{1}', 'defines'],
        ['\\DeclareMathOperator{\\sn}{sn}', 'defines'], ['\\newenvironment{e}{}{}', 'defines'],
        ['\\renewenvironment{e}{}{}', 'defines'], ['\\global\\x', 'defines'], ['\\long\\x', 'defines'],
        ['x \\def', 'defines'], ['\\def1', 'defines'],
        ['x^2', null], ['\\leftarrow', null], ['\\letter', null], ['\\deff', null], ['\\def@x', null], ['\\lett', null],
        ['x'.repeat(1000), null], ['x'.repeat(1001), 'length'], ['가'.repeat(1000), null], ['가'.repeat(1001), 'length'],
        [null, null],
      ];
      for (const [tex, want] of refusals) eq(TW.driveMath.refusal(tex), want, JSON.stringify(tex).slice(0, 40));

      // A macro that doubles itself 17 times: never handed to the script, shown as written.
      const bomb = '$\\def\\a{x}\\edef\\a{\\a\\a}' + '\\edef\\a{\\a\\a}'.repeat(16) + '\\a$';
      const node = TW.driveMath.render(document.createElement('div'), 'a $x^2$ b ' + bomb + ' c');
      eq(typeset, ['x^2'], 'only the harmless formula typeset');
      eq($$('math', node).length, 1, 'one formula typeset');
      check(text(node).includes(bomb), 'the defining formula stays as written');
      eq(window.mathOpts.maxExpand, TW.driveMath.MAX_EXPAND, 'the expansion limit given');
      eq(window.mathOpts.trust, false, 'without trust');
      const macros = window.mathOpts.macros;
      eq(macros, {}, 'a macro table of its own');
      TW.driveMath.render(document.createElement('div'), '$y$');
      check(window.mathOpts.macros !== macros, 'a fresh table for every formula');

      // At most MAX_FORMULAS formulas of one text are typeset; the rest stay as written.
      typeset.length = 0;
      const many = [];
      for (let i = 0; i <= TW.driveMath.MAX_FORMULAS; i += 1) many.push('$y_{' + i + '}$');
      const capped = TW.driveMath.render(document.createElement('div'), many.join(' '));
      eq(typeset.length, TW.driveMath.MAX_FORMULAS, 'formulas typeset');
      eq($$('math', capped).length, TW.driveMath.MAX_FORMULAS, 'formulas shown typeset');
      check(text(capped).endsWith(many[many.length - 1]), 'the one past the cap stays as written');
      // A refused formula counts towards the cap like any other.
      typeset.length = 0;
      TW.driveMath.render(document.createElement('div'), Array(TW.driveMath.MAX_FORMULAS).fill(bomb).join(' ') + ' $z$');
      eq(typeset, [], 'nothing past the cap');
    } finally {
      window.katex.render = real;
    }
  });

  test('drive: math delimiters split answers into text and formulas', async () => {
    const cases = [
      ['no math here', [[false, 'no math here']]],
      ['a $x$ b', [[false, 'a '], [true, 'x', false], [false, ' b']]],
      ['$$E=mc^2$$', [[true, 'E=mc^2', true]]],
      ['\\(a\\) and \\[b\\]', [[true, 'a', false], [false, ' and '], [true, 'b', true]]],
      ['costs $5 and $10', [[false, 'costs $5 and $10']]],
      ['$ spaced $', [[false, '$ spaced $']]],
      ['', []],
    ];
    for (const [input, want] of cases) {
      eq(TW.driveMath.split(input).map((p) => (p.math ? [true, p.text, p.display] : [false, p.text])), want, JSON.stringify(input));
    }
    // The delimiters as one pattern, the way they are defined: the split must agree with it on
    // every text, however it finds them.
    const pattern = (text) => {
      const parts = [];
      const re = /\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]|\\\(([\s\S]+?)\\\)|\$([^\s$](?:(?:\\\$|[^$\n])*?[^\s$\\])?)\$(?!\d)/g;
      let at = 0;
      let m;
      while ((m = re.exec(text)) !== null) {
        if (m.index > at) parts.push({ math: false, text: text.slice(at, m.index) });
        parts.push({ math: true, text: m[1] || m[2] || m[3] || m[4], display: m[1] !== undefined || m[2] !== undefined, raw: m[0] });
        at = re.lastIndex;
      }
      if (at < text.length) parts.push({ math: false, text: text.slice(at) });
      return parts;
    };
    const tricky = ['$a$', '$a$5', '$ab$', '$a b$', '$a $', '$ a$', '$$a$$', '$$$$', '$$$$$', '$$a$', '\\[a\\]\\]', '\\[\\]',
      '\\(\\)x\\)', '$a\\$b$', '$a\\$$', '$\\$x$', '$a\nb$', '$a\\$\nb$', 'x $y$ z $$w$$ \\(v\\)', '$a$$b$', '$$a$$$b$',
      '$a\\', '\\[$a$', '$\\[a\\]$', 'a$b$c$d$e', '$5$ and $x$9', '$x$ $'];
    for (const t of tricky) eq(TW.driveMath.split(t), pattern(t), 'as the pattern: ' + JSON.stringify(t));
    // Random texts of the characters that matter, with a fixed seed.
    let seed = 12345;
    const next = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed; };
    const alphabet = ['$', '$', '\\', '[', ']', '(', ')', 'a', 'b', ' ', '\n', '5'];
    for (let n = 0; n < 3000; n += 1) {
      let t = '';
      for (let k = next() % 14; k > 0; k -= 1) t += alphabet[next() % alphabet.length];
      eq(TW.driveMath.split(t), pattern(t), 'as the pattern: ' + JSON.stringify(t));
    }
    // Delimiters left open by the thousand: one pass over the text, which stays text.
    const open = '\\['.repeat(128000);
    eq(TW.driveMath.split(open), [{ math: false, text: open }], '256,000 characters of unclosed \\[');
    const dollars = '$a\\'.repeat(128 * 1024 / 3);
    eq(TW.driveMath.split(dollars).length, 1, '128 KiB of $a\\');
    const parens = 'x \\( '.repeat(40000) + '$y$';
    eq(TW.driveMath.split(parens).slice(-1), [{ math: true, text: 'y', display: false, raw: '$y$' }], 'a formula after them');
    eq(TW.driveMath.split(null), [], 'not text');
    eq(TW.driveMath.scriptText('"abc"'), 'abc', 'a JSON string');
    eq(TW.driveMath.scriptText('window.x=1'), 'window.x=1', 'raw text');
    eq(TW.driveMath.scriptText({ ok: true, data: 'y' }), 'y', 'an envelope');
    eq(TW.driveMath.scriptText({ ok: false }), '', 'a failure');
  });
})();
