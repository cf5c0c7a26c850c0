// The scripted bridge: a stand-in for window.tarnwickHost that answers page operations from
// tables, in the host's envelope shapes, and records every call. A name without a handler never
// answers, like a name the host's call guard drops.
(function () {
  'use strict';
  const F = window.fixtures;
  const ok = (data) => ({ ok: true, data, account_generation: fake.generation });
  const okT = (data) => ({ ok: true, data }); // transition mode: no generation
  const fail = (msg, errorClass, extra) => Object.assign({ ok: false, msg, error_class: errorClass || 'request' }, extra || {});

  const fake = (window.fakeHost = {
    calls: [],
    handlers: {},
    generation: 1,
    world: null,
    ok,
    okT,
    fail,
    never: () => new Promise(() => {}),
    callsOf(name) { return this.calls.filter((c) => c.name === name); },
    last(name) { const list = this.callsOf(name); return list.length ? list[list.length - 1] : null; },
    clearCalls() { this.calls.length = 0; },
  });

  function search(world, query) {
    const q = String(query).toLowerCase();
    const folders = [];
    const sources = [];
    const words = [];
    for (const f of world.folders) { if (folders.length >= 25) break; if (String(f.name).toLowerCase().includes(q)) folders.push({ kind: 'folder', folder_id: f.folder_id, name: f.name }); }
    for (const s of world.sources) { if (sources.length >= 25) break; if (String(s.title).toLowerCase().includes(q)) sources.push({ kind: 'source', source_id: s.source_id, title: s.title }); }
    const titles = new Map(world.sources.map((s) => [s.source_id, s.title]));
    for (const w of world.words) {
      if (words.length >= 50) break;
      if (w.lemma.toLowerCase().includes(q) || String(w.korean).includes(query)) words.push({ kind: 'word', word_id: w.word_id, lemma: w.lemma, korean: w.korean, source_id: w.source_id, source_title: titles.get(w.source_id) });
    }
    return { rows: folders.concat(sources, words), capped: folders.length >= 25 || sources.length >= 25 || words.length >= 50, total: null, limits: { folder: 25, source: 25, word: 50 } };
  }

  // A signed-in world over a library; the default handlers answer like the host does.
  fake.useWorld = function useWorld(library, opts) {
    const o = Object.assign({ signedIn: true, theme: 'light' }, opts || {});
    const world = (fake.world = {
      folders: library.folders.slice(),
      sources: library.sources.slice(),
      words: library.words.slice(),
      assistants: F.ASSISTANTS.map((a) => Object.assign({}, a)),
      trash: F.trash(),
      theme: o.theme,
      detect: { running: true, owned: true, enabled: false, watching: false, ready: true, healthy: true },
      key: { configured: false },
      reviews: {},
      viewSettings: null,
    });
    const wordsOf = (pred, cap) => { const out = world.words.filter(pred); return { words: out.slice(0, cap), capped: out.length >= cap }; };
    const under = (id) => {
      const ids = new Set([id]);
      let grew = true;
      while (grew) { grew = false; for (const f of world.folders) if (ids.has(f.parent_id) && !ids.has(f.folder_id)) { ids.add(f.folder_id); grew = true; } }
      return ids;
    };
    fake.handlers = {
      get_ui_theme: () => ({ ok: true, data: world.theme }),
      set_ui_theme: ([mode]) => (mode === 'light' || mode === 'dark' ? ((world.theme = mode), { ok: true, data: mode }) : { ok: false, msg: 'UI_THEME_UNAVAILABLE' }),
      ui_fonts: () => ({ ok: true, data: [] }),
      ui_error: () => ({ ok: true, data: { count: 1 } }),
      send_feedback: () => ({ ok: true, data: { status: 'sent' } }),
      login: () => okT(o.signedIn ? { username: '민지', email: 'minji@example.com' } : { need_login: true, auth_state: 'no_session' }),
      sign_in: () => okT({ username: '민지', email: 'minji@example.com' }),
      sign_up: () => okT({ need_confirm: true }),
      resend_confirmation: () => okT({ sent: true }),
      set_username: ([name]) => okT({ username: name, email: 'minji@example.com' }),
      sign_out: () => okT({ signed_out: true }),
      delete_account: () => okT({ deleted: true }),
      forget_deleted_account: () => okT({ forgotten: true }),
      reset_local_state: () => okT({ reset: true }),
      load_tree: () => ok({ folders: world.folders.map((f) => ({ folder_id: f.folder_id, name: f.name, parent_id: f.parent_id, position: f.position })), sources: world.sources }),
      list_folders: () => ok(world.folders),
      list_words: ([id]) => { const r = wordsOf((w) => w.source_id === id, 1000); return ok({ words: r.words, capped: r.capped, has_more: r.capped ? null : false, total: null }); },
      words_in_scope: ([id]) => ok(id === null ? wordsOf(() => true, 1000) : (() => { const ids = under(id); const src = new Set(world.sources.filter((s) => ids.has(s.folder_id)).map((s) => s.source_id)); return wordsOf((w) => src.has(w.source_id), 1000); })()),
      words_under_folder: ([id]) => { const ids = under(id); const src = new Set(world.sources.filter((s) => ids.has(s.folder_id)).map((s) => s.source_id)); return ok(wordsOf((w) => src.has(w.source_id), 500)); },
      search_words: ([q]) => ok(search(world, q)),
      word_details: ([ids]) => { const out = {}; for (const id of ids) { const w = world.words.find((x) => x.word_id === id); out[id] = w ? F.details(w) : {}; } return ok(out); },
      review_states: ([ids]) => { const out = {}; for (const id of ids) out[id] = world.reviews[id] || { status: 'new', wrong_count: 0 }; return ok(out); },
      save_review: ([isKnown, id]) => { world.reviews[id] = { status: isKnown ? 'known' : 'unknown', wrong_count: 0 }; return ok({ review_id: 'r-' + id, committed: true }); },
      get_view_settings: () => ok(world.viewSettings),
      set_view_settings: ([settings]) => { world.viewSettings = settings; return ok(settings); },
      save_status: ([opId]) => ok({ operation_id: opId, kind: 'review', state: 'confirmed', attempt_count: 1, transport_active: false, error_code: null }),
      create_folder: ([name, parent]) => { const f = { folder_id: 'new-' + world.folders.length, name, parent_id: parent, position: world.folders.length }; world.folders.push(f); return ok(f); },
      rename_folder: ([id, name]) => { const f = world.folders.find((x) => x.folder_id === id); f.name = name; return ok(f); },
      reorder_folders: ([parent, ids]) => { ids.forEach((id, i) => { world.folders.find((x) => x.folder_id === id).position = i; }); return ok({ reordered: ids.length }); },
      move_folder: ([id, parent]) => { const f = world.folders.find((x) => x.folder_id === id); f.parent_id = parent; return ok(f); },
      move_source: ([id, folder]) => { const s = world.sources.find((x) => x.source_id === id); s.folder_id = folder; return ok(s); },
      rename_source: ([id, title]) => { if (world.sources.some((x) => x.title === title && x.source_id !== id)) return ok({ status: 'name_taken', title }); const s = world.sources.find((x) => x.source_id === id); s.title = title; return ok({ status: 'ok', source: s }); },
      delete_folder: ([id]) => { const ids = under(id); world.folders = world.folders.filter((f) => !ids.has(f.folder_id)); return ok({ deleted_at: F.iso(0), folders: ids.size, sources: 0, words: 0, sentences: 0 }); },
      delete_source: ([id]) => { world.sources = world.sources.filter((s) => s.source_id !== id); return ok({ deleted_at: F.iso(0), sources: 1, words: 6, sentences: 0 }); },
      delete_word: ([id]) => { world.words = world.words.filter((w) => w.word_id !== id); return ok(F.iso(0)); },
      list_trash: () => ok(world.trash),
      restore_folder: () => ok({ restored: { folders: 1, sources: 2, words: 10, sentences: 1 }, skipped_sources: [] }),
      restore_source: () => ok({ restored: { sources: 1, words: 3, sentences: 0 }, moved_to_root: true }),
      restore_word: ([id]) => ok({ word_id: id, source_requires_restore: false }),
      restore_sentence: ([id]) => ok({ sentence_id: id, source_requires_restore: true }),
      local_pdf_status: ([url]) => ok({ status: /^file:/i.test(url) ? 'available' : 'unsupported' }),
      open_url: () => ok(true),
      list_assistants: () => ok(world.assistants),
      toggle_assistant: ([id, enabled]) => { const a = world.assistants.find((x) => x.id === id); a.enabled = enabled; return ok(a); },
      delete_assistant: ([id]) => { world.assistants = world.assistants.filter((a) => a.id !== id); return ok({ deleted: id }); },
      update_assistant: ([id, name, save, contents, options]) => { const a = world.assistants.find((x) => x.id === id); if (world.assistants.some((x) => x.name === name && x.id !== id)) return ok({ status: 'name_taken', name }); Object.assign(a, { name, save, contents, options }); return ok({ status: 'ok', assistant: a }); },
      save_assistant: ([name, contents, options, save]) => { if (world.assistants.some((x) => x.name === name)) return ok({ status: 'name_taken', name }); const a = { id: 'a-' + (world.assistants.length + 1), name, enabled: true, save, contents, options, position: world.assistants.length }; world.assistants.push(a); return ok({ status: 'ok', assistant: a }); },
      list_content_types: () => ok(F.CONTENTS),
      list_options: () => ok(F.OPTIONS),
      propose_custom: () => ok({ status: 'ok', ok: true, reason: '', name: '한글뜻만', needs_name: false, contents: ['korean'], options: { duration: 30.0 }, proposed_save: true, needs_save_confirm: false, warnings: ["'팝업 지속시간(초)' 999 → 30.0(으)로 범위 조정"], dropped_contents: [] }),
      credential_status: () => ok({ custom_ai: { provider: 'customAI', configured: world.key.configured, available: world.key.configured, source: world.key.configured ? 'keyring' : 'absent', error_code: null }, translation: { status: 'unavailable', available: false, requires_user_key: false } }),
      set_optional_credentials: () => { world.key.configured = true; return ok({ custom_ai: { configured: true, available: false, source: 'keyring' }, storage_result: { storage_verified: true }, transition: { state: 'awaiting_verified_child_ack', worker_effective: false } }); },
      remove_optional_credentials: () => { world.key.configured = false; return ok({ custom_ai: { configured: false, available: false, source: 'absent' }, storage_result: { storage_verified: true }, transition: { state: 'awaiting_verified_child_ack', worker_effective: false } }); },
      detect_status: () => ok(Object.assign({}, world.detect)),
      detect_start: () => { Object.assign(world.detect, { enabled: true, watching: true }); return ok(Object.assign({}, world.detect)); },
      detect_stop: () => { Object.assign(world.detect, { enabled: false, watching: false }); return ok(Object.assign({}, world.detect)); },
    };
    return world;
  };

  window.tarnwickHost = {
    call(name, params) {
      fake.calls.push({ name, params: JSON.parse(JSON.stringify(params === undefined ? null : params)) });
      const handler = fake.handlers[name];
      if (typeof handler !== 'function') return new Promise(() => {});
      // the bridge hands over JSON, never live objects
      return Promise.resolve(handler(params, fake)).then((env) => (env === undefined ? env : JSON.parse(JSON.stringify(env))));
    },
  };

  // Before the page starts: the small library, signed in, unless a page sets up its own.
  const scene = /[?#&]scene=([a-z-]+)/.exec(location.href);
  const theme = /[?#&]theme=(dark|light)/.exec(location.href);
  fake.useWorld(/[?#&]large=1/.test(location.href) ? F.large() : F.small(), { signedIn: !(scene && (scene[1] === 'signin' || scene[1] === 'signup')), theme: theme ? theme[1] : 'light' });
})();

// The drive part of the scripted bridge: a small drive world (the vocabulary drive, two study
// drives, documents in each file state, AI popups, a trashed drive, a document map and a thread)
// and handlers in the drive page envelope, drive failures inside the data as {error: code}.
// The drive is off until a test or scene sets world.drive.enabled.
(function () {
  'use strict';
  const fake = window.fakeHost;
  const ok = (data) => ({ ok: true, data });
  const COVER = 'iVBORw0KGgoAAAANSUhEUgAAADwAAABQCAIAAADKqIEEAAAAf0lEQVR42u3WsQ0AIQwDQDZiK1r2YknYgCIFSsRFP8C9ZCy3XfAaNDQ09NfoPkeqDxoaugpaT0NDQ8fQ69WVRIf/TaahtUfOh6g9ZBra9rA9ZBpae9geMg2tPWwP7QENbXtoDw8R2vbQHjINbXvYHjINrT1sD+0BDQ0NDQ19uwPTeLauOyAMyAAAAABJRU5ErkJggg==';
  // A stand-in for the math script: MathML for the formula, plus things the page must strip
  // (a link element and an event attribute) when the formula asks for them.
  const MATH_LIB = [
    'window.katex = { render: function (tex, el, opts) {',
    '  if (tex.indexOf("\\\\bad") >= 0) throw new Error("parse");',
    '  var ns = "http://www.w3.org/1998/Math/MathML";',
    '  var m = document.createElementNS(ns, "math");',
    '  var mi = document.createElementNS(ns, "mi"); mi.textContent = tex; mi.setAttribute("onclick", "window.mathClicked = 1");',
    '  m.appendChild(mi);',
    '  if (tex.indexOf("evil") >= 0) { var a = document.createElementNS("http://www.w3.org/1999/xhtml", "a"); a.setAttribute("href", "https://example.com/"); a.textContent = "link"; m.appendChild(a); }',
    '  el.appendChild(document.createElement("span")).appendChild(m);',
    '  window.mathOpts = opts;',
    '} };',
  ].join('\n');

  const iso = (daysAgo) => new Date(Date.now() - daysAgo * 86400000).toISOString();

  function driveWorld() {
    return {
      enabled: false,
      detectOn: true,
      mathLib: MATH_LIB,
      drives: [
        { drive_id: 'd-law', kind: 'study', name: '법학 원서', document_count: 3, created_at: '2026-03-01T09:00:00+00:00', active_popup_name: '쉬운 설명', last_at: iso(2) },
        { drive_id: 'd-vocab', kind: 'vocab', name: '단어장', document_count: 0, created_at: '2026-05-01T09:00:00+00:00', active_popup_name: null, last_at: '2026-05-01T09:00:00+00:00' },
        { drive_id: 'd-bio', kind: 'study', name: '생물학 논문', document_count: 0, created_at: '2026-04-01T09:00:00+00:00', active_popup_name: null, last_at: '2026-04-01T09:00:00+00:00' },
      ],
      documents: {
        'd-law': [
          { document_id: 'doc-1', file_name: 'contracts.pdf', doc_title: 'Principles of Contract Law', page_count: 412, toc_source: 'bookmarks', status: 'ready', toc_count: 24, created_at: iso(30), source_state: 'ok' },
          { document_id: 'doc-2', file_name: 'torts-notes.pdf', doc_title: '', page_count: 38, toc_source: 'none', status: 'ready', toc_count: 0, created_at: iso(10), source_state: 'missing' },
          { document_id: 'doc-3', file_name: 'scan.pdf', doc_title: '', page_count: 12, toc_source: 'none', status: 'no_text', toc_count: 0, created_at: iso(2), source_state: 'unknown' },
        ],
      },
      thumbs: { 'doc-1': { state: 'ok', png: COVER } },
      popups: {
        'd-law': [
          { popup_id: 'p-1', drive_id: 'd-law', name: '쉬운 설명', prompt: '고등학생도 이해하게 한국어로 쉽게 설명해 줘.', is_active: true, created_at: iso(20) },
          { popup_id: 'p-2', drive_id: 'd-law', name: '판례 요약', prompt: '관련 판례가 있으면 세 줄로 요약해 줘.', is_active: false, created_at: iso(5) },
        ],
      },
      trash: [
        { drive_id: 'd-old', name: '지난 학기', deleted_at: iso(3), document_count: 2, days_ago: 3, days_left: 27 },
        { drive_id: 'd-older', name: '임시', deleted_at: iso(31), document_count: 0, days_ago: 31, days_left: 0 },
      ],
      maps: {
        'doc-1': {
          document: { document_id: 'doc-1', file_name: 'contracts.pdf', page_count: 412 },
          toc: [
            { ord: 1, title: 'Part I. Formation', level: 1, page_start: 1, page_end: 120 },
            { ord: 2, title: '1. Offer and Acceptance', level: 2, page_start: 3, page_end: 60 },
            { ord: 3, title: '2. Consideration', level: 2, page_start: 61, page_end: 120 },
            { ord: 4, title: 'Part II. Remedies', level: 1, page_start: 121, page_end: 412 },
          ],
          threads: [
            { thread_id: 't-1', page_no: 7, toc_ord: 2, snippet: 'An offer is a manifestation of willingness to enter into a bargain', created_at: iso(4) },
            { thread_id: 't-2', page_no: 64, toc_ord: 3, snippet: 'consideration must be bargained for', created_at: iso(3) },
            { thread_id: 't-3', page_no: 200, toc_ord: null, snippet: 'expectation damages', created_at: iso(1) },
          ],
          truncated: false,
        },
      },
      unplaced: { 'd-law': { threads: [{ thread_id: 't-9', snippet: 'What does estoppel mean here?', created_at: iso(1) }], truncated: false } },
      threads: {
        't-1': {
          thread_id: 't-1', document_id: 'doc-1', page_no: 7, mode: 'document',
          selection: 'An offer is a manifestation of willingness to enter into a bargain.',
          messages: [
            { id: 1, role: 'user', content: 'An offer is a manifestation of willingness to enter into a bargain.', model: null, created_at: iso(4) },
            { id: 2, role: 'assistant', content: '청약은 계약을 맺겠다는 의사 표시예요. 상대가 승낙하면 계약이 성립해요. 확률로 쓰면 $p = \\frac{1}{2}$ 처럼요.', model: 'm', created_at: iso(4) },
          ],
        },
      },
      pick: { results: [{ file_name: 'new.pdf', document_id: 'doc-new', status: 'ready', duplicate_of: null }], not_pdf: 0, too_many: 0 },
      hold: null, // a function (resolve) => ... that holds an upload until the test resolves it
    };
  }

  function handlers(world) {
    const d = () => world.drive;
    const drive = (id) => d().drives.find((x) => x.drive_id === id);
    const popup = (id) => { for (const k of Object.keys(d().popups)) { const p = d().popups[k].find((x) => x.popup_id === id); if (p) return p; } return null; };
    const upload = (driveId, paths) => {
      if (!drive(driveId)) return ok({ error: 'drive_not_found' });
      const plan = d().pick;
      if (plan === null) return ok({ cancelled: true });
      if (d().hold) return new Promise((resolve) => d().hold(() => resolve(ok(plan)), paths));
      return ok(plan);
    };
    return {
      drive_enabled: () => ok(d().enabled === true),
      // as the host lists them: the count of a drive's documents and its switched-on popup as they are now
      drive_list: () => ok({ drives: d().drives.map((x) => Object.assign({}, x,
        d().documents[x.drive_id] ? { document_count: d().documents[x.drive_id].length } : {},
        d().popups[x.drive_id] ? { active_popup_name: (d().popups[x.drive_id].find((p) => p.is_active) || { name: null }).name } : {})) }),
      drive_create: ([name]) => { const row = { drive_id: 'd-new-' + d().drives.length, kind: 'study', name, document_count: 0, created_at: new Date().toISOString(), active_popup_name: null }; d().drives.push(row); return ok({ drive_id: row.drive_id, kind: 'study', name, document_count: 0 }); },
      drive_rename: ([id, name]) => { const x = drive(id); if (!x) return ok({ error: 'drive_not_found' }); if (x.kind === 'vocab') return ok({ error: 'drive_not_deletable' }); x.name = name; return ok({ drive_id: id, name }); },
      drive_delete: ([id]) => { const x = drive(id); if (!x) return ok({ error: 'drive_not_found' }); d().drives = d().drives.filter((y) => y !== x); d().trash.unshift({ drive_id: id, name: x.name, deleted_at: new Date().toISOString(), document_count: x.document_count, days_ago: 0, days_left: 30 }); return ok({ drive_id: id, deleted: true, documents: x.document_count, popups: 0 }); },
      drive_deleted_list: () => ok({ drives: d().trash, trash_days: 30 }),
      drive_restore: ([id]) => { const x = d().trash.find((y) => y.drive_id === id); if (!x) return ok({ error: 'not_found' }); d().trash = d().trash.filter((y) => y !== x); d().drives.push({ drive_id: id, kind: 'study', name: x.name, document_count: x.document_count, created_at: new Date().toISOString(), active_popup_name: null }); return ok({ drive_id: id, name: x.name, restored: true, documents: x.document_count, popups: 0 }); },
      drive_purge: ([id]) => { const before = d().trash.length; d().trash = d().trash.filter((y) => y.drive_id !== id); return before === d().trash.length ? ok({ error: 'not_found' }) : ok({ documents: 2, popups: 0, threads_kept: 1, drive_id: id, purged: true }); },
      drive_documents: ([id]) => (drive(id) ? ok({ documents: d().documents[id] || [] }) : ok({ error: 'drive_not_found' })),
      drive_thumbnail: ([id]) => ok(d().thumbs[id] || { state: 'failed' }),
      drive_document_open: ([id]) => ok({ document_id: id, state: 'ok', opened: true }),
      drive_document_relink_pick: ([id]) => ok({ document_id: id, relinked: true }),
      drive_document_delete: ([id]) => { for (const k of Object.keys(d().documents)) d().documents[k] = d().documents[k].filter((x) => x.document_id !== id); return ok({ document_id: id, deleted: true }); },
      drive_upload: ([id]) => upload(id, null),
      drive_upload_paths: ([id, paths]) => upload(id, paths),
      drive_popups: ([id]) => (drive(id) ? ok({ popups: d().popups[id] || [] }) : ok({ error: 'drive_not_found' })),
      drive_popup_create: ([id, name, prompt]) => { const p = { popup_id: 'p-new', drive_id: id, name, prompt, is_active: false, created_at: new Date().toISOString() }; (d().popups[id] = d().popups[id] || []).push(p); return ok(p); },
      drive_popup_update: ([id, name, prompt]) => { const p = popup(id); if (!p) return ok({ error: 'not_found' }); Object.assign(p, { name, prompt }); return ok(p); },
      drive_popup_activate: ([id]) => { const p = popup(id); if (!p) return ok({ error: 'not_found' }); for (const k of Object.keys(d().popups)) for (const q of d().popups[k]) q.is_active = q === p; return ok(p); },
      drive_popup_deactivate: ([id]) => { const p = popup(id); if (!p) return ok({ error: 'not_found' }); p.is_active = false; return ok({ popup_id: id, is_active: false }); },
      drive_popup_delete: ([id]) => { for (const k of Object.keys(d().popups)) d().popups[k] = d().popups[k].filter((x) => x.popup_id !== id); return ok({ popup_id: id, deleted: true }); },
      drive_ai_status: () => ok({ provider: 'server', model: null, configured: true, authenticated: true }),
      drive_document_map: ([id]) => ok(d().maps[id] || { error: 'not_found' }),
      drive_unplaced: ([id]) => ok(d().unplaced[id] || { threads: [], truncated: false }),
      drive_thread: ([id]) => ok(d().threads[id] || { error: 'not_found' }),
      drive_math_lib: () => d().mathLib,
      drive_detect: () => ok({ on: d().detectOn }),
      drive_detect_set: ([on]) => { if (typeof on !== 'boolean') return ok({ error: 'setting_invalid' }); d().detectOn = on; return ok({ on }); },
      drive_capture_revive: () => ok({ running: true }),
    };
  }

  const base = fake.useWorld;
  fake.useWorld = function useWorld(library, opts) {
    const world = base.call(fake, library, opts);
    world.drive = driveWorld();
    Object.assign(fake.handlers, handlers(world));
    return world;
  };
  fake.world.drive = driveWorld();
  Object.assign(fake.handlers, handlers(fake.world));
  fake.driveCover = COVER;
})();
