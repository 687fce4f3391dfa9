// CRC-32 as ISO 3309 and IEEE 802.3 define it (reflected, polynomial 0xEDB88320), with its
// table built anew in paged pool on each call.
#include "storlibp.h"

namespace {

constexpr ULONG Crc32Polynomial = 0xEDB88320;

VOID BuildCrc32Table(PULONG Table) {
    for (ULONG i = 0; i < 256; i++) {
        ULONG value = i;
        for (ULONG bit = 0; bit < 8; bit++) value = (value & 1) ? (value >> 1) ^ Crc32Polynomial : value >> 1;
        Table[i] = value;
    }
}

}  // namespace

BOOLEAN Crc32(ULONG Initial, const VOID* Buffer, ULONG Length, PULONG Crc) {
    PULONG table = (PULONG)ExAllocatePoolWithTag(PagedPool, 256 * sizeof(ULONG), STORLIB_POOL_TAG);
    if (table == NULL) return FALSE;
    BuildCrc32Table(table);
    const UCHAR* bytes = (const UCHAR*)Buffer;
    ULONG value = ~Initial;
    for (ULONG i = 0; i < Length; i++) value = table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
    *Crc = ~value;
    ExFreePoolWithTag(table, STORLIB_POOL_TAG);
    return TRUE;
}
