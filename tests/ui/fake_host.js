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
