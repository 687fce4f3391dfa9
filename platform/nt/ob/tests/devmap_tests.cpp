// DOS device names per logon session, as programs of two sessions meet them: a link one
// program makes under \?? is its session's alone, global names are seen from every session
// (and by "\??\Global\"), a session's own name shadows a global one, and LocalSystem's
// programs and kernel threads use \GLOBAL?? alone.
#include "obtest.h"

#include <algorithm>
#include <thread>

namespace {

constexpr LUID FirstSession = {0x10001, 0}, SecondSession = {0x20002, 0};

class DosDevicesTest : public ObjectTest {
protected:
    PEPROCESS InSession(const LUID& LogonId) {
        PLAT_PROCESS_OPTIONS options;
        options.LogonId = LogonId;
        return CreateProcess(options);
    }

    // A program's open of the link under the name: the target it leads to, or the status.
    std::u16string OpenIn(PEPROCESS Process, const std::u16string& Name) {
        std::u16string answer;
        PlatRunInProcess(Process, [&] { answer = Open(Name); });
        return answer;
    }

    static std::u16string Open(const std::u16string& Name) {
        OBT_NAME name(Name);
        HANDLE link;
        NTSTATUS status = NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &name.Attributes);
        if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_NAME_NOT_FOUND ? u"not found" : u"failed";
        WCHAR buffer[64];
        UNICODE_STRING target = {0, sizeof(buffer), buffer};
        status = NtQuerySymbolicLinkObject(link, &target, NULL);
        NtClose(link);
        return NT_SUCCESS(status) ? std::u16string(buffer, target.Length / 2) : u"failed";
    }

    static NTSTATUS MakeLink(const std::u16string& Name, const std::u16string& Target, PHANDLE Link) {
        OBT_NAME name(Name);
        UserBuffer<WCHAR> text = UserString(Target);
        UNICODE_STRING target = {(USHORT)(Target.size() * 2), (USHORT)(Target.size() * 2), text};
        return NtCreateSymbolicLinkObject(Link, SYMBOLIC_LINK_ALL_ACCESS, &name.Attributes, &target);
    }

    std::vector<std::u16string> Listed(const std::u16string& Directory) {
        std::vector<std::u16string> names;
        UNICODE_STRING name = {(USHORT)(Directory.size() * 2), (USHORT)(Directory.size() * 2),
                               (PWSTR)Directory.data()};
        EXPECT_EQ(ObpEnumerateDirectory(&name, [&](const OBP_DIRECTORY_ENTRY& entry) { names.push_back(entry.Name); }),
                  STATUS_SUCCESS);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DosDevicesTest, ALinkMadeUnderTheDosDevicesOfOneSessionIsThatSessionsAlone) {
    PEPROCESS first = InSession(FirstSession), second = InSession(SecondSession);
    HANDLE local = NULL, global = NULL;
    PlatRunInProcess(first, [&] { EXPECT_EQ(MakeLink(u"\\??\\Y:", u"\\Device\\First", &local), STATUS_SUCCESS); });
    RunAsSystemThread([&] { EXPECT_EQ(MakeLink(u"\\??\\G:", u"\\Device\\Global", &global), STATUS_SUCCESS); });

    struct {
        std::u16string Name;
        std::u16string First, Second, System;
    } cases[] = {
        {u"\\??\\Y:", u"\\Device\\First", u"not found", u"not found"},
        {u"\\DosDevices\\Y:", u"\\Device\\First", u"not found", u"not found"},
        {u"\\GLOBAL??\\Y:", u"not found", u"not found", u"not found"},
        {u"\\Sessions\\0\\DosDevices\\00000000-00010001\\Y:", u"\\Device\\First", u"\\Device\\First",
         u"\\Device\\First"},
        {u"\\??\\G:", u"\\Device\\Global", u"\\Device\\Global", u"\\Device\\Global"},
        {u"\\??\\Global\\G:", u"\\Device\\Global", u"\\Device\\Global", u"\\Device\\Global"},
    };
    for (auto& row : cases) {
        EXPECT_EQ(OpenIn(first, row.Name), row.First) << std::string(row.Name.begin(), row.Name.end());
        EXPECT_EQ(OpenIn(second, row.Name), row.Second) << std::string(row.Name.begin(), row.Name.end());
        std::u16string system;
        RunAsSystemThread([&] { system = Open(row.Name); });
        EXPECT_EQ(system, row.System) << std::string(row.Name.begin(), row.Name.end());
    }
    // Each session that used its names has its directory, with the "Global" link in it.
    EXPECT_EQ(Listed(u"\\Sessions\\0\\DosDevices"),
              (std::vector<std::u16string>{u"00000000-00010001", u"00000000-00020002"}));
    EXPECT_EQ(Listed(u"\\Sessions\\0\\DosDevices\\00000000-00010001"), (std::vector<std::u16string>{u"Global", u"Y:"}));

    // A session's own G: shadows the global one for that session only.
    HANDLE shadow = NULL;
    PlatRunInProcess(second, [&] { EXPECT_EQ(MakeLink(u"\\??\\G:", u"\\Device\\Second", &shadow), STATUS_SUCCESS); });
    EXPECT_EQ(OpenIn(second, u"\\??\\G:"), u"\\Device\\Second");
    EXPECT_EQ(OpenIn(second, u"\\??\\Global\\G:"), u"\\Device\\Global");
    EXPECT_EQ(OpenIn(first, u"\\??\\G:"), u"\\Device\\Global");

    PlatRunInProcess(first, [&] { NtClose(local); });
    PlatRunInProcess(second, [&] { NtClose(shadow); });
    RunAsSystemThread([&] { NtClose(global); });
    EXPECT_EQ(OpenIn(first, u"\\??\\Y:"), u"not found");
}

// Threads of many sessions using their names at once each get one directory of their own.
TEST_F(DosDevicesTest, SessionsUsingTheirNamesAtOnceEachGetOneDirectory) {
    constexpr ULONG Sessions = 6;
    std::vector<PEPROCESS> processes;
    for (ULONG i = 0; i < Sessions; ++i) processes.push_back(InSession({0x30000 + i / 2, 0}));
    std::vector<std::thread> threads;
    for (PEPROCESS process : processes) {
        threads.emplace_back([&, process] { EXPECT_EQ(OpenIn(process, u"\\??\\Nothing"), u"not found"); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(Listed(u"\\Sessions\\0\\DosDevices"),
              (std::vector<std::u16string>{u"00000000-00030000", u"00000000-00030001", u"00000000-00030002"}));
    EXPECT_EQ(Listed(u"\\Sessions\\0\\DosDevices\\00000000-00030001"), std::vector<std::u16string>{u"Global"});
}

}  // namespace
