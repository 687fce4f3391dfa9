// The system's message table: the English texts of the Win32 errors the system reports,
// worded as Windows words them, each ending in its line break.
#include "basep.h"

namespace {

// Turns a Win32 error number into its English text by way of a constant table and one lookup over
// it. Each record pairs a number with a NUL-terminated UTF-16 string, and the lookup walks the
// records until a number matches, then hands back the string itself. The records and the table are
// private to this file through the unnamed namespace, so BaseFindSystemMessage is the way in from
// other files. Nothing is written at run time, so there is no set-up call and calls from several
// threads need no lock.
struct BASE_SYSTEM_MESSAGE {
    // The key, compared for equality as a whole 32-bit value. Keep it unique: the compiler accepts
    // a second record with the same number, but the search would never reach it.
    DWORD MessageId;
    // Points to a string literal, which lasts as long as the program's image is loaded. No length
    // is stored, so a reader has to find the NUL: "Access is denied." is 17 units, and its line
    // break makes 19 before the NUL.
    LPCWSTR Text;
};

// The records stand in ascending order of number, but the search doesn't rely on it, so a new one
// works at any position; keeping the order makes gaps and duplicates easy to see. Adjacent
// literals join into one string, which is how the longer texts span source lines, so a piece that
// ends in mid-sentence must keep its final space. A text may hold a line break in the middle as
// well as at the end, as ERROR_UNRECOGNIZED_VOLUME does. %1 and %2 are places for inserts and are
// stored as plain characters.
constexpr BASE_SYSTEM_MESSAGE BaseSystemMessages[] = {
    {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, u"Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_ACCESS, u"The access code is invalid.\r\n"},
    {ERROR_INVALID_DATA, u"The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_INVALID_DRIVE, u"The system cannot find the drive specified.\r\n"},
    {ERROR_NOT_SAME_DEVICE, u"The system cannot move the file to a different disk drive.\r\n"},
    {ERROR_NO_MORE_FILES, u"There are no more files.\r\n"},
    {ERROR_WRITE_PROTECT, u"The media is write protected.\r\n"},
    {ERROR_NOT_READY, u"The device is not ready.\r\n"},
    {ERROR_BAD_COMMAND, u"The device does not recognize the command.\r\n"},
    {ERROR_CRC, u"Data error (cyclic redundancy check).\r\n"},
    {ERROR_BAD_LENGTH, u"The program issued a command but the command length is incorrect.\r\n"},
    {ERROR_SECTOR_NOT_FOUND, u"The drive cannot find the sector requested.\r\n"},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {ERROR_HANDLE_EOF, u"Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, u"The request is not supported.\r\n"},
    {ERROR_BAD_NETPATH, u"The network path was not found.\r\n"},
    {ERROR_DEV_NOT_EXIST, u"The specified network resource or device is no longer available.\r\n"},
    {ERROR_BAD_NET_NAME, u"The network name cannot be found.\r\n"},
    {ERROR_FILE_EXISTS, u"The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended.\r\n"},
    {ERROR_BUFFER_OVERFLOW, u"The file name is too long.\r\n"},
    {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system.\r\n"},
    {ERROR_SEM_TIMEOUT, u"The semaphore timeout period has expired.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_INVALID_LEVEL, u"The system call level is not correct.\r\n"},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found.\r\n"},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid.\r\n"},
    {ERROR_BUSY, u"The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists.\r\n"},
    {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long.\r\n"},
    {ERROR_PIPE_BUSY, u"All pipe instances are busy.\r\n"},
    {ERROR_NO_DATA, u"The pipe is being closed.\r\n"},
    {ERROR_MORE_DATA, u"More data is available.\r\n"},
    {WAIT_TIMEOUT, u"The wait operation timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"No more data is available.\r\n"},
    {ERROR_DIRECTORY, u"The directory name is invalid.\r\n"},
    {ERROR_TOO_MANY_POSTS, u"Too many posts were made to a semaphore.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_INVALID_ADDRESS, u"Attempt to access invalid address.\r\n"},
    {ERROR_FS_DRIVER_REQUIRED,
     u"A volume has been accessed for which a file system driver is required that has not yet been loaded.\r\n"},
    {ERROR_OPERATION_ABORTED,
     u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {ERROR_IO_INCOMPLETE, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {ERROR_IO_PENDING, u"Overlapped I/O operation is in progress.\r\n"},
    {ERROR_NOACCESS, u"Invalid access to memory location.\r\n"},
    {ERROR_INVALID_FLAGS, u"Invalid flags.\r\n"},
    {ERROR_UNRECOGNIZED_VOLUME, u"The volume does not contain a recognized file system.\r\n"
                                u"Please make sure that all required file system drivers are loaded and that the "
                                u"volume is not corrupted.\r\n"},
    {ERROR_FILE_INVALID, u"The volume for a file has been externally altered so that the opened file is no longer "
                         u"valid.\r\n"},
    {ERROR_NO_TOKEN, u"An attempt was made to reference a token that does not exist.\r\n"},
    {ERROR_KEY_DELETED, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {ERROR_SHUTDOWN_IN_PROGRESS, u"A system shutdown is in progress.\r\n"},
    {ERROR_IO_DEVICE, u"The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, u"The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, u"Element not found.\r\n"},
    {ERROR_NO_MATCH, u"There was no match for the specified key in the index.\r\n"},
    {ERROR_REQUEST_ABORTED, u"The request was aborted.\r\n"},
    {ERROR_RETRY, u"The operation could not be completed. A retry should be performed.\r\n"},
    {ERROR_NO_IMPERSONATION_TOKEN, u"An attempt has been made to operate on an impersonation token by a thread that "
                                   u"is not currently impersonating a client.\r\n"},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client.\r\n"},
    {ERROR_INTERNAL_ERROR, u"An internal error occurred.\r\n"},
    {ERROR_FILE_CORRUPT, u"The file or directory is corrupted and unreadable.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES, u"Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired.\r\n"},
    {ERROR_INVALID_USER_BUFFER, u"The supplied user buffer is not valid for the requested operation.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND,
     u"The specified resource language ID cannot be found in the image file.\r\n"},
};

}  // namespace

// Returns the table's own string, not a copy: the caller must neither free nor change it. Inserts
// are left unfilled, so ERROR_BAD_EXE_FORMAT comes back still starting with "%1". The last error
// isn't touched, whether or not a text is found.
LPCWSTR BaseFindSystemMessage(DWORD MessageId) {
    // The reference avoids copying each record. A number that isn't in the table costs a pass over
    // all of it.
    for (const BASE_SYSTEM_MESSAGE& message : BaseSystemMessages) {
        // Only the exact number matches: 5 (ERROR_ACCESS_DENIED) finds its text, while the same
        // error wrapped as the HRESULT 0x80070005 doesn't. Zero is an ordinary key here, since
        // ERROR_SUCCESS has a record.
        if (message.MessageId == MessageId) return message.Text;
    }
    // NULL means that the table has no record for the number; callers must test for it before
    // reading the text.
    return NULL;
}
