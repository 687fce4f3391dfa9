// VexoFileSystem: the events a mount requires, in the order a missing one is reported, and
// the guards on a storage's existence.
#include <gtest/gtest.h>

#include <functional>

#include "testfs.h"

namespace {

// An event's name as the refusal spells it, and a way to unset that event on an otherwise complete
// file system.
struct RequiredEvent {
    const char* Name;
    void (*Clear)(TestFileSystem& FileSystem);
};

// REQUIRED_EVENT(OnReadFile) yields the text "OnReadFile" and a call of SetOnReadFile(nullptr), so
// the name and the setter can't drift apart.
#define REQUIRED_EVENT(Event) {#Event, [](TestFileSystem& FileSystem) { FileSystem.Set##Event(nullptr); }}

// In the order of precedence.
const RequiredEvent RequiredEvents[] = {
    REQUIRED_EVENT(OnCloseDirectoryEnumeration),
    REQUIRED_EVENT(OnWriteFile),
    REQUIRED_EVENT(OnReadFile),
    REQUIRED_EVENT(OnRenameOrMoveFile),
    REQUIRED_EVENT(OnDeleteFile),
    REQUIRED_EVENT(OnCanFileBeDeleted),
    REQUIRED_EVENT(OnSetFileAttributes),
    REQUIRED_EVENT(OnSetEndOfFile),
    REQUIRED_EVENT(OnSetAllocationSize),
    REQUIRED_EVENT(OnEnumerateDirectory),
    REQUIRED_EVENT(OnGetFileInfo),
    REQUIRED_EVENT(OnCloseFile),
    REQUIRED_EVENT(OnOpenFile),
    REQUIRED_EVENT(OnCreateFile),
    REQUIRED_EVENT(OnGetVolumeId),
    REQUIRED_EVENT(OnSetVolumeLabel),
    REQUIRED_EVENT(OnGetVolumeLabel),
    REQUIRED_EVENT(OnGetVolumeSize),
    REQUIRED_EVENT(OnIsDirectoryEmpty),
};

std::string MissingEventMessage(const char* Name) {
    return std::string("Event \"") + Name + "\" not defined \n you must define all events";
}

// The text of the refusal, or "" when every required event is set.
std::string RefusalOf(const VexoFileSystem& FileSystem) {
    try {
        FileSystem.RequiredEventsMustBeSet();
        return "";
    } catch (const EVEXOError& Error) {
        // A missing event is reported by text alone, with no Windows code attached.
        EXPECT_EQ(Error.ErrorCode(), VEXO_NO_ERROR_CODE);
        return TestNarrow(Error.Message());
    }
}

// Returns the text of the EVEXOError that Call throws, or "" when it returns normally. An
// exception of another type is not caught and fails the test.
std::string GuardTextOf(const std::function<void()>& Call) {
    try {
        Call();
        return "";
    } catch (const EVEXOError& Error) {
        return TestNarrow(Error.Message());
    }
}

}  // namespace

TEST(VexoFileSystemRequiredEvents, EachMissingEventIsNamedAlone) {
    TestFileSystem complete;
    // The baseline: a complete file system is accepted, so each refusal below is due to the one
    // event cleared.
    EXPECT_EQ(RefusalOf(complete), "");
    for (const RequiredEvent& event : RequiredEvents) {
        TestFileSystem fileSystem;
        event.Clear(fileSystem);
        EXPECT_EQ(RefusalOf(fileSystem), MissingEventMessage(event.Name));
    }
}

TEST(VexoFileSystemRequiredEvents, TheFirstMissingInPrecedenceIsNamed) {
    const size_t count = sizeof(RequiredEvents) / sizeof(RequiredEvents[0]);
    for (size_t first = 0; first < count; first++) {
        TestFileSystem fileSystem;
        // Clears the event at first and all that follow it. With first at 2,
        // OnCloseDirectoryEnumeration and OnWriteFile are still set, so OnReadFile must be the one
        // named. Swapping two checks in the code under test would break one of these rounds.
        for (size_t later = first; later < count; later++) RequiredEvents[later].Clear(fileSystem);
        EXPECT_EQ(RefusalOf(fileSystem), MissingEventMessage(RequiredEvents[first].Name))
            << "with " << RequiredEvents[first].Name << " and every later event missing";
    }

    // OnReadFile is cleared first, but OnWriteFile is reported: the fixed precedence decides, not
    // the order of clearing.
    TestFileSystem noReadOrWrite;
    noReadOrWrite.SetOnReadFile(nullptr);
    noReadOrWrite.SetOnWriteFile(nullptr);
    EXPECT_EQ(RefusalOf(noReadOrWrite), MissingEventMessage("OnWriteFile"));
}

