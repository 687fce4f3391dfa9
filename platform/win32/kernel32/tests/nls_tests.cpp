// UTF-8 conversions as Windows makes them: sizes asked and given, the NUL of a length of -1,
// U+FFFD for what is ill-formed unless the caller asks for a failure, and the code pages and
// arguments refused.
#include "k32test.h"

#include <functional>
#include <string>

namespace {

// Drives MultiByteToWideChar and WideCharToMultiByte through tables and single calls. The UTF-8
// table is run in two passes, one call that asks for the size and one that fills a buffer of just
// that size, while rows of this type with an empty expected text stop after the first. The other
// direction checks counted and NUL-terminated input, and the last test checks that refused calls
// return 0 and set the right error.
struct TO_WIDE_CASE {
    const char* Name;
    std::string Utf8;
    DWORD Flags;
    std::u16string Expected;  // empty: the call fails with Error
    DWORD Error;
};

TEST_F(Kernel32Test, Utf8BecomesUtf16AsWindowsConvertsIt) {
    // The number of U+FFFD depends on how far a sequence was well-formed. E6 97 is a proper start
    // of three bytes, so the cut sequence gives one; C0 can never start a sequence and A0 may not
    // follow ED, so there each byte gives its own.
    const TO_WIDE_CASE cases[] = {
        {"ascii", "abc", 0, u"abc", 0},
        {"two, three and four bytes", "\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80", 0, u"\u00FC\u65E5\U0001F600", 0},
        {"stray continuation", "a\x80z", 0, u"a\uFFFDz", 0},
        {"overlong", "\xC0\xAF", 0, u"\uFFFD\uFFFD", 0},
        {"encoded surrogate", "\xED\xA0\x80", 0, u"\uFFFD\uFFFD\uFFFD", 0},
        {"cut sequence", "\xE6\x97z", 0, u"\uFFFDz", 0},
        {"ill-formed refused", "a\x80", MB_ERR_INVALID_CHARS, u"", ERROR_NO_UNICODE_TRANSLATION},
    };
    RunAsUser([&] {
        for (const TO_WIDE_CASE& c : cases) {
            SCOPED_TRACE(c.Name);
            // With an explicit length no NUL is counted. The nine bytes of the second case need 1
            // + 1 + 2 = 4 units, as the last character takes a surrogate pair.
            int needed = MultiByteToWideChar(CP_UTF8, c.Flags, c.Utf8.data(), (int)c.Utf8.size(), NULL, 0);
            if (c.Expected.empty()) {
                EXPECT_EQ(needed, 0);
                EXPECT_EQ(GetLastError(), c.Error);
                continue;
            }
            ASSERT_EQ(needed, (int)c.Expected.size());
            // The filler makes a unit that the conversion left unwritten show up in the
            // comparison.
            std::u16string wide(needed, u'?');
            EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.Flags, c.Utf8.data(), (int)c.Utf8.size(), (LPWSTR)wide.data(), needed),
                      needed);
            EXPECT_EQ(wide, c.Expected);
        }
    });
}

TEST_F(Kernel32Test, Utf16BecomesUtf8AndLoneSurrogatesAreReplacedOrRefused) {
    RunAsUser([] {
        const char16_t pair[] = u"a\U0001F600";
        char narrow[16] = {};
        // A length of -1 converts the NUL too: 1 + 4 + 1 = 6 bytes.
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, (LPCWCH)pair, -1, narrow, sizeof(narrow), NULL, NULL), 6);
        EXPECT_STREQ(narrow, "a\xF0\x9F\x98\x80");
        const char16_t lone[] = {u'a', 0xD800, u'b', 0};
        // The length of 3 leaves the NUL out: 1 + 3 + 1 = 5 bytes, with U+FFFD taking three.
        // Nothing terminates the result, so the string below is built by count.
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, (LPCWCH)lone, 3, narrow, sizeof(narrow), NULL, NULL), 5);
        // The literal is split because the hex escape would otherwise take the "b" as another
        // digit.
        EXPECT_EQ(std::string(narrow, 5), "a\xEF\xBF\xBD" "b");
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, (LPCWCH)lone, 3, narrow, sizeof(narrow), NULL, NULL), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    });
}

TEST_F(Kernel32Test, ConversionsRefuseSmallBuffersOtherCodePagesAndDefaultCharacters) {
    RunAsUser([] {
        // Both buffers are small on purpose: U+65E5 takes three bytes, so two of them need 6 where
        // 4 are given, and "abc" needs 3 units where 2 are given.
        char narrow[4];
        WCHAR wide[2];
        BOOL used;
        struct {
            const char* Name;
            std::function<int()> Call;
            DWORD Error;
        } cases[] = {
            {"wide buffer too small", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2); },
             ERROR_INSUFFICIENT_BUFFER},
            {"narrow buffer too small",
             [&] { return WideCharToMultiByte(CP_UTF8, 0, (LPCWCH)u"\u65E5\u65E5", 2, narrow, 4, NULL, NULL); },
             ERROR_INSUFFICIENT_BUFFER},
            {"another code page", [&] { return MultiByteToWideChar(1252, 0, "abc", 3, wide, 2); },
             ERROR_INVALID_PARAMETER},
            {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 2); }, ERROR_INVALID_PARAMETER},
            {"a default character",
             [&] { return WideCharToMultiByte(CP_UTF8, 0, (LPCWCH)u"a", 1, narrow, 4, "?", NULL); },
             ERROR_INVALID_PARAMETER},
            {"its use reported",
             [&] { return WideCharToMultiByte(CP_UTF8, 0, (LPCWCH)u"a", 1, narrow, 4, NULL, &used); },
             ERROR_INVALID_PARAMETER},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            // Cleared so that the error of the case before cannot pass for this one's.
            SetLastError(NO_ERROR);
            EXPECT_EQ(c.Call(), 0);
            EXPECT_EQ(GetLastError(), c.Error);
        }
    });
}

}  // namespace
