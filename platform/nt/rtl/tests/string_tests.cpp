// Counted strings, case mapping, integer and GUID text, and the debug output capture.
#include <machine_test.h>
#include <platform/fault.h>
#include <wdm.h>

namespace {

// The result points at the caller's text without copying it, so that text must outlive the string;
// the tests pass literals. Length leaves out the NUL.
UNICODE_STRING Counted(PCWSTR Text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, Text);
    return string;
}

// Copies by count, so it also works on a buffer filled to its end without a NUL. Length is in
// bytes and is halved to get characters.
std::u16string Text(PCUNICODE_STRING String) { return std::u16string(String->Buffer, String->Length / sizeof(WCHAR)); }

TEST(RtlCase, UpcaseTableAsWindows) {
    const struct {
        WCHAR Lower;
        WCHAR Upper;
    } pairs[] = {{u'a', u'A'},           {u'z', u'Z'},           {u'\u00e9', u'\u00c9'}, {u'\u00ff', u'\u0178'},
                 {u'\u0101', u'\u0100'}, {u'\u017e', u'\u017d'}, {u'\u03c3', u'\u03a3'}, {u'\u0436', u'\u0416'},
                 {u'\u0451', u'\u0401'}, {u'\uff41', u'\uff21'}};
    // Each pair is checked in both directions, so only letters whose mappings undo each other
    // belong in the table.
    for (const auto& pair : pairs) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(pair.Lower), pair.Upper) << (int)pair.Lower;
        EXPECT_EQ(RtlDowncaseUnicodeChar(pair.Upper), pair.Lower) << (int)pair.Upper;
    }
    // No single-unit partner: they stay.
    for (WCHAR same : {u'\u00df', u'\u00f7', u'\u00d7', u'1', u'\u0131', u'_'})
        EXPECT_EQ(RtlUpcaseUnicodeChar(same), same);
    // Final sigma shares its capital with the ordinary sigma, and the capital maps back only to
    // the ordinary one. The mapping can't be undone, so it is tested apart from the pairs.
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u03c2'), u'\u03a3');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'\u03a3'), u'\u03c3');
}

TEST(RtlCase, CompareEqualPrefix) {
    UNICODE_STRING upper = Counted(u"\\DEVICE\\\u00c9T\u00c9"), lower = Counted(u"\\device\\\u00e9t\u00e9");
    UNICODE_STRING prefix = Counted(u"\\Device"), longer = Counted(u"\\device\\\u00e9t\u00e9s");
    EXPECT_TRUE(RtlEqualUnicodeString(&upper, &lower, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&upper, &lower, FALSE));
    EXPECT_EQ(RtlCompareUnicodeString(&upper, &lower, TRUE), 0);
    // The first difference is D against d, and the capital has the lower code, so the upper-case
    // string sorts first when case counts.
    EXPECT_LT(RtlCompareUnicodeString(&upper, &lower, FALSE), 0);
    // All characters of the shorter string match, so the length decides and the shorter one sorts
    // first.
    EXPECT_LT(RtlCompareUnicodeString(&lower, &longer, TRUE), 0);
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &upper, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &upper, FALSE));
    // A prefix longer than the string can't match, even though the string itself is the start of
    // the prefix.
    EXPECT_FALSE(RtlPrefixUnicodeString(&longer, &lower, TRUE));
    EXPECT_EQ(RtlWcsICmp(u"Stra\u00dfe", u"STRA\u00dfE"), 0);
}

