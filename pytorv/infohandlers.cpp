// File information and directory listings. A reply converts wholly or not at all: a Python
// error, or a value that does not convert, answers ERROR_GEN_FAILURE and leaves the
// out-arguments as they were.
#include "pyhandlers.h"

#include <algorithm>

namespace bp = boost::python;

namespace {

// What a listing keeps between its calls: the next index and the directory's name.
#define PY_LISTING_MARKER 0x7534
struct PY_LISTING_CONTEXT {
    // Set when the record is made and checked by PyListingContext before the user context is used
    // as this type.
    ULONG Marker;
    ULONG Index;
    ULONG NameLength;  // characters
    // Start of a longer array: PyStartListing allocates the record with room for the whole name
    // and its terminator, which NameLength leaves out.
    WCHAR Name[1];
};

// What a file-information or listing reply says of one file.
struct PY_FILE_FACTS {
    ULONGLONG CreationTime = 0;
    ULONGLONG LastWriteTime = 0;
    LONGLONG Size = 0;
    ULONG Attributes = FILE_ATTRIBUTE_NORMAL;
};

// A missing key gives None, which is false, so a reply need only name the flags that are set.
bool PyReplyTrue(const bp::dict& Reply, const char* Key) {
    return PyObject_IsTrue(bp::object(Reply.get(Key)).ptr()) == 1;
}

// A time the reply leaves out stays 0.
ULONGLONG PyReplyTime(const bp::dict& Reply, const char* Key) {
    bp::object seconds = Reply.get(Key);
    return seconds.ptr() == Py_None ? 0 : PyFileTime(seconds);
}

// A folder keeps size 0, and its "size" and "read_only" are not looked at. In a file's reply a
// missing "size" or None counts as 0.
PY_FILE_FACTS PyFileFacts(const bp::dict& Reply) {
    PY_FILE_FACTS facts;
    if (PyReplyTrue(Reply, "is_folder")) {
        facts.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        bp::object size = Reply.get("size");
        facts.Size = size.ptr() == Py_None ? 0 : PySize(size);
        if (PyReplyTrue(Reply, "read_only")) facts.Attributes = FILE_ATTRIBUTE_READONLY;
    }
    facts.CreationTime = PyReplyTime(Reply, "ctime");
    facts.LastWriteTime = PyReplyTime(Reply, "mtime");
    return facts;
}

// A user context without the marker is treated as none, so it is neither read nor freed as a
// listing.
PY_LISTING_CONTEXT* PyListingContext(VexoDirectoryEnumerationInfo* Enumeration) {
    PY_LISTING_CONTEXT* context = (PY_LISTING_CONTEXT*)Enumeration->GetUserContext();
    return context && context->Marker == PY_LISTING_MARKER ? context : nullptr;
}

// The holder takes the record back from the enumeration and frees it on return, after the
// enumeration's pointer to it is cleared. With no listing it does nothing, so calling it again is
// harmless.
VOID PyFreeListing(VexoDirectoryEnumerationInfo* Enumeration) {
    PY_HEAP_RECORD<PY_LISTING_CONTEXT> context(PyListingContext(Enumeration));
    if (context) Enumeration->SetUserContext(nullptr);
}

PY_LISTING_CONTEXT* PyStartListing(VexoFileInfo* Directory, VexoDirectoryEnumerationInfo* Enumeration) {
    PCWSTR name = Directory->GetFileNamePointer();
    SIZE_T length = std::char_traits<WCHAR>::length(name);
    // The size counts from where Name begins, not from the struct's size: for a name of 3
    // characters, 12 bytes of header and 4 WCHARs make 20 bytes.
    PY_HEAP_RECORD<PY_LISTING_CONTEXT> context =
        PyAllocateRecord<PY_LISTING_CONTEXT>(offsetof(PY_LISTING_CONTEXT, Name) + (length + 1) * sizeof(WCHAR));
    context->Marker = PY_LISTING_MARKER;
    context->NameLength = (ULONG)length;
    std::copy_n(name, length + 1, context->Name);
    Enumeration->SetUserContext(context.get());
    // From here the enumeration's user context owns the record, until PyFreeListing takes it back
    // on a restart, at the listing's end or at the close.
    return context.release();
}

// A name the listing cannot carry whole: it is skipped, never cut into another name.
bool PyListableName(const std::u16string& Name, ULONG MaxLength) {
    if (Name.empty() || Name.size() > MaxLength) return false;
    // The length 2 is given because the set itself holds a NUL, which would otherwise end the
    // literal after the backslash.
    return Name.find_first_of(std::u16string(u"\\\0", 2)) == std::u16string::npos;
}

// The listing's next entry, or none with the listing's end (Error FALSE) or the reply's
// "error" (Error TRUE).
struct PY_LISTED {
    // Plain values only, no Python objects, so the result can outlive the PY_CALL it was made
    // under.
    BOOL Found = FALSE;
    BOOL Error = FALSE;
    std::u16string Name;
    PY_FILE_FACTS Facts;
};

// Loops until a reply ends the listing or names a usable entry. Index moves here only past skipped
// entries; the caller moves it past a returned one. If entry 1 has a bad name, a call at Index 1
// asks for 1, then 2, and returns with Index at 2.
PY_LISTED PyAskListing(VexoFileSystem* Sender, PY_LISTING_CONTEXT* Context, PCWSTR Mask) {
    bp::object callback = PyHolder(PyHoldEnumerateDirectory);
    bp::object directory = PyFromUtf16(Context->Name, Context->NameLength);
    bp::object mask = PyFromUtf16(Mask);
    for (;;) {
        bp::dict reply = PyReplyDict(callback(directory, mask, PyFromU32(Context->Index)));
        PY_LISTED listed;
        // Tested before "name", so a reply with both counts as an error.
        if (PyDictHas(reply, "error")) {
            listed.Error = TRUE;
            return listed;
        }
        // A dict with neither key, such as an empty one, is the normal end of the listing.
        if (!PyDictHas(reply, "name")) return listed;
        listed.Name = PyToUtf16(reply["name"]);
        if (!PyListableName(listed.Name, Sender->GetMaxFileNameLength())) {
            DebugLogW(u"EnumerateDirectory skips entry %u: its name is empty, too long or holds \\ or NUL",
                      Context->Index);
            Context->Index++;
            continue;
        }
        // Converted before Found is set; a value that fails here throws out of the function and
        // leaves Index on this entry.
        listed.Facts = PyFileFacts(reply);
        listed.Found = TRUE;
        return listed;
    }
}

}  // namespace

