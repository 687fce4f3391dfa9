/*
 * Mounts a test volume and plays the process that serves it, so that tests can open files and look
 * at what the driver asked for and what it keeps. The driver's requests reach Answer, which
 * replies from tree_, a table of served files keyed by upper-cased path, and records what it saw.
 * Tests fill that table and arm one-time failures or actions under storage_->Lock, then open by
 * path, relative name or file id. The handles of successful opens gather in opens_, which DropAll
 * closes before the volume goes.
 */
#include "create_test.h"

#include <createp.h>

#include <cstring>

namespace {

// Upper-cases only a to z, so \dir\new and \DIR\New share the key \DIR\NEW, while other letters
// must match exactly.
std::u16string Key(const std::u16string& Path) {
    std::u16string key = Path;
    for (char16_t& c : key) {
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
    }
    return key;
}


std::u16string Join(const std::u16string& Directory, const std::u16string& Name) {
    if (!Name.empty() && Name[0] == u':') return Directory + Name;
    return Directory == u"\\" ? u"\\" + Name : Directory + u"\\" + Name;
}

OPEN_ANSWER KernelCreate(const std::u16string& Path, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
                         ULONG Options, ULONG Attributes) {
    UNICODE_STRING name = {(USHORT)(Path.size() * sizeof(WCHAR)), (USHORT)(Path.size() * sizeof(WCHAR)),
                           (PWSTR)Path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK iosb = {};
    OPEN_ANSWER answer;
    // SYNCHRONIZE is added because FILE_SYNCHRONOUS_IO_NONALERT requires it; the create is refused
    // without it.
    answer.Status = ZwCreateFile(&answer.Handle, Access | SYNCHRONIZE, &attributes, &iosb, NULL, Attributes, Share,
                                 Disposition, Options | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    answer.Information = iosb.Information;
    return answer;
}

}  // namespace

// A driver-supplied parameter's text without its NUL.
std::u16string TextOf(SERVING_THREAD* Serving, ULONG Index) {
    // The length counts bytes: "file" with its NUL is 10 bytes, so five characters are copied and
    // four remain. Text that carries no NUL comes back whole.
    ULONG length = Serving->Request().Parameters[Index].Length;
    std::u16string text(length / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), Serving->ParameterData(Index), text.size() * sizeof(WCHAR));
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Takes no lock, so the numbers belong together only while no open or close is under way on the
// volume.
VOLUME_STATE StateOf(PVCB Vcb) {
    ULONG handles = 0;
    for (PLIST_ENTRY entry = Vcb->VolumeCcbList.Flink; entry != &Vcb->VolumeCcbList; entry = entry->Flink) handles++;
    return {Vcb->DirectOpenCount, Vcb->OpenFileCount, Vcb->ReadOnlyCount,
            (BOOLEAN)((Vcb->VcbState & VCB_STATE_FLAG_LOCKED) != 0), handles};
}

BOOLEAN operator==(const VOLUME_STATE& A, const VOLUME_STATE& B) {
    return A.DirectOpens == B.DirectOpens && A.OpenFiles == B.OpenFiles && A.ReadOnlyOpens == B.ReadOnlyOpens &&
           A.Locked == B.Locked && A.Handles == B.Handles;
}

void CreateTest::SetUp() {
    VolumeMountTest::SetUp();
    // The mount runs before Answer is installed below, so its requests are neither counted nor
    // answered from tree_.
    STORAGE_MOUNT_PARAMETERS block = MountBlock(u"NTFS", MountFlags());
    block.RequestTimeout = RequestTimeoutMs();
    storage_ = CreateBusStorage(block);
    vcb_ = Mount(storage_);
    ASSERT_NE(vcb_, nullptr);
    user_ = CreateProcess({.ImageName = u"user.exe"});
    kernelCaller_ = CreateProcess({.ImageName = u"caller.exe"});
    link_ = StorageLink(*storage_);
    std::lock_guard<std::mutex> guard(storage_->Lock);
    storage_->OnRequest = [this](SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
        return Answer(Serving, Request, Reply);
    };
}

// Handles close while the handler can still answer what the closes ask. It is then removed from
// each storage, because it captures this fixture and must not be called once the fixture is gone.
void CreateTest::TearDown() {
    DropAll();
    for (std::unique_ptr<BUS_STORAGE>& storage : storages_) {
        std::lock_guard<std::mutex> guard(storage->Lock);
        storage->OnRequest = nullptr;
    }
    VolumeMountTest::TearDown();
}

// TRUE means that *Reply holds the answer, 0 or an error; FALSE leaves the request unanswered
// here. Both are counted, but a kind that a test's own OnRequest wrapper answers first never gets
// this far.
BOOLEAN CreateTest::Answer(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
    requests_[Request.Kind]++;
    switch (Request.Kind) {
    case UMCB_REQ_GET_FILE_INFO:
        return AnswerInformation(Serving, Request, Reply);
    case UMCB_REQ_CREATE_FILE:
        return AnswerCreate(Serving, Request, Reply);
    case UMCB_REQ_GET_FILE_NAME_BY_ID:
        return AnswerNameById(Serving, Request, Reply);
    default:
        return FALSE;
    }
}

BOOLEAN CreateTest::AnswerInformation(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
    std::u16string path = Join(TextOf(Serving, 2), TextOf(Serving, 1));
    std::memset((PUCHAR)&Request + 8, 0, 4);  // no short or stored name
    auto found = tree_.find(Key(path));
    if (found == tree_.end()) {
        *Reply = ErrorFileNotFound;
        return TRUE;
    }
    UMCB_FILE_INFORMATION info = {};
    info.CreationTime = info.LastAccessTime = info.LastWriteTime = 0x01D0000000000000ULL;
    info.FileAttributes = found->second.Attributes;
    info.FileId = found->second.FileId;
    info.NumberOfLinks = 1;
    std::memcpy(Serving->ParameterData(0), &info, sizeof(info));
    USHORT buffers;
    std::memcpy(&buffers, &Request.Specific.Bytes[2], sizeof(buffers));
    const std::u16string& trueName = found->second.TrueName;
    // A stored name goes back only if the file has one and the driver passed a buffer for it. That
    // buffer is parameter 3, or 4 when a short name buffer comes before it. The length is in
    // bytes, so a four-letter name reports 8, both in the parameter and in the record.
    if (!trueName.empty() && (buffers & UMCB_FILE_INFO_STORED_NAME)) {
        ULONG index = (buffers & UMCB_FILE_INFO_SHORT_NAME) ? 4 : 3;
        USHORT length = (USHORT)(trueName.size() * sizeof(WCHAR));
        std::memcpy(Serving->ParameterData(index), trueName.data(), length);
        Request.Parameters[index].Length = length;
        std::memcpy((PUCHAR)&Request + 10, &length, sizeof(length));
    }
    *Reply = 0;
    return TRUE;
}

BOOLEAN CreateTest::AnswerCreate(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
    // The action is taken out before it runs, so it runs for one create only, and another one can
    // be armed for a later create.
    if (duringNextCreate_) {
        std::function<void(SERVING_THREAD*)> action = std::move(duringNextCreate_);
        duringNextCreate_ = nullptr;
        action(Serving);
    }
    // Checked before the kind of open, so an armed error also meets a create that is not of a
    // file. A create failed here is missing from creates_, whereas one refused below for its
    // disposition is listed.
    if (failNextCreate_ != 0) {
        *Reply = failNextCreate_;
        failNextCreate_ = 0;
        return TRUE;
    }
    if (Request.SubKind != UMCB_SUBKIND_FILE) return FALSE;
    UMCB_CREATE_FILE_REQUEST asked;
    std::memcpy(&asked, &Request, sizeof(asked));
    std::u16string path = TextOf(Serving, UMCB_CREATE_SLOT_NAME);
    creates_.push_back({asked.SubKind, path, asked.CreateOptions, asked.DesiredAccess, asked.ShareAccess,
                        asked.CreateDisposition, asked.FileAttributes});
    // The root exists without an entry in tree_.
    BOOLEAN exists = path == u"\\" || tree_.count(Key(path)) != 0;
    // Dispositions without a case here succeed either way: a missing file is added below, an
    // existing one is opened.
    switch (asked.CreateDisposition) {
    case FILE_CREATE:
        if (exists) {
            *Reply = ErrorFileExists;
            return TRUE;
        }
        break;
    case FILE_OPEN:
    case FILE_OVERWRITE:
        if (!exists) {
            *Reply = ErrorFileNotFound;
            return TRUE;
        }
        break;
    }
    if (!exists) {
        SERVED_FILE made;
        made.Path = path;
        made.Attributes = (asked.CreateOptions & FILE_DIRECTORY_FILE) ? FILE_ATTRIBUTE_DIRECTORY : asked.FileAttributes;
        tree_[Key(path)] = made;
    }
    // The reply overwrites the start of the request record, which is why the request was copied to
    // asked first and the parameter count is carried over. Both contexts are fresh numbers for
    // each open, even for a second open of the same file.
    UMCB_CREATE_FILE_REPLY reply = {};
    reply.Kind = UMCB_REQ_CREATE_FILE;
    reply.SubKind = UMCB_SUBKIND_FILE;
    reply.ParameterCount = Request.ParameterCount;
    reply.FileContext = nextContext_++;
    reply.HandleContext = nextContext_++;
    std::memcpy(&Request, &reply, sizeof(reply));
    *Reply = 0;
    return TRUE;
}

// The id arrives in FileContext. The name returned is the path as served, not its upper-cased key.
// A buffer too short for it is answered like an unknown id, with ErrorFileNotFound.
BOOLEAN CreateTest::AnswerNameById(SERVING_THREAD* Serving, UMCB_REQUEST_RECORD& Request, ULONG* Reply) {
    *Reply = ErrorFileNotFound;
    for (const auto& [path, file] : tree_) {
        if (file.FileId != Request.FileContext) continue;
        std::u16string name = file.Path;
        ULONG length = (ULONG)(name.size() * sizeof(WCHAR));
        if (length > Request.Parameters[0].Length) return TRUE;
        std::memcpy(Serving->ParameterData(0), name.data(), length);
        Request.Parameters[0].Length = length;
        *Reply = 0;
    }
    return TRUE;
}

// A null Program opens from kernel mode in kernelCaller_, and an empty Suffix opens the volume
// itself. opens_ has no lock, so a test that opens on another thread must join it before using
// opens_ or DropAll.
OPEN_ANSWER CreateTest::Open(PEPROCESS Program, ACCESS_MASK Access, ULONG Share, ULONG Disposition, ULONG Options,
                             const std::u16string& Suffix, ULONG Attributes) {
    OPEN_ANSWER answer;
    std::u16string path = link_ + Suffix;
    if (Program == nullptr) {
        PlatRunInProcess(kernelCaller_,
                         [&] { answer = KernelCreate(path, Access, Share, Disposition, Options, Attributes); });
    } else {
        PROGRAM_CALL call(Program, [&] {
            answer = ProgramCreate(path, Access, Share, Disposition, Options, Attributes, NULL, SynchronousOpens());
            return answer.Status;
        });
        EXPECT_NE(call.Wait(), STATUS_TIMEOUT);
    }
    // STATUS_OPLOCK_BREAK_IN_PROGRESS is a success code too, so the handle of such an open is also
    // kept for closing.
    if (NT_SUCCESS(answer.Status)) opens_.push_back({Program, answer.Handle});
    return answer;
}

// The handle is looked up in the process that owns it. The pointer returned carries no reference
// and must not be used after the handle is closed.
PFILE_OBJECT CreateTest::FileObjectOf(PEPROCESS Program, HANDLE Handle) {
    PFILE_OBJECT fileObject = nullptr;
    auto reference = [&] {
        EXPECT_EQ(ObReferenceObjectByHandle(Handle, 0, IoFileObjectType, KernelMode, (PVOID*)&fileObject, NULL),
                  STATUS_SUCCESS);
    };
    PlatRunInProcess(Program != nullptr ? Program : kernelCaller_, reference);
    if (fileObject != nullptr) ObDereferenceObject(fileObject);  // the handle keeps it
    return fileObject;
}

// Leaves opens_ alone: a test that drops a handle found there must erase its pair as well, or
// DropAll closes it again and the expectation fails.
VOID CreateTest::Drop(PEPROCESS Program, HANDLE Handle) {
    PlatRunInProcess(Program != nullptr ? Program : kernelCaller_,
                     [&] { EXPECT_EQ(Program ? NtClose(Handle) : ZwClose(Handle), STATUS_SUCCESS); });
}

NTSTATUS CreateTest::OpenRelative(PEPROCESS Program, HANDLE Related, const std::u16string& Name, ULONG Options) {
    OPEN_ANSWER answer;
    PlatRunInProcess(Program, [&] {
        answer = ProgramCreate(Name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, Options, 0,
                               Related);
    });
    if (NT_SUCCESS(answer.Status)) opens_.push_back({Program, answer.Handle});
    return answer.Status;
}

NTSTATUS CreateTest::OpenById(PEPROCESS Program, HANDLE Volume, ULONGLONG FileId, ULONG Disposition) {
    NTSTATUS status = STATUS_PENDING;
    PlatRunInProcess(Program, [&] {
        UserBuffer<ULONGLONG> id;
        *id = FileId;
        // The name is the id itself: the string's buffer is the eight raw bytes of the number, and
        // Volume is the root directory it is resolved against.
        UNICODE_STRING counted = {sizeof(ULONGLONG), sizeof(ULONGLONG), (PWSTR)(PVOID)id};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &counted, 0, Volume, NULL);
        UserBuffer<IO_STATUS_BLOCK> iosb;
        UserBuffer<HANDLE> handle;
        status = NtCreateFile(handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, iosb, NULL, 0, FILE_SHARE_READ,
                              Disposition, FILE_OPEN_BY_FILE_ID | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
        // Read inside the process call, since the buffer holding the handle ends with it.
        if (NT_SUCCESS(status)) opens_.push_back({Program, *handle});
    });
    return status;
}

// Fails the first call of Routine, then the second, and so on, one per attempt, until an attempt
// makes fewer than nth calls. With three calls per attempt, rounds 1 to 3 meet the failure and
// round 4 runs undisturbed and ends the loop. An attempt may succeed despite the failure; its
// handles are then closed.
VOID CreateTest::FailEachCall(const char* Routine, std::function<NTSTATUS()> Attempt,
                              std::function<void(ULONG Nth)> Failed) {
    for (ULONG nth = 1;; nth++) {
        ASSERT_LT(nth, 60u) << Routine;
        ULONG calls = PlatFaultCallCount(Routine);
        PlatFaultInject(Routine, nth, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS status = Attempt();
        BOOLEAN reached = PlatFaultCallCount(Routine) - calls >= nth;
        // Cleared before DropAll or Failed, so that their own calls of Routine are not failed.
        PlatFaultClear(Routine);
        if (NT_SUCCESS(status)) {
            DropAll();
        } else {
            Failed(nth);
        }
        if (!reached) return;
    }
}

VOID CreateTest::DropAll() {
    for (auto& open : opens_) Drop(open.first, open.second);
    opens_.clear();
}

// Replaces an entry whose path differs only in case. Path always comes from the argument, whatever
// File carries.
VOID CreateTest::Serve(const std::u16string& Path, const SERVED_FILE& File) {
    std::lock_guard<std::mutex> guard(storage_->Lock);
    tree_[Key(Path)] = File;
    tree_[Key(Path)].Path = Path;
}

BOOLEAN CreateTest::IsServed(const std::u16string& Path) {
    std::lock_guard<std::mutex> guard(storage_->Lock);
    return tree_.count(Key(Path)) != 0;
}

ULONG CreateTest::Requests(USHORT Kind) {
    std::lock_guard<std::mutex> guard(storage_->Lock);
    return requests_[Kind];
}

// Returns a copy made under the lock, so a test can compare sizes before and after an open while
// requests keep arriving.
std::vector<CREATE_SEEN> CreateTest::Creates() {
    std::lock_guard<std::mutex> guard(storage_->Lock);
    return creates_;
}

VOID CreateTest::FailNextCreate(ULONG Error) {
    std::lock_guard<std::mutex> guard(storage_->Lock);
    failNextCreate_ = Error;
}

VOID CreateTest::DuringNextCreate(std::function<void(SERVING_THREAD*)> Action) {
    std::lock_guard<std::mutex> guard(storage_->Lock);
    duringNextCreate_ = std::move(Action);
}

PLINK_OBJECT CreateTest::LinkOf(const std::u16string& Path) {
    PLINK_OBJECT found = nullptr;
    RunAsSystemThread([&] {
        // An executive resource may be held only with normal kernel APCs disabled, hence the
        // critical region around it.
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&vcb_->Resource, TRUE);
        PLINK_OBJECT link = CONTAINING_RECORD(vcb_->RootDcb->LinkList.Flink, LINK_OBJECT, FcbLinks);
        size_t at = 1;
        while (link != nullptr && at < Path.size()) {
            // A stream keeps its colon: \dir\file:s is looked up as dir, file and :s. When a
            // component starts with the colon, the search begins one character later; otherwise it
            // would find that same colon and yield an empty component.
            size_t end = Path.find_first_of(u"\\:", at + (Path[at] == u':' ? 1 : 0));
            if (end == std::u16string::npos) end = Path.size();
            std::u16string component = Path.substr(at, end - at);
            UNICODE_STRING name = {(USHORT)(component.size() * sizeof(WCHAR)), (USHORT)(component.size() * sizeof(WCHAR)),
                                   component.data()};
            link = FsFindChildByName(NULL, link, &name, FALSE);
            at = end < Path.size() && Path[end] == u'\\' ? end + 1 : end;
        }
        found = link;
        ExReleaseResourceLite(&vcb_->Resource);
        KeLeaveCriticalRegion();
    });
    return found;
}
