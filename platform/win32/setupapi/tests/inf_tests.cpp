// INF files read as the package install reads its bus INF: sections, keys and fields,
// %strings%, comments, quotes and continued lines, in ASCII and in UTF-16; the class of the
// INF; and the errors of what is not there.
#include <machine_test.h>
#include <setupapi.h>

#include <fstream>

namespace {

// Checks the INF functions against one sample text that puts the parser's special cases together:
// a section named twice, a continued line, a comment after fields, doubled quotes, and %keys% both
// known and unknown. WriteInf puts the bytes on the machine's C drive, and the tests open the file
// by its Windows path. One test reads what is there, one the errors for what is missing or
// malformed, and one the class and GUID.
const char BusInf[] =
    "; the bus of the package\n"
    "[Version]\n"
    "Signature = \"$Windows NT$\"\n"
    "Class = System\n"
    "ClassGuid = {4d36e97d-e325-11ce-bfc1-08002be10318}\n"
    "\n"
    "[Manufacturer]\n"
    "%Mfg% = Models, NTamd64   ; decorated for x64\n"
    "\n"
    "[Models.NTamd64]\n"
    "%Desc% = BusInstall, root\\vpnpbus\n"
    "\n"
    "[BusInstall.NT.Services]\n"
    "AddService = vpnpbus, 0x00000002, \\\n"
    "             BusService\n"
    "\n"
    "[BusService]\n"
    "ServiceBinary = %12%\\vpnpbus.sys\n"
    "Comment = \"a; b, \"\"c\"\"\"\n"
    "[Manufacturer]\n"
    "Second = More\n"
    "\n"
    "[Strings]\n"
    "Mfg = \"Quillon\"\n"
    "Desc = \"Virtual bus\"\n";

class InfTest : public MachineTest {
protected:
    // Binary mode keeps the bytes exactly as given, which the UTF-16 form depends on.
    std::u16string WriteInf(const std::string& File, const std::string& Bytes) {
        std::ofstream(root_ + "/C/" + File, std::ios::binary) << Bytes;
        return u"C:\\" + std::u16string(File.begin(), File.end());
    }

    // The same text as UTF-16 with its byte-order mark.
    static std::string Utf16(const std::string& Text) {
        std::string bytes = "\xFF\xFE";
        // An ASCII character becomes its own byte and then a zero byte, which is little-endian
        // UTF-16.
        for (char c : Text) bytes += std::string{c, '\0'};
        return bytes;
    }
};

// A failed read gives a marker text that none of the expected values equal, so the comparison
// itself reports the failure.
std::u16string Field(PINFCONTEXT Context, DWORD Index) {
    WCHAR buffer[256];
    DWORD needed = 0;
    if (!SetupGetStringFieldW(Context, Index, buffer, 256, &needed)) return u"<error " + std::u16string(1, u'?') + u">";
    return buffer;
}

TEST_F(InfTest, LinesAndFieldsReadAsTheInstallReadsThem) {
    std::u16string ascii = WriteInf("bus.inf", BusInf), wide = WriteInf("bus16.inf", Utf16(BusInf));
    RunAsProgram({}, [&] {
        // The same checks run on both encodings, so the decoding must lead to identical results.
        for (const std::u16string& path : {ascii, wide}) {
            HINF inf = SetupOpenInfFileW(path.c_str(), NULL, INF_STYLE_WIN4, NULL);
            ASSERT_NE(inf, INVALID_HANDLE_VALUE) << GetLastError();
            INFCONTEXT context;
            // The lower-case name also shows that sections are found without regard to case.
            ASSERT_TRUE(SetupFindFirstLineW(inf, u"manufacturer", NULL, &context));
            EXPECT_EQ(Field(&context, 0), u"Quillon");
            EXPECT_EQ(Field(&context, 1), u"Models");
            EXPECT_EQ(Field(&context, 2), u"NTamd64");
            EXPECT_EQ(SetupGetFieldCount(&context), 2u);
            ASSERT_TRUE(SetupFindNextLine(&context, &context));  // the section named again goes on
            EXPECT_EQ(Field(&context, 0), u"Second");
            EXPECT_FALSE(SetupFindNextLine(&context, &context));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_LINE_NOT_FOUND);

            ASSERT_TRUE(SetupFindFirstLineW(inf, u"Models.NTamd64", NULL, &context));
            EXPECT_EQ(Field(&context, 0), u"Virtual bus");
            EXPECT_EQ(Field(&context, 2), u"root\\vpnpbus");
            ASSERT_TRUE(SetupFindFirstLineW(inf, u"BusInstall.NT.Services", u"addservice", &context));
            // The '\' joined two physical lines, so the fields are vpnpbus, 0x00000002 and
            // BusService.
            EXPECT_EQ(Field(&context, 1), u"vpnpbus");
            INT flags = 0;
            EXPECT_TRUE(SetupGetIntField(&context, 2, &flags));
            EXPECT_EQ(flags, 2);
            EXPECT_EQ(Field(&context, 3), u"BusService");
            ASSERT_TRUE(SetupFindFirstLineW(inf, u"BusService", u"Comment", &context));
            // The quotes keep the ';' from starting a comment and the ',' from splitting the
            // field, and each doubled quote leaves one.
            EXPECT_EQ(Field(&context, 1), u"a; b, \"c\"");
            ASSERT_TRUE(SetupFindFirstLineW(inf, u"BusService", u"ServiceBinary", &context));
            EXPECT_EQ(Field(&context, 1), u"%12%\\vpnpbus.sys");  // not a string of the file
            EXPECT_EQ(SetupGetLineCountW(inf, u"Strings"), 2);
            SetupCloseInfFile(inf);
        }
    });
}

