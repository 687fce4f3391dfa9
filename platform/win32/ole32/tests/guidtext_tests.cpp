// GUID texts as the registry keeps them: written in upper case with braces, read whole in
// either case, and every malformed text refused without leaving part of a GUID behind.
#include <machine_test.h>
#include <objbase.h>

#include <set>
#include <string>

namespace {

// The task allocator and the random bytes are the machine's.
class GuidTextTest : public MachineTest {};

const GUID Sample = {0x23B0511C, 0xA88D, 0x420E, {0x94, 0xB5, 0xE3, 0xE7, 0x62, 0x2F, 0x89, 0x5A}};

TEST_F(GuidTextTest, WritesUpperCaseWithBracesAndNeedsRoomForTheNul) {
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(Sample, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{23B0511C-A88D-420E-94B5-E3E7622F895A}");
    // 38 would hold the text but not its NUL, so nothing is written and 0 comes back.
    EXPECT_EQ(StringFromGUID2(Sample, text, 38), 0);

    LPOLESTR allocated = NULL;
    ASSERT_EQ(StringFromCLSID(Sample, &allocated), S_OK);
    EXPECT_EQ(std::u16string(allocated), u"{23B0511C-A88D-420E-94B5-E3E7622F895A}");
    CoTaskMemFree(allocated);
}

TEST_F(GuidTextTest, ReadsOnlyTheWholeBracedForm) {
    struct CASE {
        const char16_t* Text;
        HRESULT Result;
    } cases[] = {
        {u"{23B0511C-A88D-420E-94B5-E3E7622F895A}", S_OK},
        {u"{23b0511c-a88d-420e-94b5-e3e7622f895a}", S_OK},
        {u"23B0511C-A88D-420E-94B5-E3E7622F895A", CO_E_CLASSSTRING},
        {u"{23B0511C-A88D-420E-94B5-E3E7622F895A", CO_E_CLASSSTRING},
        {u"{23B0511C-A88D-420E-94B5-E3E7622F895A}x", CO_E_CLASSSTRING},
        {u"{23B0511C-A88D-420E-94B5E3E7622F895A0}", CO_E_CLASSSTRING},
        {u"{23B0511C-A88D-420E-94B5-E3E7622F895G}", CO_E_CLASSSTRING},
        {u"{23B0511C-A88D-420E-94B5-E3E7622F}", CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
    };
    // The sixth row keeps the length of 38 but has a digit where the fourth dash belongs, so it
    // fails on position and not on length; the eighth ends early and is refused at its brace.
    for (const CASE& row : cases) {
        // A nonzero start makes the comparison below show that a refusal clears the result and
        // does not merely leave it alone.
        CLSID clsid = {1, 2, 3, {4}};
        EXPECT_EQ(CLSIDFromString(row.Text, &clsid), row.Result) << "row " << (&row - cases);
        EXPECT_TRUE(clsid == (row.Result == S_OK ? Sample : GUID{}));
    }
}

TEST_F(GuidTextTest, NewGuidsAreRandomVersion4AndSurviveTheirText) {
    std::set<std::u16string> seen;
    for (int i = 0; i < 64; i++) {
        GUID guid;
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        // The version is the top four bits of Data3, the variant the top two bits of Data4[0],
        // which must read 10 in binary.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
        WCHAR text[39];
        ASSERT_EQ(StringFromGUID2(guid, text, 39), 39);
        CLSID back;
        ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
        EXPECT_TRUE(back == guid);
        seen.insert(text);
    }
    // 64 different texts: a generator that repeats itself would leave the set smaller, as insert
    // drops duplicates.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
