// The 64-bit installation program stand-in as an installer meets it: started with pipes for
// its standard handles on a 64-bit Windows, it checks the record it reads against its own
// lengths and refuses one that does not hold together with ERROR_INVALID_DATA, answering
// nothing and installing nothing; on a 32-bit Windows it does not start at all.
#include <machine_test.h>
#include <vexoinstall.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace {

class Wow64SupTest : public MachineTest {
protected:
    MACHINE_CONFIG Config() const override {
        MACHINE_CONFIG config;
        config.Is64Bit = TRUE;
        return config;
    }
    void PrepareRoot() override {
        std::filesystem::create_directories(root_ + "/C/Package");
        std::filesystem::copy_file(WOW64SUP_IMAGE, root_ + "/C/Package/wow64sup.exe");
    }
};

struct HELPER_RUN {
    BOOL Started;
    DWORD Error;     // of the start
    DWORD ExitCode;
    std::string Answer;
};

// wow64sup.exe started as the installer starts it, given the bytes and the end of its input.
HELPER_RUN RunHelper(const std::string& Input) {
    HELPER_RUN run = {};
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    EXPECT_TRUE(CreatePipe(&inRead, &inWrite, &inheritable, 0));
    EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 0));
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = startup.hStdError = outWrite;
    PROCESS_INFORMATION child = {};
    run.Started = CreateProcessW(u"C:\\Package\\wow64sup.exe", NULL, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL,
                                 &startup, &child);
    run.Error = run.Started ? 0 : GetLastError();
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (run.Started && !Input.empty()) {
        UserBuffer<char> data(Input.data(), Input.size());
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(inWrite, data, (DWORD)Input.size(), &written, NULL));
    }
    CloseHandle(inWrite);
    if (run.Started) {
        UserBuffer<char> answer(16);
        DWORD read = 0;
        while (ReadFile(outRead, answer, 16, &read, NULL) && read) run.Answer.append(answer.get(), read);
        EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &run.ExitCode));
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(outRead);
    return run;
}

std::string Text(const std::u16string& Text) {
    return std::string((const char*)Text.c_str(), (Text.size() + 1) * sizeof(char16_t));
}

// A record as the installer writes it, its header's fields changed by Change.
std::string Record(std::function<void(WOW64_HELPER_REQUEST&)> Change, std::string Tail = std::string(2, '\0')) {
    std::string cabinet = Text(u"C:\\Package\\torv.cab");
    std::string name("torv6-x", 8);
    WOW64_HELPER_REQUEST header = {WOW64_HELPER_UNINSTALL, (USHORT)cabinet.size(), 0, (USHORT)name.size(), 0, 0, 0};
    Change(header);
    return std::string((const char*)&header, sizeof(header)) + cabinet + name + Tail;
}

TEST_F(Wow64SupTest, ARecordThatDoesNotHoldTogetherIsRefusedAndNothingIsAnswered) {
    auto same = [](WOW64_HELPER_REQUEST&) {};
    struct CASE {
        const char* Case;
        std::string Input;
    } cases[] = {
        {"nothing", ""},
        {"a short header", Record(same).substr(0, 10)},
        {"an operation of neither kind", Record([](WOW64_HELPER_REQUEST& H) { H.Operation = 2; })},
        {"a cabinet length past the record", Record([](WOW64_HELPER_REQUEST& H) { H.CabinetPathLength = 0xFFFE; })},
        {"an odd cabinet length", Record([](WOW64_HELPER_REQUEST& H) { H.CabinetPathLength--; H.InstanceNameLength++; })},
        {"a name without its NUL", Record([](WOW64_HELPER_REQUEST& H) { H.InstanceNameLength--; }, std::string(3, '\0'))},
        {"a name past its limit", Record([](WOW64_HELPER_REQUEST& H) { H.InstanceNameLength = 300; })},
        {"bytes after the record", Record(same, std::string(3, '\0'))},
        {"a record cut short", Record(same, "")},
    };
    RunAsProgram(AdministratorOptions(), [&] {
        for (const CASE& c : cases) {
            HELPER_RUN run = RunHelper(c.Input);
            ASSERT_TRUE(run.Started) << c.Case << ": " << run.Error;
            EXPECT_EQ(run.ExitCode, (DWORD)ERROR_INVALID_DATA) << c.Case;
            EXPECT_TRUE(run.Answer.empty()) << c.Case;
        }
    });
}

class Wow64Sup32BitTest : public Wow64SupTest {
protected:
    MACHINE_CONFIG Config() const override { return {}; }
};

TEST_F(Wow64Sup32BitTest, ItDoesNotStartOnA32BitWindows) {
    RunAsProgram(AdministratorOptions(), [&] {
        HELPER_RUN run = RunHelper("");
        EXPECT_FALSE(run.Started);
        EXPECT_EQ(run.Error, (DWORD)ERROR_BAD_EXE_FORMAT);
    });
}

}  // namespace
