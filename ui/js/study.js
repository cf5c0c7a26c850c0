// Study: one word at a time, "알아요" / "몰라요" saved as a review, with each save's status.
// Keys: Space turns the card, → 알아요, ← 몰라요; → and ← wherever the focus is but a text field.
// The account's view settings {mode, front, back} (get_view_settings / set_view_settings; null is
// the defaults) decide how a card shows: mode "flip" hides the back until it is turned, "open" shows
// both sides; front "word" or "meaning" is the side shown first; back "detailed" adds the stored
// details to the back, "brief" leaves them out.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, replace, number, arrow } = TW.dom;
  const call = TW.client.call;
  const STATE_CHUNK = 1000; // ids per review_states call
  const ORDER = { unknown: 0, new: 1, known: 2 };

  const VIEW_CHOICES = {
    mode: [['flip', '카드 뒤집기'], ['open', '모두 펼치기']],
    front: [['word', '단어'], ['meaning', '뜻']],
    back: [['detailed', '자세히'], ['brief', '간단히']],
  };
  const VIEW_LABELS = { mode: '보기', front: '앞면', back: '뒷면' };
  const DEFAULT_VIEW = { mode: 'flip', front: 'word', back: 'detailed' };

  // The stored record as the page uses it: each field one of its choices, else its default.
  function viewOf(stored) {
    const out = Object.assign({}, DEFAULT_VIEW);
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return out;
    for (const key of Object.keys(DEFAULT_VIEW)) if (VIEW_CHOICES[key].some(([v]) => v === stored[key])) out[key] = stored[key];
    return out;
  }

  // `roundFolder`: the scope the words of the round on screen were read for; `resume`: the round a
  // page loaded again comes back to ({folderId, seen}), until its scope is read.
  const state = { folderId: null, roundFolder: undefined, choices: [], words: [], states: {}, at: 0, revealed: false, saves: [], loading: false, seq: 0, resume: null, view: Object.assign({}, DEFAULT_VIEW), viewRead: false, viewSeq: 0 };
  let els = null;

  function mount(root) {
    const scope = h('select', { class: 'field', 'aria-label': '학습 범위' });
    scope.addEventListener('change', () => {
      // options carry their index: folder ids go back to the host as they came, not as text
      const choice = state.choices[Number(scope.value)];
      state.folderId = choice ? choice.value : null;
      load();
    });
    const view = {};
    for (const key of Object.keys(DEFAULT_VIEW)) {
      view[key] = h('select', { class: 'field', 'aria-label': '학습 ' + VIEW_LABELS[key], 'data-view': key },
        VIEW_CHOICES[key].map(([value, label]) => h('option', { value }, label)));
      view[key].addEventListener('change', () => setView(key, view[key].value));
    }
    els = {
      scope,
      view,
      hint: h('p', { class: 'sub' }),
      // the sign that a changed view setting was kept with the account
      viewSaved: h('span', { class: 'view-saved', role: 'status', 'aria-live': 'polite' }),
      card: h('div', { class: 'study-card-slot' }),
      saves: h('ul', { class: 'saves', 'aria-label': '답한 단어' }),
    };
    const section = h('section', { class: 'study' },
      h('div', { class: 'pane-head' },
        h('div', { class: 'pane-title' }, h('h2', null, '학습'), els.hint),
        h('div', { class: 'study-controls' },
          h('label', { class: 'inline-label' }, '범위 ', scope),
          h('div', { class: 'study-view', role: 'group', 'aria-label': '보기 설정' },
            Object.keys(DEFAULT_VIEW).map((key) => h('label', { class: 'inline-label' }, VIEW_LABELS[key] + ' ', view[key]))),
          els.viewSaved)),
      els.card,
      h('h3', { class: 'group' }, '답한 단어'),
      els.saves);
    els.section = section;
    replace(root, section);
  }

  function showView() {
    if (!els) return;
    for (const key of Object.keys(DEFAULT_VIEW)) els.view[key].value = state.view[key];
    const turn = state.view.front === 'meaning' ? '단어 보기' : '뜻 보기';
    replace(els.hint, '모르는 단어부터 보여요. ', state.view.mode === 'flip' ? 'Space: ' + turn + ' · ' : '', arrow('→'), ': 알아요 · ', arrow('←'), ': 몰라요');
  }

  // The account's settings, read once per sign-in; a failed read keeps what the page shows.
  function readView() {
    if (state.viewRead) return Promise.resolve();
    const seq = state.viewSeq;
    return call('get_view_settings', []).then((result) => {
      if (seq !== state.viewSeq || !result.ok) return;
      state.viewRead = true;
      state.view = viewOf(result.data);
      showView();
    });
  }

  // One choice changed: the whole record is stored; the card follows at once.
  function setView(key, value) {
    const before = state.view;
    const next = viewOf(Object.assign({}, state.view, { [key]: value }));
    state.view = next;
    state.viewSeq += 1;
    showView();
    viewSign('저장 중…', 'saving');
    // the card follows without taking the focus from the setting being chosen
    if (state.words.length && state.at < state.words.length) { state.revealed = false; renderCard(true); }
    return call('set_view_settings', [next]).then((result) => {
      if (result.ok) { state.viewRead = true; if (state.view === next) viewSign('보기 설정을 저장했어요', 'ok'); return result; }
      if (result.stale) return result;
      if (state.view === next) viewSign('', '');
      if (state.view === next) { state.view = before; showView(); if (state.words.length && state.at < state.words.length) renderCard(true); }
      TW.notify.toast('보기 설정을 저장하지 못했어요. ' + result.text, 'error');
      return result;
    });
  }

  let signTimer = null;
  function viewSign(text, kind) {
    if (!els) return;
    if (signTimer !== null) clearTimeout(signTimer);
    signTimer = null;
    els.viewSaved.className = 'view-saved ' + kind;
    replace(els.viewSaved, text ? [kind === 'ok' ? '✓ ' : '', text] : '');
    if (kind === 'ok') signTimer = setTimeout(() => { signTimer = null; replace(els.viewSaved); }, 4000);
  }

  function fillScope() {
    const lib = TW.library;
    state.choices = lib.state.tree ? lib.folderChoices(null) : [{ value: null, label: '' }];
    replace(els.scope, state.choices.map((c, i) => h('option', { value: String(i) }, i === 0 ? '모든 단어' : c.label)));
    const at = state.choices.findIndex((c) => c.value === state.folderId);
    if (at < 0) state.folderId = null;
    els.scope.value = String(at < 0 ? 0 : at);
  }

  function load() {
    const seq = ++state.seq;
    const folderId = state.folderId;
    state.loading = true;
    replace(els.card, h('p', { class: 'loading' }, '단어를 불러오고 있어요…'));
    return call('words_in_scope', [folderId]).then((result) => {
      if (seq !== state.seq) return result;
      if (!result.ok) { state.loading = false; if (!result.stale) showError('단어를 불러오지 못했어요. ' + result.text); return result; }
      const words = Array.isArray(result.data && result.data.words) ? result.data.words.filter((w) => w && w.word_id !== undefined) : [];
      state.capped = result.data && result.data.capped === true;
      return loadStates(words.map((w) => w.word_id)).then((states) => {
        if (seq !== state.seq) return result;
        state.loading = false;
        state.states = states;
        const sorted = words.slice().sort((a, b) => (ORDER[(states[String(a.word_id)] || {}).status] ?? 1) - (ORDER[(states[String(b.word_id)] || {}).status] ?? 1));
        const resume = state.resume && state.resume.folderId === folderId ? state.resume : null;
        state.resume = null;
        const round = resume ? resumed(sorted, resume.seen) : { words: sorted, at: 0 };
        state.words = round.words;
        state.at = round.at;
        state.roundFolder = folderId;
        state.revealed = false;
        renderCard();
        keep();
        return result;
      });
    });
  }

  // The round a page loaded again comes back to: the words it had shown, in their order, then the
  // rest in the order a new round gives them (the rest's review states have not changed since, and
  // the sort keeps the scope's order among equals, so they come as they would have come). Words
  // gone meanwhile are left out.
  function resumed(sorted, seen) {
    const left = new Map(sorted.map((w) => [String(w.word_id), w]));
    const first = [];
    for (const id of seen) {
      const w = left.get(String(id));
      if (w) { first.push(w); left.delete(String(id)); }
    }
    return { words: first.concat(sorted.filter((w) => left.has(String(w.word_id)))), at: first.length };
  }

  // ---- the place kept for a page loaded again (TW.app.remember) ----------------------------------

  const SEEN_MAX = 1000;  // a round holds at most the thousand words a scope reads
  const SAVES_MAX = 30;   // answers listed
  const ID_MAX = 200;
  const LEMMA_MAX = 200;
  const NOTE_MAX = 500;
  const isId = (v) => (typeof v === 'string' && v.length <= ID_MAX) || (typeof v === 'number' && Number.isFinite(v));
  const keep = () => { if (TW.app) TW.app.remember(); };

  // Study's part of the place: the scope, the words of its round already answered, and the answers.
  function place() {
    const current = !state.loading && state.roundFolder === state.folderId;
    return {
      folderId: state.resume ? state.resume.folderId : state.folderId,
      seen: state.resume ? state.resume.seen : current ? state.words.slice(0, Math.min(state.at, SEEN_MAX)).map((w) => w.word_id) : [],
      saves: state.saves.slice(0, SAVES_MAX).map((e) => ({
        id: e.word.word_id, lemma: String(e.word.lemma || '').slice(0, LEMMA_MAX), known: e.isKnown, state: e.state,
        op: e.operationId, note: typeof e.text === 'string' ? e.text.slice(0, NOTE_MAX) : null,
      })),
    };
  }

  // One answer as it was kept; null when anything in it is not as `place` writes it. A save whose
  // answer never came (the page went while it was on its way) may or may not have landed: it is
  // unconfirmed, to be asked about when its operation is known.
  function savedEntry(x) {
    if (!x || typeof x !== 'object' || !isId(x.id) || typeof x.lemma !== 'string' || x.lemma.length > LEMMA_MAX ||
        typeof x.known !== 'boolean' || !Object.prototype.hasOwnProperty.call(SAVE_LABELS, x.state)) return null;
    if (x.op !== null && !(typeof x.op === 'string' && x.op.length <= ID_MAX)) return null;
    if (x.note !== null && !(typeof x.note === 'string' && x.note.length <= NOTE_MAX)) return null;
    const lost = x.state === 'saving' || x.state === 'checking';
    return {
      word: { word_id: x.id, lemma: x.lemma }, isKnown: x.known, state: lost ? 'unconfirmed' : x.state, operationId: x.op,
      text: lost ? '답을 받기 전에 화면을 다시 불러왔어요. 저장됐는지 확인해 주세요.' : x.note, node: null,
    };
  }

  // Back at a place kept earlier: the scope (when the tree still has it), the round once that scope
  // is read, and the answers listed.
  function setPlace(p) {
    if (!p || typeof p !== 'object' || (p.folderId !== null && !isId(p.folderId))) return;
    const seen = Array.isArray(p.seen) && p.seen.length <= SEEN_MAX && p.seen.every(isId) ? p.seen.slice() : [];
    state.folderId = p.folderId;
    state.resume = { folderId: p.folderId, seen };
    state.saves = Array.isArray(p.saves) ? p.saves.slice(0, SAVES_MAX).map(savedEntry).filter(Boolean) : [];
  }

  // Review states in chunks; a failed chunk leaves its words as new.
  function loadStates(ids) {
    const chunks = [];
    for (let i = 0; i < ids.length; i += STATE_CHUNK) chunks.push(ids.slice(i, i + STATE_CHUNK));
    return Promise.all(chunks.map((chunk) => call('review_states', [chunk]))).then((results) => {
      const map = {};
      for (const r of results) if (r.ok && r.data && typeof r.data === 'object') Object.assign(map, r.data);
      return map;
    });
  }

  function showError(text) {
    replace(els.card, h('div', { class: 'msg error', role: 'alert' }, text, h('button', { type: 'button', class: 'btn small', onclick: load }, '다시 시도')));
  }

  const STATUS = { known: '알아요', unknown: '몰라요', new: '처음' };

  function renderCard(keepFocus) {
    if (!state.words.length) {
      replace(els.card, h('div', { class: 'empty' },
        h('p', { class: 'empty-title' }, '학습할 단어가 없어요'),
        h('p', null, '단어 감지를 켜고 영어 글에서 단어를 모아 보세요. 다른 폴더를 범위로 골라도 돼요.')));
      return;
    }
    if (state.at >= state.words.length) {
      replace(els.card, h('div', { class: 'empty' },
        h('p', { class: 'empty-title' }, '이번 학습을 다 했어요'),
        h('p', null, number(state.words.length) + '개 단어를 봤어요.'),
        h('button', { type: 'button', class: 'btn primary', onclick: load }, '처음부터 다시')));
      els.card.querySelector('button').focus();
      return;
    }
    const w = state.words[state.at];
    const st = state.states[String(w.word_id)] || { status: 'new', wrong_count: 0 };
    const v = state.view;
    const open = v.mode === 'open';
    const wordSide = () => [h('p', { class: 'study-lemma' }, String(w.lemma || '')), w.phonetic ? h('p', { class: 'phonetic ipa' }, String(w.phonetic)) : null];
    const front = h('div', { class: 'study-front' }, v.front === 'meaning' ? meaningFront(w) : wordSide());
    const back = h('div', { class: 'study-meaning', hidden: !(open || state.revealed) });
    const reveal = h('button', { type: 'button', class: 'btn', hidden: open || state.revealed }, (v.front === 'meaning' ? '단어 보기' : '뜻 보기') + ' (Space)');
    const unknown = h('button', { type: 'button', class: 'btn big unknown' }, '몰라요 ', arrow('←'));
    const known = h('button', { type: 'button', class: 'btn big known primary' }, '알아요 ', arrow('→'));
    const turn = () => showBack(w, back, reveal, v.front === 'meaning' ? wordSide() : null);
    reveal.addEventListener('click', () => {
      // the turn button goes away: the focus stays on the card, where → and ← are heard
      turn();
      card.focus();
    });
    unknown.addEventListener('click', () => answer(false));
    known.addEventListener('click', () => answer(true));
    const card = h('div', { class: 'study-card', tabindex: '-1', 'aria-label': '학습 카드' },
        h('p', { class: 'study-progress' }, number(state.at + 1) + ' / ' + number(state.words.length) + (state.capped ? ' (1,000개까지)' : ''),
          h('span', { class: 'badge ' + (st.status || 'new') }, STATUS[st.status] || STATUS.new),
          st.wrong_count > 0 ? h('span', { class: 'muted' }, ' 틀린 횟수 ' + number(st.wrong_count)) : null),
        front,
        reveal,
        back,
        h('div', { class: 'study-actions' }, unknown, known));
    replace(els.card, card);
    if (v.front === 'meaning' && !w.korean) fillDetails(w, front, true);
    if (open || state.revealed) turn();
    // a shown back leaves the card focused, not a button that Space would press (a review saved by
    // a second Space)
    if (!keepFocus) (open || state.revealed ? card : reveal).focus();
  }

  // The meaning as the front of a card: the Korean gloss, or the stored details when it has none.
  function meaningFront(w) {
    return w.korean ? h('p', { class: 'korean study-gloss' }, String(w.korean)) : h('p', { class: 'loading' }, '뜻을 불러오고 있어요…');
  }

  // The back of the card: the word when the meaning was the front, else the gloss; the stored
  // details unless the back is brief.
  function showBack(w, back, reveal, wordSide) {
    state.revealed = true;
    reveal.hidden = true;
    back.hidden = false;
    const gloss = !wordSide && w.korean ? h('p', { class: 'korean big-text' }, String(w.korean)) : null;
    replace(back, wordSide ? h('div', { class: 'study-back-word' }, wordSide) : null, gloss);
    // Without a gloss the details stand in for it: on the front already, or on a brief back.
    if (wordSide && !w.korean) return;
    if (state.view.back === 'detailed' || !w.korean) fillDetails(w, back, false);
  }

  // The stored details of the word appended to `into` (`only`: they replace its loading line).
  function fillDetails(w, into, only) {
    const loading = only ? into.querySelector('.loading') : into.appendChild(h('p', { class: 'loading' }, '자세한 뜻을 불러오고 있어요…'));
    return Promise.all([TW.library.contentLabels(), call('word_details', [[w.word_id]])]).then(([labels, result]) => {
      if (!into.isConnected) return;
      if (loading) loading.remove();
      if (result.ok) into.appendChild(TW.library.detailsView(result.data && result.data[String(w.word_id)], labels));
      else if (only) into.appendChild(h('p', { class: 'muted' }, '저장된 뜻이 없어요.'));
    });
  }

  // Saves the review and moves on at once; the save's outcome shows in the list below.
  function answer(isKnown) {
    const w = state.words[state.at];
    if (!w) return;
    const entry = { word: w, isKnown, state: 'saving', operationId: null, node: null };
    state.saves.unshift(entry);
    if (state.saves.length > SAVES_MAX) state.saves.length = SAVES_MAX;
    state.at += 1;
    state.revealed = false;
    drawSaves();
    renderCard();
    return save(entry);
  }

  function save(entry) {
    entry.state = 'saving';
    drawSaves();
    return call('save_review', [entry.isKnown, entry.word.word_id]).then((result) => {
      if (result.ok) {
        entry.state = 'saved';
        state.states[String(entry.word.word_id)] = { status: entry.isKnown ? 'known' : 'unknown', wrong_count: 0 };
      } else {
        entry.state = result.errorClass === 'save' ? 'unconfirmed' : 'failed';
        entry.operationId = result.save && typeof result.save.operation_id === 'string' ? result.save.operation_id : null;
        entry.text = result.text;
      }
      drawSaves();
      return result;
    });
  }

  // Asks the save registry how an unconfirmed save ended.
  function check(entry) {
    entry.state = 'checking';
    drawSaves();
    return call('save_status', [entry.operationId]).then((result) => {
      if (result.ok && result.data && result.data.state === 'confirmed') entry.state = 'saved';
      else if (result.ok && result.data && result.data.state === 'failed_terminal') { entry.state = 'failed'; entry.text = '저장하지 못했어요. 다시 저장해 주세요.'; }
      else if (result.ok) { entry.state = 'unconfirmed'; entry.text = '아직 저장 중이에요. 조금 뒤에 다시 확인해 주세요.'; }
      else { entry.state = 'unconfirmed'; entry.text = result.text; }
      drawSaves();
      return result;
    });
  }

  const SAVE_LABELS = { saving: '저장 중…', checking: '확인 중…', saved: '저장됨', unconfirmed: '확인 안 됨', failed: '저장 못 함' };

  function drawSaves() {
    keep();
    if (!els) return;
    if (!state.saves.length) { replace(els.saves, h('li', { class: 'muted' }, '아직 답한 단어가 없어요. 알아요나 몰라요를 고르면 제대로 저장됐는지 여기에 보여요.')); return; }
    replace(els.saves, state.saves.map((entry) => {
      const actions = [];
      if (entry.state === 'unconfirmed' && entry.operationId) actions.push(h('button', { type: 'button', class: 'btn small', onclick: () => check(entry) }, '상태 확인'));
      // an unconfirmed save may still land: only one whose outcome cannot be asked is sent again
      if (entry.state === 'failed' || (entry.state === 'unconfirmed' && !entry.operationId)) actions.push(h('button', { type: 'button', class: 'btn small', onclick: () => save(entry) }, '다시 저장'));
      return h('li', { class: 'save-row ' + entry.state },
        h('span', { class: 'lemma' }, String(entry.word.lemma || '')),
        h('span', { class: 'muted' }, entry.isKnown ? '알아요' : '몰라요'),
        h('span', { class: 'save-state' }, SAVE_LABELS[entry.state]),
        entry.text && entry.state !== 'saved' ? h('span', { class: 'save-note' }, entry.text) : null,
        actions);
    }));
  }

  // A field that takes typed text: its keys stay its own.
  function typesText(node) {
    if (!node || node.nodeType !== 1) return false;
    if (node.isContentEditable || node.tagName === 'TEXTAREA') return true;
    return node.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(node.type);
  }

  // While the study screen shows a card and no text field has the focus, → and ← answer wherever
  // the focus is: on the page's background after the click that brought the window back, on a
  // view setting just changed (its arrows would only step the choice), on a menu item. Space
  // turns the card from inside the study screen or with the focus nowhere; on a select it opens
  // the select.
  function onKey(event) {
    if (!els || !TW.app || TW.app.state.screen !== 'study') return;
    if (TW.dialogs.count() || event.altKey || event.ctrlKey || event.metaKey || typesText(event.target)) return;
    if (!els.card.querySelector('.study-card') || !state.words.length || state.at >= state.words.length) return;
    if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
      event.preventDefault();
      answer(event.key === 'ArrowRight');
    } else if (event.key === ' ' && !state.revealed && state.view.mode === 'flip' && event.target.tagName !== 'SELECT' &&
               (event.target === document.body || els.section.contains(event.target))) {
      event.preventDefault();
      const reveal = els.card.querySelector('.study-card > button.btn:not(.big)');
      if (reveal) reveal.click();
    }
  }

  document.addEventListener('keydown', onKey);

  TW.screens = TW.screens || {};
  TW.screens.study = {
    title: '학습',
    mount,
    show(options) {
      if (options && Object.prototype.hasOwnProperty.call(options, 'folderId')) state.folderId = options.folderId;
      const ready = TW.library.state.tree ? Promise.resolve() : TW.library.load();
      showView();
      return ready.then(() => readView()).then(() => { fillScope(); drawSaves(); return load(); });
    },
  };
  TW.study = {
    state, answer, check, load, setView, viewOf, place, setPlace, DEFAULT_VIEW,
    reset() { state.words = []; state.saves = []; state.folderId = null; state.roundFolder = undefined; state.resume = null; state.seq += 1; state.view = Object.assign({}, DEFAULT_VIEW); state.viewRead = false; state.viewSeq += 1; showView(); },
  };
})();
