// Screenshot scenes: after the page started against the scripted bridge, go to the screen named
// in the address (?scene=library&theme=dark) and put it in a state worth looking at.
(function () {
  'use strict';
  const scene = (/[?#&]scene=([a-z-]+)/.exec(location.href) || [])[1] || 'library';
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const click = (sel) => { const n = document.querySelector(sel); if (n) n.click(); return n; };
  TW.ready.then(async () => {
    await wait(50);
    if (scene === 'signin' || scene === 'signup') {
      if (scene === 'signup') TW.account.showSignUp('');
      return;
    }
    fakeHost.world.detect.enabled = true;
    fakeHost.world.detect.watching = true;
    await TW.detect.poll();
    if (scene === 'library') {
      TW.library.state.expanded.add('f-papers');
      TW.library.openSource('s-3');
      await wait(50);
      click('.word-row .row-btn');
    } else if (scene === 'search') {
      const box = document.querySelector('.search');
      box.value = 'in';
      TW.library.onSearchInput('in');
      await TW.library.searchNow('in');
    } else if (scene === 'study') {
      await TW.app.go('study');
      await wait(50);
      click('.study-card > button.btn');
      await wait(50);
    } else if (scene === 'trash') {
      await TW.app.go('trash');
    } else if (scene === 'popups') {
      await TW.app.go('popups');
    } else if (scene === 'builder') {
      await TW.app.go('popups');
      document.querySelector('.builder textarea').value = '한글 뜻만 999초 동안 보여 줘';
      click('.builder .btn.primary');
    } else if (scene === 'settings') {
      await TW.app.go('settings');
    } else if (scene === 'paused') {
      fakeHost.world.detect.watching = false;
      await TW.detect.poll();
    }
    document.activeElement && document.activeElement.blur && scene !== 'builder' && document.activeElement.blur();
  });
})();

// The drive's scenes: ?scene=drive-list, drive-docs, drive-upload, drive-map, drive-thread.
(function () {
  'use strict';
  const scene = (/[?#&]scene=([a-z-]+)/.exec(location.href) || [])[1] || '';
  if (!scene.startsWith('drive-')) return;
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const d = fakeHost.world.drive;
  d.enabled = true;
  d.hold = () => {}; // an upload in the scenes never ends
  TW.ready.then(async () => {
    await TW.drive.probe();
    await wait(50);
    await TW.app.go('drive');
    await wait(50);
    if (scene === 'drive-list') return;
    await TW.drive.openDrive('d-law');
    await wait(100);
    if (scene === 'drive-upload') {
      document.getElementById('drive-upload').click();
      await wait(20);
      window.driveUploadProgress({ done: 180, total: 412, index: 2, count: 3 });
    } else if (scene === 'drive-map') {
      await TW.drive.showMap({ document_id: 'doc-1', doc_title: 'Principles of Contract Law', file_name: 'contracts.pdf' });
    } else if (scene === 'drive-thread') {
      await TW.drive.showThread('t-1');
    }
    await wait(50);
    document.activeElement && document.activeElement.blur && document.activeElement.blur();
  });
})();
