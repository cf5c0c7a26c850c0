// Signed-out screens: restore on start, sign-in, sign-up with the confirmation mail and its
// resend, the user-name step, and the two page functions the host calls when a session ends.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, byId, replace } = TW.dom;
  const call = TW.client.call;

  function view() {
    return byId('auth-view');
  }

  function card(title, lead, ...kids) {
    const node = h('section', { class: 'auth-card' },
      h('div', { class: 'auth-brand' }, 'TARNWICK'),
      h('h1', { class: 'auth-title' }, title),
      lead ? h('p', { class: 'auth-lead' }, lead) : null,
      kids);
    replace(view(), node);
    return node;
  }

  function field(label, attrs) {
    const input = h('input', Object.assign({ class: 'field' }, attrs));
    return { input, node: h('label', { class: 'label' }, label, input) };
  }

  function focusFirst(node) {
    const first = node.querySelector('input, button');
    if (first) first.focus();
  }

  function showRestoring() {
    card('로그인 정보를 확인하고 있어요', null, h('div', { class: 'spinner', role: 'progressbar', 'aria-label': '확인 중' }));
  }

  // note: {text, kind} shown above the form (a session that ended, a deleted account, ...)
  function showSignIn(note, email) {
    const mail = field('이메일', { type: 'email', autocomplete: 'username', value: email || '', required: true });
    const pass = field('비밀번호', { type: 'password', autocomplete: 'current-password', required: true });
    const msg = TW.notify.line();
    if (note && note.text) msg.show(note.text, note.kind || 'info');
    const submit = h('button', { type: 'submit', class: 'btn primary wide' }, '로그인');
    const form = h('form', { class: 'form', novalidate: true }, mail.node, pass.node, msg.node, submit);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const email = mail.input.value.trim();
      const password = pass.input.value;
      if (!email || email.indexOf('@') < 1) { msg.show('이메일 주소를 확인해 주세요.', 'error'); mail.input.focus(); return; }
      if (!password) { msg.show('비밀번호를 써 주세요.', 'error'); pass.input.focus(); return; }
      msg.show('로그인하고 있어요…', 'info');
      TW.notify.busy(submit, '로그인 중…', call('sign_in', [email, password])).then((result) => {
        if (result.ok) { pass.input.value = ''; afterLogin(result.data, email); return; }
        msg.show(result.text, 'error');
        if (result.cleanupOffer) window.offerAccountCleanup();
        if (result.code === 'AUTH_EMAIL_NOT_CONFIRMED') showConfirm(email, { text: result.text, kind: 'error' });
      });
    });
    card('로그인', '단어장과 학습 기록을 보려면 로그인해 주세요.', form,
      h('div', { class: 'auth-links' },
        h('button', { type: 'button', class: 'btn link', onclick: () => showSignUp(mail.input.value.trim()) }, '처음이신가요? 회원가입'),
        h('button', { type: 'button', class: 'btn link', onclick: resetLocal }, '이 기기 로그인 정보 초기화')));
    (email ? pass.input : mail.input).focus();
  }

  function showSignUp(email) {
    const mail = field('이메일', { type: 'email', autocomplete: 'username', value: email || '' });
    const name = field('이름 (선택, 창 위쪽에 보일 이름)', { type: 'text', maxlength: 40, autocomplete: 'nickname' });
    const pass = field('비밀번호', { type: 'password', autocomplete: 'new-password' });
    const again = field('비밀번호 확인', { type: 'password', autocomplete: 'new-password' });
    const msg = TW.notify.line();
    const submit = h('button', { type: 'submit', class: 'btn primary wide' }, '가입하기');
    const form = h('form', { class: 'form', novalidate: true }, mail.node, name.node, pass.node, again.node, msg.node, submit);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const address = mail.input.value.trim();
      if (!address || address.indexOf('@') < 1) { msg.show('이메일 주소를 확인해 주세요.', 'error'); mail.input.focus(); return; }
      if (!pass.input.value) { msg.show('비밀번호를 써 주세요.', 'error'); pass.input.focus(); return; }
      if (pass.input.value !== again.input.value) { msg.show('두 비밀번호가 서로 달라요.', 'error'); again.input.focus(); return; }
      TW.notify.busy(submit, '가입 중…', call('sign_up', [address, pass.input.value, name.input.value.trim()])).then((result) => {
        if (!result.ok) { msg.show(result.text, 'error'); return; }
        pass.input.value = '';
        again.input.value = '';
        if (result.data && result.data.need_confirm === true) showConfirm(address);
        else afterLogin(result.data, address);
      });
    });
    card('회원가입', '이메일로 가입하면 어느 컴퓨터에서든 단어장을 볼 수 있어요.', form,
      h('div', { class: 'auth-links' },
        h('button', { type: 'button', class: 'btn link', onclick: () => showSignIn(null, mail.input.value.trim()) }, '이미 계정이 있어요. 로그인')));
    mail.input.focus();
  }

  function showConfirm(email, note) {
    const msg = TW.notify.line();
    if (note) msg.show(note.text, note.kind);
    const resend = h('button', { type: 'button', class: 'btn' }, '인증 메일 다시 보내기');
    resend.addEventListener('click', () => {
      TW.notify.busy(resend, '보내는 중…', call('resend_confirmation', [email])).then((result) => {
        msg.result(result, '인증 메일을 다시 보냈어요. 메일함(스팸함도)을 확인해 주세요.');
      });
    });
    const done = h('button', { type: 'button', class: 'btn primary', onclick: () => showSignIn({ text: '인증을 마쳤다면 로그인해 주세요.', kind: 'info' }, email) }, '인증했어요, 로그인하기');
    card('메일을 확인해 주세요', null,
      h('p', { class: 'auth-lead' }, h('strong', null, email), ' 주소로 인증 메일을 보냈어요. 메일의 링크를 누른 뒤 로그인해 주세요.'),
      msg.node,
      h('div', { class: 'row gap' }, done, resend));
    done.focus();
  }

  function showProfile(data, email) {
    const name = field('이름', { type: 'text', maxlength: 40, value: (data && typeof data.suggested_username === 'string') ? data.suggested_username : '' });
    const msg = TW.notify.line();
    if (data && data.username_rejected === true) msg.show('가입할 때 쓴 이름을 쓸 수 없었어요. 다른 이름을 정해 주세요.', 'error');
    const submit = h('button', { type: 'submit', class: 'btn primary wide' }, '시작하기');
    const form = h('form', { class: 'form', novalidate: true }, name.node, msg.node, submit);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const value = name.input.value.trim();
      if (!value) { msg.show('이름을 한 글자 이상 써 주세요.', 'error'); name.input.focus(); return; }
      TW.notify.busy(submit, '저장 중…', call('set_username', [value])).then((result) => {
        if (result.ok) afterLogin(result.data, email);
        else msg.show(result.text, 'error');
      });
    });
    card('이름을 정해 주세요', '창 위쪽에 보일 이름이에요.', form);
    name.input.focus();
  }

  // Any after-login result: signed in with a profile, or the user-name step.
  function afterLogin(data, email) {
    if (data && data.need_profile === true) { showProfile(data, email); return; }
    if (data && typeof data.username === 'string') {
      TW.app.enter({ username: data.username, email: typeof data.email === 'string' ? data.email : (email || '') });
      return;
    }
    showSignIn({ text: TW.messages.text('PAGE_REPLY_MALFORMED'), kind: 'error' }, email);
  }

  // Start: bring back the stored session when there is one.
  function restore() {
    showRestoring();
    return call('login', []).then((result) => {
      // starting signed out, there is no place to come back to
      if (!result.ok) { TW.app.forgetPlace(); showSignIn({ text: result.text, kind: 'error' }); return result; }
      const data = result.data || {};
      if (data.need_login === true) {
        TW.app.forgetPlace();
        if (data.account_deleted === true) showSignIn({ text: '계정이 삭제됐어요.', kind: 'info' });
        else if (TW.messages.known('restore.' + data.auth_state)) showSignIn({ text: TW.messages.text('restore.' + data.auth_state), kind: 'info' });
        else showSignIn(null);
        if (data.account_cleanup_offer === true) window.offerAccountCleanup();
      } else afterLogin(data);
      return result;
    });
  }

  // Asks first, then runs the operation; `done` handles its success.
  function confirmThen(question, name, done) {
    return TW.dialogs.confirm(Object.assign({ danger: true }, question)).then((yes) => {
      if (!yes) return null;
      return call(name, []).then((result) => {
        if (result.ok) done();
        else TW.notify.toast(result.text, 'error');
        return result;
      });
    });
  }

  function resetLocal() {
    return confirmThen({
      title: '이 기기 로그인 정보 초기화',
      text: '이 컴퓨터에 저장된 로그인 정보를 지워요. 서버의 단어장은 그대로예요. 로그인이 자꾸 실패할 때 써 보세요.',
      okLabel: '초기화',
    }, 'reset_local_state', () => {
      TW.app.leave();
      showSignIn({ text: '이 기기의 로그인 정보를 지웠어요. 다시 로그인해 주세요.', kind: 'ok' });
    });
  }

  // Called by the host when the session ended (expired, or the account was deleted elsewhere).
  window.leaveApp = function leaveApp(text) {
    TW.app.leave();
    showSignIn({ text: typeof text === 'string' && text ? text : TW.messages.text('AUTH_REAUTH_REQUIRED'), kind: 'info' });
  };

  // Called by the host when the account may be gone: offer to forget what this device keeps of it.
  window.offerAccountCleanup = function offerAccountCleanup() {
    return confirmThen({
      title: '계정 정보 정리',
      text: '이 계정은 서버에서 삭제된 것 같아요. 이 컴퓨터에 남은 이 계정의 로그인 정보와 파일을 정리할까요?',
      okLabel: '정리하기',
    }, 'forget_deleted_account', () => TW.notify.toast('이 기기에 남은 계정 정보를 정리했어요.', 'ok'));
  };

  TW.account = { restore, showSignIn, showSignUp, showConfirm, showProfile, afterLogin, resetLocal };
})();
