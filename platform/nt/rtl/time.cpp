// Calendar fields and system times: 100 ns units since 1601-01-01 00:00:00 in the Gregorian
// calendar.
#include "ntos.h"

namespace {

constexpr LONGLONG RtlpTicksPerMillisecond = 10000;
constexpr LONGLONG RtlpMillisecondsPerDay = 86400000;
constexpr SHORT RtlpFirstYear = 1601;

BOOLEAN RtlpIsLeapYear(LONG Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

LONG RtlpDaysInMonth(LONG Year, LONG Month) {
    static const UCHAR Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return Month == 2 && RtlpIsLeapYear(Year) ? 29 : Days[Month - 1];
}

// Days from 1601-01-01 to the first of January of Year.
LONGLONG RtlpDaysBeforeYear(LONG Year) {
    LONG years = Year - RtlpFirstYear;
    return (LONGLONG)years * 365 + years / 4 - years / 100 + years / 400;
}

BOOLEAN RtlpFieldsAreValid(const TIME_FIELDS& Fields) {
    if (Fields.Year < RtlpFirstYear || Fields.Month < 1 || Fields.Month > 12) return FALSE;
    if (Fields.Day < 1 || Fields.Day > RtlpDaysInMonth(Fields.Year, Fields.Month)) return FALSE;
    return Fields.Hour >= 0 && Fields.Hour < 24 && Fields.Minute >= 0 && Fields.Minute < 60 && Fields.Second >= 0 &&
           Fields.Second < 60 && Fields.Milliseconds >= 0 && Fields.Milliseconds < 1000;
}

}  // namespace

// The weekday is not read; FALSE for a date or time that does not exist.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time) {
    if (!RtlpFieldsAreValid(*TimeFields)) return FALSE;
    LONGLONG days = RtlpDaysBeforeYear(TimeFields->Year);
    for (LONG month = 1; month < TimeFields->Month; month++) days += RtlpDaysInMonth(TimeFields->Year, month);
    days += TimeFields->Day - 1;
    LONGLONG milliseconds = days * RtlpMillisecondsPerDay + TimeFields->Hour * 3600000LL +
                            TimeFields->Minute * 60000LL + TimeFields->Second * 1000LL + TimeFields->Milliseconds;
    Time->QuadPart = milliseconds * RtlpTicksPerMillisecond;
    return TRUE;
}
