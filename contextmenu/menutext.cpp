// The submenu's actions, their verbs and their texts in the system's default language.
#include "ctxmenu.h"

// Each bit is tested against the application's answer: 0x05 shows link, then a separator and
// workflow. The three texts stand in CTX_LANGUAGE's order, because the enum value indexes them.
const CTX_ACTION CtxActions[] = {
    {0x02, u"download", {u"Download", u"ダウンロード", u"다운로드"}},
    {0x04, u"link", {u"Create Link", u"リンクの作成", u"링크생성"}},
    {0x20, u"uploadrequest", {u" Request", u"受取フォルダ", u"업로드 요청"}},
    {0x08, u"preview", {u"Preview", u"プレビュー", u"미리보기"}},
    {0x10, u"history", {u"Previous Versions", u"以前のバージョン", u"이전버전"}},
    {0x40, u"filelock", {u"File Lock", u"ファイルロック", u"파일잠금"}},
};
const SIZE_T CtxActionCount = RTL_NUMBER_OF(CtxActions);
const CTX_ACTION CtxLastAction = {0x01, u"workflow", {u"Workflow", u"承認ワークフロー", u"워크플로우"}};

CTX_LANGUAGE CtxCurrentLanguage() {
    // The sublanguage is dropped, so 0x0412 becomes 0x12, Korean; a language without a case falls
    // back to English.
    switch (PRIMARYLANGID(GetSystemDefaultLangID())) {
    case 0x12: return CtxKorean;
    case 0x11: return CtxJapanese;
    default: return CtxEnglish;
    }
}

LPCWSTR CtxSubmenuText(CTX_LANGUAGE Language) {
    return Language == CtxJapanese ? u"Skarvel ドライブ" : u"Skarvel-Drive";
}
