// The library: the folder tree (create, rename, reorder, move, trash), the sources of a folder
// (rename, move, trash, open), the words of a source or folder with their details, and search
// over folders, sources and words.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, replace, debounce, number, shortDate, arrow } = TW.dom;
  const call = TW.client.call;
  const ROOT = 'root';
  const PAGE = 100; // rows drawn at once (a window shows about 15); "더 보기" draws the next ones
  const SEARCH_DELAY_MS = 180;
  // a source without a web address: a window of a program (a terminal, an editor), not a page
  const NO_URL_META = '프로그램 창';
  const NO_URL_SUB = '웹 주소 없이 프로그램 창에서 모은 단어예요';
  const NO_URL_OPEN = '웹 주소가 없어서 열 수 없어요.';

  const state = {
    tree: null,
    folders: new Map(), // folder_id -> folder
    children: new Map(), // parent key -> [folder]
    sources: new Map(), // source_id -> source
    sourcesIn: new Map(), // folder key -> [source]
    expanded: new Set(),
    folderId: null, // selected folder, null = the library root
    view: 'folder', // 'folder' | 'source' | 'folderWords' | 'search'
    sourceId: null,
    focusWord: null,
    query: '',
    searchSeq: 0,
    contentLabels: null,
    dirty: true,
    // What the page knows changed (its own changes, restores, captures seen settling) against what
    // the shown tree was read after: the empty text never comes from a tree older than a change.
    changeSeq: 0,
    treeSeq: -1,
    loadSeq: 0,
    shownWords: null, // the words last drawn in a source or folder view, to redraw only on a change
  };
  let els = null;

  const key = (id) => (id === null || id === undefined ? ROOT : String(id));

  // Builds the lookup maps of a library tree {folders, sources}.
  function index(tree) {
    state.tree = tree;
    state.folders.clear();
    state.children.clear();
    state.sources.clear();
    state.sourcesIn.clear();
    const folders = Array.isArray(tree && tree.folders) ? tree.folders : [];
    const sources = Array.isArray(tree && tree.sources) ? tree.sources : [];
    for (const f of folders) {
      if (!f || f.folder_id === undefined) continue;
      state.folders.set(String(f.folder_id), f);
    }
    for (const f of state.folders.values()) {
      // a folder whose parent is not live shows at the top, never lost
      const parent = f.parent_id !== null && state.folders.has(String(f.parent_id)) ? String(f.parent_id) : ROOT;
      if (!state.children.has(parent)) state.children.set(parent, []);
      state.children.get(parent).push(f);
    }
    for (const list of state.children.values()) list.sort((a, b) => (a.position || 0) - (b.position || 0));
    for (const s of sources) {
      if (!s || s.source_id === undefined) continue;
      state.sources.set(String(s.source_id), s);
      const folder = s.folder_id !== null && state.folders.has(String(s.folder_id)) ? String(s.folder_id) : ROOT;
      if (!state.sourcesIn.has(folder)) state.sourcesIn.set(folder, []);
      state.sourcesIn.get(folder).push(s);
    }
    for (const list of state.sourcesIn.values()) {
      // newest first; ISO stamps of one form order as plain text
      list.sort((a, b) => { const x = String(a.last_seen_at || ''); const y = String(b.last_seen_at || ''); return x < y ? 1 : x > y ? -1 : 0; });
    }
    if (state.folderId !== null && !state.folders.has(String(state.folderId))) state.folderId = null;
    state.dirty = false;
  }

  function childrenOf(id) {
    return state.children.get(key(id)) || [];
  }

  function sourcesOf(id) {
    return state.sourcesIn.get(key(id)) || [];
  }

  // The top of the folder tree: the top folders and the sources in no folder.
  const ROOT_NAME = '맨 위 폴더';

  function folderName(id) {
    if (id === null || id === undefined) return ROOT_NAME;
    const f = state.folders.get(String(id));
    return f ? String(f.name) : '';
  }

  // Every folder as a move target, indented by depth, in tree order.
  function folderChoices(exclude) {
    const out = [{ value: null, label: ROOT_NAME + ' (어느 폴더에도 넣지 않음)' }];
    const walk = (parent, depth) => {
      for (const f of childrenOf(parent)) {
        if (exclude && exclude.has(String(f.folder_id))) continue;
        out.push({ value: f.folder_id, label: '\u00a0\u00a0'.repeat(depth) + String(f.name) });
        walk(f.folder_id, depth + 1);
      }
    };
    walk(null, 1);
    return out;
  }

  function subtree(id) {
    const ids = new Set([String(id)]);
    const walk = (parent) => {
      for (const f of childrenOf(parent)) {
        ids.add(String(f.folder_id));
        walk(f.folder_id);
      }
    };
    walk(id);
    return ids;
  }

  // ---- loading --------------------------------------------------------------------------------

  // Reads the tree and draws it. `quiet`: no status line, the place (folder, source, scroll,
  // opened words) kept, and nothing redrawn that did not change.
  function load(quiet) {
    const asked = state.changeSeq;
    const seq = ++state.loadSeq;
    if (!quiet) setStatus('단어장을 불러오고 있어요…', 'info');
    return call('load_tree', []).then((result) => {
      if (seq !== state.loadSeq) return result; // a newer read is on its way
      if (!result.ok) {
        if (!result.stale) setStatus('단어장을 불러오지 못했어요. ' + result.text, 'error', () => load());
        return result;
      }
      const same = quiet && state.tree && JSON.stringify(state.tree) === JSON.stringify(result.data);
      state.treeSeq = asked;
      setStatus(null);
      if (same) {
        state.dirty = false;
        if (state.view === 'source' || state.view === 'folderWords') keepPlace(() => render(true));
        else if (isEmptyLibrary()) render();
        return result;
      }
      index(result.data);
      keepPlace(() => render(quiet));
      return result;
    });
  }

  // Read again when the page learns of saves it did not make itself (or the user comes back).
  function reload() {
    if (!els || !state.tree) return load();
    return load(true);
  }

  // Scroll positions of the tree and the main pane across a redraw (a list drawn later, after its
  // words came, restores its own).
  function keepPlace(draw) {
    const at = { tree: els ? els.tree.scrollTop : 0, main: els ? els.main.scrollTop : 0 };
    state.scroll = at;
    draw();
    if (!els) return;
    els.tree.scrollTop = at.tree;
    els.main.scrollTop = at.main;
  }

  function isEmptyLibrary() {
    return state.sources.size === 0 && state.folders.size === 0;
  }

  function contentLabels() {
    if (state.contentLabels) return Promise.resolve(state.contentLabels);
    return call('list_content_types', []).then((result) => {
      const labels = {};
      if (result.ok && Array.isArray(result.data)) {
        for (const c of result.data) if (c && typeof c.id === 'string') labels[c.id] = typeof c.label === 'string' ? c.label : c.id;
        state.contentLabels = labels;
      }
      return labels;
    });
  }

  // ---- drawing --------------------------------------------------------------------------------

  function mount(root) {
    const search = h('input', {
      type: 'search', class: 'field search', maxlength: 100, placeholder: '폴더, 출처, 단어 찾기',
      'aria-label': '단어장 검색', autocomplete: 'off',
    });
    search.addEventListener('input', () => onSearchInput(search.value));
    search.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') { event.preventDefault(); searchNow(search.value); }
      else if (event.key === 'Escape' && search.value) { event.preventDefault(); event.stopPropagation(); search.value = ''; onSearchInput(''); }
    });
    // words caught while the user reads elsewhere arrive in the background: one press brings them in
    const refresh = h('button', { type: 'button', class: 'btn small', title: '새로 모은 단어까지 다시 불러와요' }, '새로 고침');
    refresh.addEventListener('click', () => TW.notify.busy(refresh, '불러오는 중…', load()));
    els = {
      search,
      refresh,
      status: h('div', { class: 'lib-status', hidden: true }),
      tree: h('nav', { class: 'tree', 'aria-label': '폴더' }),
      main: h('div', { class: 'lib-main' }),
    };
    replace(root,
      h('section', { class: 'library' },
        h('div', { class: 'lib-head' }, h('div', { class: 'row gap lib-tools' }, search, refresh), els.status),
        h('div', { class: 'lib-body' }, els.tree, els.main)));
  }

  function setStatus(text, kind, retry) {
    if (!els) return;
    if (!text) { els.status.hidden = true; replace(els.status); return; }
    els.status.className = 'lib-status msg ' + kind;
    replace(els.status, text, retry ? h('button', { type: 'button', class: 'btn small', onclick: retry }, '다시 시도') : null);
    els.status.hidden = false;
  }

  // quiet: a re-read of what is shown; a word list is redrawn only when its words changed.
  function render(quiet) {
    if (!els || !state.tree) return;
    // an open source shows where it is now (it may have moved to another folder)
    if (state.view === 'source' && state.sourceId !== null && state.sources.has(String(state.sourceId))) state.folderId = folderOf(state.sources.get(String(state.sourceId)));
    renderTree();
    if (state.view !== 'search') {
      if (state.view === 'source' && state.sourceId !== null && state.sources.has(String(state.sourceId))) renderSource(quiet);
      else if (state.view === 'folderWords') renderFolderWords(quiet);
      else { state.view = 'folder'; renderFolder(); }
    }
    if (TW.app) TW.app.remember();
  }

  const isId = (v) => v === null || typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v));
  const VIEWS = ['folder', 'source', 'folderWords'];
  const EXPANDED_MAX = 1000;

  // Where the user is in the library (a search counts as its folder).
  function place() {
    return {
      view: VIEWS.indexOf(state.view) >= 0 ? state.view : 'folder',
      folderId: state.folderId,
      sourceId: state.view === 'source' ? state.sourceId : null,
      expanded: Array.from(state.expanded).slice(0, EXPANDED_MAX),
    };
  }

  // Back at a place kept earlier; what is no longer there falls back as the tree is read.
  function setPlace(p) {
    if (!p || typeof p !== 'object') return;
    if (VIEWS.indexOf(p.view) < 0 || !isId(p.folderId) || !isId(p.sourceId)) return;
    state.view = p.view;
    state.folderId = p.folderId;
    state.sourceId = p.view === 'source' ? p.sourceId : null;
    state.expanded = new Set(Array.isArray(p.expanded) ? p.expanded.slice(0, EXPANDED_MAX).filter((id) => isId(id) && id !== null).map(String) : []);
  }

  function folderOf(s) {
    return s.folder_id !== null && s.folder_id !== undefined && state.folders.has(String(s.folder_id)) ? s.folder_id : null;
  }

  function renderTree() {
    const list = h('ul', { class: 'tree-list', role: 'list' });
    list.appendChild(treeItem(null, ROOT_NAME, 0, false));
    const walk = (parent, depth) => {
      for (const f of childrenOf(parent)) {
        const kids = childrenOf(f.folder_id).length > 0;
        list.appendChild(treeItem(f.folder_id, String(f.name), depth, kids));
        if (kids && state.expanded.has(String(f.folder_id))) walk(f.folder_id, depth + 1);
      }
    };
    walk(null, 1);
    replace(els.tree, list);
  }

  function treeItem(id, name, depth, hasKids) {
    const open = id !== null && state.expanded.has(String(id));
    const selected = state.view !== 'search' && key(state.folderId) === key(id);
    const count = sourcesOf(id).length;
    const toggle = hasKids
      ? h('button', { type: 'button', class: 'tree-toggle', 'aria-label': open ? '접기' : '펼치기', 'aria-expanded': open ? 'true' : 'false',
        onclick: () => { if (open) state.expanded.delete(String(id)); else state.expanded.add(String(id)); renderTree(); if (TW.app) TW.app.remember(); } }, open ? '▾' : '▸')
      : h('span', { class: 'tree-toggle none' });
    const pick = h('button', { type: 'button', class: 'tree-item' + (selected ? ' selected' : ''), 'aria-current': selected ? 'true' : null,
      onclick: () => selectFolder(id) },
      h('span', { class: 'tree-name' }, name),
      count ? h('span', { class: 'count', title: '이 폴더에 바로 든 출처 ' + number(count) + '개 (하위 폴더 빼고)' }, '출처 ' + number(count)) : null);
    return h('li', { class: 'tree-row', style: '--depth:' + depth }, toggle, pick);
  }

  function selectFolder(id) {
    state.folderId = id;
    state.view = 'folder';
    state.sourceId = null;
    clearSearchBox();
    render();
  }

  function header(title, sub, buttons) {
    return h('div', { class: 'pane-head' },
      h('div', { class: 'pane-title' }, h('h2', null, title), sub ? h('p', { class: 'sub' }, sub) : null),
      h('div', { class: 'toolbar' }, buttons));
  }

  function btn(label, onclick, kind, title) {
    return h('button', { type: 'button', class: 'btn small ' + (kind || ''), onclick, title: title || null }, label);
  }

  function renderFolder() {
    const id = state.folderId;
    const isRoot = id === null;
    const subs = childrenOf(id);
    const sources = sourcesOf(id);
    const buttons = [btn('새 폴더', () => createFolder(id), 'primary'), btn('단어 모두 보기', () => showFolderWords()), btn('학습하기', () => TW.app.go('study', { folderId: id }))];
    if (!isRoot) {
      const siblings = childrenOf(state.folders.get(String(id)).parent_id);
      const at = siblings.findIndex((f) => String(f.folder_id) === String(id));
      buttons.push(
        btn('이름 바꾸기', () => renameFolder(id)),
        btn('옮기기', () => moveFolder(id)),
        btn('▲', () => reorder(id, -1), 'icon', '위로'),
        btn('▼', () => reorder(id, +1), 'icon', '아래로'),
        btn('휴지통으로', () => trashFolder(id), 'danger'));
      buttons[buttons.length - 3].disabled = at <= 0;
      buttons[buttons.length - 2].disabled = at < 0 || at >= siblings.length - 1;
    }
    const sub = isRoot ? null : '폴더 ' + number(subs.length) + '개 · 출처 ' + number(sources.length) + '개';
    const body = h('div', { class: 'pane-body' });
    if (subs.length) {
      body.appendChild(h('h3', { class: 'group' }, '폴더'));
      body.appendChild(h('ul', { class: 'rows' }, subs.map((f) => h('li', null,
        h('button', { type: 'button', class: 'row-btn folder', onclick: () => { state.expanded.add(String(id)); selectFolder(f.folder_id); } },
          h('span', { class: 'row-main' }, String(f.name)),
          h('span', { class: 'row-meta' }, folderMeta(f.folder_id)))))));
    }
    if (sources.length) {
      body.appendChild(h('h3', { class: 'group' }, '출처'));
      const list = h('ul', { class: 'rows' });
      body.appendChild(list);
      pageRows(list, sources, sourceRow);
    }
    if (!subs.length && !sources.length) {
      if (isRoot && isEmptyLibrary() && state.treeSeq < state.changeSeq) {
        // saves happened after this tree was read: it is not told as empty, it is read again
        body.appendChild(h('p', { class: 'loading' }, '새로 모은 단어를 불러오고 있어요…'));
        setTimeout(() => { if (state.treeSeq < state.changeSeq) reload(); }, 0);
      } else if (isRoot && isEmptyLibrary()) {
        body.appendChild(firstRun());
      } else {
        body.appendChild(empty('이 폴더는 비어 있어요', '다른 폴더의 출처를 열어 "옮기기"로 가져오거나, "새 폴더"로 하위 폴더를 만들어 보세요.'));
      }
    }
    replace(els.main, header(folderName(id), sub, buttons), body);
  }

  // The first screen of a new user: how a word gets here, step by step.
  function firstRun() {
    return h('div', { class: 'empty first-run' },
      h('p', { class: 'empty-title' }, '아직 모은 단어가 없어요'),
      h('ol', { class: 'steps' },
        h('li', null, '위의 "단어 감지"를 켜요.'),
        h('li', null, '영어 웹 페이지나 PDF에서 모르는 단어를 드래그해 선택해요.'),
        h('li', null, TW.dom.gesture(), '를 함께 눌렀다 바로 떼요. 뜻 카드가 뜨고, 단어가 출처별로 여기에 모여요.')),
      h('p', { class: 'muted' }, '문장을 선택하고 ', TW.dom.gesture(), '를 누르면 번역 카드가 떠요.'));
  }

  function folderMeta(id) {
    const subs = childrenOf(id).length;
    const sources = sourcesOf(id).length;
    if (!subs && !sources) return '비어 있음';
    return [subs ? '폴더 ' + number(subs) + '개' : null, sources ? '출처 ' + number(sources) + '개' : null].filter(Boolean).join(' · ');
  }

  // Draws rows PAGE at a time, with a button for the rest.
  function pageRows(list, items, rowFn, from) {
    const start = from || 0;
    const end = Math.min(items.length, start + PAGE);
    const frag = document.createDocumentFragment();
    for (let i = start; i < end; i += 1) frag.appendChild(rowFn(items[i]));
    list.appendChild(frag);
    if (end < items.length) {
      const more = h('li', { class: 'more' }, h('button', { type: 'button', class: 'btn small' }, '더 보기 (' + number(items.length - end) + '개 남음)'));
      more.firstChild.addEventListener('click', () => {
        more.remove();
        pageRows(list, items, rowFn, end);
        const next = list.children[end];
        if (next && next.firstChild) next.firstChild.focus();
      });
      list.appendChild(more);
    }
  }

  function sourceRow(s) {
    return h('li', null, h('button', { type: 'button', class: 'row-btn source', onclick: () => openSource(s.source_id) },
      h('span', { class: 'row-main' }, String(s.title || '(제목 없음)')),
      h('span', { class: 'row-meta' }, hostOf(s.url), s.last_seen_at ? ' · ' + shortDate(s.last_seen_at) : '')));
  }

  function hostOf(url) {
    if (typeof url !== 'string' || !url) return NO_URL_META;
    if (/^file:/i.test(url)) return 'PDF 파일';
    const m = /^[a-z]+:\/\/([^/?#]+)/i.exec(url);
    return m ? m[1] : '';
  }

  function empty(title, text, action) {
    return h('div', { class: 'empty' }, h('p', { class: 'empty-title' }, title), h('p', null, text), action || null);
  }

  function openSource(id, focusWord) {
    state.view = 'source';
    state.sourceId = id;
    state.focusWord = focusWord || null;
    state.shownWords = null;
    render();
  }

  function renderSource(quiet) {
    const s = state.sources.get(String(state.sourceId));
    const back = btn([arrow('←'), ' ', folderName(state.folderId)], () => selectFolder(state.folderId), 'quiet');
    const buttons = [
      btn('열기', () => openUrl(s)),
      btn('이름 바꾸기', () => renameSource(s)),
      btn('옮기기', () => moveSource(s)),
      btn('휴지통으로', () => trashSource(s), 'danger'),
    ];
    if (typeof s.url !== 'string' || !s.url) { buttons[0].disabled = true; buttons[0].title = NO_URL_OPEN; }
    const head = [h('div', { class: 'crumbs' }, back), header(String(s.title || '(제목 없음)'), s.url ? String(s.url) : NO_URL_SUB, buttons)];
    showWords(quiet, head, call('list_words', [s.source_id]), () => state.view === 'source' && state.sourceId === s.source_id, () => renderSource(), (page, words) => [
      page.capped === true ? h('p', { class: 'note' }, '단어가 많아 최근 1,000개만 보여요.') : null,
      words.length ? wordList(words) : empty('아직 단어가 없어요', '이 출처에서 단어를 모으면 여기에 보여요.')], ['source', s.source_id, s.title, s.url, folderName(state.folderId)]);
  }

  // The head of a word view and its list once the words came. quiet: the view stays as it is until
  // then, and is not drawn again when the words are the same.
  function showWords(quiet, head, op, current, retry, draw, headKey) {
    const list = h('div', { class: 'pane-body' }, h('p', { class: 'loading' }, '단어를 불러오고 있어요…'));
    if (!quiet) { state.shownWords = null; replace(els.main, head, list); }
    return op.then((result) => {
      if (!current()) return;
      if (!result.ok) { if (!result.stale && !quiet) replace(list, errorBox('단어를 불러오지 못했어요. ' + result.text, retry)); return; }
      const page = result.data || {};
      const words = Array.isArray(page.words) ? page.words : [];
      const seen = JSON.stringify([headKey, page.capped === true, words]);
      if (quiet && seen === state.shownWords && els.main.firstChild) return;
      state.shownWords = seen;
      const scroll = quiet ? els.main.scrollTop : 0;
      replace(list, draw(page, words));
      if (quiet) replace(els.main, head, list);
      els.main.scrollTop = scroll;
    });
  }

  function showFolderWords() {
    state.view = 'folderWords';
    state.shownWords = null;
    render();
  }

  function renderFolderWords(quiet) {
    const id = state.folderId;
    const back = btn([arrow('←'), ' ', folderName(id)], () => selectFolder(id), 'quiet');
    const title = id === null ? '모든 단어' : folderName(id) + '의 단어';
    const head = [h('div', { class: 'crumbs' }, back), header(title, id === null ? null : '하위 폴더의 단어도 함께 보여요', [btn('학습하기', () => TW.app.go('study', { folderId: id }))])];
    const op = id === null ? call('words_in_scope', [null]) : call('words_under_folder', [id]);
    const cap = id === null ? '1,000' : '500';
    showWords(quiet, head, op, () => state.view === 'folderWords' && state.folderId === id, () => renderFolderWords(), (page, words) => [
      page.capped === true ? h('p', { class: 'note' }, '단어가 많아 ' + cap + '개까지만 보여요. 하위 폴더를 골라 좁혀 보세요.') : null,
      words.length ? wordList(words) : empty('아직 단어가 없어요', '이 폴더의 출처에서 단어를 모으면 여기에 보여요.')], ['folder', id, folderName(id)]);
  }

  function errorBox(text, retry) {
    return h('div', { class: 'msg error', role: 'alert' }, text, retry ? h('button', { type: 'button', class: 'btn small', onclick: retry }, '다시 시도') : null);
  }

  // ---- words ----------------------------------------------------------------------------------

  function wordList(words) {
    const list = h('ul', { class: 'rows words' });
    pageRows(list, words, wordRow);
    if (state.focusWord !== null) {
      const target = list.querySelector('[data-word="' + CSS.escape(String(state.focusWord)) + '"]');
      state.focusWord = null;
      if (target) setTimeout(() => { target.click(); target.focus(); }, 0);
    }
    return list;
  }

  function wordRow(w) {
    const detail = h('div', { class: 'word-detail', hidden: true });
    const open = h('button', { type: 'button', class: 'row-btn word', 'aria-expanded': 'false', dataset: { word: String(w.word_id) } },
      h('span', { class: 'lemma' }, String(w.lemma || '')),
      w.phonetic ? h('span', { class: 'phonetic ipa' }, String(w.phonetic)) : null,
      h('span', { class: 'korean' }, String(w.korean || '')));
    const trash = h('button', { type: 'button', class: 'btn small quiet', 'aria-label': '단어 휴지통으로: ' + String(w.lemma || '') }, '휴지통으로');
    const row = h('li', { class: 'word-row' }, h('div', { class: 'word-line' }, open, trash), detail);
    open.addEventListener('click', () => toggleDetails(w, open, detail));
    trash.addEventListener('click', () => {
      TW.notify.busy(trash, '…', call('delete_word', [w.word_id])).then((result) => {
        if (result.ok) { row.remove(); TW.notify.toast('"' + String(w.lemma || '') + '" 단어를 휴지통으로 옮겼어요.', 'ok'); }
        else if (!result.stale) TW.notify.toast(result.text, 'error');
      });
    });
    return row;
  }

  function toggleDetails(w, button, detail) {
    if (!detail.hidden) { detail.hidden = true; button.setAttribute('aria-expanded', 'false'); return; }
    detail.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    replace(detail, h('p', { class: 'loading' }, '뜻을 불러오고 있어요…'));
    Promise.all([contentLabels(), call('word_details', [[w.word_id]])]).then(([labels, result]) => {
      if (!result.ok) { if (!result.stale) replace(detail, errorBox(result.text)); return; }
      replace(detail, detailsView(result.data && result.data[String(w.word_id)], labels));
    });
  }

  // The word detail texts {content id: text}, in the registry's order when known.
  function detailsView(texts, labels) {
    const entries = texts && typeof texts === 'object' ? Object.keys(texts).filter((k) => typeof texts[k] === 'string' && texts[k]) : [];
    if (!entries.length) return h('p', { class: 'muted' }, '저장된 뜻이 없어요.');
    const order = Object.keys(labels || {});
    entries.sort((a, b) => (order.indexOf(a) + 1 || 99) - (order.indexOf(b) + 1 || 99));
    return h('dl', { class: 'details' }, entries.map((k) => [h('dt', null, (labels && labels[k]) || k), h('dd', { class: k === 'phonetic' ? 'ipa' : null }, texts[k])]));
  }

  // ---- search ---------------------------------------------------------------------------------

  const runSearch = debounce((q) => searchNow(q), SEARCH_DELAY_MS);

  function clearSearchBox() {
    if (els && els.search.value) els.search.value = '';
    state.query = '';
    runSearch.cancel();
  }

  // Per keystroke: only the view switch and the status; the call itself waits for a pause.
  function onSearchInput(value) {
    const q = value.trim();
    state.query = q;
    if (!q) {
      runSearch.cancel();
      state.searchSeq += 1;
      if (state.view === 'search') { state.view = 'folder'; render(); }
      return;
    }
    if (state.view !== 'search') {
      state.view = 'search';
      renderTree();
      replace(els.main, h('div', { class: 'pane-body search-results' }));
    }
    searchStatus('찾는 중…');
    runSearch(q);
  }

  function searchStatus(text) {
    const pane = els.main.querySelector('.search-results');
    if (!pane) return;
    let note = pane.querySelector('.search-status');
    if (!note) { note = h('p', { class: 'search-status muted', role: 'status' }); pane.insertBefore(note, pane.firstChild); }
    replace(note, text);
  }

  function searchNow(value) {
    runSearch.cancel();
    const q = value.trim();
    if (!q) return Promise.resolve(null);
    if (state.view !== 'search') { state.query = q; onSearchInput(value); runSearch.cancel(); }
    const seq = ++state.searchSeq;
    return call('search_words', [q]).then((result) => {
      if (seq !== state.searchSeq || state.view !== 'search') return result; // a newer keystroke won
      if (!result.ok) { if (!result.stale) { renderSearch(q, null); searchStatus('찾지 못했어요. ' + result.text); } return result; }
      renderSearch(q, result.data);
      return result;
    });
  }

  function renderSearch(q, page) {
    const rows = page && Array.isArray(page.rows) ? page.rows : [];
    const groups = { folder: [], source: [], word: [] };
    for (const r of rows) if (r && groups[r.kind]) groups[r.kind].push(r);
    const limits = (page && page.limits) || { folder: 25, source: 25, word: 50 };
    const pane = h('div', { class: 'pane-body search-results' });
    if (page) {
      pane.appendChild(h('p', { class: 'search-status muted', role: 'status' }, '"' + q + '" 검색 결과 ' + number(rows.length) + '개'));
      if (page.capped === true) {
        pane.appendChild(h('p', { class: 'note' }, '결과가 많아 일부만 보여요 (폴더·출처는 ' + number(limits.folder) + '개, 단어는 ' + number(limits.word) + '개까지). 검색어를 더 자세히 써 보세요.'));
      }
    }
    const group = (title, items, rowFn) => {
      if (!items.length) return;
      pane.appendChild(h('h3', { class: 'group' }, title + ' ' + number(items.length)));
      const list = h('ul', { class: 'rows' });
      const frag = document.createDocumentFragment();
      for (const item of items) frag.appendChild(rowFn(item));
      list.appendChild(frag);
      pane.appendChild(list);
    };
    group('폴더', groups.folder, (r) => h('li', null, h('button', { type: 'button', class: 'row-btn folder', onclick: () => selectFolder(r.folder_id) },
      h('span', { class: 'row-main' }, String(r.name || '')))));
    group('출처', groups.source, (r) => h('li', null, h('button', { type: 'button', class: 'row-btn source', onclick: () => { clearSearchBox(); openSource(r.source_id); } },
      h('span', { class: 'row-main' }, String(r.title || '(제목 없음)')))));
    group('단어', groups.word, (r) => h('li', null, h('button', { type: 'button', class: 'row-btn word', onclick: () => openWord(r) },
      h('span', { class: 'lemma' }, String(r.lemma || '')), h('span', { class: 'korean' }, String(r.korean || '')),
      h('span', { class: 'row-meta' }, String(r.source_title || '')))));
    if (page && !rows.length) pane.appendChild(empty('"' + q + '"에 맞는 결과가 없어요', '철자를 확인하거나 다른 말로 찾아보세요. 단어는 영어 원형이나 한글 뜻으로 찾을 수 있어요.'));
    replace(els.main, pane);
  }

  function openWord(hit) {
    if (!state.sources.has(String(hit.source_id))) { TW.notify.toast('이 단어의 출처를 단어장에서 찾지 못했어요. 새로 고침해 주세요.', 'error'); return; }
    clearSearchBox();
    openSource(hit.source_id, hit.word_id);
  }

  // ---- changes --------------------------------------------------------------------------------

  function after(result, okText, then) {
    if (result.ok || result.errorClass === 'save') state.changeSeq += 1;
    if (result.ok) {
      if (okText) TW.notify.toast(okText, 'ok');
      return load().then(() => { if (then) then(); });
    }
    if (!result.stale) TW.notify.toast(result.text, 'error');
    // a change whose outcome is unknown (a move not proven, say) may have happened: show the truth
    if (result.errorClass === 'save') return load();
    return Promise.resolve();
  }

  function createFolder(parentId) {
    TW.dialogs.prompt({ title: '새 폴더', label: parentId === null ? '폴더 이름' : '"' + folderName(parentId) + '" 안에 만들 폴더 이름', okLabel: '만들기', maxLength: 100 }).then((name) => {
      if (name === null) return;
      call('create_folder', [name, parentId]).then((result) => after(result, '폴더를 만들었어요.', () => {
        if (parentId !== null) { state.expanded.add(String(parentId)); renderTree(); }
      }));
    });
  }

  function renameFolder(id) {
    TW.dialogs.prompt({ title: '폴더 이름 바꾸기', label: '새 이름', value: folderName(id), okLabel: '바꾸기', maxLength: 100 }).then((name) => {
      if (name === null) return;
      call('rename_folder', [id, name]).then((result) => after(result, '이름을 바꿨어요.'));
    });
  }

  function moveFolder(id) {
    const f = state.folders.get(String(id));
    TW.dialogs.choose({ title: '폴더 옮기기', label: '"' + String(f.name) + '" 폴더를 옮길 곳', choices: folderChoices(subtree(id)), value: f.parent_id, okLabel: '옮기기' }).then((target) => {
      if (target === undefined || key(target) === key(f.parent_id)) return;
      call('move_folder', [id, target]).then((result) => after(result, '폴더를 옮겼어요.', () => {
        if (target !== null) { state.expanded.add(String(target)); renderTree(); }
      }));
    });
  }

  function reorder(id, step) {
    const f = state.folders.get(String(id));
    const ids = childrenOf(f.parent_id).map((x) => x.folder_id);
    const at = ids.findIndex((x) => String(x) === String(id));
    const to = at + step;
    if (at < 0 || to < 0 || to >= ids.length) return;
    ids.splice(at, 1);
    ids.splice(to, 0, f.folder_id);
    call('reorder_folders', [f.parent_id === undefined ? null : f.parent_id, ids]).then((result) => {
      if (result.ok) load();
      else if (!result.stale) { TW.notify.toast('순서를 바꾸지 못했어요. 목록을 새로 불러왔어요. ' + result.text, 'error'); load(); }
    });
  }

  function counts(data, families) {
    const parts = [];
    const names = { folders: '폴더', sources: '출처', words: '단어', sentences: '문장' };
    for (const f of families) if (data && Number.isInteger(data[f]) && data[f] > 0) parts.push(names[f] + ' ' + number(data[f]) + '개');
    return parts.length ? ' (' + parts.join(', ') + ')' : '';
  }

  function trashFolder(id) {
    const f = state.folders.get(String(id));
    TW.dialogs.confirm({ title: '폴더를 휴지통으로', text: '"' + String(f.name) + '" 폴더와 그 안의 하위 폴더, 출처, 단어, 문장을 모두 휴지통으로 옮길까요? 휴지통에서 언제든 되돌릴 수 있어요.', okLabel: '휴지통으로', danger: true }).then((yes) => {
      if (!yes) return;
      call('delete_folder', [id]).then((result) => {
        if (result.ok) state.folderId = f.parent_id === undefined ? null : f.parent_id;
        after(result, '휴지통으로 옮겼어요' + counts(result.data, ['folders', 'sources', 'words', 'sentences']) + '.');
      });
    });
  }

  function renameSource(s) {
    TW.dialogs.prompt({ title: '출처 이름 바꾸기', label: '새 이름', value: String(s.title || ''), okLabel: '바꾸기', maxLength: 200 }).then((title) => {
      if (title === null) return;
      call('rename_source', [s.source_id, title]).then((result) => {
        if (result.ok && result.data && result.data.status === 'name_taken') { TW.notify.toast('같은 이름의 출처가 이미 있어요. 다른 이름을 써 주세요.', 'error'); return; }
        after(result, '이름을 바꿨어요.');
      });
    });
  }

  function moveSource(s) {
    TW.dialogs.choose({ title: '출처 옮기기', label: '"' + String(s.title || '') + '" 출처를 옮길 폴더', choices: folderChoices(null), value: s.folder_id, okLabel: '옮기기' }).then((target) => {
      if (target === undefined || key(target) === key(s.folder_id)) return;
      call('move_source', [s.source_id, target]).then((result) => after(result, target === null ? '어느 폴더에도 넣지 않고 맨 위로 옮겼어요.' : '"' + folderName(target) + '" 폴더로 옮겼어요.'));
    });
  }

  function trashSource(s) {
    TW.dialogs.confirm({ title: '출처를 휴지통으로', text: '"' + String(s.title || '') + '" 출처와 그 단어, 문장을 휴지통으로 옮길까요? 휴지통에서 되돌릴 수 있어요.', okLabel: '휴지통으로', danger: true }).then((yes) => {
      if (!yes) return;
      call('delete_source', [s.source_id]).then((result) => {
        if (result.ok) { state.view = 'folder'; state.sourceId = null; }
        after(result, '휴지통으로 옮겼어요' + counts(result.data, ['sources', 'words', 'sentences']) + '.');
      });
    });
  }

  // Web pages and local PDFs open in the system's own program; a moved PDF is told, not opened.
  function openUrl(s) {
    const url = s && typeof s.url === 'string' ? s.url : '';
    if (!url) return Promise.resolve(null);
    const check = /^file:/i.test(url) ? call('local_pdf_status', [url]) : Promise.resolve({ ok: true, data: { status: 'web' } });
    return check.then((status) => {
      if (!status.ok) { if (!status.stale) TW.notify.toast(status.text, 'error'); return status; }
      const word = status.data && status.data.status;
      if (word === 'missing') { TW.notify.toast('PDF 파일을 찾지 못했어요. 파일을 옮겼거나 지웠는지 확인해 주세요.', 'error'); return status; }
      if (word === 'unsupported') { TW.notify.toast('이 주소는 열 수 없어요.', 'error'); return status; }
      return call('open_url', [url]).then((result) => {
        if (result.ok) TW.notify.toast('기본 프로그램에서 열었어요.', 'ok');
        else if (!result.stale) TW.notify.toast('열지 못했어요. ' + result.text, 'error');
        return result;
      });
    });
  }

  // ---- screen ---------------------------------------------------------------------------------

  TW.screens = TW.screens || {};
  TW.screens.library = {
    title: '단어장',
    mount,
    // shown again: read again, in place (captures land while the user is elsewhere)
    show() {
      if (!state.tree) return load();
      if (state.treeSeq < state.changeSeq) render();
      return reload();
    },
  };

  // Back to the window (focus, or shown after being hidden): the library on screen is read again.
  function onReturn() {
    if (document.visibilityState === 'hidden' || !els || !state.tree || !TW.app || TW.app.state.screen !== 'library') return;
    reload();
  }
  window.addEventListener('focus', onReturn);
  document.addEventListener('visibilitychange', onReturn);

  TW.library = {
    state,
    index,
    load,
    render,
    folderChoices,
    folderName,
    openSource,
    selectFolder,
    place,
    setPlace,
    onSearchInput,
    searchNow,
    // drawing alone, for the benchmark: a search answer, and a word list in the main pane
    renderSearchAnswer(q, page) { state.view = 'search'; renderSearch(q, page); },
    drawWords(words) { replace(els.main, h('div', { class: 'pane-body' }, wordList(words))); },
    openUrl,
    detailsView,
    contentLabels,
    reload,
    // the page learnt of a change made elsewhere (a restore, captures that settled)
    markDirty() {
      state.dirty = true;
      state.changeSeq += 1;
      if (!els || !state.tree || !TW.app || TW.app.state.screen !== 'library') return;
      if (isEmptyLibrary() && state.view === 'folder') render(); // the empty text goes; it reads again
      else reload();
    },
    reset() {
      state.tree = null;
      state.folderId = null;
      state.view = 'folder';
      state.sourceId = null;
      state.expanded.clear();
      state.contentLabels = null;
      state.dirty = true;
      state.changeSeq = 0;
      state.treeSeq = -1;
      state.loadSeq += 1;
      state.shownWords = null;
      if (els) { clearSearchBox(); replace(els.main); replace(els.tree); }
    },
  };
})();
