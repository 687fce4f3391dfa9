// Cabinet iteration with libgcab: the cabinet is read through the system services, its
// entries checked and decompressed in memory, and each file written where the callback
// says, as the caller's own process writes it.
#include <platform/fault.h>

#include <string_view>

#include "setupp.h"

// After the Windows headers: glib leaves their TRUE and FALSE alone.
#include <libgcab.h>

namespace {

template <typename T>
struct SETUPAPIP_GOBJECT {
    T* Object;
    ~SETUPAPIP_GOBJECT() {
        if (Object) g_object_unref(Object);
    }
};

std::u16string SetupapipWiden(const char* Text) {
    std::u16string wide;
    for (const char* c = Text; *c; c++) wide.push_back((unsigned char)*c);  // cabinet names are ASCII here
    return wide;
}

// A name that stays below the folder it is extracted into.
BOOLEAN SetupapipSafeEntryName(std::u16string_view Name) {
    if (Name.empty() || Name[0] == u'\\' || Name[0] == u'/') return FALSE;
    return Name.find(u"..") == Name.npos && Name.find(u':') == Name.npos;
}

struct SETUPAPIP_ENTRY {
    std::u16string Name;
    GCabFile* File;
};

std::vector<SETUPAPIP_ENTRY> SetupapipEntries(GCabCabinet* Cabinet) {
    std::vector<SETUPAPIP_ENTRY> entries;
    GPtrArray* folders = gcab_cabinet_get_folders(Cabinet);
    for (guint i = 0; i < folders->len; i++) {
        GSList* files = gcab_folder_get_files((GCabFolder*)g_ptr_array_index(folders, i));
        for (GSList* file = files; file; file = file->next) {
            GCabFile* entry = (GCabFile*)file->data;
            entries.push_back({SetupapipWiden(gcab_file_get_name(entry)), entry});
        }
        g_slist_free(files);
    }
    return entries;
}

// The DOS date and time of an entry (local time as the cabinet keeps it).
VOID SetupapipDosTime(GCabFile* File, PFILE_IN_CABINET_INFO_W Info) {
    GDateTime* time = gcab_file_get_date_time(File);
    if (!time) return;
    Info->DosDate = (WORD)(((g_date_time_get_year(time) - 1980) << 9) | (g_date_time_get_month(time) << 5) |
                           g_date_time_get_day_of_month(time));
    Info->DosTime = (WORD)((g_date_time_get_hour(time) << 11) | (g_date_time_get_minute(time) << 5) |
                           (g_date_time_get_second(time) / 2));
    g_date_time_unref(time);
}

// One file: offered, written where the callback says, and its outcome reported. FALSE ends
// the iteration with the last error set.
BOOL SetupapipExtractEntry(const SETUPAPIP_ENTRY& Entry, PCWSTR CabinetFile, PSP_FILE_CALLBACK_W MsgHandler,
                           PVOID Context) {
    FILE_IN_CABINET_INFO_W info{};
    info.NameInCabinet = Entry.Name.c_str();
    info.FileSize = gcab_file_get_size(Entry.File);
    info.DosAttribs = (WORD)gcab_file_get_attributes(Entry.File);
    SetupapipDosTime(Entry.File, &info);
    UINT answer = MsgHandler(Context, SPFILENOTIFY_FILEINCABINET, (UINT_PTR)&info, (UINT_PTR)CabinetFile);
    if (answer == FILEOP_SKIP) return TRUE;
    if (answer != FILEOP_DOIT) return FALSE;  // FILEOP_ABORT: the callback set the error
    info.FullTargetName[MAX_PATH - 1] = 0;
    GBytes* bytes = gcab_file_get_bytes(Entry.File);
    gsize size = 0;
    const UCHAR* data = bytes ? (const UCHAR*)g_bytes_get_data(bytes, &size) : NULL;
    FILEPATHS_W paths{info.FullTargetName, Entry.Name.c_str(), (UINT)SetupapipWriteFile(info.FullTargetName, data, size),
                      0};
    UINT error = MsgHandler(Context, SPFILENOTIFY_FILEEXTRACTED, (UINT_PTR)&paths, 0);
    return error == NO_ERROR ? TRUE : SetupapipFail(error);
}

}  // namespace

BOOL SetupIterateCabinetW(PCWSTR CabinetFile, DWORD Reserved, PSP_FILE_CALLBACK_W MsgHandler, PVOID Context) {
    NTSTATUS injected = PlatFaultCheck("SetupIterateCabinetW");
    if (!NT_SUCCESS(injected)) return SetupapipFail(RtlNtStatusToDosError(injected));
    if (!CabinetFile || !MsgHandler) return SetupapipFail(ERROR_INVALID_PARAMETER);
    std::vector<UCHAR> image;
    DWORD error = SetupapipReadFile(CabinetFile, &image);
    if (error != ERROR_SUCCESS) return SetupapipFail(error);

    GBytes* bytes = g_bytes_new(image.data(), image.size());
    SETUPAPIP_GOBJECT<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
    g_bytes_unref(bytes);
    SETUPAPIP_GOBJECT<GCabCabinet> cabinet{gcab_cabinet_new()};
    GError* failure = NULL;
    if (!gcab_cabinet_load(cabinet.Object, stream.Object, NULL, &failure) ||
        !gcab_cabinet_extract(cabinet.Object, NULL, NULL, NULL, NULL, NULL, &failure)) {
        g_clear_error(&failure);
        return SetupapipFail(ERROR_INVALID_DATA);
    }
    std::vector<SETUPAPIP_ENTRY> entries = SetupapipEntries(cabinet.Object);
    for (const SETUPAPIP_ENTRY& entry : entries) {
        if (!SetupapipSafeEntryName(entry.Name)) return SetupapipFail(ERROR_BAD_PATHNAME);
    }

    std::u16string_view whole(CabinetFile);
    SIZE_T slash = whole.find_last_of(u'\\');
    std::u16string folder(slash == whole.npos ? u"" : whole.substr(0, slash + 1));
    std::u16string file(slash == whole.npos ? whole : whole.substr(slash + 1));
    CABINET_INFO_W cabinetInfo{folder.c_str(), file.c_str(), u"", 0, 0};
    error = MsgHandler(Context, SPFILENOTIFY_CABINETINFO, (UINT_PTR)&cabinetInfo, 0);
    if (error != NO_ERROR) return SetupapipFail(error);
    for (const SETUPAPIP_ENTRY& entry : entries) {
        if (!SetupapipExtractEntry(entry, CabinetFile, MsgHandler, Context)) return FALSE;
    }
    return TRUE;
}
