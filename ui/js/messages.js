// The one table from a fixed code to the Korean message the user sees: what happened and what to
// do next. Codes come from the host's envelopes, the builder's statuses and the page's own client.
(function () {
  'use strict';
  const TW = (window.TW = window.TW || {});

  const RETRY = ' 잠시 뒤 다시 시도해 주세요.';
  const SIGN_IN_AGAIN = ' 다시 로그인해 주세요.';

  const MESSAGES = {
    // the page's own client
    PAGE_CALL_TIMEOUT: '프로그램이 응답하지 않아요. 작업이 끝났는지 확인한 뒤 다시 시도해 주세요.',
    PAGE_HOST_MISSING: '프로그램과 연결되지 않았어요. 창을 닫았다가 다시 열어 주세요.',
    PAGE_BRIDGE_FAILED: '프로그램에 요청을 전하지 못했어요. 창을 닫았다가 다시 열어 주세요.',
    PAGE_REPLY_MALFORMED: '프로그램의 응답을 읽지 못했어요.' + RETRY,
    AUTH_STALE_COMPLETION: '그사이 계정이 바뀌어서 이 결과는 보여 주지 않았어요.',

    // envelopes
    REQUEST_FAILED: '요청을 처리하지 못했어요. 인터넷 연결을 확인하고' + RETRY,
    SAVE_NOT_CONFIRMED: '저장됐는지 아직 확인하지 못했어요. 저장 상태를 확인하거나 다시 시도해 주세요.',
    server_contract_unavailable: '서버가 이 기능을 아직 지원하지 않아요. 프로그램을 업데이트하거나 나중에 다시 시도해 주세요.',
    UI_THEME_UNAVAILABLE: '화면 테마를 바꾸지 못했어요.' + RETRY,
    UI_FONTS_UNAVAILABLE: '글꼴을 불러오지 못해 기본 글꼴로 보여요.',

    // account and session
    AUTH_ADMISSION_CLOSED: '로그인이 필요해요. 로그인한 뒤 다시 해 주세요.',
    AUTH_REAUTH_REQUIRED: '로그인이 만료되었어요.' + SIGN_IN_AGAIN,
    AUTH_REQUEST_RATE_LIMIT: '요청이 너무 많아 잠시 막혔어요. 1~2분 뒤에 다시 시도해 주세요.',
    AUTH_EMAIL_RATE_LIMIT: '메일을 너무 자주 보냈어요. 몇 분 뒤에 다시 시도해 주세요.',
    AUTH_NETWORK_UNAVAILABLE: '로그인 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요.',
    AUTH_LOGIN_FAILED: '이메일 또는 비밀번호가 맞지 않아요. 다시 확인해 주세요.',
    AUTH_EMAIL_NOT_CONFIRMED: '아직 이메일 인증을 하지 않았어요. 받은 메일의 링크를 누른 뒤 로그인해 주세요.',
    AUTH_SIGNUP_EMAIL_EXISTS: '이미 가입된 이메일이에요. 로그인해 주세요.',
    AUTH_SIGNUP_WEAK_PASSWORD: '비밀번호가 너무 약해요. 더 길고 다양한 문자로 만들어 주세요.',
    AUTH_SIGNUP_EMAIL_INVALID: '이메일 주소를 확인해 주세요.',
    AUTH_SIGNUP_FAILED: '가입하지 못했어요.' + RETRY,
    AUTH_RESEND_FAILED: '인증 메일을 다시 보내지 못했어요.' + RETRY,
    AUTH_PREVIOUS_WORK_UNRESOLVED: '이전 계정의 작업이 아직 끝나지 않았어요. 잠시 기다린 뒤 다시 시도해 주세요.',
    AUTH_TRANSITION_BUSY: '다른 로그인 작업이 진행 중이에요.' + RETRY,
    AUTH_RESPONSE_INCOMPLETE: '로그인 서버의 응답이 완전하지 않았어요.' + RETRY,
    AUTH_IDENTITY_MISMATCH: '로그인 정보가 서로 맞지 않아요.' + SIGN_IN_AGAIN,
    AUTH_FAMILY_IDENTITY_MISMATCH: '로그인 정보가 서로 맞지 않아요.' + SIGN_IN_AGAIN,
    AUTH_CREDENTIAL_STORE_UNAVAILABLE: '이 컴퓨터의 비밀번호 저장소를 열지 못했어요. 저장소(키링)가 잠겨 있지 않은지 확인해 주세요.',
    AUTH_CREDENTIAL_COMMIT_FAILED: '로그인 정보를 이 컴퓨터에 저장하지 못했어요. 비밀번호 저장소를 확인해 주세요.',
    AUTH_CREDENTIAL_READBACK_FAILED: '로그인 정보를 이 컴퓨터에 저장하지 못했어요. 비밀번호 저장소를 확인해 주세요.',
    AUTH_MARKER_COMMIT_FAILED: '로그인 상태를 기록하지 못했어요.' + RETRY,
    AUTH_MARKER_UNAVAILABLE: '로그인 상태를 읽지 못했어요.' + RETRY,
    AUTH_MARKER_RECONCILIATION_REQUIRED: '이 기기의 로그인 정보가 맞지 않아요. 설정의 "이 기기 로그인 정보 초기화"를 한 뒤 다시 로그인해 주세요.',
    AUTH_MARKER_REPARSE_REFUSED: '로그인 정보 폴더를 안전하게 쓸 수 없어요. 폴더 설정을 확인해 주세요.',
    AUTH_PREPARE_GUARD_FAILED: '로그인을 준비하지 못했어요.' + RETRY,
    AUTH_RESET_CREDENTIALS_UNCONFIRMED: '저장된 로그인 정보를 지웠는지 확인하지 못했어요.' + RETRY,
    AUTH_RESET_MARKER_FAILED: '로그인 상태 파일을 지우지 못했어요.' + RETRY,
    ACCOUNT_DELETE_WRONG_PASSWORD: '비밀번호가 맞지 않아요. 계정은 삭제되지 않았어요.',
    ACCOUNT_DELETE_RATE_LIMITED: '삭제 요청이 너무 많았어요. 잠시 뒤 다시 시도해 주세요. 계정은 아직 그대로예요.',
    ACCOUNT_DELETE_NO_RESPONSE: '서버가 응답하지 않아 삭제됐는지 알 수 없어요. 잠시 뒤 다시 로그인해 확인해 주세요.',
    ACCOUNT_DELETE_FAILED: '계정을 삭제하지 못했어요.' + RETRY,
    ACCOUNT_CLEANUP_NOT_OFFERED: '정리할 계정 정보가 없어요.',

    // feedback
    FEEDBACK_TEXT_INVALID: '의견을 1자 이상 2,000자 이하로 써 주세요.',
    FEEDBACK_NETWORK: '의견을 보내지 못했어요. 인터넷 연결을 확인하고' + RETRY,
    FEEDBACK_RATE_LIMITED: '의견을 너무 자주 보냈어요. 조금 뒤에 다시 보내 주세요.',
    FEEDBACK_UNAVAILABLE: '지금은 의견 보내기를 쓸 수 없어요. 나중에 다시 시도해 주세요.',
    FEEDBACK_FAILED: '의견을 보내지 못했어요.' + RETRY,

    // optional key
    CREDENTIAL_WRITE_FAILED: '키를 저장하지 못했어요. 비밀번호 저장소(키링)를 확인해 주세요.',
    CREDENTIAL_DELETE_FAILED: '키를 지우지 못했어요. 비밀번호 저장소(키링)를 확인해 주세요.',
    CREDENTIAL_READ_FAILED: '저장된 키를 읽지 못했어요. 비밀번호 저장소(키링)를 확인해 주세요.',
    drain_unresolved: '감지 프로그램이 아직 하던 저장을 끝내지 못해 새 키가 적용되지 않았어요. 잠시 뒤 다시 저장해 주세요.',
    unowned_or_unknown_child: '직접 실행한 감지 프로그램이 있어 새 키를 적용하지 못했어요. 그 프로그램을 끈 뒤 다시 저장해 주세요.',
    awaiting_verified_child_ack: '감지 프로그램을 다시 시작했어요. 곧 새 키를 쓸 수 있어요.',
    child_start_failed: '감지 프로그램을 다시 시작하지 못해 감지가 꺼졌어요. 감지를 다시 켜 주세요.',

    // custom-popup builder
    no_key: 'Gemini API 키가 없어요. 설정에서 키를 넣은 뒤 다시 해 주세요.',
    no_call: '설명을 이해하지 못했어요. 보여 줄 내용을 조금 더 구체적으로 써 주세요.',
    invalid_description: '만들고 싶은 팝업을 한 줄 이상 써 주세요.',
    no_session: '로그인이 필요해요. 로그인한 뒤 다시 해 주세요.',
    malformed_proposal: 'AI가 알맞지 않은 답을 보냈어요. 설명을 바꿔 다시 해 보세요.',
    custom_ai_unavailable: 'AI에 연결하지 못했어요. Gemini API 키와 인터넷 연결을 확인해 주세요.',
    stale_credentials: '그사이 Gemini API 키가 바뀌었어요. 다시 해 주세요.',
    caller_timeout: 'AI가 30초 안에 답하지 않았어요.' + RETRY,
    capacity_busy: '다른 요청이 많아 지금은 만들 수 없어요.' + RETRY,
    stale_generation: '그사이 계정이나 키가 바뀌었어요. 다시 해 주세요.',
    name_taken: '같은 이름이 이미 있어요. 다른 이름을 써 주세요.',

    // the document drive: its codes arrive inside the data, prefixed here like the restore states
    'drive.failed': '드라이브 작업을 하지 못했어요.' + RETRY,
    'drive.auth_required': '로그인이 필요해요.' + SIGN_IN_AGAIN,
    'drive.network_unavailable': '서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요.',
    'drive.server_error': '서버에서 문제가 생겼어요.' + RETRY,
    'drive.conflict': '같은 항목이 이미 있어요. 목록을 새로 고쳐 확인해 주세요.',
    'drive.quota_exceeded': '사용량 한도를 넘었어요. 조금 뒤에 다시 해 주세요.',
    'drive.quota_exceeded.minute': '질문이 너무 잦아요. 1분쯤 뒤에 다시 해 주세요.',
    'drive.quota_exceeded.day': '오늘 쓸 수 있는 양을 다 썼어요. 내일 다시 해 주세요.',
    'drive.quota_exceeded.provider': 'AI 서비스가 지금 바빠요. 조금 뒤에 다시 해 주세요.',
    'drive.app_update_required': '프로그램을 업데이트해야 드라이브를 쓸 수 있어요.',
    'drive.server_busy': '서버가 바빠요.' + RETRY,
    'drive.drive_not_found': '드라이브를 찾을 수 없어요. 휴지통으로 옮겨졌는지 확인해 주세요.',
    'drive.not_found': '찾을 수 없어요. 이미 지워졌을 수 있어요. 목록을 새로 고쳐 주세요.',
    'drive.drive_not_deletable': '단어장 드라이브는 이름을 바꾸거나 지울 수 없어요.',
    'drive.drive_not_study': '단어장 드라이브에는 AI 팝업을 만들 수 없어요.',
    'drive.name_invalid': '이름을 1자 이상 40자 이하로 써 주세요.',
    'drive.prompt_invalid': 'AI에게 줄 지시를 1자 이상 300자 이하로 써 주세요.',
    'drive.file_not_found': '파일을 찾을 수 없어요.',
    'drive.pdf_library_missing': 'PDF를 읽는 구성 요소가 없어요. 프로그램을 다시 설치해 주세요.',
    'drive.pdf_unreadable': 'PDF를 읽지 못했어요. 파일이 손상되었거나 암호가 걸려 있는지 확인해 주세요.',
    'drive.page_count_out_of_range': '1쪽에서 3,000쪽 사이의 PDF만 올릴 수 있어요.',
    'drive.page_text_too_long': '한 쪽의 글이 너무 길어서 올릴 수 없어요.',
    'drive.user_text_quota_exceeded': '드라이브에 올릴 수 있는 글자 수를 다 썼어요. 안 쓰는 문서를 지운 뒤 다시 해 주세요.',
    'drive.batch_size_out_of_range': '올리는 중에 서버가 받지 않았어요. 다시 올려 주세요.',
    'drive.batch_shape_invalid': '올리는 중에 서버가 받지 않았어요. 다시 올려 주세요.',
    'drive.document_not_found': '올리는 중에 문서가 사라졌어요. 다시 올려 주세요.',
    'drive.page_no_out_of_range': '올리는 중에 서버가 받지 않았어요. 다시 올려 주세요.',
    'drive.pages_incomplete': '일부 쪽이 올라가지 않았어요. 다시 올려 주세요.',
    'drive.toc_invalid': 'PDF의 목차를 서버가 받지 않았어요. 다시 올려 주세요.',
    'drive.thread_turn_limit': '이 대화는 더 이어 갈 수 없어요. 새로 질문해 주세요.',
    'drive.not_pdf': 'PDF 파일이 아니에요. 이 컴퓨터에 있는 PDF 파일을 골라 주세요.',
    'drive.different_file': '원래 문서와 다른 PDF예요. 처음 올린 것과 같은 파일을 골라 주세요.',
    'drive.upstream_timeout': 'AI가 제때 답하지 않았어요.' + RETRY,
    'drive.busy': '다른 질문을 처리하는 중이에요.' + RETRY,
    'drive.local_busy': '다른 창이 드라이브 설정을 쓰고 있어요.' + RETRY,
    'drive.user_local_path_required': '이 컴퓨터의 사용자 폴더를 찾지 못했어요.',
    'drive.setting_invalid': '설정을 저장하지 못했어요.',
    'drive.setting_write_failed': '설정을 저장하지 못했어요. 디스크 공간과 폴더 권한을 확인해 주세요.',
    'drive.no_window': '파일을 고를 창을 열지 못했어요. 창을 닫았다가 다시 열어 주세요.',

    // why the stored session did not come back at start: the restore's state word, prefixed so
    // that it never meets a code of the same spelling
    'restore.offline_or_unavailable': '서버에 연결하지 못해 자동으로 로그인하지 못했어요. 인터넷 연결을 확인하고 로그인해 주세요.',
    'restore.rate_limited': '로그인 요청이 많아 잠시 기다려야 해요. 1~2분 뒤에 로그인해 주세요.',
    'restore.work_unresolved': '이전 작업이 아직 끝나지 않아 자동으로 로그인하지 못했어요. 잠시 뒤 로그인해 주세요.',
  };

  // Messages for a code the table does not hold, by the envelope's error class.
  const BY_CLASS = {
    auth: '로그인 처리 중 문제가 생겼어요.' + RETRY,
    save: MESSAGES.SAVE_NOT_CONFIRMED,
    request: MESSAGES.REQUEST_FAILED,
  };

  function text(code, errorClass) {
    if (typeof code === 'string' && Object.prototype.hasOwnProperty.call(MESSAGES, code)) return MESSAGES[code];
    if (typeof errorClass === 'string' && Object.prototype.hasOwnProperty.call(BY_CLASS, errorClass)) return BY_CLASS[errorClass];
    return MESSAGES.REQUEST_FAILED;
  }

  function known(code) {
    return typeof code === 'string' && Object.prototype.hasOwnProperty.call(MESSAGES, code);
  }

  TW.messages = { text, known, MESSAGES };
})();
