// The storage bus library's GUID text and identifier services, which the start-up uses for
// the driver's GUID values.
#include <storlib.h>

#include "torv6_test.h"

namespace {

// Both directions use this one value: the texts that should parse spell it, and the formatter must
// reproduce it. The fourth text group, A220, is the first two bytes of Data4, and the last group
// holds the other six.
const GUID BusInterface = {0x4A17BF37, 0x88C4, 0x4570, {0xA2, 0x20, 0x04, 0xD0, 0xDD, 0xA7, 0x05, 0x50}};

struct PARSE_CASE {
    const char* Name;
    std::u16string Text;
    SIZE_T ExtraByte;  // an odd byte length counts as the even one below it
    NTSTATUS Status;
};

class ParseGuidStringTest : public MachineTest, public ::testing::WithParamInterface<PARSE_CASE> {};

}  // namespace

// Runs once per table row. The output is compared only where success is expected, so what a failed
// parse leaves in it is not checked here.
TEST_P(ParseGuidStringTest, ParsesExactlyThirtyEightCharacters) {
    const PARSE_CASE& parse = GetParam();
    UNICODE_STRING text;
    text.Buffer = (PWSTR)parse.Text.c_str();
    // Length counts bytes: 38 characters make 76, and ExtraByte turns that into 77, which still
    // holds 38 whole characters.
    text.Length = text.MaximumLength = (USHORT)(parse.Text.size() * sizeof(WCHAR) + parse.ExtraByte);
    GUID guid;
    // No byte of BusInterface is 0xAB, so a byte the parser left unwritten would show up in the
    // comparison.
    RtlFillMemory(&guid, sizeof(guid), 0xAB);  // zeroed before parsing
    EXPECT_EQ(ParseGuidString(&text, &guid), parse.Status);
    if (NT_SUCCESS(parse.Status)) {
        EXPECT_TRUE(guid == BusInterface);
    }
}

// The length cases keep both braces, and the brace cases put a digit in the brace's place to stay
// at 38 characters, so each row breaks a single rule. The names become test name suffixes, which
// googletest requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseGuidStringTest,
    ::testing::Values(
        PARSE_CASE{"UpperCase", u"{4A17BF37-88C4-4570-A220-04D0DDA70550}", 0, STATUS_SUCCESS},
        PARSE_CASE{"LowerCase", u"{4a17bf37-88c4-4570-a220-04d0dda70550}", 0, STATUS_SUCCESS},
        PARSE_CASE{"OddByteLength", u"{4A17BF37-88C4-4570-A220-04D0DDA70550}", 1, STATUS_SUCCESS},
        // A hexadecimal digit where a dash belongs is skipped like the dash.
        PARSE_CASE{"DigitInDashPosition", u"{4A17BF37F88C4-4570-A220-04D0DDA70550}", 0, STATUS_SUCCESS},
        PARSE_CASE{"ThirtySeven", u"{4A17BF37-88C4-4570-A220-04D0DDA7055}", 0, STATUS_INVALID_PARAMETER_1},
        PARSE_CASE{"ThirtyNine", u"{4A17BF37-88C4-4570-A220-04D0DDA705500}", 0, STATUS_INVALID_PARAMETER_1},
        PARSE_CASE{"OpeningBraceMissing", u"44A17BF37-88C4-4570-A220-04D0DDA70550}", 0, STATUS_INVALID_PARAMETER_1},
        PARSE_CASE{"ClosingBraceMissing", u"{4A17BF37-88C4-4570-A220-04D0DDA705500", 0, STATUS_INVALID_PARAMETER_1},
        PARSE_CASE{"NotHex", u"{4A17BF37-88C4-4570-A220-04D0DDA7055G}", 0, STATUS_INVALID_PARAMETER_1},
        PARSE_CASE{"DashElsewhere", u"{4A17BF3-788C4-4570-A220-04D0DDA70550}", 0, STATUS_INVALID_PARAMETER_1},
        PARSE_CASE{"OtherCharacterInDashPosition", u"{4A17BF37_88C4-4570-A220-04D0DDA70550}", 0,
                   STATUS_INVALID_PARAMETER_1}),
    [](const ::testing::TestParamInfo<PARSE_CASE>& info) { return std::string(info.param.Name); });

TEST_F(MachineTest, FormatGuidStringWritesBracedUpperCaseTextBetweenPrefixAndSuffix) {
    UNICODE_STRING prefix, suffix, text;
    RtlInitUnicodeString(&prefix, u"\\Device\\");
    RtlInitUnicodeString(&suffix, u"#0");
    ASSERT_EQ(FormatGuidString(&BusInterface, &prefix, &suffix, STORLIB_POOL_TAG, &text), STATUS_SUCCESS);
    std::u16string expected = u"\\Device\\{4A17BF37-88C4-4570-A220-04D0DDA70550}#0";
    // Taken by Length, not up to the NUL: 8 + 38 + 2 characters make 48, so Length is 96 and
    // MaximumLength 98.
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / sizeof(WCHAR)), expected);
    EXPECT_EQ(text.MaximumLength, text.Length + sizeof(WCHAR));
    EXPECT_EQ(text.Buffer[text.Length / sizeof(WCHAR)], u'\0');
    // The formatter allocated the buffer under the tag passed to it. It is freed here because the
    // next call overwrites the pointer.
    ExFreePoolWithTag(text.Buffer, STORLIB_POOL_TAG);

    // Without prefix and suffix the text parses back to the same identifier.
    GUID guid = {0x0000000F, 0x00A0, 0x0B00, {0, 1, 0x10, 0xFF, 0x7E, 0x80, 0x09, 0xC3}};
    ASSERT_EQ(FormatGuidString(&guid, NULL, NULL, STORLIB_POOL_TAG, &text), STATUS_SUCCESS);
    // Small fields show the padding: 0x0F fills eight digits and the bytes 0 and 1 become 0001.
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / sizeof(WCHAR)), u"{0000000F-00A0-0B00-0001-10FF7E8009C3}");
    GUID parsed;
    EXPECT_EQ(ParseGuidString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(parsed == guid);
    ExFreePoolWithTag(text.Buffer, STORLIB_POOL_TAG);
}

TEST_F(MachineTest, CreateUuidMakesAnIdentifierWithoutTheSystemGenerator) {
    GUID first, second;
    CreateUuid(&first);
    CreateUuid(&second);
    EXPECT_FALSE(first == second);

    PlatFaultInject("ExUuidCreate", 0, STATUS_RETRY);
    CreateUuid(&first);
    CreateUuid(&second);
    // Cleared before the checks, so that the fault does not outlast the two calls it is meant for.
    PlatFaultClearAll();
    for (const GUID* guid : {&first, &second}) {
        EXPECT_EQ(guid->Data1, 0x0B2FE29Cu);
        EXPECT_EQ(guid->Data2, 0xE310);
        EXPECT_EQ(guid->Data3, 0x47F3);
    }
    // Data1 to Data3 were just found equal in both, so the difference has to come from Data4.
    EXPECT_FALSE(first == second) << "the clock part differs";
}
