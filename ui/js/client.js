// The one way the page calls the host. Every call resolves (never rejects) to a plain result:
//   {ok: true, data, generation}            the operation's data
//   {ok: false, code, text, errorClass, stale, timedOut, save, cleanupOffer}
// `text` is the Korean message for `code`. A call that never answers (the host drops names it
// does not know) ends with PAGE_CALL_TIMEOUT, so no screen waits for ever.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});

  // Milliseconds before a call counts as unanswered; the builder, key changes and sign-in
  // may legitimately take tens of seconds.
  const TIMEOUTS = {
    login: 30000,
    sign_in: 30000,
    sign_up: 30000,
    resend_confirmation: 30000,
    set_username: 30000,
    sign_out: 30000,
    delete_account: 45000,
    forget_deleted_account: 30000,
    reset_local_state: 30000,
    propose_custom: 45000,
    set_optional_credentials: 40000,
    remove_optional_credentials: 40000,
    detect_start: 30000,
    send_feedback: 25000,
  };
  const config = { defaultTimeoutMs: 20000, scale: 1 };

  let pending = 0;
  const listeners = new Set();

  function notify() {
    for (const fn of listeners) {
      try {
        fn(pending);
      } catch (e) {
        // a listener's fault must not break the call
      }
    }
  }

  function failure(code, extra) {
    const result = {
      ok: false,
      code,
      text: TW.messages.text(code, extra && extra.errorClass),
      errorClass: null,
      stale: false,
      timedOut: false,
      save: null,
      cleanupOffer: false,
    };
    return Object.assign(result, extra || {});
  }

  // Reads one envelope (an object, or its JSON text) into a result.
  function read(envelope) {
    let env = envelope;
    if (typeof env === 'string') {
      try {
        env = JSON.parse(env);
      } catch (e) {
        return failure('PAGE_REPLY_MALFORMED');
      }
    }
    if (!env || typeof env !== 'object' || Array.isArray(env) || typeof env.ok !== 'boolean') {
      return failure('PAGE_REPLY_MALFORMED');
    }
    if (env.ok) {
      return {
        ok: true,
        data: env.data === undefined ? null : env.data,
        generation: Number.isInteger(env.account_generation) ? env.account_generation : null,
      };
    }
    if (env.stale === true) return failure('AUTH_STALE_COMPLETION', { stale: true, errorClass: 'auth' });
    const code = typeof env.msg === 'string' && env.msg ? env.msg : 'REQUEST_FAILED';
    const errorClass = typeof env.error_class === 'string' ? env.error_class : null;
    const save = env.save && typeof env.save === 'object' && !Array.isArray(env.save) ? env.save : null;
    return failure(code, { errorClass, save, cleanupOffer: env.account_cleanup_offer === true });
  }

  function timeoutFor(name, opts) {
    const ms = (opts && opts.timeoutMs) || TIMEOUTS[name] || config.defaultTimeoutMs;
    return Math.max(1, Math.round(ms * config.scale));
  }

  // call('rename_folder', [folderId, name]) -> Promise<result>
  function call(name, params, opts) {
    const args = Array.isArray(params) ? params : [];
    const host = window.tarnwickHost;
    if (!host || typeof host.call !== 'function') return Promise.resolve(failure('PAGE_HOST_MISSING'));
    pending += 1;
    notify();
    return new Promise((resolve) => {
      let done = false;
      const finish = (result) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        pending -= 1;
        notify();
        if (result.timedOut) for (const fn of timeoutListeners) fn(name);
        resolve(result);
      };
      const patience = timeoutFor(name, opts);
      const timer = setTimeout(() => finish(failure('PAGE_CALL_TIMEOUT', { timedOut: true })), patience);
      let answer;
      try {
        // the host never starts a call it could only answer after the page gave up on it
        answer = host.call(name, args, patience);
      } catch (e) {
        finish(failure('PAGE_BRIDGE_FAILED'));
        return;
      }
      Promise.resolve(answer).then(
        (env) => finish(read(env)),
        () => finish(failure('PAGE_BRIDGE_FAILED')),
      );
    });
  }

  const timeoutListeners = new Set();

  TW.client = {
    call,
    read,
    failure,
    config,
    TIMEOUTS,
    pending: () => pending,
    onPending: (fn) => listeners.add(fn),
    onTimeout: (fn) => timeoutListeners.add(fn),
  };
})();
