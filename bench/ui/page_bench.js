// Page-side timings of the management page against the scripted bridge, run synchronously while
// the page loads so that a plain headless dump reads them (real clock, no virtual time):
// - the 2,500-source / 10,000-word library from the arrival of its data to the first screen laid
//   out (index + tree + first page of rows + style and layout);
// - one keystroke in the search box (handler only: the call waits for a pause in typing);
// - drawing one full search answer (25 folders, 25 sources, 50 words) with layout;
// - drawing 1,000 words of "all words" with layout.
(function () {
  'use strict';
  const F = window.fixtures;
  const runs = Number((/[?&]runs=(\d+)/.exec(location.href) || [])[1] || 30);
  const lines = [];
  const layout = () => document.body.getBoundingClientRect().height + document.body.offsetHeight;
  function stats(name, samples) {
    const s = samples.slice().sort((a, b) => a - b);
    const pick = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    lines.push(name + ': median ' + pick(0.5).toFixed(2) + ' ms, p90 ' + pick(0.9).toFixed(2) + ' ms, max ' + s[s.length - 1].toFixed(2) + ' ms (' + s.length + ' runs)');
  }

  const big = F.large();
  fakeHost.useWorld(big);
  TW.app.enter({ username: 'bench', email: '' }); // mounts the library screen
  const wire = JSON.stringify({ ok: true, data: { folders: big.folders, sources: big.sources }, account_generation: 1 });

  // first screen of the library
  const first = [];
  const withParse = [];
  for (let i = 0; i < runs; i += 1) {
    TW.library.reset();
    layout();
    const t0 = performance.now();
    const env = JSON.parse(wire); // what the bridge hands over
    const t1 = performance.now();
    const result = TW.client.read(env);
    TW.library.index(result.data);
    TW.library.render();
    layout();
    const t2 = performance.now();
    first.push(t2 - t1);
    withParse.push(t2 - t0);
  }
  lines.push('library first screen, first time in a fresh page: ' + first[0].toFixed(2) + ' ms (' + withParse[0].toFixed(2) + ' ms with parsing)');
  stats('library first screen after the data arrives, again', first.slice(1));
  stats('library first screen incl. parsing the 2,500-source reply, again', withParse.slice(1));

  // one keystroke
  const box = document.querySelector('.search');
  const keys = [];
  for (let i = 0; i < runs * 4; i += 1) {
    box.value = 'arti' + (i % 10);
    const t0 = performance.now();
    box.dispatchEvent(new Event('input'));
    layout();
    keys.push(performance.now() - t0);
  }
  stats('search keystroke (handler + layout)', keys);

  // one full search answer
  const page = { rows: [], capped: true, total: null, limits: { folder: 25, source: 25, word: 50 } };
  for (let i = 0; i < 25; i += 1) page.rows.push({ kind: 'folder', folder_id: big.folders[i].folder_id, name: big.folders[i].name });
  for (let i = 0; i < 25; i += 1) page.rows.push({ kind: 'source', source_id: big.sources[i].source_id, title: big.sources[i].title });
  for (let i = 0; i < 50; i += 1) { const w = big.words[i]; page.rows.push({ kind: 'word', word_id: w.word_id, lemma: w.lemma, korean: w.korean, source_id: w.source_id, source_title: 'Article' }); }
  const answerWire = JSON.stringify({ ok: true, data: page, account_generation: 1 });
  const answers = [];
  fakeHost.handlers.search_words = () => JSON.parse(answerWire);
  for (let i = 0; i < runs; i += 1) {
    const t0 = performance.now();
    TW.library.renderSearchAnswer('arti', TW.client.read(JSON.parse(answerWire)).data);
    layout();
    answers.push(performance.now() - t0);
  }
  stats('search answer drawn (100 hits, parse + layout)', answers);

  // 1,000 words
  const words = big.words.slice(0, 1000);
  const wordRuns = [];
  for (let i = 0; i < runs; i += 1) {
    const t0 = performance.now();
    TW.library.drawWords(words);
    layout();
    wordRuns.push(performance.now() - t0);
  }
  stats('1,000 words drawn (first 100 rows + layout)', wordRuns);

  const pre = document.createElement('pre');
  pre.id = 'tw-bench';
  pre.textContent = lines.join('\n');
  document.body.appendChild(pre);
})();
