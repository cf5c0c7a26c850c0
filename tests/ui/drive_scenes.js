// Screenshot scenes of the drive (?scene=drive-list, drive-docs, drive-upload,
// drive-map, drive-thread), after scenes.js; the real math script comes in window.katexSource
// when the screenshot script hands it over.
(function () {
  'use strict';
  const scene = (/[?#&]scene=([a-z-]+)/.exec(location.href) || [])[1] || '';
  if (!scene.startsWith('drive-')) return;
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const d = fakeHost.world.drive;
  d.enabled = true;
  if (typeof window.katexSource === 'string') d.mathLib = window.katexSource;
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
