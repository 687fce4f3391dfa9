// The resources of a loaded image: the "Torv" notes of type 2 (written by the build,
// cmake/TorvResource.cmake) in the image's loaded note segments. Only resources named by
// number are kept. A note is read only where its whole record lies within its segment.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <stddef.h>

#include "basep.h"

namespace {

// A lookup walks the loaded images until one has both the module's base address and its name, then
// steps through that image's note segments record by record until type and id match. The handle
// returned is the address of the record inside the image itself, so loading, locking and sizing
// are plain pointer reads, with nothing to free, and the handle holds only while the image stays
// loaded. The query and its result travel in one record on FindResourceW's stack, passed as the
// context of dl_iterate_phdr.
constexpr ElfW(Word) BaseResourceNoteType = 2;
constexpr char BaseNoteName[] = "Torv";

struct BASE_RESOURCE {
    DWORD Type;
    DWORD Id;
    DWORD Size;
    BYTE Data[1];
};

struct BASE_RESOURCE_SEARCH {
    ElfW(Addr) Base;
    const char* Name;
    DWORD Type;
    DWORD Id;
    const BASE_RESOURCE* Found;
};

const BASE_RESOURCE* BaseFindInNotes(const BYTE* Notes, SIZE_T Size, DWORD Type, DWORD Id) {
    for (SIZE_T at = 0; at + sizeof(ElfW(Nhdr)) <= Size;) {
        auto note = (const ElfW(Nhdr)*)(Notes + at);
        // Name and descriptor are each padded to 4 bytes in the file, while the header keeps their
        // unpadded sizes: "Torv" with its NUL counts 5 and takes 8.
        SIZE_T name = (note->n_namesz + 3ull) & ~3ull, descriptor = (note->n_descsz + 3ull) & ~3ull;
        SIZE_T next = at + sizeof(*note) + name + descriptor;
        if (next > Size) return NULL;
        auto resource = (const BASE_RESOURCE*)(Notes + at + sizeof(*note) + name);
        // The order matters: the descriptor must hold the 12 bytes before Data ahead of any read
        // of Size, and that also keeps the subtraction from going below zero.
        if (note->n_type == BaseResourceNoteType && note->n_namesz == sizeof(BaseNoteName) &&
            memcmp(note + 1, BaseNoteName, sizeof(BaseNoteName)) == 0 &&
            note->n_descsz >= offsetof(BASE_RESOURCE, Data) &&
            resource->Size <= note->n_descsz - offsetof(BASE_RESOURCE, Data) && resource->Type == Type &&
            resource->Id == Id) {
            return resource;
        }
        at = next;
    }
    return NULL;
}

int BaseSearchImage(struct dl_phdr_info* Info, size_t, void* Context) {
    auto search = (BASE_RESOURCE_SEARCH*)Context;
    if (Info->dlpi_addr != search->Base || strcmp(Info->dlpi_name, search->Name) != 0) return 0;
    for (ElfW(Half) i = 0; i < Info->dlpi_phnum && !search->Found; i++) {
        const ElfW(Phdr)& segment = Info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        search->Found = BaseFindInNotes((const BYTE*)(Info->dlpi_addr + segment.p_vaddr), segment.p_memsz,
                                        search->Type, search->Id);
    }
    // A nonzero return ends the walk over the images, whether or not the resource was found; the 0
    // above moves on to the next image.
    return 1;
}

}  // namespace

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    struct link_map* map = NULL;
    std::u16string path;
    if (!BaseModulePath(hModule, &path) || dlinfo(hModule, RTLD_DI_LINKMAP, &map) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    if (!IS_INTRESOURCE(lpName) || !IS_INTRESOURCE(lpType)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return NULL;
    }
    BASE_RESOURCE_SEARCH search = {map->l_addr, map->l_name, (DWORD)(ULONG_PTR)lpType, (DWORD)(ULONG_PTR)lpName, NULL};
    dl_iterate_phdr(BaseSearchImage, &search);
    if (!search.Found) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return (HRSRC)search.Found;
}

// The resource's bytes lie in the image, so loading and locking only hand out their address.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    return (HGLOBAL)((const BASE_RESOURCE*)hResInfo)->Data;
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    return hResInfo ? ((const BASE_RESOURCE*)hResInfo)->Size : 0;
}