TEST_F(InfTest, WhatIsNotThereIsSaidSo) {
    std::u16string path = WriteInf("bus.inf", BusInf);
    std::u16string broken = WriteInf("broken.inf", "; header\nkey = value\n");
    RunAsProgram({}, [&] {
        HINF inf = SetupOpenInfFileW(path.c_str(), NULL, INF_STYLE_WIN4, NULL);
        INFCONTEXT context;
        EXPECT_FALSE(SetupFindFirstLineW(inf, u"Nothing", NULL, &context));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SECTION_NOT_FOUND);
        EXPECT_FALSE(SetupFindFirstLineW(inf, u"Version", u"Provider", &context));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_LINE_NOT_FOUND);
        ASSERT_TRUE(SetupFindFirstLineW(inf, u"Version", u"Class", &context));
        // Too small on purpose: "System" takes 6 characters and a terminator, hence the 7 expected
        // below.
        WCHAR small[3];
        DWORD needed = 0;
        EXPECT_FALSE(SetupGetStringFieldW(&context, 1, small, 3, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, 7u);
        // The Class line has one field, so index 2 is out of range and is reported as a bad
        // parameter, not as a short buffer.
        EXPECT_FALSE(SetupGetStringFieldW(&context, 2, small, 3, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(SetupGetLineCountW(inf, u"Nothing"), -1);
        SetupCloseInfFile(inf);

        // The file itself parses; only its class, System, differs from the one asked for.
        EXPECT_EQ(SetupOpenInfFileW(path.c_str(), u"Net", INF_STYLE_WIN4, NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_MISMATCH);
        UINT line = 0;
        EXPECT_EQ(SetupOpenInfFileW(broken.c_str(), NULL, INF_STYLE_WIN4, &line), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_EXPECTED_SECTION_NAME);
        EXPECT_EQ(line, 2u);
        EXPECT_EQ(SetupOpenInfFileW(u"C:\\missing.inf", NULL, INF_STYLE_WIN4, NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

TEST_F(InfTest, TheClassOfAnInfIsItsVersionsClassAndGuid) {
    std::u16string path = WriteInf("bus.inf", BusInf);
    // The GUID stops after its second group, so the length check refuses it. The Class line is
    // good, so the failure can come only from the GUID.
    std::u16string badGuid = WriteInf("bad.inf", "[Version]\nClass=System\nClassGuid={4d36e97d-e325}\n");
    RunAsProgram({}, [&] {
        GUID guid;
        WCHAR name[32];
        DWORD needed = 0;
        ASSERT_TRUE(SetupDiGetINFClassW(path.c_str(), &guid, name, 32, &needed));
        EXPECT_EQ(std::u16string(name), u"System");
        EXPECT_EQ(needed, 7u);
        EXPECT_EQ(guid.Data1, 0x4d36e97du);
        EXPECT_EQ(guid.Data2, 0xe325);
        // The last byte of the text must land in the last byte of Data4, which is kept in text
        // order, unlike the integer Data1.
        EXPECT_EQ(guid.Data4[7], 0x18);
        EXPECT_FALSE(SetupDiGetINFClassW(badGuid.c_str(), &guid, name, 32, &needed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
    });
}

}  // namespace