VOID PyOnGetFileInfo(VexoFileSystem* Sender, PCWSTR FileName, PBOOL FileExists, PULONGLONG CreationTime,
                     PULONGLONG LastAccessTime, PULONGLONG LastWriteTime, PULONGLONG ChangeTime, PLONGLONG EndOfFile,
                     PLONGLONG AllocationSize, PLONGLONG FileId, PULONG FileAttributes, PULONG NumberOfLinks,
                     PWSTR ShortName, PUSHORT ShortNameLength, PWSTR StoredName, PUSHORT StoredNameLength) {
    std::u16string process = PyOriginatorProcessName(Sender);
    BOOL exists = FALSE;
    PY_FILE_FACTS facts;
    {
        PY_CALL call;
        if (!call.Entered()) throw EVEXOError(ERROR_GEN_FAILURE);
        try {
            bp::dict reply = PyReplyDict(PyHolder(PyHoldGetFileInfo)(PyFromUtf16(process.c_str()), PyFromUtf16(FileName)));
            // The presence of "name" alone decides that the file exists; its value is not read.
            exists = PyDictHas(reply, "name");
            if (exists) facts = PyFileFacts(reply);
        } catch (...) {
            PyLogCaught(u"GetFileInfo");
            throw EVEXOError(ERROR_GEN_FAILURE);
        }
    }
    *FileExists = exists;
    // For a file that does not exist, only FileExists is written.
    if (!exists) return;
    *CreationTime = facts.CreationTime;
    *LastAccessTime = facts.LastWriteTime;
    *LastWriteTime = facts.LastWriteTime;
    *ChangeTime = 0;
    *EndOfFile = facts.Size;
    *AllocationSize = facts.Size;
    *FileId = 0;
    *FileAttributes = facts.Attributes;
    *NumberOfLinks = 1;
}

VOID PyOnEnumerateDirectory(VexoFileSystem* Sender, VexoFileInfo* Directory, VexoHandleInfo* Handle,
                            VexoDirectoryEnumerationInfo* Enumeration, PCWSTR Mask, ULONG Index, BOOL Restart,
                            PBOOL Found, PWSTR Name, PULONG NameLength, PWSTR ShortName, PULONG ShortNameLength,
                            PULONGLONG CreationTime, PULONGLONG LastAccessTime, PULONGLONG LastWriteTime,
                            PULONGLONG ChangeTime, PLONGLONG EndOfFile, PLONGLONG AllocationSize, PLONGLONG FileId,
                            PULONG FileAttributes) {
    // Dropping the old record makes the lookup below find none, so a new listing starts with the
    // directory's name taken afresh.
    if (Restart) PyFreeListing(Enumeration);
    PY_LISTING_CONTEXT* context = PyListingContext(Enumeration);
    if (!context) context = PyStartListing(Directory, Enumeration);
    PY_LISTED listed;
    {
        PY_CALL call;
        if (!call.Entered()) throw EVEXOError(ERROR_GEN_FAILURE);
        try {
            listed = PyAskListing(Sender, context, Mask);
        } catch (...) {
            PyLogCaught(u"EnumerateDirectory", u"Unhandled Exception EnumerateDirectory");
            throw EVEXOError(ERROR_GEN_FAILURE);
        }
    }
    if (!listed.Found) {
        // Freed on both the normal end and the error, before the throw; a further call on this
        // enumeration would begin a new listing.
        PyFreeListing(Enumeration);
        if (!listed.Error) return;
        DebugLogW(u"VexoEnumerateDirectory END (NOENT)");
        throw EVEXOError(ERROR_NOT_FOUND);
    }
    // Advanced only once the entry is in hand, so after a failed callback the next call asks for
    // the same entry again.
    context->Index++;
    // No terminator is written: NameLength carries the count, and PyListableName has already held
    // it to the file system's maximum name length.
    std::copy_n(listed.Name.data(), listed.Name.size(), Name);
    *NameLength = (ULONG)listed.Name.size();
    *Found = TRUE;
    *CreationTime = listed.Facts.CreationTime;
    *LastAccessTime = listed.Facts.LastWriteTime;
    *LastWriteTime = listed.Facts.LastWriteTime;
    *ChangeTime = 0;
    *EndOfFile = listed.Facts.Size;
    *AllocationSize = listed.Facts.Size;
    *FileId = 0;
    *FileAttributes = listed.Facts.Attributes;
}

VOID PyOnCloseDirectoryEnumeration(VexoFileSystem* Sender, VexoFileInfo* Directory,
                                   VexoDirectoryEnumerationInfo* Enumeration) {
    // Covers a listing abandoned before its end; one that ran to its end has already been freed.
    PyFreeListing(Enumeration);
}
