// A first page over the host bridge: it asks the host for the account state, lets a person (or a
// test) call one operation by name and shows the envelope that comes back.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);

  function show(id, value) {
    $(id).textContent = typeof value === "string" ? value : JSON.stringify(value);
  }

  function accountText(envelope) {
    if (!envelope || envelope.ok !== true) return "계정 상태를 확인하지 못했어요.";
    const data = envelope.data || {};
    if (data.authenticated) return "로그인됨 (" + (data.state || "") + ")";
    return "로그인하지 않았어요.";
  }

  // A name the host does not have gets no answer at all: say so after a while.
  const silent = setTimeout(() => show("bridge-state", "응답 없음"), 3000);
  window.tarnwickHost.call("auth_status", []).then(
    (envelope) => { clearTimeout(silent); show("bridge-state", "연결됨"); show("account-state", accountText(envelope)); },
    () => { clearTimeout(silent); show("bridge-state", "연결 실패"); });

  $("call-form").addEventListener("submit", (event) => {
    event.preventDefault();
    let params;
    try { params = JSON.parse($("call-params").value); } catch (e) { show("call-result", "인자가 JSON 배열이 아니에요."); return; }
    show("call-result", "…");
    window.tarnwickHost.call($("call-name").value, params).then(
      (envelope) => show("call-result", envelope),
      () => show("call-result", "호출 실패"));
  });

  // Host-to-page calls.
  window.leaveApp = (text) => { const n = $("notice"); n.hidden = false; n.textContent = String(text); };
  window.offerAccountCleanup = () => window.leaveApp("계정 정리를 권해요.");
  window.driveUploadProgress = (progress) => show("notice", progress);
  window.driveDropped = (list) => show("notice", list);

  // Software rendering paints only on change: a test that takes a screenshot first keeps a 1 px
  // element changing for a while, so the view has a fresh frame to give.
  window.shellRepaintFor = (ms) => {
    const until = performance.now() + ms;
    let tick = false;
    function repaint(now) {
      tick = !tick;
      $("paint-tick").style.background = tick ? "#f6f7f9" : "#f6f7f8";
      if (now < until) requestAnimationFrame(repaint);
    }
    requestAnimationFrame(repaint);
  };
})();
