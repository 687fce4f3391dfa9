// fsclient.exe OUTPUT CALL...: a program that makes the Win32 calls it is scripted with, one
// call per line, and writes one result line per call to the file OUTPUT (UTF-8), so a test
// compares lines. A CALL argument is one call, or @SCRIPT: a UTF-8 file of calls, one a line.
//
// A call is a name and its arguments, separated by blanks; "..." holds blanks. A result line
// is the call's Win32 error code (0 for success), then its results: numbers in decimal (or
// 0x... for attributes, serials and flags), texts in quotes with \\ and \" escaped, names in
// UTF-8 and the bytes of data outside printable ASCII as \xNN (control characters always).
// A line that is no call ends the program after a line "bad call: LINE".
//
// A FILE argument is a path, opened for the one call (OPEN_EXISTING, any sharing), or #N: the
// handle `create #N` or `open #N` left open. ACCESS and FLAGS are names joined by "+" or
// numbers. The calls:
//   create [#N] PATH [FLAGS]           CreateFileW CREATE_NEW, read and write access
//   open [#N] PATH ACCESS [FLAGS]      CreateFileW OPEN_EXISTING
//   close #N
//   read FILE OFFSET LENGTH [FLAGS]    -> count "data"
//   write FILE OFFSET DATA [FLAGS]     DATA with \\ and \xNN -> count
//   size FILE                          GetFileSizeEx -> size
//   setsize FILE SIZE                  SetEndOfFile at SIZE
//   attrs PATH                         GetFileAttributesExW -> 0xattributes size ctime atime mtime
//   list DIR [MASK]                    FindFirstFileW/FindNextFileW -> "name" 0xattributes size ...
//   mkdir PATH, rmdir PATH, delete PATH, move FROM TO
//   volume ROOT                        GetVolumeInformationW -> "label" 0xserial length 0xflags "name"
//   free PATH                          GetDiskFreeSpaceExW -> caller total free
//   watch #N DIR [FILTER] [subtree]    ReadDirectoryChangesW armed, overlapped
//   changes #N MS                      the armed watch's changes -> action "name" ...; armed again
//   signal NAME, await NAME MS         a named event set, or waited for (258 on time-out)
// ACCESS: read, write, delete, attributes, none. FLAGS: backup, nobuffer, hidden, writethrough,
// deleteonclose, readonly. FILTER: name, dirname, attributes, size, write, all.
//
// Exit status: 0 once every call ran (whatever each answered), 1 when OUTPUT cannot be written,
// 2 for a bad command line or script.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::u16string> TOKENS;

// Thrown when the program gets no memory (as at the machine's shut-down): the call answers
// ERROR_NOT_ENOUGH_MEMORY.
struct NO_MEMORY {};

// Pages of the program's own memory, for every buffer it hands the system.
PVOID ProgramAllocate(SIZE_T Bytes) {
    PVOID memory = VirtualAlloc(NULL, Bytes ? Bytes : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!memory) throw NO_MEMORY();
    return memory;
}

VOID ProgramFree(PVOID Memory) {
    if (Memory) VirtualFree(Memory, 0, MEM_RELEASE);
}

template <typename T>
struct PROGRAM_MEMORY {
    explicit PROGRAM_MEMORY(SIZE_T Count = 1)
        : Data((T*)ProgramAllocate(Count * sizeof(T))), Bytes(Count * sizeof(T)) {}
    ~PROGRAM_MEMORY() { ProgramFree(Data); }
    PROGRAM_MEMORY(const PROGRAM_MEMORY&) = delete;
    PROGRAM_MEMORY& operator=(const PROGRAM_MEMORY&) = delete;
    T* Data;
    SIZE_T Bytes;
};

struct RESULT {
    DWORD Error;
    std::string Text;
};

RESULT Failed() { return {GetLastError(), ""}; }
RESULT Done(const std::string& Text = "") { return {NO_ERROR, Text}; }

