// Detection: the switch in the top bar and its state, 꺼짐 / 감지 중 / 일시 정지, from the status
// poll; the server's notice (update required, paused features) shows as a banner.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});
  const { h, byId, replace } = TW.dom;
  const POLL_MS = 2000;

  const NOTICES = {
    update_required: '새 버전으로 업데이트해 주세요. 지금 버전은 곧(또는 이미) 서버가 받지 않아요.',
    service_paused: '사용량이 많아 일부 기능을 잠시 쉬고 있어요. 잠시 뒤 다시 시도해 주세요.',
  };

  let timer = null;
  let polling = false;
  let switching = false;
  let last = null;
  let sw = null;
  let stateNode = null;
  let hintNode = null;
  let busyBefore = false;

  // The state word of a capture status record.
  function stateOf(status) {
    if (!status || status.enabled !== true) return 'off';
    return status.watching === true ? 'watching' : 'paused';
  }

  const LABELS = { off: '꺼짐', watching: '감지 중', paused: '일시 정지', unknown: '알 수 없음' };

  function mount() {
    const slot = byId('detect-slot');
    sw = h('button', { type: 'button', class: 'switch', role: 'switch', 'aria-checked': 'false', 'aria-label': '단어 감지' },
      h('span', { class: 'knob' }));
    stateNode = h('span', { class: 'detect-state off' }, LABELS.off);
    sw.addEventListener('click', toggle);
    // while detection is on, how to catch a word, beside the switch
    hintNode = h('span', { class: 'detect-hint', hidden: true }, '단어를 선택하고 ', TW.dom.gesture(), ' 톡');
    replace(slot, h('span', { class: 'detect-label' }, '단어 감지'), sw, stateNode, hintNode);
  }

  // Words in the capture process's queues: when they are gone, their saves ended, and the library
  // reads its tree again.
  function noteQueues(status) {
    const q = status && status.health && status.health.queues;
    const busy = Boolean(q && typeof q === 'object' && ['capture', 'lookup', 'save', 'retry'].some((k) => Number(q[k]) > 0));
    if (busyBefore && !busy && TW.library) TW.library.markDirty();
    busyBefore = busy;
  }

  function show(status, unknown) {
    last = status;
    const state = unknown ? 'unknown' : stateOf(status);
    if (sw) sw.setAttribute('aria-checked', state === 'watching' || state === 'paused' ? 'true' : 'false');
    if (stateNode) {
      stateNode.className = 'detect-state ' + state;
      replace(stateNode, LABELS[state]);
      stateNode.title = state === 'paused' ? '감지가 켜져 있지만 지금은 쉬고 있어요.' : '';
    }
    if (hintNode) hintNode.hidden = state !== 'watching' && state !== 'paused';
    showNotice(status && status.server_notice);
  }

  function showNotice(notice) {
    const banner = byId('server-notice');
    if (!banner) return;
    if (!notice || typeof notice !== 'object') { banner.hidden = true; replace(banner); return; }
    const text = NOTICES[notice.key] || (typeof notice.text === 'string' ? notice.text : '');
    if (!text) { banner.hidden = true; return; }
    banner.className = 'banner ' + (notice.update_required === true ? 'warn' : 'info');
    replace(banner, text);
    banner.hidden = false;
  }

  function poll() {
    if (polling) return Promise.resolve(null);
    polling = true;
    return TW.client.call('detect_status', []).then((result) => {
      polling = false;
      if (result.ok) { show(result.data, false); noteQueues(result.data); }
      else if (!result.stale && !switching) show(last, true);
      return result;
    });
  }

  function toggle() {
    if (switching) return;
    switching = true;
    const on = stateOf(last) === 'off';
    sw.disabled = true;
    replace(stateNode, on ? '켜는 중…' : '끄는 중…');
    TW.client.call(on ? 'detect_start' : 'detect_stop', []).then((result) => {
      switching = false;
      sw.disabled = false;
      if (result.ok) show(result.data, false);
      else {
        show(last, false);
        if (!result.stale) TW.notify.toast((on ? '감지를 켜지 못했어요. ' : '감지를 끄지 못했어요. ') + result.text, 'error');
      }
    });
  }

  function start() {
    if (!sw) mount();
    stop();
    const tick = () => {
      poll().then(() => {
        if (timer !== null) timer = setTimeout(tick, POLL_MS);
      });
    };
    timer = setTimeout(tick, 0);
  }

  function stop() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    busyBefore = false;
    show(null, false);
  }

  TW.detect = { start, stop, poll, toggle, stateOf, LABELS, last: () => last };
})();
