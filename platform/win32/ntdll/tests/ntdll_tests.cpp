// The Win32 error of an NTSTATUS, and the last error of each thread.
#include <windows.h>
#include <winternl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Checks RtlNtStatusToDosError and RtlIsNameInExpression against tables of inputs and expected
// results, then the last error slot with two threads. A new mapping or pattern is covered by
// adding a row, as the loops treat all rows alike. The thread test instead depends on the order of
// its steps.
TEST(NtdllTest, StatusesMapToTheirWin32Errors) {
    struct CASE {
        NTSTATUS Status;
        ULONG Error;
    };
    // Several statuses may share one error, as STATUS_BUFFER_OVERFLOW and STATUS_MORE_ENTRIES do,
    // so the mapping cannot be reversed. A status that carries a Win32 error yields its low 16
    // bits: 0xC0070005 gives 5, ERROR_ACCESS_DENIED. The last two rows have no mapping and get the
    // fallback, ERROR_MR_MID_NOT_FOUND.
    const CASE cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_TIMEOUT, WAIT_TIMEOUT},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},  // a warning with partial data
        {STATUS_MORE_ENTRIES, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_OBJECT_NAME_EXISTS, ERROR_ALREADY_EXISTS},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_RETRY, ERROR_RETRY},
        {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        // What information queries and sets answer.
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
        {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_VOLUME_LABEL, ERROR_LABEL_TOO_LONG},
        {STATUS_VOLUME_NOT_UPGRADED, ERROR_INVALID_FUNCTION},
        {STATUS_FILE_INVALID, ERROR_FILE_INVALID},
        {STATUS_VOLUME_DISMOUNTED, ERROR_NOT_READY},
        {(NTSTATUS)0xC000019C, ERROR_FS_DRIVER_REQUIRED},
        {(NTSTATUS)0xC0000240, ERROR_REQUEST_ABORTED},
        {(NTSTATUS)0xC0000272, ERROR_NO_MATCH},
        {(NTSTATUS)0xC0070005, ERROR_ACCESS_DENIED},   // a Win32 error carried as a status
        {(NTSTATUS)0x80070020, ERROR_SHARING_VIOLATION},  // and as an HRESULT
        {(NTSTATUS)0xC0FFEE00, ERROR_MR_MID_NOT_FOUND},
        {(NTSTATUS)0x0000BEEF, ERROR_MR_MID_NOT_FOUND},
    };
    for (const CASE& c : cases) {
        // The status goes into the message because a failure in any row reports this same line.
        EXPECT_EQ(RtlNtStatusToDosError(c.Status), c.Error) << std::hex << "status 0x" << (ULONG)c.Status;
    }
}

// User-mode file systems match their listings' masks with the kernel's own expressions.
TEST(NtdllTest, NamesMatchExpressionsAsTheFileSystemsDo) {
    struct CASE {
        std::u16string Expression;
        std::u16string Name;
        BOOLEAN IgnoreCase;
        BOOLEAN Matches;
    };
    // Expressions are in upper case because ignoring case raises only the name. In the last row
    // "<" takes "a.b", up to the final dot, the quotation mark takes that dot, and TXT matches
    // "txt".
    const CASE cases[] = {
        {u"*.TXT", u"b.txt", TRUE, TRUE},
        {u"*.TXT", u"b.txt", FALSE, FALSE},
        {u"?", u"d", TRUE, TRUE},
        {u"?", u"dd", TRUE, FALSE},
        {u"<\"TXT", u"a.b.txt", TRUE, TRUE},
    };
    for (const CASE& c : cases) {
        // Lengths count bytes without a terminator: "b.txt" has 5 characters and so a length of
        // 10. The buffers belong to the row and are not copied.
        UNICODE_STRING expression = {(USHORT)(c.Expression.size() * 2), (USHORT)(c.Expression.size() * 2),
                                     (PWSTR)c.Expression.data()};
        UNICODE_STRING name = {(USHORT)(c.Name.size() * 2), (USHORT)(c.Name.size() * 2), (PWSTR)c.Name.data()};
        EXPECT_EQ(RtlIsNameInExpression(&expression, &name, c.IgnoreCase, NULL), c.Matches);
    }
}

TEST(NtdllTest, EachThreadKeepsItsOwnLastError) {
    RtlSetLastWin32Error(ERROR_ACCESS_DENIED);
    ULONG seen = 0;
    std::thread other([&] {
        // Read before this thread sets anything, so it sees the initial value of its own slot and
        // not the error set by the main thread.
        seen = RtlGetLastWin32Error();
        RtlSetLastWin32Error(ERROR_FILE_NOT_FOUND);
    });
    // The join must come before the checks: it makes seen readable here and ensures that the other
    // thread has already set its error.
    other.join();
    EXPECT_EQ(seen, (ULONG)ERROR_SUCCESS);
    // Still the value set at the start, although the other thread has since stored
    // ERROR_FILE_NOT_FOUND in its slot.
    EXPECT_EQ(RtlGetLastWin32Error(), (ULONG)ERROR_ACCESS_DENIED);
}

}  // namespace