std::string Utf8(const std::u16string& Text) {
    if (Text.empty()) return "";
    int bytes = WideCharToMultiByte(CP_UTF8, 0, Text.c_str(), (int)Text.size(), NULL, 0, NULL, NULL);
    std::string utf8(bytes > 0 ? bytes : 0, '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, Text.c_str(), (int)Text.size(), utf8.data(), bytes, NULL, NULL);
    return utf8;
}

std::u16string Utf16(const std::string& Text) {
    if (Text.empty()) return u"";
    int count = MultiByteToWideChar(CP_UTF8, 0, Text.data(), (int)Text.size(), NULL, 0);
    std::u16string wide(count > 0 ? count : 0, u'\0');
    if (count > 0) MultiByteToWideChar(CP_UTF8, 0, Text.data(), (int)Text.size(), wide.data(), count);
    return wide;
}

// Bytes in quotes; Utf8Kept leaves bytes above 0x7F as they are (names), else escapes them.
std::string Quoted(const std::string& Bytes, bool Utf8Kept) {
    std::string text = "\"";
    for (unsigned char c : Bytes) {
        if (c == '\\' || c == '"') {
            text += '\\';
            text += (char)c;
        } else if ((c >= 0x20 && c < 0x7F) || (Utf8Kept && c >= 0x80)) {
            text += (char)c;
        } else {
            char escape[5];
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            text += escape;
        }
    }
    return text + "\"";
}

std::string Number(ULONGLONG Value) { return std::to_string(Value); }

std::string Hex(ULONG Value) {
    char text[12];
    snprintf(text, sizeof(text), "0x%x", (unsigned)Value);
    return text;
}

ULONGLONG FileTimeValue(const FILETIME& Time) { return ((ULONGLONG)Time.dwHighDateTime << 32) | Time.dwLowDateTime; }

// Blanks separate the tokens of a line; a token in quotes holds blanks.
TOKENS Tokenize(const std::u16string& Line) {
    TOKENS tokens;
    SIZE_T i = 0;
    while (i < Line.size()) {
        if (Line[i] == u' ' || Line[i] == u'\t' || Line[i] == u'\r') {
            i++;
            continue;
        }
        std::u16string token;
        if (Line[i] == u'"') {
            SIZE_T end = Line.find(u'"', i + 1);
            if (end == std::u16string::npos) end = Line.size();
            token = Line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < Line.size() && Line[i] != u' ' && Line[i] != u'\t' && Line[i] != u'\r') token += Line[i++];
        }
        tokens.push_back(token);
    }
    return tokens;
}

BOOL ParseNumber(const std::u16string& Token, ULONGLONG* Value) {
    std::string ascii;
    for (char16_t c : Token) {
        if (c > 0x7F) return FALSE;
        ascii += (char)c;
    }
    if (ascii.empty()) return FALSE;
    char* end;
    *Value = strtoull(ascii.c_str(), &end, 0);
    return *end == 0;
}

struct NAMED_BITS {
    const char16_t* Name;
    DWORD Bits;
};

const NAMED_BITS AccessNames[] = {{u"read", GENERIC_READ},           {u"write", GENERIC_WRITE},
                                  {u"delete", DELETE},               {u"attributes", FILE_READ_ATTRIBUTES},
                                  {u"none", 0}};
const NAMED_BITS FlagNames[] = {{u"backup", FILE_FLAG_BACKUP_SEMANTICS},  {u"nobuffer", FILE_FLAG_NO_BUFFERING},
                                {u"hidden", FILE_ATTRIBUTE_HIDDEN},       {u"writethrough", FILE_FLAG_WRITE_THROUGH},
                                {u"deleteonclose", FILE_FLAG_DELETE_ON_CLOSE}, {u"readonly", FILE_ATTRIBUTE_READONLY}};
