// Trash: folders, sources, words and sentences that were trashed, each with its restore and how
// long ago it was trashed. Nothing here empties the trash; what is in it stays until restored.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, replace, daysSince, number, trashedAgo } = TW.dom;
  const call = TW.client.call;

  const KINDS = [
    { list: 'folders', id: 'folder_id', op: 'restore_folder', title: '폴더', label: (r) => String(r.name || '') },
    { list: 'sources', id: 'source_id', op: 'restore_source', title: '출처', label: (r) => String(r.title || '(제목 없음)') },
    { list: 'words', id: 'word_id', op: 'restore_word', title: '단어', label: (r) => String(r.lemma || ''), sub: (r) => String(r.korean || '') },
    { list: 'sentences', id: 'sentence_id', op: 'restore_sentence', title: '문장', label: (r) => String(r.original || ''), sub: (r) => String(r.korean || '') },
  ];
  let body = null;

  function mount(root) {
    body = h('div', { class: 'pane-body' });
    replace(root, h('section', { class: 'trash' },
      h('div', { class: 'pane-head' },
        h('div', { class: 'pane-title' }, h('h2', null, '휴지통'), h('p', { class: 'sub' }, '휴지통의 항목은 되돌릴 때까지 그대로 남아 있어요.')),
        h('div', { class: 'toolbar' }, h('button', { type: 'button', class: 'btn small', onclick: load }, '새로 고침'))),
      body));
  }

  const ago = (iso) => trashedAgo(daysSince(iso));

  function load() {
    replace(body, h('p', { class: 'loading' }, '휴지통을 불러오고 있어요…'));
    return call('list_trash', []).then((result) => {
      if (!result.ok) {
        if (!result.stale) replace(body, h('div', { class: 'msg error', role: 'alert' }, '휴지통을 불러오지 못했어요. ' + result.text, h('button', { type: 'button', class: 'btn small', onclick: load }, '다시 시도')));
        return result;
      }
      render(result.data || {});
      return result;
    });
  }

  function render(data) {
    const parts = [];
    let total = 0;
    for (const kind of KINDS) {
      const rows = Array.isArray(data[kind.list]) ? data[kind.list] : [];
      total += rows.length;
      if (!rows.length) continue;
      parts.push(h('h3', { class: 'group' }, kind.title + ' ' + number(rows.length)));
      parts.push(h('ul', { class: 'rows' }, rows.map((row) => item(kind, row))));
    }
    if (!total) parts.push(h('div', { class: 'empty' }, h('p', { class: 'empty-title' }, '휴지통이 비어 있어요'), h('p', null, '단어장에서 "휴지통으로" 옮긴 폴더, 출처, 단어가 여기에 모여요.')));
    replace(body, parts);
  }

  function item(kind, row) {
    const restore = h('button', { type: 'button', class: 'btn small' }, '되돌리기');
    const li = h('li', { class: 'trash-row' },
      h('div', { class: 'row-text' },
        h('span', { class: 'row-main' }, kind.label(row)),
        kind.sub && kind.sub(row) ? h('span', { class: 'korean' }, kind.sub(row)) : null,
        h('span', { class: 'row-meta' }, ago(row.deleted_at))),
      restore);
    restore.addEventListener('click', () => {
      TW.notify.busy(restore, '되돌리는 중…', call(kind.op, [row[kind.id]])).then((result) => {
        if (!result.ok) { if (!result.stale) TW.notify.toast(result.text, 'error'); return; }
        TW.library.markDirty();
        TW.notify.toast(restoredText(kind, result.data), 'ok');
        load();
      });
    });
    return li;
  }

  function restoredText(kind, data) {
    const d = data || {};
    if (kind.list === 'folders') {
      const skipped = Array.isArray(d.skipped_sources) ? d.skipped_sources.length : 0;
      return '폴더를 되돌렸어요.' + (skipped ? ' 같은 출처가 이미 있어 ' + number(skipped) + '개 출처는 휴지통에 남겼어요.' : '');
    }
    if (kind.list === 'sources') return '출처를 되돌렸어요.' + (d.moved_to_root === true ? ' 원래 폴더가 휴지통에 있어 맨 위로 옮겼어요.' : '');
    if (d.source_requires_restore === true) return '되돌렸어요. 출처가 아직 휴지통에 있어서, 출처도 되돌려야 단어장에 보여요.';
    return kind.list === 'words' ? '단어를 되돌렸어요.' : '문장을 되돌렸어요.';
  }

  TW.screens = TW.screens || {};
  TW.screens.trash = { title: '휴지통', mount, show: load };
  TW.trash = { load, render, restoredText };
})();
