// Settings: theme, the optional AI key (status, set, remove), feedback, the local reset of this
// device's sign-in state, and account deletion with its confirmation.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, replace, number } = TW.dom;
  const call = TW.client.call;
  const PROVIDER = 'customAI';
  const FEEDBACK_MAX = 2000;

  let els = null;

  function section(title, lead, ...kids) {
    return h('section', { class: 'card-box setting' }, h('h3', { class: 'group' }, title), lead ? h('p', { class: 'muted' }, lead) : null, kids);
  }

  function mount(root) {
    // theme
    const light = h('input', { type: 'radio', name: 'theme', value: 'light' });
    const dark = h('input', { type: 'radio', name: 'theme', value: 'dark' });
    const themeMsg = TW.notify.line();
    for (const radio of [light, dark]) {
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        TW.theme.set(radio.value).then((result) => {
          themeMsg.result(result);
          syncTheme();
        });
      });
    }
    TW.theme.onChange(syncTheme);

    // AI key
    const keyStatus = h('p', { class: 'key-status' }, '확인하고 있어요…');
    const keyInput = h('input', { type: 'password', class: 'field', autocomplete: 'off', spellcheck: 'false', maxlength: 8192, 'aria-label': 'Gemini API 키' });
    const keySave = h('button', { type: 'button', class: 'btn primary' }, '키 저장');
    const keyRemove = h('button', { type: 'button', class: 'btn danger' }, '키 지우기');
    const keyMsg = TW.notify.line();
    keySave.addEventListener('click', () => setKey(keyInput, keySave, keyMsg));
    keyInput.addEventListener('keydown', (event) => { if (event.key === 'Enter') { event.preventDefault(); setKey(keyInput, keySave, keyMsg); } });
    keyRemove.addEventListener('click', () => removeKey(keyRemove, keyMsg));

    // feedback
    const feedback = h('textarea', { class: 'field', rows: 4, maxlength: FEEDBACK_MAX, 'aria-label': '의견' });
    const feedbackCount = h('span', { class: 'muted' }, '0 / ' + number(FEEDBACK_MAX));
    const feedbackSend = h('button', { type: 'button', class: 'btn' }, '보내기');
    const feedbackMsg = TW.notify.line();
    feedback.addEventListener('input', () => replace(feedbackCount, number(feedback.value.length) + ' / ' + number(FEEDBACK_MAX)));
    feedbackSend.addEventListener('click', () => sendFeedback(feedback, feedbackSend, feedbackMsg, feedbackCount));

    // account deletion
    const password = h('input', { type: 'password', class: 'field', autocomplete: 'current-password', 'aria-label': '비밀번호' });
    const understand = h('input', { type: 'checkbox' });
    const del = h('button', { type: 'button', class: 'btn danger' }, '계정 삭제');
    const delMsg = TW.notify.line();
    del.addEventListener('click', () => deleteAccount(password, understand, del, delMsg));

    els = { light, dark, keyStatus, keyInput };
    replace(root, h('div', { class: 'settings' },
      h('div', { class: 'pane-head' }, h('div', { class: 'pane-title' }, h('h2', null, '설정'))),
      section('화면', '감지 카드와 같은 테마를 써요.',
        h('div', { class: 'row gap' }, h('label', { class: 'check' }, light, ' 밝게'), h('label', { class: 'check' }, dark, ' 어둡게')), themeMsg.node),
      section('Gemini API 키 (선택)', '커스텀 팝업의 "설명으로 만들기"에만 쓰는 Google Gemini API 키예요. Google AI Studio에서 만들 수 있어요. 이 컴퓨터의 비밀번호 저장소에만 보관하고, 화면이나 기록에 남기지 않아요.',
        keyStatus, h('div', { class: 'row gap' }, keyInput, keySave, keyRemove), keyMsg.node),
      section('의견 보내기', '불편한 점이나 바라는 점을 알려 주세요. 2,000자까지 쓸 수 있어요.',
        feedback, h('div', { class: 'row gap spread' }, feedbackCount, feedbackSend), feedbackMsg.node),
      section('이 기기 로그인 정보 초기화', '로그인이 자꾸 실패하거나 꼬였을 때, 이 컴퓨터에 저장된 로그인 정보만 지워요. 단어장은 그대로예요.',
        h('button', { type: 'button', class: 'btn', onclick: () => TW.account.resetLocal() }, '초기화')),
      section('계정 삭제', '계정과 단어장, 학습 기록이 모두 지워지고 되돌릴 수 없어요.',
        h('label', { class: 'label' }, '비밀번호 확인', password),
        h('label', { class: 'check' }, understand, ' 되돌릴 수 없다는 것을 알아요'),
        h('div', { class: 'row gap' }, del), delMsg.node)));
    syncTheme();
  }

  function syncTheme() {
    if (!els) return;
    const mode = TW.theme.current();
    els.light.checked = mode === 'light';
    els.dark.checked = mode === 'dark';
  }

  // The key status of the capability projection, in words.
  function keyText(status) {
    const ai = status && status.custom_ai;
    if (!ai || typeof ai !== 'object') return '키 상태를 알 수 없어요.';
    if (typeof ai.error_code === 'string' && ai.error_code) return TW.messages.text(ai.error_code);
    if (ai.configured !== true) return '저장된 키가 없어요. 키를 넣으면 "설명으로 만들기"를 쓸 수 있어요.';
    if (typeof ai.source === 'string' && ai.source.indexOf('process_env_') === 0) return '환경 변수의 키를 쓰고 있어요. 여기서 바꾼 키는 그 환경 변수를 지운 뒤에 적용돼요.';
    if (ai.available === true) return '키가 있어요. 쓸 수 있어요.';
    return '키가 있어요. 감지 프로그램이 새 키를 확인하면 쓸 수 있어요.';
  }

  function refreshKey() {
    return call('credential_status', []).then((result) => {
      if (!els) return result;
      if (result.ok) replace(els.keyStatus, keyText(result.data));
      else if (!result.stale) replace(els.keyStatus, '키 상태를 불러오지 못했어요. ' + result.text);
      return result;
    });
  }

  // The outcome of a key change: storage first, then the restart of the capture child.
  function changeText(data, removed) {
    const transition = data && data.transition;
    if (!transition || typeof transition !== 'object') {
      const code = data && data.custom_ai && data.custom_ai.error_code;
      return { kind: 'error', text: typeof code === 'string' && code ? TW.messages.text(code) : (removed ? '키를 지우지 못했어요.' : '키를 저장하지 못했어요.') + ' 다시 시도해 주세요.' };
    }
    const done = removed ? '키를 지웠어요. ' : '키를 저장했어요. ';
    if (transition.state === 'awaiting_verified_child_ack') return { kind: 'ok', text: done + TW.messages.text('awaiting_verified_child_ack') };
    return { kind: 'error', text: done + TW.messages.text(transition.state) };
  }

  function setKey(input, button, msg) {
    const value = input.value.trim();
    if (!value) { msg.show('키를 붙여 넣어 주세요.', 'error'); input.focus(); return Promise.resolve(null); }
    input.value = ''; // the key stays in the field no longer than needed
    msg.show('저장하고 감지 프로그램을 다시 시작하고 있어요…', 'info');
    return TW.notify.busy(button, '저장 중…', call('set_optional_credentials', [PROVIDER, value])).then((result) => {
      if (result.ok) { const t = changeText(result.data, false); msg.show(t.text, t.kind); }
      else if (!result.stale) msg.show(result.text, 'error');
      refreshKey();
      return result;
    });
  }

  function removeKey(button, msg) {
    return TW.dialogs.confirm({ title: 'Gemini API 키 지우기', text: '저장된 Gemini API 키를 지울까요? "설명으로 만들기"를 쓰려면 다시 넣어야 해요.', okLabel: '지우기', danger: true }).then((yes) => {
      if (!yes) return null;
      return TW.notify.busy(button, '지우는 중…', call('remove_optional_credentials', [PROVIDER])).then((result) => {
        if (result.ok) { const t = changeText(result.data, true); msg.show(t.text, t.kind); }
        else if (!result.stale) msg.show(result.text, 'error');
        refreshKey();
        return result;
      });
    });
  }

  function sendFeedback(area, button, msg, count) {
    const text = area.value;
    if (!text.trim()) { msg.show(TW.messages.text('FEEDBACK_TEXT_INVALID'), 'error'); area.focus(); return Promise.resolve(null); }
    return TW.notify.busy(button, '보내는 중…', call('send_feedback', [text])).then((result) => {
      if (result.ok) { area.value = ''; replace(count, '0 / ' + number(FEEDBACK_MAX)); msg.show('보냈어요. 고마워요!', 'ok'); }
      else if (!result.stale) msg.show(result.text, 'error');
      return result;
    });
  }

  function deleteAccount(password, understand, button, msg) {
    if (!password.value) { msg.show('비밀번호를 써 주세요.', 'error'); password.focus(); return Promise.resolve(null); }
    if (!understand.checked) { msg.show('"되돌릴 수 없다는 것을 알아요"에 표시해 주세요.', 'error'); understand.focus(); return Promise.resolve(null); }
    return TW.dialogs.confirm({ title: '계정을 삭제할까요?', text: '계정과 모든 단어장, 학습 기록, 팝업이 지워져요. 이 작업은 되돌릴 수 없어요.', okLabel: '영구 삭제', danger: true }).then((yes) => {
      if (!yes) return null;
      const secret = password.value;
      password.value = '';
      msg.show('계정을 삭제하고 있어요…', 'info');
      return TW.notify.busy(button, '삭제 중…', call('delete_account', [secret])).then((result) => {
        if (result.ok) {
          TW.app.leave();
          TW.account.showSignIn({ text: '계정을 삭제했어요. 그동안 고마웠어요.', kind: 'ok' });
          return result;
        }
        if (!result.stale) msg.show(result.text, 'error');
        if (result.cleanupOffer) window.offerAccountCleanup();
        return result;
      });
    });
  }

  TW.screens = TW.screens || {};
  TW.screens.settings = { title: '설정', mount, show() { syncTheme(); return refreshKey(); } };
  TW.settings = { keyText, changeText, refreshKey };
})();