const NAMED_BITS FilterNames[] = {{u"name", FILE_NOTIFY_CHANGE_FILE_NAME},
                                  {u"dirname", FILE_NOTIFY_CHANGE_DIR_NAME},
                                  {u"attributes", FILE_NOTIFY_CHANGE_ATTRIBUTES},
                                  {u"size", FILE_NOTIFY_CHANGE_SIZE},
                                  {u"write", FILE_NOTIFY_CHANGE_LAST_WRITE},
                                  {u"all", 0x17F}};

// Names joined by "+", or a number.
template <SIZE_T N>
BOOL ParseBits(const NAMED_BITS (&Names)[N], const std::u16string& Token, DWORD* Bits) {
    ULONGLONG number;
    if (ParseNumber(Token, &number)) {
        *Bits = (DWORD)number;
        return TRUE;
    }
    *Bits = 0;
    SIZE_T start = 0;
    for (;;) {
        SIZE_T plus = Token.find(u'+', start);
        std::u16string name = Token.substr(start, plus == std::u16string::npos ? plus : plus - start);
        BOOL known = FALSE;
        for (const NAMED_BITS& entry : Names) {
            if (name == entry.Name) {
                *Bits |= entry.Bits;
                known = TRUE;
            }
        }
        if (!known) return FALSE;
        if (plus == std::u16string::npos) return TRUE;
        start = plus + 1;
    }
}

// Write data: \\ and \xNN stand for one byte each; other characters are their UTF-8.
BOOL ParseData(const std::u16string& Token, std::string* Data) {
    std::string utf8 = Utf8(Token);
    Data->clear();
    for (SIZE_T i = 0; i < utf8.size(); i++) {
        if (utf8[i] != '\\') {
            *Data += utf8[i];
        } else if (i + 1 < utf8.size() && utf8[i + 1] == '\\') {
            *Data += '\\';
            i++;
        } else if (i + 3 < utf8.size() && utf8[i + 1] == 'x') {
            char hex[3] = {utf8[i + 2], utf8[i + 3], 0};
            char* end;
            unsigned long value = strtoul(hex, &end, 16);
            if (*end) return FALSE;
            *Data += (char)value;
            i += 3;
        } else {
            return FALSE;
        }
    }
    return TRUE;
}

// A handle left open by create, open or watch, with a watch's armed request.
struct SLOT {
    HANDLE File = INVALID_HANDLE_VALUE;
    OVERLAPPED* Overlapped = nullptr;
    BYTE* Changes = nullptr;
    DWORD Filter = 0;
    BOOL Subtree = FALSE;
    BOOL Armed = FALSE;
};

