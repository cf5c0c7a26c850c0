// Page-logic cases of the drive screens, run after cases.js with its helpers, against the drive part
// of the scripted bridge (drive_fake.js).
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
    check(text(rows[0]).includes('27일 뒤 자동 삭제') && text(rows[0]).includes('3일 전 삭제'), 'days left: ' + text(rows[0]));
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
    check(box.includes('4/4개 완료') === false && box.includes('3/4개 완료'), 'done count: ' + box);
    check(box.includes('이미 올린 문서') && box.includes('PDF를 읽지 못했어요') && box.includes('글자가 없는 PDF'), 'each result told');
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
    eq(TW.driveMath.split(null), [], 'not text');
    eq(TW.driveMath.scriptText('"abc"'), 'abc', 'a JSON string');
    eq(TW.driveMath.scriptText('window.x=1'), 'window.x=1', 'raw text');
    eq(TW.driveMath.scriptText({ ok: true, data: 'y' }), 'y', 'an envelope');
    eq(TW.driveMath.scriptText({ ok: false }), '', 'a failure');
  });
})();