TEST(VexoFileSystemRequiredEvents, NamedStreamsNeedTheirCloseEventBeforeAnythingElse) {
    TestFileSystem withoutStreams;
    EXPECT_EQ(RefusalOf(withoutStreams), "") << "no stream events at all is fine";

    TestFileSystem fileSystem;
    // With every required event missing as well, naming the stream close event shows that its
    // check comes first.
    for (const RequiredEvent& event : RequiredEvents) event.Clear(fileSystem);
    fileSystem.FillOnEnumerateNamedStreams([](VexoFileSystem*, VexoFileInfo*, VexoHandleInfo*,
                                              VexoNamedStreamsEnumerationInfo*, PWSTR, PULONG, PLONGLONG, PLONGLONG,
                                              PBOOL) {});
    EXPECT_EQ(RefusalOf(fileSystem), MissingEventMessage("OnCloseNamedStreamsEnumeration"));

    // Now that the stream pair is complete, the check moves on to the first entry of the table.
    // The handlers are empty because only their presence counts.
    fileSystem.FillOnCloseNamedStreamsEnumeration(
        [](VexoFileSystem*, VexoFileInfo*, VexoNamedStreamsEnumerationInfo*) {});
    EXPECT_EQ(RefusalOf(fileSystem), MissingEventMessage("OnCloseDirectoryEnumeration"));
}

TEST(VexoFileSystemGuards, StorageMustBeActiveOrInactive) {
    TestFileSystem fileSystem;
    EXPECT_FALSE(fileSystem.IsStorageActive());
    EXPECT_EQ(GuardTextOf([&] { fileSystem.StorageMustBeActive(); }), "Storage is Not Active");
    EXPECT_EQ(GuardTextOf([&] { fileSystem.StorageMustBeInactive(); }), "");

    // Marking the storage as created swaps the two guards: the one that threw now passes, and the
    // other throws.
    fileSystem.MarkStorageCreated();
    EXPECT_TRUE(fileSystem.IsStorageActive());
    EXPECT_EQ(GuardTextOf([&] { fileSystem.StorageMustBeActive(); }), "");
    EXPECT_EQ(GuardTextOf([&] { fileSystem.StorageMustBeInactive(); }), "Storage is Active");
}

namespace {

// Set tries to change one setting, and Unchanged tells whether it still has the value a new
// TestFileSystem starts with.
struct Setter {
    const char* Name;
    void (*Set)(TestFileSystem& FileSystem);
    bool (*Unchanged)(const TestFileSystem& FileSystem);
};

// Clearing the event is the change that can be observed, so this relies on TestFileSystem starting
// with the event set; a non-null getter then means nothing happened.
#define EVENT_SETTER(Event)                                                      \
    {#Event, [](TestFileSystem& FileSystem) { FileSystem.Set##Event(nullptr); }, \
     [](const TestFileSystem& FileSystem) { return FileSystem.Get##Event() != nullptr; }}

// A new setter that must be refused while a storage exists belongs here. The last three entries
// are not events, so each sets a value other than its default: every-handle calls start off, the
// mount flag on, and the worker count at 0.
const Setter Setters[] = {
    EVENT_SETTER(OnMount),
    EVENT_SETTER(OnUnmount),
    EVENT_SETTER(OnGetVolumeSize),
    EVENT_SETTER(OnGetVolumeLabel),
    EVENT_SETTER(OnSetVolumeLabel),
    EVENT_SETTER(OnGetVolumeId),
    EVENT_SETTER(OnCreateFile),
    EVENT_SETTER(OnOpenFile),
    EVENT_SETTER(OnCloseFile),
    EVENT_SETTER(OnGetFileInfo),
    EVENT_SETTER(OnEnumerateDirectory),
    EVENT_SETTER(OnCloseDirectoryEnumeration),
    EVENT_SETTER(OnSetAllocationSize),
    EVENT_SETTER(OnSetEndOfFile),
    EVENT_SETTER(OnSetFileAttributes),
    EVENT_SETTER(OnCanFileBeDeleted),
    EVENT_SETTER(OnDeleteFile),
    EVENT_SETTER(OnRenameOrMoveFile),
    EVENT_SETTER(OnReadFile),
    EVENT_SETTER(OnWriteFile),
    EVENT_SETTER(OnIsDirectoryEmpty),
    {"SetCallEventsForEveryHandle", [](TestFileSystem& FileSystem) { FileSystem.SetCallEventsForEveryHandle(TRUE); },
     [](const TestFileSystem& FileSystem) { return !FileSystem.GetCallEventsForEveryHandle(); }},
    {"SetMountFlagOption", [](TestFileSystem& FileSystem) { FileSystem.SetMountFlagOption(FALSE); },
     [](const TestFileSystem& FileSystem) { return FileSystem.MountFlagOption() == TRUE; }},
    {"SetMaxWorkerThreadCount", [](TestFileSystem& FileSystem) { FileSystem.SetMaxWorkerThreadCount(7); },
     [](const TestFileSystem& FileSystem) { return FileSystem.MaxWorkerCount() == 0; }},
};

}  // namespace

TEST(VexoFileSystemGuards, SettersRefuseWhileAStorageExists) {
    for (const Setter& setter : Setters) {
        TestFileSystem fileSystem;
        fileSystem.MarkStorageCreated();
        EXPECT_EQ(GuardTextOf([&] { setter.Set(fileSystem); }), "Storage is Active") << setter.Name;
        // The message alone would not catch a setter that stores its value first and throws
        // afterwards, so the setting itself is checked too.
        EXPECT_TRUE(setter.Unchanged(fileSystem)) << setter.Name;

        // The same setter must work without a storage. This also proves that Unchanged can turn
        // false; otherwise the check above would mean nothing.
        TestFileSystem inactive;
        EXPECT_EQ(GuardTextOf([&] { setter.Set(inactive); }), "") << setter.Name;
        EXPECT_FALSE(setter.Unchanged(inactive)) << setter.Name;
    }
}
