// wsprintfW: the fields the system formats, and the cut at 1024 characters with the NUL.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the formatter through both entry points: a helper hands its variable arguments to
// wvsprintfW, and the test of the cut calls wsprintfW directly. The helper's buffer is larger than
// the 1024 character limit, and it compares the returned length with the text up to the NUL before
// it returns that text.
std::u16string Format(LPCWSTR Format, ...) {
    WCHAR buffer[1100];
    va_list arguments;
    va_start(arguments, Format);
    int length = wvsprintfW(buffer, Format, arguments);
    va_end(arguments);
    EXPECT_EQ((size_t)length, std::u16string(buffer).size());
    return buffer;
}

TEST(WsprintfTest, FieldsFormatAsWindowsFormatsThem) {
    EXPECT_EQ(Format(u"%d", -1234), u"-1234");
    EXPECT_EQ(Format(u"%u", 0xFFFFFFFFu), u"4294967295");
    EXPECT_EQ(Format(u"%x %X", 0xBEEFu, 0xBEEFu), u"beef BEEF");
    EXPECT_EQ(Format(u"%08x", 0x2Au), u"0000002a");
    EXPECT_EQ(Format(u"%#x", 0x2Au), u"0x2a");
    // Zeros go between the sign and the digits: -42 in five places is -0042.
    EXPECT_EQ(Format(u"%5d|%-5d|%05d", 42, 42, -42), u"   42|42   |-0042");
    EXPECT_EQ(Format(u"%s and %ws", u"wide", u"also wide"), u"wide and also wide");
    EXPECT_EQ(Format(u"%S and %hs", "narrow", "also narrow"), u"narrow and also narrow");
    EXPECT_EQ(Format(u"%c%c%C", u'\u00e9', u'x', 'y'), u"\u00e9xy");
    EXPECT_EQ(Format(u"%.3s", u"abcdef"), u"abc");
    EXPECT_EQ(Format(u"%s", (LPCWSTR)NULL), u"(null)");
    EXPECT_EQ(Format(u"%I64u", 12345678901234ULL), u"12345678901234");
    EXPECT_EQ(Format(u"100%%"), u"100%");
    // h keeps the low 16 bits: 0x12345 becomes 0x2345, which is 9029.
    EXPECT_EQ(Format(u"%ld %hd", -5L, 0x12345), u"-5 9029");
}

TEST(WsprintfTest, TheOutputStopsAt1023CharactersAndItsNul) {
    std::u16string longText(1500, u'a');
    WCHAR buffer[1100];
    // The fill shows where writing stopped: index 1024 must still hold it.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(wsprintfW(buffer, u"%s", longText.c_str()), 1023);
    EXPECT_EQ(buffer[1022], u'a');
    EXPECT_EQ(buffer[1023], u'\0');
    EXPECT_EQ(buffer[1024], u'#');
    // 1020 letters leave room for three of the six digits.
    EXPECT_EQ(wsprintfW(buffer, u"%s%d", std::u16string(1020, u'b').c_str(), 123456), 1023);
    EXPECT_EQ(std::u16string(buffer + 1020), u"123");
}

}  // namespace