TEST(RtlStrings, CopyAndAppendStayWithinTheBuffer) {
    WCHAR buffer[6];
    // Twelve bytes hold six characters, and a Length of 0 makes the string empty at first.
    UNICODE_STRING target = {0, sizeof(buffer), buffer};
    UNICODE_STRING source = Counted(u"abcdefgh");
    // Eight characters are cut to the six that fit, with no status to report it and no room left
    // for a NUL.
    RtlCopyUnicodeString(&target, &source);
    EXPECT_EQ(Text(&target), u"abcdef");
    // Shortens the string to "ab" by its count alone; the old characters stay in the buffer behind
    // it.
    target.Length = 4;
    // Two characters plus five need seven of six places. An append that doesn't fit is refused
    // whole, so the text stays "ab" instead of being cut as a copy would be.
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"vwxyz"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(&target), u"ab");
    EXPECT_EQ(RtlAppendUnicodeToString(&target, u"xyz"), STATUS_SUCCESS);
    EXPECT_EQ(Text(&target), u"abxyz");
    EXPECT_EQ(buffer[5], 0);  // terminated while there is room
    EXPECT_EQ(RtlAppendUnicodeStringToString(&target, &source), STATUS_BUFFER_TOO_SMALL);
    // Shortens the source to its first letter, which fills the sixth and last place. The append
    // succeeds although no NUL fits.
    source.Length = sizeof(WCHAR);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&target, &source), STATUS_SUCCESS);
    EXPECT_EQ(Text(&target), u"abxyza");
}

TEST(RtlStrings, IntegerText) {
    // Base 0 takes the base from the prefix: 0x means 16, 0b means 2 and no prefix means 10.
    // Leading spaces and a sign are accepted, parsing stops at the first character that is no
    // digit, so "12abc" gives 12, and empty text gives 0. Base 3 is refused.
    const struct {
        PCWSTR Text;
        ULONG Base;
        NTSTATUS Status;
        ULONG Value;
    } cases[] = {{u"123", 0, STATUS_SUCCESS, 123},   {u"  -42", 10, STATUS_SUCCESS, (ULONG)-42},
                 {u"0x1F", 0, STATUS_SUCCESS, 0x1F}, {u"1f", 16, STATUS_SUCCESS, 0x1F},
                 {u"0b101", 0, STATUS_SUCCESS, 5},   {u"12abc", 10, STATUS_SUCCESS, 12},
                 {u"", 10, STATUS_SUCCESS, 0},       {u"7", 3, STATUS_INVALID_PARAMETER, 0}};
    for (const auto& c : cases) {
        UNICODE_STRING text = Counted(c.Text);
        ULONG value = 0;
        EXPECT_EQ(RtlUnicodeStringToInteger(&text, c.Base, &value), c.Status)
            << std::string(c.Text, c.Text + RtlWcsLen(c.Text));
        // The value is checked only after success; a failing row's 0 is just a filler.
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(value, c.Value);
        }
    }
    // Four characters hold "FF" and its NUL, but 1234 would need a fifth place for the NUL and is
    // refused.
    WCHAR buffer[4];
    UNICODE_STRING out = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 16, &out), STATUS_SUCCESS);
    EXPECT_EQ(Text(&out), u"FF");
    EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &out), STATUS_BUFFER_OVERFLOW);  // no room for the NUL
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &out), STATUS_INVALID_PARAMETER);
}

