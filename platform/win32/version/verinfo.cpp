// File version information of our ELF images: the "Torv" note of type 1 (written by the
// build, cmake/TorvVersion.cmake) holds the fixed file information. The image is read through
// the system services, a header at a time, and every offset and size in it is checked
// against the file before it is used.
#include <elf.h>
#include <platform/userheap.h>
#include <string.h>
#include <winternl.h>

#include <string_view>

namespace {

constexpr UINT VerpNoteType = 1;
constexpr char VerpNoteName[] = "Torv";
constexpr std::u16string_view VerpRootKey = u"VS_VERSION_INFO";

// The block GetFileVersionInfoW returns: the root of a VS_VERSIONINFO with the fixed record.
struct VERP_BLOCK {
    WORD wLength;
    WORD wValueLength;
    WORD wType;
    WCHAR szKey[16];
    WORD Padding;
    VS_FIXEDFILEINFO Value;
};

class VERP_IMAGE {
public:
    explicit VERP_IMAGE(LPCWSTR Path)
        : Handle_(Path ? CreateFileW(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                                     NULL)
                       : INVALID_HANDLE_VALUE),
          Error_(Handle_ == INVALID_HANDLE_VALUE ? (Path ? GetLastError() : ERROR_INVALID_PARAMETER) : ERROR_SUCCESS) {}
    ~VERP_IMAGE() {
        if (Handle_ != INVALID_HANDLE_VALUE) CloseHandle(Handle_);
    }
    DWORD Error() const { return Error_; }

    // Exactly Size bytes at Offset, or FALSE.
    BOOLEAN ReadAt(ULONGLONG Offset, PVOID Buffer, ULONG Size) {
        // The status block and the offset first, where they are aligned; the data after them.
        USER_BYTES scratch(sizeof(IO_STATUS_BLOCK) + sizeof(LARGE_INTEGER) + Size);
        PIO_STATUS_BLOCK ioStatus = (PIO_STATUS_BLOCK)scratch.data();
        PLARGE_INTEGER offset = (PLARGE_INTEGER)(ioStatus + 1);
        PUCHAR data = (PUCHAR)(offset + 1);
        offset->QuadPart = (LONGLONG)Offset;
        NTSTATUS status = NtReadFile(Handle_, NULL, NULL, NULL, ioStatus, data, Size, offset, NULL);
        if (!NT_SUCCESS(status) || ioStatus->Information != Size) return FALSE;
        memcpy(Buffer, data, Size);
        return TRUE;
    }

private:
    HANDLE Handle_;
    DWORD Error_;
};

// The fixed record of one note section, when it holds ours.
BOOLEAN VerpFindInNotes(VERP_IMAGE* Image, const Elf64_Shdr& Section, VS_FIXEDFILEINFO* Info) {
    for (ULONGLONG at = 0; at + sizeof(Elf64_Nhdr) <= Section.sh_size;) {
        Elf64_Nhdr note;
        if (!Image->ReadAt(Section.sh_offset + at, &note, sizeof(note))) return FALSE;
        ULONGLONG name = (note.n_namesz + 3ull) & ~3ull, descriptor = (note.n_descsz + 3ull) & ~3ull;
        ULONGLONG next = at + sizeof(note) + name + descriptor;
        if (next > Section.sh_size) return FALSE;
        char noteName[sizeof(VerpNoteName)];
        if (note.n_type == VerpNoteType && note.n_namesz == sizeof(VerpNoteName) &&
            note.n_descsz == sizeof(VS_FIXEDFILEINFO) &&
            Image->ReadAt(Section.sh_offset + at + sizeof(note), noteName, sizeof(noteName)) &&
            memcmp(noteName, VerpNoteName, sizeof(noteName)) == 0) {
            return Image->ReadAt(Section.sh_offset + at + sizeof(note) + name, Info, sizeof(*Info)) &&
                   Info->dwSignature == VS_FFI_SIGNATURE;
        }
        at = next;
    }
    return FALSE;
}

// The image's fixed record: its error, or ERROR_RESOURCE_TYPE_NOT_FOUND when it has none.
DWORD VerpReadFixedInfo(LPCWSTR Path, VS_FIXEDFILEINFO* Info) {
    VERP_IMAGE image(Path);
    if (image.Error() != ERROR_SUCCESS) return image.Error();
    Elf64_Ehdr header;
    if (!image.ReadAt(0, &header, sizeof(header)) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return ERROR_BAD_FORMAT;
    }
    for (UINT i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr section;
        if (!image.ReadAt(header.e_shoff + (ULONGLONG)i * sizeof(section), &section, sizeof(section))) {
            return ERROR_BAD_FORMAT;
        }
        if (section.sh_type == SHT_NOTE && VerpFindInNotes(&image, section, Info)) return ERROR_SUCCESS;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

BOOL VerpFail(DWORD Error) {
    SetLastError(Error);
    return FALSE;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    VS_FIXEDFILEINFO info;
    DWORD error = VerpReadFixedInfo(lptstrFilename, &info);
    if (error != ERROR_SUCCESS) return VerpFail(error);
    return sizeof(VERP_BLOCK);
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
    if (!lpData) return VerpFail(ERROR_INVALID_PARAMETER);
    if (dwLen < sizeof(VERP_BLOCK)) return VerpFail(ERROR_INSUFFICIENT_BUFFER);
    VERP_BLOCK block{};
    DWORD error = VerpReadFixedInfo(lptstrFilename, &block.Value);
    if (error != ERROR_SUCCESS) return VerpFail(error);
    block.wLength = sizeof(VERP_BLOCK);
    block.wValueLength = sizeof(VS_FIXEDFILEINFO);
    memcpy(block.szKey, VerpRootKey.data(), VerpRootKey.size() * sizeof(WCHAR));
    memcpy(lpData, &block, sizeof(block));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    const VERP_BLOCK* block = (const VERP_BLOCK*)pBlock;
    if (!block || !lpSubBlock || !lplpBuffer || block->wLength < sizeof(VERP_BLOCK) ||
        std::u16string_view(block->szKey) != VerpRootKey) {
        return VerpFail(ERROR_INVALID_PARAMETER);
    }
    if (std::u16string_view(lpSubBlock) != u"\\") return VerpFail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    *lplpBuffer = (LPVOID)&block->Value;
    if (puLen) *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