const DWORD ChangesBytes = 64 * 1024;
const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class CLIENT {
  public:
    ~CLIENT() {
        for (auto& [name, slot] : Slots) Release(&slot);
    }

    // The result line of one call; FALSE for a call that is no call.
    BOOL Run(const TOKENS& Call, RESULT* Result);

  private:
    typedef BOOL (CLIENT::*CALL_ROUTINE)(const TOKENS& Arguments, RESULT* Result);
    struct CALL_ENTRY {
        const char16_t* Name;
        SIZE_T Least;
        SIZE_T Most;
        CALL_ROUTINE Routine;
    };
    static const CALL_ENTRY Calls[];

    std::map<std::u16string, SLOT> Slots;

    static BOOL IsSlot(const std::u16string& Token) { return !Token.empty() && Token[0] == u'#'; }

    // Whatever the slot holds, a pending watch ended first.
    static VOID Release(SLOT* Slot) {
        if (Slot->Armed) {
            CancelIoEx(Slot->File, Slot->Overlapped);
            DWORD count;
            GetOverlappedResult(Slot->File, Slot->Overlapped, &count, TRUE);
        }
        if (Slot->Overlapped && Slot->Overlapped->hEvent) CloseHandle(Slot->Overlapped->hEvent);
        ProgramFree(Slot->Overlapped);
        ProgramFree(Slot->Changes);
        if (Slot->File != INVALID_HANDLE_VALUE) CloseHandle(Slot->File);
        *Slot = SLOT();
    }

    // The file a FILE argument names, opened for this call when it is a path.
    template <typename Body>
    static RESULT WithFile(std::map<std::u16string, SLOT>& Slots, const std::u16string& Target, DWORD Access,
                           DWORD Flags, Body&& Work) {
        if (IsSlot(Target)) {
            auto found = Slots.find(Target);
            if (found == Slots.end()) return {ERROR_INVALID_HANDLE, ""};
            return Work(found->second.File);
        }
        HANDLE file = CreateFileW(Target.c_str(), Access, ShareAll, NULL, OPEN_EXISTING, Flags, NULL);
        if (file == INVALID_HANDLE_VALUE) return Failed();
        try {
            RESULT result = Work(file);
            CloseHandle(file);
            return result;
        } catch (const NO_MEMORY&) {
            CloseHandle(file);
            throw;
        }
    }

    // create and open ([#N] PATH [FLAGS], the access taken out): the handle kept in a slot,
    // or closed at once.
    BOOL Open(const TOKENS& Arguments, DWORD Disposition, DWORD Access, RESULT* Result) {
        BOOL kept = IsSlot(Arguments[0]);
        SIZE_T path = kept ? 1 : 0;
        DWORD flags = 0;
        if (Arguments.size() <= path || Arguments.size() > path + 2) return FALSE;
        if (Arguments.size() == path + 2 && !ParseBits(FlagNames, Arguments[path + 1], &flags)) return FALSE;
        if (kept && Slots.count(Arguments[0])) Release(&Slots[Arguments[0]]);
        HANDLE file = CreateFileW(Arguments[path].c_str(), Access, ShareAll, NULL, Disposition, flags, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            *Result = Failed();
            return TRUE;
        }
        if (kept) {
            Slots[Arguments[0]].File = file;
        } else {
            CloseHandle(file);
        }
        *Result = Done();
        return TRUE;
    }

    BOOL Create(const TOKENS& Arguments, RESULT* Result) {
        return Open(Arguments, CREATE_NEW, GENERIC_READ | GENERIC_WRITE, Result);
    }

    BOOL OpenExisting(const TOKENS& Arguments, RESULT* Result) {
        SIZE_T path = IsSlot(Arguments[0]) ? 1 : 0;
        DWORD access;
        if (Arguments.size() < path + 2 || !ParseBits(AccessNames, Arguments[path + 1], &access)) return FALSE;
        TOKENS rest(Arguments);
        rest.erase(rest.begin() + path + 1);
        return Open(rest, OPEN_EXISTING, access, Result);
    }

    BOOL Close(const TOKENS& Arguments, RESULT* Result) {
        auto found = Slots.find(Arguments[0]);
        if (!IsSlot(Arguments[0])) return FALSE;
        if (found == Slots.end()) {
            *Result = {ERROR_INVALID_HANDLE, ""};
            return TRUE;
        }
        Release(&found->second);
        Slots.erase(found);
        *Result = Done();
        return TRUE;
    }

    static BOOL Seek(HANDLE File, ULONGLONG Offset) {
        LARGE_INTEGER distance;
        distance.QuadPart = (LONGLONG)Offset;
        return SetFilePointerEx(File, distance, NULL, FILE_BEGIN);
    }

    static DWORD OptionalFlags(const TOKENS& Arguments, SIZE_T At, BOOL* Valid) {
        DWORD flags = 0;
        *Valid = Arguments.size() <= At || ParseBits(FlagNames, Arguments[At], &flags);
        return flags;
    }

    BOOL Read(const TOKENS& Arguments, RESULT* Result) {
        ULONGLONG offset, length;
        BOOL valid;
        DWORD flags = OptionalFlags(Arguments, 3, &valid);
        if (!valid || !ParseNumber(Arguments[1], &offset) || !ParseNumber(Arguments[2], &length)) return FALSE;
        *Result = WithFile(Slots, Arguments[0], GENERIC_READ, flags, [&](HANDLE File) -> RESULT {
            PROGRAM_MEMORY<BYTE> buffer(length);
            PROGRAM_MEMORY<DWORD> count;
            if (!Seek(File, offset) || !ReadFile(File, buffer.Data, (DWORD)length, count.Data, NULL)) return Failed();
            return Done(Number(*count.Data) + " " + Quoted(std::string((char*)buffer.Data, *count.Data), false));
        });
        return TRUE;
    }

    BOOL Write(const TOKENS& Arguments, RESULT* Result) {
        ULONGLONG offset;
        std::string data;
        BOOL valid;
        DWORD flags = OptionalFlags(Arguments, 3, &valid);
        if (!valid || !ParseNumber(Arguments[1], &offset) || !ParseData(Arguments[2], &data)) return FALSE;
        *Result = WithFile(Slots, Arguments[0], GENERIC_WRITE, flags, [&](HANDLE File) -> RESULT {
            PROGRAM_MEMORY<char> buffer(data.size());
            PROGRAM_MEMORY<DWORD> count;
            memcpy(buffer.Data, data.data(), data.size());
            if (!Seek(File, offset) || !WriteFile(File, buffer.Data, (DWORD)data.size(), count.Data, NULL)) {
                return Failed();
            }
            return Done(Number(*count.Data));
        });
        return TRUE;
    }

    BOOL Size(const TOKENS& Arguments, RESULT* Result) {
        *Result = WithFile(Slots, Arguments[0], FILE_READ_ATTRIBUTES, 0, [&](HANDLE File) -> RESULT {
            PROGRAM_MEMORY<LARGE_INTEGER> size;
            if (!GetFileSizeEx(File, size.Data)) return Failed();
            return Done(Number((ULONGLONG)size.Data->QuadPart));
        });
        return TRUE;
    }

    BOOL SetSize(const TOKENS& Arguments, RESULT* Result) {
        ULONGLONG size;
        if (!ParseNumber(Arguments[1], &size)) return FALSE;
        *Result = WithFile(Slots, Arguments[0], GENERIC_WRITE, 0, [&](HANDLE File) -> RESULT {
            if (!Seek(File, size) || !SetEndOfFile(File)) return Failed();
            return Done();
        });
        return TRUE;
    }

    BOOL Attributes(const TOKENS& Arguments, RESULT* Result) {
        PROGRAM_MEMORY<WIN32_FILE_ATTRIBUTE_DATA> data;
        if (!GetFileAttributesExW(Arguments[0].c_str(), GetFileExInfoStandard, data.Data)) {
            *Result = Failed();
            return TRUE;
        }
        const WIN32_FILE_ATTRIBUTE_DATA& d = *data.Data;
        ULONGLONG size = ((ULONGLONG)d.nFileSizeHigh << 32) | d.nFileSizeLow;
        *Result = Done(Hex(d.dwFileAttributes) + " " + Number(size) + " " + Number(FileTimeValue(d.ftCreationTime)) +
                       " " + Number(FileTimeValue(d.ftLastAccessTime)) + " " +
                       Number(FileTimeValue(d.ftLastWriteTime)));
        return TRUE;
    }

    // Every entry until the end of the listing; a failure on the way answers its error and
    // what came before it.
    BOOL List(const TOKENS& Arguments, RESULT* Result) {
        std::u16string pattern = Arguments[0];
        if (pattern.empty() || pattern.back() != u'\\') pattern += u'\\';
        pattern += Arguments.size() > 1 ? Arguments[1] : u"*";
        PROGRAM_MEMORY<WIN32_FIND_DATAW> found;
        HANDLE find = FindFirstFileW(pattern.c_str(), found.Data);
        if (find == INVALID_HANDLE_VALUE) {
            *Result = Failed();
            return TRUE;
        }
        std::string entries;
        DWORD error = NO_ERROR;
        do {
            const WIN32_FIND_DATAW& f = *found.Data;
            ULONGLONG size = ((ULONGLONG)f.nFileSizeHigh << 32) | f.nFileSizeLow;
            if (!entries.empty()) entries += " ";
            entries += Quoted(Utf8(f.cFileName), true) + " " + Hex(f.dwFileAttributes) + " " + Number(size);
            if (!FindNextFileW(find, found.Data)) error = GetLastError();
        } while (error == NO_ERROR);
        FindClose(find);
        *Result = {error == ERROR_NO_MORE_FILES ? (DWORD)NO_ERROR : error, entries};
        return TRUE;
    }

    template <typename Call>
    static BOOL Simple(RESULT* Result, Call&& Work) {
        *Result = Work() ? Done() : Failed();
        return TRUE;
    }

    BOOL MakeDirectory(const TOKENS& Arguments, RESULT* Result) {
        return Simple(Result, [&] { return CreateDirectoryW(Arguments[0].c_str(), NULL); });
    }

    BOOL RemoveDirectory(const TOKENS& Arguments, RESULT* Result) {
        return Simple(Result, [&] { return RemoveDirectoryW(Arguments[0].c_str()); });
    }

    BOOL Delete(const TOKENS& Arguments, RESULT* Result) {
        return Simple(Result, [&] { return DeleteFileW(Arguments[0].c_str()); });
    }

    BOOL Move(const TOKENS& Arguments, RESULT* Result) {
        return Simple(Result, [&] { return MoveFileW(Arguments[0].c_str(), Arguments[1].c_str()); });
    }

    BOOL Volume(const TOKENS& Arguments, RESULT* Result) {
        const DWORD characters = MAX_PATH + 1;
        PROGRAM_MEMORY<WCHAR> label(characters), fileSystem(characters);
        PROGRAM_MEMORY<DWORD> numbers(3);
        DWORD* n = numbers.Data;
        if (!GetVolumeInformationW(Arguments[0].c_str(), label.Data, characters, &n[0], &n[1], &n[2], fileSystem.Data,
                                   characters)) {
            *Result = Failed();
            return TRUE;
        }
        *Result = Done(Quoted(Utf8(label.Data), true) + " " + Hex(n[0]) + " " + Number(n[1]) + " " + Hex(n[2]) + " " +
                       Quoted(Utf8(fileSystem.Data), true));
        return TRUE;
    }

    BOOL FreeSpace(const TOKENS& Arguments, RESULT* Result) {
        PROGRAM_MEMORY<ULARGE_INTEGER> space(3);
        ULARGE_INTEGER* s = space.Data;
        if (!GetDiskFreeSpaceExW(Arguments[0].c_str(), &s[0], &s[1], &s[2])) {
            *Result = Failed();
            return TRUE;
        }
        *Result = Done(Number(s[0].QuadPart) + " " + Number(s[1].QuadPart) + " " + Number(s[2].QuadPart));
        return TRUE;
    }

    static BOOL Arm(SLOT* Slot) {
        ResetEvent(Slot->Overlapped->hEvent);
        Slot->Armed = ReadDirectoryChangesW(Slot->File, Slot->Changes, ChangesBytes, Slot->Subtree, Slot->Filter, NULL,
                                            Slot->Overlapped, NULL);
        return Slot->Armed;
    }

    BOOL Watch(const TOKENS& Arguments, RESULT* Result) {
        DWORD filter = 0x17F;
        if (!IsSlot(Arguments[0])) return FALSE;
        if (Arguments.size() > 2 && !ParseBits(FilterNames, Arguments[2], &filter)) return FALSE;
        if (Arguments.size() > 3 && Arguments[3] != u"subtree") return FALSE;
        if (Slots.count(Arguments[0])) Release(&Slots[Arguments[0]]);
        SLOT slot;
        slot.Filter = filter;
        slot.Subtree = Arguments.size() > 3;
        try {
            slot.Overlapped = (OVERLAPPED*)ProgramAllocate(sizeof(OVERLAPPED));
            slot.Changes = (BYTE*)ProgramAllocate(ChangesBytes);
        } catch (const NO_MEMORY&) {
            Release(&slot);
            throw;
        }
        slot.Overlapped->hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        slot.File = CreateFileW(Arguments[1].c_str(), FILE_LIST_DIRECTORY, ShareAll, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        if (!slot.Overlapped->hEvent || slot.File == INVALID_HANDLE_VALUE || !Arm(&slot)) {
            *Result = Failed();
            Release(&slot);
            return TRUE;
        }
        Slots[Arguments[0]] = slot;
        *Result = Done();
        return TRUE;
    }

    BOOL Changes(const TOKENS& Arguments, RESULT* Result) {
        ULONGLONG ms;
        auto found = Slots.find(Arguments[0]);
        if (!ParseNumber(Arguments[1], &ms)) return FALSE;
        if (found == Slots.end() || !found->second.Overlapped) {
            *Result = {ERROR_INVALID_HANDLE, ""};
            return TRUE;
        }
        SLOT& slot = found->second;
        if (WaitForSingleObject(slot.Overlapped->hEvent, (DWORD)ms) == WAIT_TIMEOUT) {
            *Result = {WAIT_TIMEOUT, ""};
            return TRUE;
        }
        DWORD bytes;
        slot.Armed = FALSE;
        if (!GetOverlappedResult(slot.File, slot.Overlapped, &bytes, FALSE)) {
            *Result = Failed();
            return TRUE;
        }
        std::string changes;
        for (DWORD at = 0; bytes && at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
            const FILE_NOTIFY_INFORMATION* change = (const FILE_NOTIFY_INFORMATION*)(slot.Changes + at);
            if (!changes.empty()) changes += " ";
            changes += Number(change->Action) + " " +
                       Quoted(Utf8(std::u16string(change->FileName, change->FileNameLength / sizeof(WCHAR))), true);
            if (!change->NextEntryOffset) break;
            at += change->NextEntryOffset;
        }
        *Result = Arm(&slot) ? Done(changes) : Failed();
        return TRUE;
    }

    BOOL Signal(const TOKENS& Arguments, RESULT* Result) {
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, Arguments[0].c_str());
        *Result = event && SetEvent(event) ? Done() : Failed();
        if (event) CloseHandle(event);
        return TRUE;
    }

    BOOL Await(const TOKENS& Arguments, RESULT* Result) {
        ULONGLONG ms;
        if (!ParseNumber(Arguments[1], &ms)) return FALSE;
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Arguments[0].c_str());
        if (!event) {
            *Result = Failed();
            return TRUE;
        }
        DWORD waited = WaitForSingleObject(event, (DWORD)ms);
        CloseHandle(event);
        if (waited == WAIT_OBJECT_0) {
            *Result = Done();
        } else {
            *Result = {waited == WAIT_TIMEOUT ? (DWORD)WAIT_TIMEOUT : GetLastError(), ""};
        }
        return TRUE;
    }
};