TEST(RtlGuid, StrictParse) {
    const GUID expected = {0x4A17BF37, 0x88C4, 0x4570, {0xA2, 0x20, 0x04, 0xD0, 0xDD, 0xA7, 0x05, 0x50}};
    // The failing rows each break one rule: a missing brace, text after the closing brace, a digit
    // that is not hexadecimal, or a dash moved by one place with the total length unchanged.
    const struct {
        PCWSTR Text;
        NTSTATUS Status;
    } cases[] = {
        {u"{4A17BF37-88C4-4570-A220-04D0DDA70550}", STATUS_SUCCESS},
        {u"{4a17bf37-88c4-4570-a220-04d0dda70550}", STATUS_SUCCESS},
        {u"4A17BF37-88C4-4570-A220-04D0DDA70550", STATUS_INVALID_PARAMETER},
        {u"{4A17BF37-88C4-4570-A220-04D0DDA70550", STATUS_INVALID_PARAMETER},
        {u"{4A17BF37-88C4-4570-A220-04D0DDA70550}x", STATUS_INVALID_PARAMETER},
        {u"{4A17BF37-88C4-4570-A220-04D0DDA7055G}", STATUS_INVALID_PARAMETER},
        {u"{4A17BF3-788C4-4570-A220-04D0DDA70550}", STATUS_INVALID_PARAMETER},
        {u"{4A17BF37-88C4-4570-A22004-D0DDA70550}", STATUS_INVALID_PARAMETER},
        {u"", STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        UNICODE_STRING text = Counted(c.Text);
        GUID guid = {};
        EXPECT_EQ(RtlGUIDFromString(&text, &guid), c.Status) << std::string(c.Text, c.Text + RtlWcsLen(c.Text));
        if (NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(guid == expected);
        }
    }
}

// The routines that allocate take their buffers from the machine's pool; the fixture's
// shutdown fails the test when one is not given back.
class RtlPoolStringTest : public MachineTest {};

TEST_F(RtlPoolStringTest, AllocatedStringsRoundTripAndFree) {
    // The first three fields print as numbers, while the last eight bytes print in memory order,
    // two before the last dash and six after it.
    const GUID guid = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // Starts without a buffer: RtlStringFromGUID allocates one, which must be freed below like
    // those of the other strings.
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(&guid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(&text), u"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
    GUID parsed;
    EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(parsed == guid);

    UNICODE_STRING upper, copy;
    ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &text, TRUE), STATUS_SUCCESS);
    // The flag asks for a NUL behind the counted text; the next check reads the character just
    // past Length, which would otherwise be outside the string.
    ASSERT_EQ(RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &text, &copy), STATUS_SUCCESS);
    EXPECT_EQ(copy.Buffer[copy.Length / 2], 0);
    // Equal even with case counted, because the GUID text has only capital letters and upcasing
    // changes nothing.
    EXPECT_TRUE(RtlEqualUnicodeString(&copy, &upper, FALSE));

    ANSI_STRING ansi;
    // The accented letter fits in one byte as 0xE9, but the Chinese character has no narrow form
    // and becomes a question mark. Converting back can't restore it, so the question mark stays.
    UNICODE_STRING accented = Counted(u"caf\u00e9\u4e2d");
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &accented, TRUE), STATUS_SUCCESS);
    EXPECT_STREQ(ansi.Buffer, "caf\xe9?");
    UNICODE_STRING back;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(&back), u"caf\u00e9?");

    // Wide strings and the narrow one have separate free routines. Freeing also clears Buffer, as
    // the last check shows on copy.
    for (PUNICODE_STRING string : {&text, &upper, &copy, &back}) RtlFreeUnicodeString(string);
    RtlFreeAnsiString(&ansi);
    EXPECT_EQ(copy.Buffer, nullptr);
}

TEST_F(RtlPoolStringTest, DuplicateFailsCleanlyWithoutPool) {
    UNICODE_STRING text = Counted(u"abc"), copy = {};
    // Makes the pool allocation inside the duplicate fail. The caller sees STATUS_NO_MEMORY and
    // not the injected status, and the target keeps its null buffer.
    PlatFaultInject("ExAllocatePoolWithTag", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RtlDuplicateUnicodeString(0, &text, &copy), STATUS_NO_MEMORY);
    EXPECT_EQ(copy.Buffer, nullptr);
}

TEST_F(RtlPoolStringTest, DebugOutputIsCapturedSinceBoot) {
    UNICODE_STRING name = Counted(u"torv6");
    DbgPrint("driver %wZ: %d\n", &name, 6);
    // Both print routines add to the same capture, so the expected text holds their lines in call
    // order.
    DbgPrintEx(77, 3, "level %lu\n", 3ul);
    EXPECT_EQ(MachineDebugOutput(), "driver torv6: 6\nlevel 3\n");
    // The capture covers one boot only, so it must be empty again after a restart.
    Reboot();
    EXPECT_EQ(MachineDebugOutput(), "");
}

}  // namespace
