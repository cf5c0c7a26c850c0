// Library data for the scripted bridge: a small, realistic library for screenshots and a large
// generated one (2,500 sources, 10,000 words) for the rendering cases and the benchmark.
(function () {
  'use strict';
  const F = (window.fixtures = {});

  const WORDS = [
    ['ubiquitous', '어디에나 있는', '/juːˈbɪkwɪtəs/'], ['mitigate', '완화하다', '/ˈmɪtɪɡeɪt/'], ['resilient', '회복력 있는', '/rɪˈzɪliənt/'],
    ['allocate', '할당하다', '/ˈæləkeɪt/'], ['scrutiny', '정밀 조사', '/ˈskruːtəni/'], ['tentative', '잠정적인', '/ˈtentətɪv/'],
    ['leverage', '활용하다', '/ˈlevərɪdʒ/'], ['inherent', '내재된', '/ɪnˈhɪərənt/'], ['feasible', '실현 가능한', '/ˈfiːzəbl/'],
    ['deteriorate', '악화되다', '/dɪˈtɪəriəreɪt/'], ['substantial', '상당한', '/səbˈstænʃl/'], ['convey', '전달하다', '/kənˈveɪ/'],
    ['arbitrary', '임의의', '/ˈɑːrbɪtreri/'], ['plausible', '그럴듯한', '/ˈplɔːzəbl/'], ['attribute', '~의 탓으로 보다', '/əˈtrɪbjuːt/'],
    ['comprehensive', '포괄적인', '/ˌkɒmprɪˈhensɪv/'], ['discrepancy', '불일치', '/dɪˈskrepənsi/'], ['empirical', '경험적인', '/ɪmˈpɪrɪkl/'],
    ['hinder', '방해하다', '/ˈhɪndər/'], ['incentive', '동기, 장려책', '/ɪnˈsentɪv/'], ['notion', '개념', '/ˈnoʊʃn/'],
    ['prevalent', '널리 퍼진', '/ˈprevələnt/'], ['robust', '튼튼한', '/roʊˈbʌst/'], ['undermine', '약화시키다', '/ˌʌndərˈmaɪn/'],
  ];
  F.WORDS = WORDS;

  const FOLDERS = [
    ['f-news', '뉴스 기사', null], ['f-papers', '논문', null], ['f-ml', '머신러닝', 'f-papers'], ['f-bio', '생물학', 'f-papers'],
    ['f-toeic', '토익 준비', null], ['f-novel', '소설', null], ['f-dev', '개발 문서', null],
  ];
  const SOURCES = [
    ['s-1', 'Climate talks stall as nations debate funding', 'https://www.bbc.com/news/science-environment', 'f-news'],
    ['s-2', 'The Economist — The world economy in 2027', 'https://www.economist.com/leaders', 'f-news'],
    ['s-3', 'Attention Is All You Need.pdf', 'file:///home/minji/papers/attention.pdf', 'f-ml'],
    ['s-4', 'Deep Residual Learning for Image Recognition', 'https://arxiv.org/abs/1512.03385', 'f-ml'],
    ['s-5', 'CRISPR gene editing: a review.pdf', 'file:///home/minji/papers/crispr.pdf', 'f-bio'],
    ['s-6', 'TOEIC Part 7 실전 모의고사', null, 'f-toeic'],
    ['s-7', 'The Great Gatsby — Chapter 3', 'https://www.gutenberg.org/ebooks/64317', 'f-novel'],
    ['s-8', 'MDN Web Docs: Using promises', 'https://developer.mozilla.org/en-US/docs/Web/JavaScript/Guide/Using_promises', 'f-dev'],
    ['s-9', 'Why sleep matters for memory', 'https://www.nytimes.com/2026/11/02/well/mind/sleep-memory.html', null],
    ['s-10', 'Podcast transcript: Hidden Brain', 'https://hiddenbrain.org/podcast/', null],
  ];

  function iso(daysAgo) {
    return new Date(Date.UTC(2026, 11, 16, 9, 0, 0) - daysAgo * 86400000).toISOString().replace('Z', '+00:00');
  }
  F.iso = iso;

  function wordRow(i, sourceId) {
    const w = WORDS[i % WORDS.length];
    const round = Math.floor(i / WORDS.length);
    return { word_id: 'w-' + i, lemma: round ? w[0] + ' ' + round : w[0], korean: w[1], phonetic: w[2], created_at: iso(i % 60), source_id: sourceId };
  }

  // The small library of the screenshots.
  F.small = function small() {
    const folders = FOLDERS.map(([id, name, parent], i) => ({ folder_id: id, name, parent_id: parent, position: i }));
    const sources = SOURCES.map(([id, title, url, folder], i) => ({ source_id: id, title, url, folder_id: folder, last_seen_at: iso(i) }));
    const words = [];
    sources.forEach((s, si) => {
      for (let k = 0; k < 6; k += 1) words.push(wordRow(si * 6 + k, s.source_id));
    });
    return { folders, sources, words };
  };

  // A generated library: `folders` folders in two levels, `sources` sources, `words` words.
  F.large = function large(opts) {
    const o = Object.assign({ folders: 120, sources: 2500, words: 10000 }, opts || {});
    const folders = [];
    for (let i = 0; i < o.folders; i += 1) {
      const top = i < o.folders / 4;
      folders.push({ folder_id: 'F' + i, name: (top ? '폴더 ' : '하위 폴더 ') + i, parent_id: top ? null : 'F' + (i % Math.ceil(o.folders / 4)), position: i });
    }
    const sources = [];
    for (let i = 0; i < o.sources; i += 1) {
      sources.push({ source_id: 'S' + i, title: 'Article ' + i + ': ' + WORDS[i % WORDS.length][0] + ' in context', url: 'https://example.org/a/' + i,
        folder_id: i % 5 === 0 ? null : 'F' + (i % o.folders), last_seen_at: iso(i % 400) });
    }
    const words = [];
    for (let i = 0; i < o.words; i += 1) words.push(wordRow(i, 'S' + (i % o.sources)));
    return { folders, sources, words };
  };

  F.details = function details(word) {
    return {
      definition: '[adj] ' + 'present, appearing, or found everywhere',
      example: '· Smartphones have become ' + word.lemma + ' in modern life.',
      phonetic: word.phonetic || '',
      korean: word.korean + ' [adj]',
    };
  };

  F.CONTENTS = [
    { id: 'definition', label: '영어 정의', input: 'word' },
    { id: 'example', label: '예문', input: 'word' },
    { id: 'phonetic', label: '발음기호', input: 'word' },
    { id: 'korean', label: '한글 뜻', input: 'word' },
    { id: 'translation', label: '문장 번역', input: 'raw_text' },
  ];
  F.OPTIONS = [
    { id: 'duration', label: '팝업 지속시간(초)', default: 3.0, min: 1.0, max: 30.0, choices: null },
    { id: 'width', label: '팝업 폭', default: 'normal', min: null, max: null, choices: ['narrow', 'normal', 'wide'] },
    { id: 'opacity', label: '팝업 불투명도(%)', default: 94, min: 40, max: 100, choices: null },
  ];
  F.ASSISTANTS = [
    { id: 'a-1', name: '단어', enabled: true, save: true, contents: ['korean'], options: {}, position: 0 },
    { id: 'a-2', name: '문장', enabled: true, save: false, contents: ['translation'], options: {}, position: 1 },
    { id: 'a-3', name: '정의와 예문', enabled: false, save: true, contents: ['definition', 'example'], options: { duration: 6.0, width: 'wide' }, position: 2 },
  ];
  F.trash = function trash() {
    return {
      folders: [{ folder_id: 'tf-1', name: '지난 학기 자료', parent_id: null, deleted_at: iso(3), position: 0 }],
      sources: [{ source_id: 'ts-1', title: 'Old blog post about habits', url: 'https://example.org/habits', folder_id: null, deleted_at: iso(12) }],
      words: [{ word_id: 'tw-1', lemma: 'ephemeral', korean: '덧없는', source_id: 's-1', deleted_at: iso(0) }, { word_id: 'tw-2', lemma: 'candid', korean: '솔직한', source_id: 's-2', deleted_at: iso(1) }],
      sentences: [{ sentence_id: 'tt-1', original: 'The results were far from conclusive.', korean: '결과는 결코 결정적이지 않았다.', source_id: 's-4', deleted_at: iso(5) }],
    };
  };
})();
