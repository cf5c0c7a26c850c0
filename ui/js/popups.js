// Custom popups: the list with each popup's switch, the editor (contents in card order, options
// within their ranges, saving to the word list), delete, and "make from a description" through
// the builder: its proposal opens in the same editor with its warnings, and only what the user
// confirms is saved.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, replace, number, arrow } = TW.dom;
  const call = TW.client.call;
  const NAME_MAX = 40;
  const WIDTH_LABELS = { narrow: '좁게', normal: '보통', wide: '넓게' };

  const state = { items: [], contents: null, options: null };
  let els = null;

  function mount(root) {
    const describe = h('textarea', { class: 'field', rows: 3, maxlength: 500, placeholder: '예: 한글 뜻만 조금 더 오래 보여 줘', 'aria-label': '만들고 싶은 팝업 설명' });
    const make = h('button', { type: 'button', class: 'btn primary' }, 'AI로 만들기');
    const builderMsg = TW.notify.line();
    const progress = h('div', { class: 'progress', hidden: true }, h('div', { class: 'progress-bar indeterminate' }), h('span', { class: 'muted' }));
    make.addEventListener('click', () => propose(describe, make, builderMsg, progress));
    describe.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) { event.preventDefault(); make.click(); }
    });
    els = { list: h('div', { class: 'pane-body' }), describe, builderMsg };
    replace(root, h('section', { class: 'popups' },
      h('div', { class: 'pane-head' },
        h('div', { class: 'pane-title' }, h('h2', null, '커스텀 팝업'), h('p', { class: 'sub' }, '단어나 문장을 선택하고 ', TW.dom.gesture(), ' 톡 하면 뜨는 카드예요. 켜 둔 팝업만 보여요.')),
        h('div', { class: 'toolbar' }, h('button', { type: 'button', class: 'btn small', onclick: () => edit(null) }, '직접 만들기'))),
      h('div', { class: 'builder card-box' },
        h('h3', { class: 'group' }, '설명으로 만들기'),
        h('p', { class: 'muted' }, '원하는 팝업을 한국어로 써 주세요. AI가 제안하면 확인하고 고친 뒤 저장해요. (설정의 Gemini API 키가 필요해요 · Ctrl+Enter)'),
        describe, h('div', { class: 'row gap' }, make), progress, builderMsg.node),
      els.list));
  }

  function registry() {
    if (state.contents && state.options) return Promise.resolve(true);
    return Promise.all([call('list_content_types', []), call('list_options', [])]).then(([contents, options]) => {
      if (contents.ok && Array.isArray(contents.data)) state.contents = contents.data.filter((c) => c && typeof c.id === 'string');
      if (options.ok && Array.isArray(options.data)) state.options = options.data.filter((o) => o && typeof o.id === 'string');
      return Boolean(state.contents && state.options);
    });
  }

  // The builder's last failure (no key, say) is about that try only: it goes when the list is
  // read again (after another popup was saved) and when the screen is shown again.
  function load() {
    if (!els.proposing) els.builderMsg.clear();
    replace(els.list, h('p', { class: 'loading' }, '팝업 목록을 불러오고 있어요…'));
    return Promise.all([registry(), call('list_assistants', [])]).then(([, result]) => {
      if (!result.ok) {
        if (!result.stale) replace(els.list, h('div', { class: 'msg error', role: 'alert' }, '팝업 목록을 불러오지 못했어요. ' + result.text, h('button', { type: 'button', class: 'btn small', onclick: load }, '다시 시도')));
        return result;
      }
      state.items = Array.isArray(result.data) ? result.data.filter((a) => a && a.id !== undefined) : [];
      renderList();
      return result;
    });
  }

  function label(id) {
    const c = (state.contents || []).find((x) => x.id === id);
    return c ? String(c.label) : String(id);
  }

  // Which capture a content shows on: a word's contents only on a word, a sentence's on a sentence.
  const INPUT_TAGS = { word: ['단어용', '단어를 톡 했을 때만 보여요'], raw_text: ['문장용', '문장을 톡 했을 때만 보여요'] };
  function inputTag(id) {
    const c = (state.contents || []).find((x) => x.id === id);
    const tag = c && INPUT_TAGS[c.input];
    return tag ? h('span', { class: 'input-tag ' + c.input, title: tag[1] }, tag[0]) : null;
  }

  function optionSummary(options) {
    const o = options || {};
    const parts = [];
    if (typeof o.duration === 'number') parts.push(o.duration + '초');
    if (typeof o.width === 'string') parts.push('폭 ' + (WIDTH_LABELS[o.width] || o.width));
    if (typeof o.opacity === 'number') parts.push('불투명도 ' + o.opacity + '%');
    return parts.join(' · ');
  }

  function renderList() {
    if (!state.items.length) {
      replace(els.list, h('div', { class: 'empty' }, h('p', { class: 'empty-title' }, '팝업이 없어요'),
        h('p', null, '"직접 만들기"나 위의 설명으로 첫 팝업을 만들어 보세요. 팝업이 없으면 단어를 감지해도 카드가 뜨지 않아요.')));
      return;
    }
    replace(els.list, h('ul', { class: 'rows popup-list' }, state.items.map(row)));
  }

  function row(a) {
    const enabled = a.enabled !== false;
    const sw = h('button', { type: 'button', class: 'switch', role: 'switch', 'aria-checked': enabled ? 'true' : 'false', 'aria-label': String(a.name) + ' 켜기' }, h('span', { class: 'knob' }));
    sw.addEventListener('click', () => {
      sw.disabled = true;
      call('toggle_assistant', [a.id, !enabled]).then((result) => {
        sw.disabled = false;
        if (result.ok) { a.enabled = !enabled; renderList(); TW.notify.toast('"' + String(a.name) + '" 팝업을 ' + (a.enabled ? '켰어요.' : '껐어요.'), 'ok'); }
        else if (!result.stale) TW.notify.toast(result.text, 'error');
      });
    });
    const contents = Array.isArray(a.contents) ? a.contents : [];
    return h('li', { class: 'popup-row' + (enabled ? '' : ' off') },
      sw,
      h('div', { class: 'row-text' },
        h('span', { class: 'row-main' }, String(a.name)),
        h('span', { class: 'row-meta' }, contents.length ? contents.map((id, i) => [i ? [' ', arrow('→'), ' '] : null, label(id)]) : '내용 없음',
          a.save !== false ? ' · 단어장에 저장' : ' · 저장 안 함',
          optionSummary(a.options) ? ' · ' + optionSummary(a.options) : '')),
      h('button', { type: 'button', class: 'btn small', onclick: () => edit(a) }, '편집'),
      h('button', { type: 'button', class: 'btn small danger', onclick: () => remove(a) }, '삭제'));
  }

  function remove(a) {
    TW.dialogs.confirm({ title: '팝업 삭제', text: '"' + String(a.name) + '" 팝업을 삭제할까요? 팝업은 휴지통에 남지 않아요.', okLabel: '삭제', danger: true }).then((yes) => {
      if (!yes) return;
      call('delete_assistant', [a.id]).then((result) => {
        if (result.ok) { TW.notify.toast('팝업을 삭제했어요.', 'ok'); load(); }
        else if (!result.stale) TW.notify.toast(result.text, 'error');
      });
    });
  }

  // ---- builder --------------------------------------------------------------------------------

  function propose(describe, button, msg, progress) {
    const text = describe.value.trim();
    if (!text) { msg.show(TW.messages.text('invalid_description'), 'error'); describe.focus(); return Promise.resolve(null); }
    msg.clear();
    progress.hidden = false;
    if (els) els.proposing = true;
    const started = Date.now();
    const counter = progress.querySelector('span');
    replace(counter, 'AI가 팝업을 만들고 있어요… (최대 30초)');
    const tick = setInterval(() => replace(counter, 'AI가 팝업을 만들고 있어요… ' + Math.floor((Date.now() - started) / 1000) + '초 (최대 30초)'), 1000);
    return TW.notify.busy(button, '만드는 중…', Promise.all([registry(), call('propose_custom', [text])])).then(([, result]) => {
      clearInterval(tick);
      progress.hidden = true;
      if (els) els.proposing = false;
      if (!result.ok) { if (!result.stale) msg.show(result.text, 'error'); return result; }
      const p = result.data || {};
      if (p.status === 'ok' && p.ok !== false) { edit(null, p); return result; }
      if (p.status === 'rejected') msg.show(typeof p.reason === 'string' && p.reason ? p.reason : TW.messages.text('no_call'), 'error');
      else if (p.status === 'no_key') {
        msg.show(TW.messages.text('no_key'), 'error');
        msg.node.appendChild(h('button', { type: 'button', class: 'btn small', onclick: () => TW.app.go('settings') }, '설정으로'));
      } else if (p.status === 'no_db') msg.show(TW.messages.text('no_session'), 'error');
      else msg.show(TW.messages.text(typeof p.reason === 'string' ? p.reason : p.status), 'error');
      return result;
    });
  }

  // ---- editor ---------------------------------------------------------------------------------

  // existing: an assistant record, or null for a new popup; proposal: the builder's record.
  function edit(existing, proposal) {
    return registry().then((ready) => {
      if (!ready) { TW.notify.toast('팝업 설정 목록을 불러오지 못했어요. ' + TW.messages.text('REQUEST_FAILED'), 'error'); return null; }
      return openEditor(existing, proposal);
    });
  }

  function openEditor(existing, proposal) {
    const source = existing || proposal || {};
    const chosen = (Array.isArray(source.contents) ? source.contents : []).filter((id) => state.contents.some((c) => c.id === id));
    const options = Object.assign({}, (existing ? existing.options : proposal && proposal.options) || {});
    const msg = TW.notify.line();
    const name = h('input', { type: 'text', class: 'field', maxlength: NAME_MAX, value: typeof source.name === 'string' ? source.name : '', autofocus: true });
    const nameNote = proposal && proposal.needs_name === true ? h('span', { class: 'hint warn' }, 'AI가 이름을 정하지 못했어요. 이름을 써 주세요.') : null;

    // contents in card order: checked ones first, in their order, with move buttons. A tick or an
    // untick numbers its row where it stands while the pointer or the focus is in the list, so the
    // row under the pointer is still the one it clicked; the rows take their order once both left.
    const order = chosen.slice();
    const contentBox = h('div', { class: 'contents-edit' });
    // a popup of sentence contents only shows on a sentence tap alone, and what it saves is the
    // sentence with its translation, kept with its source but not listed among the words
    const saveNote = h('p', { class: 'hint warn', hidden: true }, '문장용 내용만 고르면 이 팝업은 문장을 톡 했을 때만 떠요. 저장을 켜 두면 문장이 번역과 함께 그 출처에 저장되지만, 단어장의 단어 목록에는 보이지 않아요.');
    const rows = new Map();
    for (const c of state.contents) {
      const id = c.id;
      const box = h('input', { type: 'checkbox' });
      const up = h('button', { type: 'button', class: 'btn icon small', 'aria-label': label(id) + ' 위로' }, '▲');
      const down = h('button', { type: 'button', class: 'btn icon small', 'aria-label': label(id) + ' 아래로' }, '▼');
      const place = h('span', { class: 'content-no' });
      box.addEventListener('change', () => {
        const at = order.indexOf(id);
        if (box.checked && at < 0) order.push(id);
        if (!box.checked && at >= 0) order.splice(at, 1);
        changed();
      });
      const move = (step) => {
        const at = order.indexOf(id);
        if (at < 0 || at + step < 0 || at + step >= order.length) return;
        order.splice(at + step, 0, order.splice(at, 1)[0]);
        paint();
        arrange();
      };
      up.addEventListener('click', () => move(-1));
      down.addEventListener('click', () => move(1));
      rows.set(id, { node: h('div', { class: 'content-item', dataset: { content: id } }, h('label', null, box, ' ', place, String(c.label), ' ', inputTag(id)), up, down), box, up, down, place });
    }
    // What each row shows, where it stands.
    const paint = () => {
      saveNote.hidden = !order.length || order.some((id) => { const c = state.contents.find((x) => x.id === id); return !c || c.input !== 'raw_text'; });
      for (const [id, r] of rows) {
        const at = order.indexOf(id);
        r.node.classList.toggle('on', at >= 0);
        r.box.checked = at >= 0;
        replace(r.place, at >= 0 ? number(at + 1) + '. ' : '');
        r.up.disabled = at <= 0;
        r.down.disabled = at < 0 || at === order.length - 1;
      }
    };
    // The rows in card order: the chosen ones first, then the rest in the table's order; the focus stays where it was.
    let pending = false;
    let pointerIn = false;
    const arrange = () => {
      pending = false;
      const focused = contentBox.contains(document.activeElement) ? document.activeElement : null;
      const ids = order.concat(state.contents.map((c) => c.id).filter((id) => !order.includes(id)));
      ids.forEach((id, i) => { const n = rows.get(id).node; if (contentBox.children[i] !== n) contentBox.insertBefore(n, contentBox.children[i] || null); });
      if (focused && document.activeElement !== focused) focused.focus();
    };
    const changed = () => {
      paint();
      if (pointerIn || contentBox.matches(':hover') || contentBox.contains(document.activeElement)) pending = true;
      else arrange();
    };
    contentBox.addEventListener('pointerenter', () => { pointerIn = true; });
    contentBox.addEventListener('pointerleave', () => { pointerIn = false; if (pending) arrange(); });
    contentBox.addEventListener('focusout', (event) => { if (pending && !pointerIn && !contentBox.contains(event.relatedTarget)) arrange(); });
    paint();
    arrange();

    const optionRows = state.options.map((o) => optionField(o, options));

    // saving captured words: the builder may ask for an explicit answer
    const wantsConfirm = proposal && proposal.needs_save_confirm === true;
    const initialSave = existing ? existing.save !== false : proposal ? proposal.proposed_save !== false : true;
    const save = h('input', { type: 'checkbox', checked: initialSave });
    const saveAsk = wantsConfirm ? h('fieldset', { class: 'ask' },
      h('legend', null, '이 팝업으로 찾은 단어를 단어장에 저장할까요?'),
      h('label', null, h('input', { type: 'radio', name: 'save-ask', value: 'yes' }), ' 저장해요'),
      h('label', null, h('input', { type: 'radio', name: 'save-ask', value: 'no' }), ' 저장하지 않아요')) : null;

    const warnings = proposal && Array.isArray(proposal.warnings) && proposal.warnings.length
      ? h('ul', { class: 'warnings', role: 'note' }, proposal.warnings.filter((w) => typeof w === 'string').map((w) => h('li', null, w)))
      : null;

    const handle = TW.dialogs.open({
      title: existing ? '팝업 편집' : proposal ? 'AI 제안 확인' : '새 팝업',
      body: [
        proposal ? h('p', { class: 'muted' }, 'AI가 제안한 내용이에요. 확인하고 고친 뒤 저장해 주세요.') : null,
        warnings,
        h('label', { class: 'label' }, '이름 (' + NAME_MAX + '자까지)', name, nameNote),
        h('div', { class: 'label' }, '보여 줄 내용 (카드에 보일 순서)', contentBox),
        h('div', { class: 'options-edit' }, optionRows.map((r) => r.node)),
        saveAsk || h('label', { class: 'check' }, save, ' 이 팝업으로 찾은 단어를 단어장에 저장'),
        saveNote,
        msg.node,
      ],
      actions: [
        { label: '취소', value: null },
        { label: '저장', kind: 'primary', id: 'save', onclick: submit },
      ],
    });
    name.addEventListener('keydown', (event) => { if (event.key === 'Enter') { event.preventDefault(); submit(handle, handle.buttons.save); } });

    function submit(dlg, button) {
      const value = name.value.trim();
      if (!value) { msg.show('이름을 써 주세요.', 'error'); name.focus(); return; }
      if (value.length > NAME_MAX) { msg.show('이름은 ' + NAME_MAX + '자까지예요.', 'error'); name.focus(); return; }
      if (!order.length) { msg.show('보여 줄 내용을 하나 이상 골라 주세요.', 'error'); return; }
      const picked = {};
      for (const r of optionRows) {
        const v = r.read();
        if (v.error) { msg.show(v.error, 'error'); r.focus(); return; }
        if (v.value !== undefined) picked[r.id] = v.value;
      }
      let saveValue = save.checked;
      if (saveAsk) {
        const answer = saveAsk.querySelector('input:checked');
        if (!answer) { msg.show('단어를 저장할지 골라 주세요.', 'error'); saveAsk.querySelector('input').focus(); return; }
        saveValue = answer.value === 'yes';
      }
      const contents = order.slice();
      const op = existing
        ? call('update_assistant', [existing.id, value, saveValue, contents, picked])
        : call('save_assistant', [value, contents, picked, saveValue]);
      TW.notify.busy(button, '저장 중…', op).then((result) => {
        if (!result.ok) { if (!result.stale) msg.show(result.text, 'error'); if (existing) load(); return; }
        if (result.data && result.data.status === 'name_taken') {
          msg.show(TW.messages.text('name_taken'), 'error');
          name.focus();
          if (existing) load();
          return;
        }
        dlg.close(true);
        TW.notify.toast(existing ? '팝업을 저장했어요.' : '새 팝업을 만들었어요.', 'ok');
        if (proposal && els) els.describe.value = '';
        load();
      });
    }
    return handle;
  }

  // One option's field: off means the default (the option is left out of the popup).
  function optionField(o, current) {
    const has = Object.prototype.hasOwnProperty.call(current, o.id);
    const use = h('input', { type: 'checkbox', checked: has, 'aria-label': String(o.label) + ' 직접 정하기' });
    const fallback = has ? current[o.id] : o.default;
    let input;
    let shown = null;
    if (Array.isArray(o.choices)) {
      input = h('select', { class: 'field' }, o.choices.map((c) => h('option', { value: String(c), selected: String(c) === String(fallback) }, WIDTH_LABELS[c] || String(c))));
    } else if (o.id === 'opacity') {
      input = h('input', { type: 'range', min: o.min, max: o.max, step: 1, value: fallback });
      shown = h('span', { class: 'range-value' }, String(fallback) + '%');
      input.addEventListener('input', () => replace(shown, input.value + '%'));
    } else {
      input = h('input', { type: 'number', class: 'field narrow', min: o.min, max: o.max, step: o.id === 'duration' ? 0.5 : 1, value: fallback });
    }
    const range = typeof o.min === 'number' && typeof o.max === 'number' ? ' (' + o.min + '~' + o.max + ', 기본 ' + o.default + ')' : ' (기본 ' + (WIDTH_LABELS[o.default] || o.default) + ')';
    const sync = () => { input.disabled = !use.checked; };
    use.addEventListener('change', sync);
    sync();
    return {
      id: o.id,
      node: h('div', { class: 'option-row' }, h('label', { class: 'check' }, use, ' ', String(o.label)), input, shown, h('span', { class: 'muted' }, range)),
      focus: () => input.focus(),
      read() {
        if (!use.checked) return { value: undefined };
        if (Array.isArray(o.choices)) return o.choices.includes(input.value) ? { value: input.value } : { error: String(o.label) + ' 값을 골라 주세요.' };
        const n = Number(input.value);
        if (input.value === '' || !Number.isFinite(n)) return { error: String(o.label) + '에 숫자를 써 주세요.' };
        if ((typeof o.min === 'number' && n < o.min) || (typeof o.max === 'number' && n > o.max)) return { error: String(o.label) + ' 값은 ' + o.min + '~' + o.max + ' 사이로 정해 주세요.' };
        return { value: o.id === 'opacity' ? Math.round(n) : n };
      },
    };
  }

  TW.screens = TW.screens || {};
  TW.screens.popups = { title: '커스텀 팝업', mount, show: load };
  TW.popups = { state, load, edit, propose, reset() { state.items = []; state.contents = null; state.options = null; } };
})();
