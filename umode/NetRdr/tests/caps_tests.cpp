// The provider's fixed answers, as the router asks them of the loaded library: its
// capabilities by index, a connection's performance, the directory type, and the names it
// shows in an enumeration (a share's or server's own name) or elsewhere (the whole name).
#include <npapi.h>

#include "provider_test.h"

namespace {

// T is the entry point's PF_ type, which the caller must match to the name, as the cast checks
// nothing. A missing export is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value.
template <typename T>
T Export(HMODULE Module, LPCSTR Name) {
    T routine = (T)GetProcAddress(Module, Name);
    EXPECT_TRUE(routine) << Name;
    return routine;
}

}  // namespace

// The exports are called directly in the loaded library, so the provider's own answers are
// compared, with no router in between to change them.
TEST_F(NetworkProviderTest, TheProviderAnswersItsFixedQueries) {
    RunClient([&] {
        HMODULE module = LoadLibraryW(u"C:\\Windows\\System32\\TorvNetRdr6.dll");
        ASSERT_TRUE(module) << GetLastError();
        auto getCaps = Export<PF_NPGetCaps>(module, "NPGetCaps");
        // The answers are written as plain numbers so that a capability bit added or lost shows
        // up: 0x4F is the five connection bits 1, 2, 4, 8 and 0x40. WNNC_USER, WNNC_ADMIN and 13
        // have no case in NPGetCaps and must give 0.
        struct CAP {
            DWORD Index;
            DWORD Answer;
        } caps[] = {{WNNC_SPEC_VERSION, 0x50001}, {WNNC_NET_TYPE, 0x1100000}, {WNNC_DRIVER_VERSION, 0x10000},
                    {WNNC_USER, 0},           {WNNC_CONNECTION, 0x4F},   {WNNC_DIALOG, 0xA80},
                    {WNNC_ADMIN, 0},          {WNNC_ENUMERATION, 3},     {WNNC_START, 1},
                    {13, 0}};
        for (const CAP& cap : caps) EXPECT_EQ(getCaps(cap.Index), cap.Answer) << cap.Index;

        UserBuffer<NETCONNECTINFOSTRUCT> info;
        ASSERT_EQ(Export<PF_NPGetConnectionPerformance>(module, "NPGetConnectionPerformance")(u"\\\\srv\\docs", info),
                  (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(info->dwFlags, (DWORD)WNCON_DYNAMIC);
        EXPECT_EQ(info->dwSpeed, 1000u);
        EXPECT_EQ(info->dwDelay, 0u);
        EXPECT_EQ(info->dwOptDataSize, 512u);

        // The 7 set beforehand proves that the 0 found afterwards was written by the call.
        UserBuffer<INT> type;
        *type = 7;
        EXPECT_EQ(Export<PF_NPGetDirectoryType>(module, "NPGetDirectoryType")((LPWSTR)u"X:\\dir", type, FALSE),
                  (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(*type, 0);

        auto format = Export<PF_NPFormatNetworkName>(module, "NPFormatNetworkName");
        struct NAME {
            const char16_t* Remote;
            DWORD Flags;
            const char16_t* Shown;
        } names[] = {{u"\\\\srv\\docs", WNFMT_INENUM, u"docs"},
                     {u"\\\\srv\\docs\\dir", WNFMT_INENUM, u"docs"},
                     {u"\\\\srv", WNFMT_INENUM, u"srv"},
                     {u"\\\\srv\\docs", 0, u"\\\\srv\\docs"},
                     {u"nounc", WNFMT_INENUM, u"nounc"}};
        for (const NAME& name : names) {
            // The buffer has room for each name, so the first call can be refused only for the
            // length it is told.
            UserBuffer<WCHAR> shown(64);
            UserBuffer<DWORD> length;
            // The count leaves out the NUL and is thus one too small: for "docs" the first call
            // gets 4, must fail and set 5, and the second call succeeds with that 5.
            SIZE_T chars = std::char_traits<char16_t>::length(name.Shown);
            *length = (DWORD)chars;
            EXPECT_EQ(format(UserString(name.Remote), shown, length, name.Flags, 0), (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(*length, chars + 1) << NetNarrow(name.Remote);
            EXPECT_EQ(format(UserString(name.Remote), shown, length, name.Flags, 0), (DWORD)ERROR_SUCCESS);
            EXPECT_EQ(std::u16string(shown.get()), name.Shown);
        }
        FreeLibrary(module);
    });
}
