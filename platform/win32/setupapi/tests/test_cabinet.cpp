// Test cabinets through libgcab, as the build's gcab tool writes them.
#include "test_cabinet.h"

#include <libgcab.h>

#include <fstream>
#include <sstream>

// Every step runs even after one has failed, and the result is true only if all of those checked
// succeeded.
bool TestWriteCabinet(const std::string& HostPath, const std::vector<TEST_CABINET_ENTRY>& Entries) {
    GCabCabinet* cabinet = gcab_cabinet_new();
    GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
    bool written = true;
    for (const TEST_CABINET_ENTRY& entry : Entries) {
        // g_bytes_new copies the data, so the cabinet does not depend on the caller's entries
        // staying alive. The name goes in exactly as given.
        GBytes* bytes = g_bytes_new(entry.Data.data(), entry.Data.size());
        GCabFile* file = gcab_file_new_with_bytes(entry.Name.c_str(), bytes);
        // The call stands left of the && so that it still runs once written is false; swapped, one
        // failure would skip all later files.
        written = gcab_folder_add_file(folder, file, FALSE, NULL, NULL) && written;
        g_object_unref(file);
        g_bytes_unref(bytes);
    }
    written = gcab_cabinet_add_folder(cabinet, folder, NULL) && written;
    GFile* target = g_file_new_for_path(HostPath.c_str());
    // Replaces a file already at the path, without a backup. On failure the stream is NULL and the
    // write below is skipped.
    GOutputStream* stream = (GOutputStream*)g_file_replace(target, NULL, FALSE, G_FILE_CREATE_NONE, NULL, NULL);
    written = stream && gcab_cabinet_write_simple(cabinet, stream, NULL, NULL, NULL, NULL) && written;
    if (stream) {
        g_output_stream_close(stream, NULL, NULL);
        g_object_unref(stream);
    }
    for (GObject* object : {(GObject*)target, (GObject*)folder, (GObject*)cabinet}) g_object_unref(object);
    return written;
}

std::vector<TEST_CABINET_ENTRY> TestReadCabinet(const std::string& HostPath) {
    std::vector<TEST_CABINET_ENTRY> entries;
    GFile* source = g_file_new_for_path(HostPath.c_str());
    GInputStream* stream = (GInputStream*)g_file_read(source, NULL, NULL);
    GCabCabinet* cabinet = gcab_cabinet_new();
    // Loading reads the cabinet's listing; extracting with a NULL path then unpacks into memory,
    // which is where the bytes read below come from.
    if (stream && gcab_cabinet_load(cabinet, stream, NULL, NULL) &&
        gcab_cabinet_extract(cabinet, NULL, NULL, NULL, NULL, NULL, NULL)) {
        GPtrArray* folders = gcab_cabinet_get_folders(cabinet);
        for (guint i = 0; i < folders->len; i++) {
            GSList* files = gcab_folder_get_files((GCabFolder*)g_ptr_array_index(folders, i));
            for (GSList* file = files; file; file = file->next) {
                GCabFile* entry = (GCabFile*)file->data;
                gsize size = 0;
                // The bytes belong to the cabinet's file object, so they are copied into the entry
                // before the cabinet is released.
                const char* data = (const char*)g_bytes_get_data(gcab_file_get_bytes(entry), &size);
                entries.push_back({gcab_file_get_name(entry), std::string(data, size)});
            }
            // Frees the list's nodes only; the files still belong to their folder.
            g_slist_free(files);
        }
    }
    if (stream) g_object_unref(stream);
    g_object_unref(cabinet);
    g_object_unref(source);
    return entries;
}

std::string TestReadHostFile(const std::string& HostPath) {
    // Binary mode keeps line endings as they are. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    std::ifstream file(HostPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