const CLIENT::CALL_ENTRY CLIENT::Calls[] = {
    {u"create", 1, 3, &CLIENT::Create},       {u"open", 2, 4, &CLIENT::OpenExisting},
    {u"close", 1, 1, &CLIENT::Close},         {u"read", 3, 4, &CLIENT::Read},
    {u"write", 3, 4, &CLIENT::Write},         {u"size", 1, 1, &CLIENT::Size},
    {u"setsize", 2, 2, &CLIENT::SetSize},     {u"attrs", 1, 1, &CLIENT::Attributes},
    {u"list", 1, 2, &CLIENT::List},           {u"mkdir", 1, 1, &CLIENT::MakeDirectory},
    {u"rmdir", 1, 1, &CLIENT::RemoveDirectory}, {u"delete", 1, 1, &CLIENT::Delete},
    {u"move", 2, 2, &CLIENT::Move},           {u"volume", 1, 1, &CLIENT::Volume},
    {u"free", 1, 1, &CLIENT::FreeSpace},      {u"watch", 2, 4, &CLIENT::Watch},
    {u"changes", 2, 2, &CLIENT::Changes},     {u"signal", 1, 1, &CLIENT::Signal},
    {u"await", 2, 2, &CLIENT::Await},
};

BOOL CLIENT::Run(const TOKENS& Call, RESULT* Result) {
    if (Call.empty()) return FALSE;
    TOKENS arguments(Call.begin() + 1, Call.end());
    for (const CALL_ENTRY& entry : Calls) {
        if (Call[0] != entry.Name) continue;
        if (arguments.size() < entry.Least || arguments.size() > entry.Most) return FALSE;
        try {
            return (this->*entry.Routine)(arguments, Result);
        } catch (const NO_MEMORY&) {
            *Result = {ERROR_NOT_ENOUGH_MEMORY, ""};
            return TRUE;
        }
    }
    return FALSE;
}

