// Memory manager: what a file system asks of a stream's data and image sections before it
// deletes, truncates, purges or shares the stream.
#pragma once

#include "io.h"

typedef enum _MMFLUSH_TYPE { MmFlushForDelete, MmFlushForWrite } MMFLUSH_TYPE;

NT_EXTERN_C_BEGIN

// FALSE while an image view of the stream is mapped; otherwise the image section goes.
BOOLEAN MmFlushImageSection(PSECTION_OBJECT_POINTERS SectionObjectPointer, MMFLUSH_TYPE FlushType);
// FALSE while a cache map (which holds the dirty data), an MDL or an image view uses the
// stream; otherwise its sections go.
BOOLEAN MmForceSectionClosed(PSECTION_OBJECT_POINTERS SectionObjectPointer, BOOLEAN DelayClose);
// FALSE while an image view is mapped, or an MDL holds a page at or past the new size.
BOOLEAN MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS SectionPointer, PLARGE_INTEGER NewFileSize);

// The writable views of the stream's data section that processes have mapped (from 6.1).
ULONG MmDoesFileHaveUserWritableReferences(PSECTION_OBJECT_POINTERS SectionPointer);

NT_EXTERN_C_END
