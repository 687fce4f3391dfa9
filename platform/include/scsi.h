// SCSI commands, statuses and fixed-format sense data, as the disk class driver and a port
// driver exchange them in an SRB's CDB and sense buffer.
#pragma once

#include <srb.h>

#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_READ_CAPACITY16 0x9E

#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02

#define MODE_SENSE_RETURN_ALL 0x3F
#define MODE_PAGE_CACHING 0x08

#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A

// Fixed-format sense data, 18 bytes.
typedef struct _SENSE_DATA {
    UCHAR ErrorCode : 7;
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    UCHAR Information[4];
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;

#define SENSE_BUFFER_SIZE sizeof(SENSE_DATA)