// The lines of a UTF-8 script file.
BOOL ReadScript(const std::u16string& Path, std::vector<std::u16string>* Lines) {
    HANDLE file = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    std::string text;
    BOOL read;
    try {
        PROGRAM_MEMORY<char> buffer(65536);
        PROGRAM_MEMORY<DWORD> count;
        while ((read = ReadFile(file, buffer.Data, (DWORD)buffer.Bytes, count.Data, NULL)) && *count.Data) {
            text.append(buffer.Data, *count.Data);
        }
    } catch (const NO_MEMORY&) {
        read = FALSE;
    }
    CloseHandle(file);
    if (!read) return FALSE;
    SIZE_T start = 0;
    while (start < text.size()) {
        SIZE_T end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        Lines->push_back(Utf16(text.substr(start, end - start)));
        start = end + 1;
    }
    return TRUE;
}

class OUTPUT_FILE {
  public:
    explicit OUTPUT_FILE(PCWSTR Path) {
        File = CreateFileW(Path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
    }
    ~OUTPUT_FILE() {
        if (File != INVALID_HANDLE_VALUE) CloseHandle(File);
    }
    BOOL Opened() const { return File != INVALID_HANDLE_VALUE; }

    // Each line goes at once: a test may read the lines of a client still running.
    BOOL WriteLine(const std::string& Line) {
        try {
            PROGRAM_MEMORY<char> buffer(Line.size() + 1);
            PROGRAM_MEMORY<DWORD> count;
            memcpy(buffer.Data, Line.data(), Line.size());
            buffer.Data[Line.size()] = '\n';
            return WriteFile(File, buffer.Data, (DWORD)Line.size() + 1, count.Data, NULL) &&
                   *count.Data == Line.size() + 1;
        } catch (const NO_MEMORY&) {
            return FALSE;
        }
    }

  private:
    HANDLE File;
};

}  // namespace

extern "C" int wmain(int Argc, WCHAR** Argv) {
    if (Argc < 2) return 2;
    std::vector<std::u16string> lines;
    for (int a = 2; a < Argc; a++) {
        std::u16string argument = (const char16_t*)Argv[a];
        if (argument.empty() || argument[0] != u'@') {
            lines.push_back(argument);
        } else if (!ReadScript(argument.substr(1), &lines)) {
            return 2;
        }
    }
    OUTPUT_FILE output((PCWSTR)Argv[1]);
    if (!output.Opened()) return 1;
    CLIENT client;
    for (const std::u16string& line : lines) {
        TOKENS call = Tokenize(line);
        if (call.empty()) continue;
        RESULT result;
        if (!client.Run(call, &result)) {
            output.WriteLine("bad call: " + Utf8(line));
            return 2;
        }
        if (!output.WriteLine(Number(result.Error) + (result.Text.empty() ? "" : " " + result.Text))) return 1;
    }
    return 0;
}
