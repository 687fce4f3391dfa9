// Names of the Plug and Play and power codes that the dispatch traces print; each code
// indexes its list directly.
#include "tracename.h"

namespace {

// Taking the array by reference lets the compiler supply its length, so the bound follows a list
// that grows or shrinks. The result is a name from the list or Unknown, never NULL as long as
// Unknown is not, so callers can print it with %s unchecked.
template <size_t N>
PCSTR NameAt(PCSTR const (&Names)[N], ULONG Code, PCSTR Unknown) {
    // The bound must be tested first, as it guards the read of Names[Code]. Code is unsigned, so
    // one comparison is enough. With the 25 Plug and Play names, 0x19 fails the bound, and 0x0E
    // passes it but finds NULL; both give Unknown.
    if (Code >= N || Names[Code] == NULL) return Unknown;
    return Names[Code];
}

// The position is the code: SET_POWER must stay at 2 and QUERY_POWER at 3. An entry put in between
// would rename all that follow.
PCSTR const PowerMinorNames[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                 "IRP_MN_QUERY_POWER"};

// The closing PowerSystemMaximum is named too, so the fallback begins at 8.
PCSTR const SystemPowerStateNames[] = {"PowerSystemUnspecified", "PowerSystemWorking",   "PowerSystemSleeping1",
                                       "PowerSystemSleeping2",   "PowerSystemSleeping3", "PowerSystemHibernate",
                                       "PowerSystemShutdown",    "PowerSystemMaximum"};

// As above, the maximum has a name of its own; 6 is the first value without one.
PCSTR const DevicePowerStateNames[] = {"PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1",
                                       "PowerDeviceD2",          "PowerDeviceD3", "PowerDeviceMaximum"};

// 0x0E was never given a meaning.
PCSTR const PnpMinorNames[] = {"IRP_MN_START_DEVICE",
                               "IRP_MN_QUERY_REMOVE_DEVICE",
                               "IRP_MN_REMOVE_DEVICE",
                               "IRP_MN_CANCEL_REMOVE_DEVICE",
                               "IRP_MN_STOP_DEVICE",
                               "IRP_MN_QUERY_STOP_DEVICE",
                               "IRP_MN_CANCEL_STOP_DEVICE",
                               "IRP_MN_QUERY_DEVICE_RELATIONS",
                               "IRP_MN_QUERY_INTERFACE",
                               "IRP_MN_QUERY_CAPABILITIES",
                               "IRP_MN_QUERY_RESOURCES",
                               "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
                               "IRP_MN_QUERY_DEVICE_TEXT",
                               "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
                               NULL,
                               "IRP_MN_READ_CONFIG",
                               "IRP_MN_WRITE_CONFIG",
                               "IRP_MN_EJECT",
                               "IRP_MN_SET_LOCK",
                               "IRP_MN_QUERY_ID",
                               "IRP_MN_QUERY_PNP_DEVICE_STATE",
                               "IRP_MN_QUERY_BUS_INFORMATION",
                               "IRP_MN_DEVICE_USAGE_NOTIFICATION",
                               "IRP_MN_SURPRISE_REMOVAL",
                               "IRP_MN_QUERY_LEGACY_BUS_INFORMATION"};

// Power relations (2) are not among the named types.
PCSTR const RelationTypeNames[] = {"BusRelations", "EjectionRelations", NULL, "RemovalRelations",
                                   "TargetDeviceRelation"};

// Ends at 4, so BusQueryContainerID (5) gets the fallback.
PCSTR const QueryIdTypeNames[] = {"BusQueryDeviceID", "BusQueryHardwareIDs", "BusQueryCompatibleIDs",
                                  "BusQueryInstanceID", "BusQueryDeviceSerialNumber"};

}  // namespace

// Like the look-ups below, it returns a string literal: nothing is allocated or locked, the caller
// frees nothing, and the pointer stays valid while the module is loaded.
PCSTR StorLibPowerMinorName(ULONG MinorFunction) {
    return NameAt(PowerMinorNames, MinorFunction, "unknown_power_irp");
}

PCSTR StorLibSystemPowerStateName(ULONG State) {
    return NameAt(SystemPowerStateNames, State, "UnKnown System Power State");
}

PCSTR StorLibDevicePowerStateName(ULONG State) {
    return NameAt(DevicePowerStateNames, State, "UnKnown Device Power State");
}

PCSTR StorLibPnpMinorName(ULONG MinorFunction) { return NameAt(PnpMinorNames, MinorFunction, "unknown_pnp_irp"); }

PCSTR StorLibRelationTypeName(ULONG Type) { return NameAt(RelationTypeNames, Type, "UnKnown Relation"); }

// Takes a plain ULONG, so any value may be passed, even MAXULONG, which gives the fallback.
PCSTR StorLibQueryIdTypeName(ULONG Type) { return NameAt(QueryIdTypeNames, Type, "UnKnown ID"); }
