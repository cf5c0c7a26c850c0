// The document drive: drives (the vocabulary drive first; create, rename, trash, restore and purge
// from the drive trash), a drive's documents with their covers and file state (open, relink a moved
// file, delete), uploads by picking or dropping PDFs with a bar per file and one for the batch, the
// drive's AI popups (only one switched on in the account), the AI talk switch, a document's map
// of questions, questions without a document and one thread's conversation.
// Shown only when the host answers drive_enabled with true. Drive failures arrive inside the data
// as {error: code}; each code has its fixed Korean message, nothing from the server is shown.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, replace, number, shortDate, arrow, trashedAgo } = TW.dom;
  const call = TW.client.call;
  const NAME_MAX = 40;
  const PROMPT_MAX = 300;
  const MINUTE = 60000;
  // uploads block their call until every file is sent; dialogs wait for the user
  const LONG = { drive_upload: 60 * MINUTE, drive_upload_paths: 60 * MINUTE, drive_document_relink_pick: 30 * MINUTE, drive_document_relink: 5 * MINUTE, drive_thumbnail: MINUTE, drive_purge: MINUTE };
  const COVER_WORKERS = 2;

  const state = {
    enabled: false,
    probed: null,
    drives: [],
    listed: false, // state.drives came from a listing of this sign-in
    open: null, // the drive being shown, or null for the list
    view: 'drives', // 'drives' | 'trash' | 'drive'
    uploading: false,
    boxDrive: null, // the drive the upload box (progress or result) belongs to
    detectOn: null,
  };
  let els = null;
  let covers = { queue: [], running: 0, epoch: 0 };

  // ---- calls ----------------------------------------------------------------------------------

  function errorText(code, scope) {
    if (code === 'quota_exceeded' && (scope === 'minute' || scope === 'day' || scope === 'provider')) return TW.messages.text('drive.quota_exceeded.' + scope);
    const key = 'drive.' + code;
    if (typeof code === 'string' && /^http_\d{3}$/.test(code)) return TW.messages.text('drive.server_error');
    return TW.messages.known(key) ? TW.messages.text(key) : TW.messages.text('drive.failed');
  }

  // A drive call: {ok: true, data} or {ok: false, code, text, stale}; a drive failure inside the
  // data becomes a failure with the drive code's message.
  function dcall(name, params) {
    const opts = LONG[name] ? { timeoutMs: LONG[name] } : undefined;
    return call(name, params || [], opts).then((result) => {
      if (!result.ok) return result;
      const data = result.data;
      if (data && typeof data === 'object' && !Array.isArray(data) && typeof data.error === 'string') {
        return { ok: false, code: data.error, text: errorText(data.error, data.scope), stale: false, drive: true };
      }
      return { ok: true, data };
    });
  }

  function told(result, prefix) {
    if (!result.ok && !result.stale) TW.notify.toast((prefix ? prefix + ' ' : '') + result.text, 'error');
    return result;
  }

  // Asks first (a danger confirmation), then calls; on success tells doneText and runs then().
  function confirmThen(ask, name, params, failText, doneText, then) {
    return TW.dialogs.confirm(Object.assign({ danger: true }, ask)).then((yes) => {
      if (!yes) return null;
      return dcall(name, params).then((result) => {
        if (!told(result, failText).ok) return result;
        TW.notify.toast(doneText, 'ok');
        return then();
      });
    });
  }

  const str = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
  const int = (v) => (Number.isInteger(v) && v >= 0 ? v : 0);
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object' && !Array.isArray(x)) : []);

  // ---- availability ---------------------------------------------------------------------------

  // Asks the host once per sign-in whether the drive is there; the menu item follows.
  function probe() {
    if (!state.probed) {
      const asked = call('drive_enabled', []).then((result) => {
        if (state.probed !== asked) return false; // signed out meanwhile
        state.enabled = result.ok && result.data === true;
        TW.app.refreshNav();
        return state.enabled;
      });
      state.probed = asked;
    }
    return state.probed;
  }

  function reset() {
    state.enabled = false;
    state.probed = null;
    state.drives = [];
    state.listed = false;
    state.open = null;
    state.view = 'drives';
    state.uploading = false;
    state.boxDrive = null;
    state.detectOn = null;
    covers = { queue: [], running: 0, epoch: covers.epoch + 1 };
    els = null;
  }

  // ---- frame ----------------------------------------------------------------------------------

  function mount(root) {
    const talk = h('button', { type: 'button', class: 'switch', role: 'switch', 'aria-checked': 'false', 'aria-label': 'AI 대화 켜기', disabled: true }, h('span', { class: 'knob' }));
    talk.addEventListener('click', () => setTalk(talk));
    const talkState = h('span', { class: 'talk-state muted' }, '');
    els = {
      root,
      talk,
      talkState,
      body: h('div', { class: 'pane-body drive-body' }),
      progress: h('div', { class: 'upload-box card-box', hidden: true }),
    };
    els.section = h('section', { class: 'drive' },
      h('div', { class: 'pane-head' },
        h('div', { class: 'pane-title' }, h('h2', null, '문서 드라이브'),
          h('p', { class: 'sub' }, 'PDF의 글을 드라이브에 올려 두면, 읽다가 복사한 부분을 AI에게 물어볼 수 있어요. 파일은 이 컴퓨터에만 있어요.')),
        h('div', { class: 'talk-box' }, talk, h('span', { class: 'detect-label' }, 'AI 대화'), talkState)),
      els.progress,
      els.body);
    replace(root, els.section);
    root.addEventListener('dragover', onDragOver);
    root.addEventListener('dragleave', () => els && els.section.classList.remove('dropping'));
    root.addEventListener('drop', onDrop);
  }

  function show() {
    loadTalk();
    if (state.view === 'drive' && state.open) return openDrive(state.open.drive_id);
    if (state.view === 'trash') return showTrash();
    return showDrives();
  }

  function loading(text) {
    replace(els.body, h('p', { class: 'loading' }, text));
  }

  function failedBox(text, retry) {
    return h('div', { class: 'msg error', role: 'alert' }, text, retry ? h('button', { type: 'button', class: 'btn small', onclick: retry }, '다시 시도') : null);
  }

  // ---- AI talk switch -------------------------------------------------------------------------

  // What the AI talk still needs, from the switch and the drives listed: null (nothing, or not
  // known yet), 'study' (no study drive: the vocabulary drive takes no AI popup) or 'popup' (no AI
  // popup is switched on).
  function talkNeed() {
    if (state.detectOn !== true || !state.listed) return null;
    if (state.drives.some((d) => d.active_popup_name)) return null;
    return state.drives.some((d) => d.kind !== 'vocab') ? 'popup' : 'study';
  }

  function drawTalk() {
    if (!els) return;
    const on = state.detectOn;
    els.talk.disabled = on === null;
    els.talk.setAttribute('aria-checked', on ? 'true' : 'false');
    const need = talkNeed();
    const shown = state.view === 'drive' && state.open && state.open.kind !== 'vocab';
    if (on === null) replace(els.talkState);
    else if (!on) replace(els.talkState, '꺼짐');
    else if (need === 'study') replace(els.talkState, '켜짐 · 물어보려면 공부 드라이브가 있어야 해요', h('button', { type: 'button', class: 'btn small primary', onclick: createDrive }, '공부 드라이브 만들기'));
    else if (need === 'popup') replace(els.talkState, '켜짐 · 켜 둔 AI 팝업이 없어요', shown ? '' : '. 공부 드라이브에서 만들거나 켜 주세요');
    else replace(els.talkState, '켜짐 · Ctrl+C 두 번으로 질문');
  }

  // The open drive's AI popups brought into view, the focus on their first switch (else on "새 AI
  // 팝업"), both marked until the focus leaves the section: a focus moved by a script after a click
  // shows no ring of its own, and the section may already be on the screen.
  function toPopups() {
    const box = els && els.body.querySelector('.ai-popups');
    if (!box) return;
    box.scrollIntoView({ block: 'nearest' });
    const target = box.querySelector('.switch') || box.querySelector('button');
    box.classList.add('marked');
    if (target) {
      target.classList.add('marked');
      target.focus();
    }
    const unmark = (event) => {
      if (box.contains(event.relatedTarget)) return;
      box.classList.remove('marked');
      for (const n of box.querySelectorAll('.marked')) n.classList.remove('marked');
      box.removeEventListener('focusout', unmark);
    };
    box.addEventListener('focusout', unmark);
  }

  function loadTalk() {
    return dcall('drive_detect', []).then((result) => {
      if (result.ok && result.data && typeof result.data.on === 'boolean') state.detectOn = result.data.on;
      drawTalk();
      return result;
    });
  }

  function setTalk(button) {
    const want = state.detectOn !== true;
    button.disabled = true;
    return dcall('drive_detect_set', [want]).then((result) => {
      if (result.ok && result.data && typeof result.data.on === 'boolean') {
        state.detectOn = result.data.on;
        TW.notify.toast(state.detectOn ? 'AI 대화를 켰어요. 켜 둔 AI 팝업으로 답해요.' : 'AI 대화를 껐어요.', 'ok');
        if (state.detectOn) call('drive_capture_revive', []);
      } else told(result.ok ? Object.assign(result, { ok: false, text: errorText('setting_write_failed') }) : result, 'AI 대화를 바꾸지 못했어요.');
      drawTalk();
      return result;
    });
  }

  // ---- drives ---------------------------------------------------------------------------------

  // The vocabulary drive first, then by creation time.
  function ordered(drives) {
    const rank = (d) => (d.kind === 'vocab' ? 0 : 1);
    return drives.slice().sort((a, b) => rank(a) - rank(b) || (str(a.created_at) < str(b.created_at) ? -1 : str(a.created_at) > str(b.created_at) ? 1 : 0));
  }

  function showDrives() {
    state.view = 'drives';
    state.open = null;
    placeBox();
    keep();
    loading('드라이브를 불러오고 있어요…');
    return dcall('drive_list', []).then((result) => {
      if (state.view !== 'drives' || !els) return result;
      if (!result.ok) {
        if (!result.stale) replace(els.body, failedBox('드라이브 목록을 불러오지 못했어요. ' + result.text, showDrives));
        return result;
      }
      state.drives = ordered(list(result.data && result.data.drives));
      state.listed = true;
      drawTalk();
      replace(els.body,
        h('div', { class: 'row spread drive-tools' },
          h('h3', { class: 'group' }, '드라이브 ' + number(state.drives.length)),
          h('div', { class: 'toolbar' },
            h('button', { type: 'button', class: 'btn small primary', onclick: createDrive }, '새 드라이브'),
            h('button', { type: 'button', class: 'btn small', onclick: showTrash }, '드라이브 휴지통'))),
        state.drives.length ? h('ul', { class: 'rows drive-list' }, state.drives.map(driveRow)) : h('div', { class: 'empty' }, h('p', null, '드라이브가 없어요.')));
      return result;
    });
  }

  function driveRow(d) {
    const vocab = d.kind === 'vocab';
    return h('li', null, h('button', { type: 'button', class: 'row-btn drive-row' + (vocab ? ' vocab' : ''), dataset: { driveId: str(d.drive_id) }, onclick: () => openDrive(d.drive_id) },
      h('span', { class: 'row-main' }, str(d.name)),
      vocab ? h('span', { class: 'badge' }, '단어장') : null,
      d.active_popup_name ? h('span', { class: 'badge on' }, 'AI 팝업: ' + str(d.active_popup_name)) : null,
      h('span', { class: 'row-meta' }, '문서 ' + number(int(d.document_count)) + '개' + (shortDate(d.last_at) ? ' · ' + shortDate(d.last_at) : ''))));
  }

  function nameError(name) {
    if (!name) return '이름을 써 주세요.';
    if (name.length > NAME_MAX) return '이름은 ' + NAME_MAX + '자까지예요.';
    return '';
  }

  function createDrive() {
    return TW.dialogs.prompt({ title: '새 드라이브', label: '드라이브 이름 (' + NAME_MAX + '자까지)', okLabel: '만들기', maxLength: NAME_MAX }).then((name) => {
      if (name === null) return null;
      const problem = nameError(name);
      if (problem) { TW.notify.toast(problem, 'error'); return null; }
      return dcall('drive_create', [name]).then((result) => {
        if (!told(result, '드라이브를 만들지 못했어요.').ok) return result;
        TW.notify.toast('"' + name + '" 드라이브를 만들었어요.', 'ok');
        if (result.data && result.data.drive_id !== undefined) return openDrive(result.data.drive_id);
        return showDrives();
      });
    });
  }

  function renameDrive(d) {
    return TW.dialogs.prompt({ title: '드라이브 이름 바꾸기', label: '새 이름 (' + NAME_MAX + '자까지)', value: str(d.name), okLabel: '바꾸기', maxLength: NAME_MAX }).then((name) => {
      if (name === null || name === str(d.name)) return null;
      const problem = nameError(name);
      if (problem) { TW.notify.toast(problem, 'error'); return null; }
      return dcall('drive_rename', [d.drive_id, name]).then((result) => {
        if (!told(result, '이름을 바꾸지 못했어요.').ok) return result;
        TW.notify.toast('이름을 바꿨어요.', 'ok');
        return openDrive(d.drive_id);
      });
    });
  }

  function trashDrive(d) {
    return confirmThen({ title: '드라이브를 휴지통으로', text: '"' + str(d.name) + '" 드라이브를 문서와 AI 팝업과 함께 휴지통으로 옮길까요? 30일 안에 되돌릴 수 있어요.', okLabel: '휴지통으로' },
      'drive_delete', [d.drive_id], '휴지통으로 옮기지 못했어요.', '드라이브를 휴지통으로 옮겼어요.', showDrives);
  }

  // ---- drive trash ----------------------------------------------------------------------------

  function showTrash() {
    state.view = 'trash';
    state.open = null;
    placeBox();
    keep();
    loading('드라이브 휴지통을 불러오고 있어요…');
    return dcall('drive_deleted_list', []).then((result) => {
      if (state.view !== 'trash' || !els) return result;
      if (!result.ok) {
        if (!result.stale) replace(els.body, failedBox('드라이브 휴지통을 불러오지 못했어요. ' + result.text, showTrash));
        return result;
      }
      const drives = list(result.data && result.data.drives);
      replace(els.body,
        h('div', { class: 'row gap drive-tools' }, h('button', { type: 'button', class: 'btn small', onclick: showDrives }, arrow('←'), ' 드라이브 목록'), h('h3', { class: 'group' }, '드라이브 휴지통')),
        h('p', { class: 'muted' }, '휴지통의 드라이브는 ' + number(int(result.data && result.data.trash_days) || 30) + '일 동안 되돌릴 수 있어요.'),
        drives.length ? h('ul', { class: 'rows' }, drives.map(trashRow)) : h('div', { class: 'empty' }, h('p', { class: 'empty-title' }, '휴지통이 비어 있어요')));
      return result;
    });
  }

  function trashRow(d) {
    const left = int(d.days_left);
    const restore = h('button', { type: 'button', class: 'btn small' }, '되돌리기');
    const purge = h('button', { type: 'button', class: 'btn small danger' }, '영구 삭제');
    restore.addEventListener('click', () => TW.notify.busy(restore, '되돌리는 중…', dcall('drive_restore', [d.drive_id])).then((result) => {
      if (!told(result, '되돌리지 못했어요.').ok) return;
      TW.notify.toast('"' + str(d.name) + '" 드라이브를 되돌렸어요.', 'ok');
      showTrash();
    }));
    purge.addEventListener('click', () => purgeDrive(d));
    return h('li', { class: 'trash-row' },
      h('div', { class: 'row-text' },
        h('span', { class: 'row-main' }, str(d.name)),
        h('span', { class: 'row-meta' }, '문서 ' + number(int(d.document_count)) + '개 · ' + trashedAgo(int(d.days_ago)) + ' · ' + (left > 0 ? number(left) + '일 뒤 자동 삭제' : '곧 자동 삭제'))),
      restore, purge);
  }

  function purgeDrive(d) {
    return confirmThen({ title: '드라이브 영구 삭제', text: '"' + str(d.name) + '" 드라이브와 문서를 영구히 지울까요? 되돌릴 수 없어요. 이 드라이브에서 한 질문은 남아요.', okLabel: '영구 삭제' },
      'drive_purge', [d.drive_id], '영구 삭제하지 못했어요.', '드라이브를 영구 삭제했어요.', showTrash);
  }

  // ---- one drive ------------------------------------------------------------------------------

  function openDrive(driveId) {
    state.view = 'drive';
    const known = state.drives.find((d) => d.drive_id === driveId);
    state.open = known || { drive_id: driveId, name: '', kind: 'study' };
    keep();
    covers.epoch += 1;
    covers.queue = [];
    placeBox();
    loading('드라이브를 열고 있어요…');
    const study = state.open.kind !== 'vocab';
    return Promise.all([
      dcall('drive_list', []),
      dcall('drive_documents', [driveId]),
      study ? dcall('drive_popups', [driveId]) : Promise.resolve({ ok: true, data: { popups: [] } }),
      dcall('drive_unplaced', [driveId]),
    ]).then(([drives, docs, popups, unplaced]) => {
      if (!els || state.view !== 'drive' || !state.open || state.open.drive_id !== driveId) return docs;
      if (drives.ok) {
        state.drives = ordered(list(drives.data && drives.data.drives));
        state.listed = true;
        const fresh = state.drives.find((d) => d.drive_id === driveId);
        if (!fresh) return showDrives(); // gone meanwhile (trashed, or elsewhere): back to the list
        state.open = fresh;
      }
      drawTalk();
      const d = state.open;
      const vocab = d.kind === 'vocab';
      const head = h('div', { class: 'drive-head' },
        h('button', { type: 'button', class: 'btn small', onclick: showDrives }, arrow('←'), ' 드라이브 목록'),
        h('h3', { class: 'drive-name' }, str(d.name)),
        vocab ? h('span', { class: 'badge' }, '단어장') : null,
        h('div', { class: 'toolbar' },
          h('button', { type: 'button', class: 'btn small primary', id: 'drive-upload', disabled: state.uploading, onclick: pickUpload }, 'PDF 올리기'),
          vocab ? null : h('button', { type: 'button', class: 'btn small', onclick: () => renameDrive(d) }, '이름 바꾸기'),
          vocab ? null : h('button', { type: 'button', class: 'btn small danger', onclick: () => trashDrive(d) }, '휴지통으로')));
      if (!docs.ok) {
        if (docs.stale) return docs;
        replace(els.body, head, failedBox('문서를 불러오지 못했어요. ' + docs.text, () => openDrive(driveId)));
        return docs;
      }
      const documents = list(docs.data && docs.data.documents);
      replace(els.body,
        head,
        vocab ? vocabWay() : popupWay(d, popups),
        h('p', { class: 'drop-hint muted' }, 'PDF 파일을 이 화면에 끌어다 놓아도 올라가요. 한 번에 20개까지예요.'),
        h('h3', { class: 'group' }, '문서 ' + number(documents.length)),
        documents.length ? h('div', { class: 'doc-grid' }, documents.map(docCard)) : h('div', { class: 'empty' }, h('p', { class: 'empty-title' }, '아직 문서가 없어요'), h('p', null, '"PDF 올리기"를 누르거나 PDF를 끌어다 놓아 주세요.')),
        vocab ? null : popupSection(d, popups),
        unplacedSection(unplaced));
      return docs;
    });
  }

  // The vocabulary drive takes no AI popup: the way to an AI answer goes through a study drive.
  // The steps already taken say so, from the drives listed: the study drive whose AI popup is on
  // (else the first one) is the one the way goes on with.
  function vocabWay() {
    const studies = state.drives.filter((x) => x.kind !== 'vocab');
    const target = studies.find((x) => x.active_popup_name) || studies[0] || null;
    const on = Boolean(target && target.active_popup_name);
    const step = (done, text) => h('li', { class: done ? 'done' : null }, text, done ? h('span', { class: 'badge on' }, '완료') : null);
    return h('div', { class: 'ai-way card-box' },
      h('p', { class: 'way-title' }, '이 드라이브의 문서로는 AI에게 물어볼 수 없어요'),
      h('ol', { class: 'steps' },
        step(Boolean(target), target ? '공부 드라이브를 만들었어요: "' + str(target.name) + '"' : '공부 드라이브를 만들어요.'),
        step(on, on ? '그 드라이브에서 AI 팝업을 켜 두었어요.' : '그 드라이브에서 AI 팝업을 만들고 켜요.'),
        h('li', null, 'PDF를 그 드라이브에 올리고, 읽다가 궁금한 부분을 선택해 Ctrl+C를 두 번 눌러요.')),
      target
        ? h('button', { type: 'button', class: 'btn small primary', onclick: () => openDrive(target.drive_id) }, '"' + str(target.name) + '" 드라이브 열기')
        : h('button', { type: 'button', class: 'btn small primary', onclick: createDrive }, '공부 드라이브 만들기'));
  }

  // A study drive without a switched-on AI popup of its own: where to switch one on.
  function popupWay(d, popups) {
    if (!popups.ok) return null;
    const own = list(popups.data && popups.data.popups);
    if (own.some((p) => p.is_active === true)) return null;
    const other = state.drives.find((x) => x.drive_id !== d.drive_id && x.active_popup_name);
    return h('div', { class: 'ai-way card-box' },
      h('p', { class: 'way-title' }, own.length ? '이 드라이브의 문서로 물어보려면 AI 팝업을 켜 주세요' : '이 드라이브의 문서로 물어보려면 AI 팝업을 먼저 만들고 켜 주세요'),
      other ? h('p', { class: 'muted' }, '지금은 "' + str(other.name) + '" 드라이브의 AI 팝업이 켜져 있어요. AI 팝업은 계정 전체에서 하나만 켤 수 있어요.') : null,
      h('button', { type: 'button', class: 'btn small primary', onclick: toPopups }, 'AI 팝업으로 가기'));
  }

  const STATUS = { ready: '준비됨', no_text: '글자 없음', uploading: '올리다 멈춤' };

  function docCard(doc) {
    const cover = h('div', { class: 'cover' }, h('span', { class: 'cover-none' }, 'PDF'));
    const status = str(doc.status);
    const source = str(doc.source_state);
    const card = h('div', { class: 'doc-card', dataset: { documentId: str(doc.document_id) } },
      cover,
      h('div', { class: 'doc-text' },
        h('span', { class: 'doc-title', title: str(doc.file_name) }, str(doc.doc_title) || str(doc.file_name) || '(제목 없음)'),
        doc.doc_title && doc.file_name ? h('span', { class: 'doc-file' }, str(doc.file_name)) : null,
        h('span', { class: 'row-meta' }, number(int(doc.page_count)) + '쪽' + (int(doc.toc_count) ? ' · 목차 ' + number(int(doc.toc_count)) : '')),
        h('span', { class: 'doc-state ' + (status === 'ready' ? 'ok' : 'warn') }, STATUS[status] || '처리 중'),
        source === 'missing' ? h('span', { class: 'doc-state bad' }, '파일을 찾을 수 없어요') : null,
        source === 'unknown' ? h('span', { class: 'doc-state warn' }, '이 컴퓨터에 연결된 파일이 없어요') : null),
      h('div', { class: 'doc-actions' },
        source === 'ok' ? h('button', { type: 'button', class: 'btn small', onclick: (e) => openDocument(doc, e.currentTarget) }, '열기') : null,
        source === 'missing' || source === 'unknown' ? h('button', { type: 'button', class: 'btn small primary', onclick: (e) => relink(doc, e.currentTarget) }, '파일 다시 연결') : null,
        h('button', { type: 'button', class: 'btn small', onclick: () => showMap(doc) }, '질문 지도'),
        h('button', { type: 'button', class: 'btn small danger', onclick: () => deleteDocument(doc) }, '삭제')));
    if (source === 'ok') queueCover(doc.document_id, cover);
    return card;
  }

  // Covers come one or two at a time so a long list does not hold every page call.
  function queueCover(documentId, node) {
    covers.queue.push({ documentId, node, epoch: covers.epoch });
    pumpCovers();
  }

  function pumpCovers() {
    while (covers.running < COVER_WORKERS && covers.queue.length) {
      const job = covers.queue.shift();
      if (job.epoch !== covers.epoch) continue;
      covers.running += 1;
      const box = covers;
      dcall('drive_thumbnail', [job.documentId]).then((result) => {
        box.running -= 1;
        const data = result.ok ? result.data : null;
        if (data && data.state === 'ok' && typeof data.png === 'string' && /^[A-Za-z0-9+/]+={0,2}$/.test(data.png) && job.epoch === covers.epoch) {
          replace(job.node, h('img', { src: 'data:image/png;base64,' + data.png, alt: '표지' }));
        }
        if (box === covers) pumpCovers();
      });
    }
  }

  function openDocument(doc, button) {
    return TW.notify.busy(button, '여는 중…', dcall('drive_document_open', [doc.document_id])).then((result) => {
      if (!told(result, '문서를 열지 못했어요.').ok) return result;
      const s = result.data && result.data.state;
      if (s === 'ok') TW.notify.toast('PDF를 열었어요.', 'ok');
      else { TW.notify.toast(s === 'unknown' ? '이 컴퓨터에 연결된 파일이 없어요. "파일 다시 연결"로 골라 주세요.' : '파일을 찾을 수 없어요. 옮겼다면 "파일 다시 연결"로 골라 주세요.', 'error'); reopen(); }
      return result;
    });
  }

  function relink(doc, button) {
    return TW.notify.busy(button, '고르는 중…', dcall('drive_document_relink_pick', [doc.document_id])).then((result) => {
      if (!told(result, '파일을 연결하지 못했어요.').ok) return result;
      if (result.data && result.data.cancelled === true) return result;
      if (result.data && result.data.relinked === true) { TW.notify.toast('파일을 다시 연결했어요.', 'ok'); reopen(); }
      return result;
    });
  }

  function deleteDocument(doc) {
    return confirmThen({ title: '문서 삭제', text: '"' + (str(doc.doc_title) || str(doc.file_name)) + '" 문서를 드라이브에서 지울까요? 이 문서로 한 질문은 질문 지도에서 더는 열 수 없어요. 같은 PDF를 다시 올려도 돌아오지 않아요. 이 컴퓨터의 PDF 파일은 그대로 남아요.', okLabel: '삭제' },
      'drive_document_delete', [doc.document_id], '문서를 지우지 못했어요.', '문서를 지웠어요.', reopen);
  }

  function reopen() {
    if (state.view === 'drive' && state.open) return openDrive(state.open.drive_id);
    return Promise.resolve(null);
  }

  // ---- uploads --------------------------------------------------------------------------------

  function pickUpload() {
    if (!state.open) return Promise.resolve(null);
    return upload('drive_upload', [state.open.drive_id]);
  }

  // The host hands the verified paths of a drop; entries without a path were not usable files.
  function dropped(entries) {
    const items = list(entries);
    const paths = items.filter((e) => typeof e.path === 'string' && e.path).map((e) => e.path);
    if (!TW.app.state.user) return null;
    if (TW.app.state.screen !== 'drive' || state.view !== 'drive' || !state.open) {
      TW.notify.toast('PDF를 올릴 드라이브를 먼저 열어 주세요.', 'error');
      return null;
    }
    if (!paths.length) {
      TW.notify.toast('올릴 수 있는 PDF 파일이 없어요. 이 컴퓨터에 있는 PDF 파일을 끌어다 놓아 주세요.', 'error');
      return null;
    }
    if (paths.length < items.length) TW.notify.toast(number(items.length - paths.length) + '개는 이 컴퓨터의 파일로 확인되지 않아 빼고 올려요.', 'info');
    return upload('drive_upload_paths', [state.open.drive_id, paths]);
  }

  function upload(name, params) {
    if (state.uploading) { TW.notify.toast('다른 파일을 올리는 중이에요. 끝난 뒤 다시 해 주세요.', 'error'); return Promise.resolve(null); }
    const driveId = params[0];
    state.uploading = true;
    state.boxDrive = driveId;
    setUploadButton();
    drawProgress(null, name === 'drive_upload' ? '올릴 PDF를 고르고 있어요…' : '올릴 준비를 하고 있어요…');
    return dcall(name, params).then((result) => {
      state.uploading = false;
      setUploadButton();
      if (!result.ok) {
        hideProgress();
        if (!result.stale) TW.notify.toast('PDF를 올리지 못했어요. ' + result.text, 'error');
        return result;
      }
      const data = result.data || {};
      if (data.cancelled === true) { hideProgress(); return result; }
      // A file whose text was uploaded before was connected to that document, wherever it is:
      // the drive that holds it is looked up, so the result can name it.
      const connected = list(data.results).filter((r) => r.error === undefined && r.duplicate_of !== null && r.duplicate_of !== undefined && r.status !== 'deleted' && r.status !== 'not_found').map((r) => str(r.duplicate_of));
      return holders(connected, driveId).then((where) => {
        summarize(data, driveId, where);
        if (state.view === 'drive' && state.open && state.open.drive_id === driveId) openDrive(driveId);
        return result;
      });
    });
  }

  // The drives that hold the documents `ids`: the upload's own drive first, then the others as
  // listed, each read only while some document is still unplaced. A map of document id to the
  // drive record; a document not found (or a failed read) is left out.
  function holders(ids, firstId) {
    const found = new Map();
    const want = new Set(ids);
    if (!want.size) return Promise.resolve(found);
    return dcall('drive_list', []).then((listed) => {
      const drives = listed.ok ? ordered(list(listed.data && listed.data.drives)) : state.drives;
      const queue = drives.filter((d) => d.drive_id === firstId).concat(drives.filter((d) => d.drive_id !== firstId && int(d.document_count) > 0));
      const next = () => {
        if (!queue.length || found.size === want.size) return found;
        const d = queue.shift();
        return dcall('drive_documents', [d.drive_id]).then((docs) => {
          if (docs.ok) for (const doc of list(docs.data && docs.data.documents)) if (want.has(str(doc.document_id))) found.set(str(doc.document_id), d);
          return next();
        });
      };
      return next();
    });
  }

  function setUploadButton() {
    const button = els && els.body.querySelector('#drive-upload');
    if (button) button.disabled = state.uploading;
  }

  function bar(done, total, label) {
    const pct = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
    return h('div', { class: 'upload-line' },
      h('span', { class: 'upload-label' }, label),
      h('div', { class: 'meter', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': String(total), 'aria-valuenow': String(done), 'aria-label': label },
        h('div', { class: 'meter-fill', style: 'width: ' + pct + '%' })),
      h('span', { class: 'upload-pct' }, pct + '%'));
  }

  // The upload box belongs to the drive its upload went to: a result shows only on that drive, an
  // upload still running on every drive screen, named by its drive where another one is open.
  function here() {
    return state.view === 'drive' && Boolean(state.open) && state.open.drive_id === state.boxDrive;
  }

  function placeBox() {
    if (!els) return;
    els.progress.hidden = state.boxDrive === null || !(state.uploading || here());
    const named = els.progress.querySelector('.upload-drive');
    if (named) named.hidden = here();
  }

  function uploadHeading(text) {
    const d = state.drives.find((x) => x.drive_id === state.boxDrive);
    return h('h3', { class: 'group' }, text, d ? h('span', { class: 'upload-drive', hidden: here() }, ' · "' + str(d.name) + '" 드라이브') : null);
  }

  // progress: {done, total, index, count} from the host, or null while nothing is known yet.
  function drawProgress(progress, note) {
    if (!els) return;
    if (!progress) {
      replace(els.progress, uploadHeading('PDF 올리기'), h('p', { class: 'muted' }, note || ''), h('div', { class: 'progress-bar indeterminate' }));
      placeBox();
      return;
    }
    const { done, total, index, count } = progress;
    const finished = index - 1 + (total > 0 ? done / total : 0);
    replace(els.progress,
      uploadHeading('PDF 올리는 중 · ' + number(index) + '/' + number(count) + '번째 파일'),
      bar(done, total, '이 파일 ' + number(done) + '/' + number(total) + '쪽'),
      bar(finished, count, '전체 ' + number(index - (done >= total && total > 0 ? 0 : 1)) + '/' + number(count) + '개'),
      h('p', { class: 'muted' }, '다 올릴 때까지 창을 닫지 말아 주세요.'));
    placeBox();
  }

  function progress(p) {
    if (!p || typeof p !== 'object') return;
    const v = { done: int(p.done), total: int(p.total), index: int(p.index), count: int(p.count) };
    if (v.count < 1 || v.index < 1 || v.index > v.count || v.done > v.total) return;
    drawProgress(v);
  }

  function hideProgress() {
    state.boxDrive = null;
    if (!els) return;
    els.progress.hidden = true;
    replace(els.progress);
  }

  // One file's result: {name, ok, warn, added (a new document in the upload's drive), text}; the
  // text may hold a link to the drive that already had the file's text (`where`, by document id).
  function fileResult(r, driveId, where) {
    const name = str(r.file_name) || '(이름 없음)';
    if (typeof r.error === 'string') return { name, ok: false, text: errorText(r.error) };
    if (r.duplicate_of !== null && r.duplicate_of !== undefined) {
      // The same text's document went to the trash, or is gone, while this file was read: nothing was connected.
      if (r.status === 'deleted') return { name, ok: false, text: '같은 내용의 문서가 막 삭제돼서 연결하지 못했어요. 다시 올려 주세요.' };
      if (r.status === 'not_found') return { name, ok: false, text: '같은 내용의 문서를 찾지 못해서 연결하지 못했어요. 다시 올려 주세요.' };
      const holder = where ? where.get(str(r.duplicate_of)) : null;
      if (holder && holder.drive_id === driveId) return { name, ok: true, text: '이 드라이브에 이미 있는 문서예요. 이 파일을 그 문서에 연결했어요.' };
      if (holder) {
        const target = state.drives.find((d) => d.drive_id === driveId);
        return {
          name, ok: true, warn: true,
          text: ['이미 ', h('button', { type: 'button', class: 'btn link drive-link', dataset: { driveId: str(holder.drive_id) }, onclick: () => openDrive(holder.drive_id) }, '"' + str(holder.name) + '"'),
            ' 드라이브에 올린 문서라서 이 드라이브에는 더하지 않고, 이 파일을 그 문서에 연결했어요.',
            target && target.kind !== 'vocab' ? ' 이 드라이브에서 AI에게 물어보려면 그 드라이브에서 문서를 지운 뒤 다시 올려 주세요.' : ''],
        };
      }
      return { name, ok: true, text: '이미 올린 문서예요. 이 파일을 그 문서에 연결했어요.' };
    }
    if (r.status === 'no_text') return { name, ok: true, added: true, warn: true, text: '올렸지만 글자가 없는 PDF예요(스캔한 문서일 수 있어요). AI 질문에는 쓸 수 없어요.' };
    return { name, ok: true, added: true, text: '올렸어요.' };
  }

  // The results of an upload into `driveId`. A toast only for an upload that added a document to
  // that drive, or that failed; a file connected to a document already there adds nothing.
  function summarize(data, driveId, where) {
    if (!els) return;
    const results = list(data.results).map((r) => fileResult(r, driveId, where));
    const notPdf = int(data.not_pdf);
    const tooMany = int(data.too_many);
    const good = results.filter((r) => r.ok).length;
    const added = results.filter((r) => r.added).length;
    const notes = [];
    if (notPdf) notes.push('PDF가 아니거나 찾을 수 없는 파일 ' + number(notPdf) + '개는 올리지 않았어요.');
    if (tooMany) notes.push('한 번에 20개까지라서 ' + number(tooMany) + '개는 올리지 않았어요. 다시 올려 주세요.');
    if (!results.length && !notes.length) notes.push('올린 파일이 없어요.');
    state.boxDrive = driveId;
    replace(els.progress,
      h('div', { class: 'row spread' },
        h('h3', { class: 'group' }, '올리기 결과 · ' + number(good) + '/' + number(results.length) + '개 완료'),
        h('button', { type: 'button', class: 'btn small quiet', onclick: hideProgress }, '닫기')),
      results.length ? h('ul', { class: 'upload-results' }, results.map((r) => h('li', { class: r.ok ? (r.warn ? 'warn' : 'ok') : 'bad' }, h('span', { class: 'row-main' }, r.name), ' ', r.text))) : null,
      notes.map((n) => h('p', { class: 'note' }, n)));
    placeBox();
    if (added && added === results.length && !notPdf && !tooMany) TW.notify.toast('PDF를 올렸어요.', 'ok');
    else if (added) TW.notify.toast('올리기가 끝났어요. 결과를 확인해 주세요.', 'ok');
    else if (good < results.length || notPdf || tooMany || !results.length) TW.notify.toast('PDF를 올리지 못했어요. 결과를 확인해 주세요.', 'error');
  }

  function onDragOver(event) {
    if (!state.open || state.view !== 'drive') return;
    event.preventDefault(); // the host takes the files; the page never navigates to them
    els.section.classList.add('dropping');
  }

  function onDrop(event) {
    event.preventDefault();
    if (els) els.section.classList.remove('dropping');
  }

  // ---- AI popups ------------------------------------------------------------------------------

  function popupSection(d, result) {
    const box = h('div', { class: 'ai-popups' });
    const head = h('div', { class: 'row spread' },
      h('h3', { class: 'group' }, 'AI 팝업'),
      h('button', { type: 'button', class: 'btn small', onclick: () => editPopup(d, null) }, '새 AI 팝업'));
    if (!result.ok) {
      if (!result.stale) replace(box, head, failedBox('AI 팝업을 불러오지 못했어요. ' + result.text, reopen));
      return box;
    }
    const popups = list(result.data && result.data.popups);
    replace(box, head,
      h('p', { class: 'muted' }, 'AI가 이 드라이브의 문서로 답할 때 따르는 지시예요. 계정 전체에서 하나만 켤 수 있어요.'),
      popups.length ? h('ul', { class: 'rows' }, popups.map((p) => popupRow(d, p, popups))) : h('p', { class: 'empty' }, 'AI 팝업이 없어요. "새 AI 팝업"으로 만들어 보세요.'));
    return box;
  }

  // p among `siblings`, the drive's popups as listed.
  function popupRow(d, p, siblings) {
    const on = p.is_active === true;
    const sw = h('button', { type: 'button', class: 'switch', role: 'switch', 'aria-checked': on ? 'true' : 'false', 'aria-label': str(p.name) + ' 켜기' }, h('span', { class: 'knob' }));
    sw.addEventListener('click', () => {
      sw.disabled = true;
      // switching one on switches off the one that was on, here or in another drive, if any
      const others = !on && (siblings.some((q) => q !== p && q.is_active === true) || state.drives.some((x) => x.drive_id !== d.drive_id && x.active_popup_name));
      dcall(on ? 'drive_popup_deactivate' : 'drive_popup_activate', [p.popup_id]).then((result) => {
        sw.disabled = false;
        if (!told(result, on ? 'AI 팝업을 끄지 못했어요.' : 'AI 팝업을 켜지 못했어요.').ok) return;
        TW.notify.toast('"' + str(p.name) + '" AI 팝업을 ' + (on ? '껐어요.' : others ? '켰어요. 다른 AI 팝업은 꺼졌어요.' : '켰어요.'), 'ok');
        if (!on) call('drive_capture_revive', []);
        reopen();
      });
    });
    return h('li', { class: 'popup-row' + (on ? '' : ' off'), dataset: { popupId: str(p.popup_id) } },
      sw,
      h('div', { class: 'row-text' }, h('span', { class: 'row-main' }, str(p.name)), h('span', { class: 'row-meta prompt-text' }, str(p.prompt))),
      h('button', { type: 'button', class: 'btn small', onclick: () => editPopup(d, p) }, '편집'),
      h('button', { type: 'button', class: 'btn small danger', onclick: () => deletePopup(p) }, '삭제'));
  }

  function editPopup(d, existing) {
    const msg = TW.notify.line();
    const name = h('input', { type: 'text', class: 'field', maxlength: NAME_MAX, value: existing ? str(existing.name) : '', autofocus: true });
    const prompt = h('textarea', { class: 'field', rows: 5, maxlength: PROMPT_MAX, placeholder: '예: 고등학생이 이해할 수 있게 한국어로 쉽게 설명해 줘' });
    prompt.value = existing ? str(existing.prompt) : '';
    const handle = TW.dialogs.open({
      title: existing ? 'AI 팝업 편집' : '새 AI 팝업',
      body: [
        h('label', { class: 'label' }, '이름 (' + NAME_MAX + '자까지)', name),
        h('label', { class: 'label' }, 'AI에게 줄 지시 (' + PROMPT_MAX + '자까지)', prompt),
        msg.node,
      ],
      actions: [{ label: '취소', value: null }, { label: '저장', kind: 'primary', id: 'save', onclick: submit }],
    });
    function submit(dlg, button) {
      const n = name.value.trim();
      const t = prompt.value.trim();
      const problem = nameError(n);
      if (problem) { msg.show(problem, 'error'); name.focus(); return; }
      if (!t) { msg.show('AI에게 줄 지시를 써 주세요.', 'error'); prompt.focus(); return; }
      if (t.length > PROMPT_MAX) { msg.show('지시는 ' + PROMPT_MAX + '자까지예요.', 'error'); prompt.focus(); return; }
      const op = existing ? dcall('drive_popup_update', [existing.popup_id, n, t]) : dcall('drive_popup_create', [d.drive_id, n, t]);
      TW.notify.busy(button, '저장 중…', op).then((result) => {
        if (!result.ok) { if (!result.stale) msg.show(result.text, 'error'); return; }
        dlg.close(true);
        TW.notify.toast(existing ? 'AI 팝업을 저장했어요.' : '새 AI 팝업을 만들었어요. 켜야 AI 대화에 쓰여요.', 'ok');
        reopen();
      });
    }
    name.addEventListener('keydown', (event) => { if (event.key === 'Enter') { event.preventDefault(); submit(handle, handle.buttons.save); } });
    return handle;
  }

  function deletePopup(p) {
    return confirmThen({ title: 'AI 팝업 삭제', text: '"' + str(p.name) + '" AI 팝업을 지울까요? 되돌릴 수 없어요.', okLabel: '삭제' },
      'drive_popup_delete', [p.popup_id], 'AI 팝업을 지우지 못했어요.', 'AI 팝업을 지웠어요.', reopen);
  }

  // ---- questions ------------------------------------------------------------------------------

  function threadRow(t, extra) {
    return h('li', null, h('button', { type: 'button', class: 'row-btn thread-row', dataset: { threadId: str(t.thread_id) }, onclick: () => showThread(t.thread_id) },
      h('span', { class: 'snippet' }, str(t.snippet) || '(내용 없음)'),
      h('span', { class: 'row-meta' }, [extra, shortDate(t.created_at)].filter(Boolean).join(' · '))));
  }

  function unplacedSection(result) {
    const box = h('div', { class: 'unplaced' }, h('h3', { class: 'group' }, '문서 없이 한 질문'));
    if (!result.ok) {
      if (!result.stale) box.appendChild(failedBox('질문을 불러오지 못했어요. ' + result.text, reopen));
      return box;
    }
    const threads = list(result.data && result.data.threads);
    if (!threads.length) box.appendChild(h('p', { class: 'muted' }, '복사한 글만으로 물어본 질문이 여기에 모여요. 아직 없어요.'));
    else box.appendChild(h('ul', { class: 'rows' }, threads.map((t) => threadRow(t))));
    if (result.data && result.data.truncated === true) box.appendChild(h('p', { class: 'muted' }, '최근 질문 ' + number(threads.length) + '개만 보여요.'));
    return box;
  }

  // The map: table-of-contents entries (indented by level) with the questions placed on them.
  function showMap(doc) {
    const body = h('div', { class: 'doc-map' }, h('p', { class: 'loading' }, '질문 지도를 불러오고 있어요…'));
    const handle = TW.dialogs.open({ title: '질문 지도 · ' + (str(doc.doc_title) || str(doc.file_name)), body, actions: [{ label: '닫기', value: null }] });
    handle.node.classList.add('wide');
    return dcall('drive_document_map', [doc.document_id]).then((result) => {
      if (!result.ok) {
        if (!result.stale) replace(body, failedBox('질문 지도를 불러오지 못했어요. ' + result.text));
        return result;
      }
      const data = result.data || {};
      const toc = list(data.toc);
      const threads = list(data.threads);
      const byOrd = new Map();
      const loose = [];
      for (const t of threads) {
        if (Number.isInteger(t.toc_ord) && toc.some((e) => e.ord === t.toc_ord)) {
          if (!byOrd.has(t.toc_ord)) byOrd.set(t.toc_ord, []);
          byOrd.get(t.toc_ord).push(t);
        } else loose.push(t);
      }
      const pageOf = (t) => (Number.isInteger(t.page_no) ? number(t.page_no) + '쪽' : '');
      const parts = [h('p', { class: 'muted' }, '질문 ' + number(threads.length) + '개' + (data.truncated === true ? ' (최근 것만)' : '') + ' · 질문을 누르면 대화를 볼 수 있어요.')];
      if (toc.length) {
        parts.push(h('ul', { class: 'toc' }, toc.map((e) => {
          const placed = byOrd.get(e.ord) || [];
          const pages = Number.isInteger(e.page_start) ? (Number.isInteger(e.page_end) && e.page_end !== e.page_start ? number(e.page_start) + '–' + number(e.page_end) + '쪽' : number(e.page_start) + '쪽') : '';
          return h('li', { class: 'toc-entry' + (placed.length ? ' asked' : ''), style: '--level: ' + Math.min(6, Math.max(0, int(e.level) - 1)) },
            h('div', { class: 'toc-line' }, h('span', { class: 'toc-title' }, str(e.title)), h('span', { class: 'row-meta' }, pages + (placed.length ? ' · 질문 ' + number(placed.length) : ''))),
            placed.length ? h('ul', { class: 'rows' }, placed.map((t) => threadRow(t, pageOf(t)))) : null);
        })));
      } else parts.push(h('p', { class: 'muted' }, '목차가 없는 문서예요. 질문을 쪽 순서로 보여요.'));
      if (loose.length) {
        if (toc.length) parts.push(h('h3', { class: 'group' }, '목차 밖 질문'));
        parts.push(h('ul', { class: 'rows' }, loose.slice().sort((a, b) => int(a.page_no) - int(b.page_no)).map((t) => threadRow(t, pageOf(t)))));
      }
      if (!threads.length) parts.push(h('p', { class: 'empty' }, '이 문서로 한 질문이 아직 없어요.'));
      replace(body, parts);
      return result;
    });
  }

  const ROLES = { user: '나', assistant: 'AI' };

  function showThread(threadId) {
    const body = h('div', { class: 'thread' }, h('p', { class: 'loading' }, '대화를 불러오고 있어요…'));
    const handle = TW.dialogs.open({ title: '질문과 답', body, actions: [{ label: '닫기', value: null }] });
    handle.node.classList.add('wide');
    return Promise.all([dcall('drive_thread', [threadId]), TW.driveMath.load()]).then(([result]) => {
      if (!result.ok) {
        if (!result.stale) replace(body, failedBox('대화를 불러오지 못했어요. ' + result.text));
        return result;
      }
      const data = result.data || {};
      const messages = list(data.messages);
      replace(body,
        h('blockquote', { class: 'selection' }, str(data.selection)),
        h('p', { class: 'row-meta' }, data.mode === 'selection_only' ? '복사한 글만으로 물어봤어요' : Number.isInteger(data.page_no) ? '문서 ' + number(data.page_no) + '쪽에서 물어봤어요' : '문서에서 물어봤어요'),
        messages.length ? h('ol', { class: 'messages' }, messages.map((m) => h('li', { class: 'message ' + (m.role === 'user' ? 'mine' : 'theirs') },
          h('span', { class: 'who' }, ROLES[m.role] || 'AI'),
          TW.driveMath.render(h('div', { class: 'message-text' }), str(m.content))))) : h('p', { class: 'muted' }, '아직 답이 없어요.'));
      return result;
    });
  }

  // ---- the place kept for a page loaded again (TW.app.remember) ----------------------------------

  const keep = () => { if (TW.app) TW.app.remember(); };

  // Where the user is in the drive: the list, its trash, or one drive.
  function place() {
    return { view: state.view, driveId: state.view === 'drive' && state.open ? state.open.drive_id : null };
  }

  // Back at a place kept earlier; a drive no longer listed falls back to the list when it opens.
  function setPlace(p) {
    if (!p || typeof p !== 'object') return;
    const id = p.driveId;
    if (p.view === 'trash') {
      state.view = 'trash';
      state.open = null;
    } else if (p.view === 'drive' && ((typeof id === 'string' && id.length > 0 && id.length <= 200) || Number.isInteger(id))) {
      state.view = 'drive';
      state.open = { drive_id: id, name: '', kind: 'study' };
    }
  }

  window.driveUploadProgress = progress;
  window.driveDropped = dropped;

  TW.screens = TW.screens || {};
  TW.screens.drive = { title: '문서 드라이브', mount, show, available: () => state.enabled };
  TW.drive = { state, probe, reset, place, setPlace, dcall, errorText, ordered, showDrives, showTrash, openDrive, showMap, showThread, dropped, progress, summarize, fileResult };
})();
