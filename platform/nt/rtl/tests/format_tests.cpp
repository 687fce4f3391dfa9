// The ntstrsafe printf family: Windows' conversions and the truncation contract.
#include <gtest/gtest.h>
#include <ntstrsafe.h>

#include <string>

namespace {

// Goes through the va_list entry point. A result that does not fit in 255 characters plus the NUL
// fails the test through the status check, so expected texts must stay shorter.
std::string FormatA(PCSTR Format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlStringCbVPrintfA(buffer, sizeof(buffer), Format, args);
    va_end(args);
    EXPECT_EQ(status, STATUS_SUCCESS) << Format;
    return buffer;
}

std::u16string FormatW(PCWSTR Format, ...) {
    WCHAR buffer[256];
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlStringCbVPrintfW(buffer, sizeof(buffer), Format, args);
    va_end(args);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return buffer;
}

TEST(RtlPrintf, NarrowConversions) {
    UNICODE_STRING unicode;
    RtlInitUnicodeString(&unicode, u"Dev\u00e9");
    // Length is 3 although the text has six characters, so %Z must stop by count and print "abc".
    ANSI_STRING ansi = {3, 3, (PCHAR) "abcdef"};
    LONG negative = -42;
    EXPECT_EQ(FormatA("%d|%i|%u", -7, 8, 4000000000u), "-7|8|4000000000");
    EXPECT_EQ(FormatA("%x|%X|%08x|%#x", 0xbeefu, 0xbeefu, 0x1fu, 0x1fu), "beef|BEEF|0000001f|0x1f");
    // l is 32 bits on Windows: a LONG and the next argument stay apart.
    EXPECT_EQ(FormatA("%ld %lu %lx|%d", negative, 7u, 0xABCu, 9), "-42 7 abc|9");
    // The 64-bit values exceed 32 bits, so reading too few bytes would spoil the number: 1 << 40
    // must print as 1099511627776.
    EXPECT_EQ(FormatA("%I64d %I64u %I64x %llu", -5LL, 18446744073709551615ULL, 0x123456789aULL, 1ULL << 40),
              "-5 18446744073709551615 123456789a 1099511627776");
    // Pointers print as 16 digits padded with zeros, without a 0x prefix.
    EXPECT_EQ(FormatA("%p", (PVOID)0x1234), "0000000000001234");
    // In a narrow format %s and %hs take narrow text, while %S and %ws take wide text.
    EXPECT_EQ(FormatA("%c%c|%s|%hs|%S|%ws", 'o', 'k', "narrow", "also", u"wide", u"too"), "ok|narrow|also|wide|too");
    EXPECT_EQ(FormatA("%wZ|%Z", &unicode, &ansi), "Dev\xe9|abc");
    // A null string argument prints as "(null)" for counted and terminated strings alike.
    EXPECT_EQ(FormatA("%wZ|%s", (PUNICODE_STRING)NULL, (PCSTR)NULL), "(null)|(null)");
    // The sign counts towards the width, so -42 in %05d has two zeros. A precision sets the
    // minimum digits: %.3d turns 7 into 007.
    EXPECT_EQ(FormatA("[%5d][%-5d][%05d][%+d][%.3d]", 42, 42, -42, 3, 7), "[   42][42   ][-0042][+3][007]");
    // The star takes the width 4 from the arguments before the value 1 is read.
    EXPECT_EQ(FormatA("[%6s][%-6s][%.2s][%*d]", "ab", "ab", "abcdef", 4, 1), "[    ab][ab    ][ab][   1]");
    EXPECT_EQ(FormatA("100%%"), "100%");
}

TEST(RtlPrintf, WideConversionsFollowTheFormatWidth) {
    UNICODE_STRING unicode;
    RtlInitUnicodeString(&unicode, u"\\Device\\torv6");
    // A wide format swaps the meaning of %s and %S, whereas %hs and %ws keep theirs.
    EXPECT_EQ(FormatW(u"%s|%S|%hs|%ws", u"wide", "narrow", "narrow", u"wide"), u"wide|narrow|narrow|wide");
    EXPECT_EQ(FormatW(u"%wZ (%08lX)", &unicode, 0xC0000034u), u"\\Device\\torv6 (C0000034)");
    EXPECT_EQ(FormatW(u"%c%C", u'\u00e9', 'x'), u"\u00e9x");
}

TEST(RtlPrintf, TruncatesAndTerminates) {
    char narrow[6];
    // Six bytes hold five characters and the NUL, so "hello world" is cut after "hello".
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "%s", "hello world"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "hello");
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "%d", 12345), STATUS_SUCCESS);
    EXPECT_STREQ(narrow, "12345");
    // A number is cut like any other text: the leading five digits stay, and only the status tells
    // this result from a real 12345.
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "%d", 123456), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "12345");
    EXPECT_EQ(RtlStringCbPrintfA(narrow, 0, "x"), STATUS_INVALID_PARAMETER);

    WCHAR wide[4];
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof(wide), u"%ws", u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"abc");
    // The size here is in characters: two leave room for one digit and the NUL, although the array
    // is larger.
    EXPECT_EQ(RtlStringCchPrintfW(wide, 2, u"%d", 42), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"4");
    // One byte holds no character of UTF-16 text.
    EXPECT_EQ(RtlStringCbPrintfW(wide, 1, u"x"), STATUS_INVALID_PARAMETER);
}

TEST(RtlPrintf, CountedDestinations) {
    WCHAR buffer[8];
    UNICODE_STRING text = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&text, u"%ws-%d", u"ab", 7), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"ab-7");
    // Counted strings need no NUL: all eight characters are used before the cut.
    EXPECT_EQ(RtlUnicodeStringPrintf(&text, u"%ws", u"0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"01234567");

    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, u"xyz");
    // Cuts the counted text to six characters, "012345", leaving room for two of the three in
    // tail.
    text.Length = 12;
    EXPECT_EQ(RtlUnicodeStringCat(&text, &tail), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"012345xy");
    // A copy writes from the start and replaces the Length, so three characters make 6 bytes
    // whatever was there before.
    EXPECT_EQ(RtlUnicodeStringCopy(&text, &tail), STATUS_SUCCESS);
    EXPECT_EQ(text.Length, 6);
}

TEST(RtlStrsafe, CopyCatLength) {
    WCHAR buffer[6];
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatW(buffer, sizeof(buffer), u"defg"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"abcde");
    SIZE_T length = 99;
    EXPECT_EQ(RtlStringCbLengthW(buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    // Five characters of two bytes each, with the NUL left out of the count.
    EXPECT_EQ(length, 10u);
    // No NUL within the bound.
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(RtlStringCbLengthW(unterminated, sizeof(unterminated), &length), STATUS_INVALID_PARAMETER);
    // The 10 from the successful call must be overwritten with 0 on failure.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbCatW(unterminated, sizeof(unterminated), u"d"), STATUS_INVALID_PARAMETER);
    char narrow[4];
    EXPECT_EQ(RtlStringCbCopyA(narrow, sizeof(narrow), "abcd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "abc");
}

}  // namespace
