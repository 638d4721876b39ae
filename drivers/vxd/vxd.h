#pragma once
/* The packet filter engine's own interface. The host calls these on its dispatcher thread, one
 * call at a time, after VxdShell_Control(VXD_MSG_DEVICE_INIT) succeeded and before
 * VxdShell_Control(VXD_MSG_SYSTEM_EXIT). Adapters are named by their number (0..9999, from the
 * adapter's configuration name). Functions returning a result code return VXD_OK or one of the
 * VXD_ERR_ codes of vxd_records.h and leave the engine unchanged on failure unless stated. */

#include <stddef.h>
#include <stdint.h>

#include "protocol/engine/vxd_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Shell: control messages, settings, clock. */
#define VXD_MSG_SYS_CRITICAL_INIT 0u
#define VXD_MSG_DEVICE_INIT 1u
#define VXD_MSG_INIT_COMPLETE 2u
#define VXD_MSG_SYS_VM_TERMINATE 4u
#define VXD_MSG_SYSTEM_EXIT 5u
#define VXD_MSG_SYS_CRITICAL_EXIT 6u
#define VXD_MSG_VM_TERMINATE 10u
#define VXD_MSG_DYNAMIC_INIT 27u
#define VXD_MSG_DYNAMIC_EXIT 28u

/* Runs one control message; 0 on success. DEVICE_INIT fails when the name and address tables
 * cannot be allocated even at their default sizes or when a hook cannot be installed; the engine
 * then holds nothing. Every message not listed succeeds and does nothing. */
uint32_t VxdShell_Control(uint32_t message);

#define VXD_REG_KEY "SYSTEM\\CurrentControlSet\\Services\\VxD\\Velmora"
#define VXD_ICS_KEY "SYSTEM\\CurrentControlSet\\Services\\ICSharing\\Settings\\General"

typedef struct VxdSettings {
    uint32_t host_name_slots;  /* size of the host-name table in use */
    uint32_t address_slots;    /* size of the address table in use */
    uint32_t max_filters;      /* rules per table */
    uint32_t tcp_idle_ms;      /* idle time-out of established connections */
    uint32_t windows_kind;     /* 1 Windows 95, 2 Windows 98, 3 Windows ME */
    uint32_t packet_area;      /* offset of the engine's 8 bytes in a packet's private area */
    char trapped_protocol[16]; /* "MSTCP" or "ICSHAREP" */
} VxdSettings;
/* Copies the settings in force (zeroes before DEVICE_INIT). */
void VxdShell_GetSettings(VxdSettings* out);

/* Sets the wall clock's hour and minute; the minute moves on when the real clock's seconds wrap. */
void VxdShell_SetClock(uint32_t hour, uint32_t minute);
/* Reads the wall clock: hour, minute and the date computed at the last hour change. */
void VxdShell_GetClock(uint32_t* hour, uint32_t* minute, uint32_t* year, uint32_t* month,
                       uint32_t* day);

/* --- Adapters. */
/* Writes a count byte and then the numbers of the adapters whose open completed (at most
 * size - 1 of them); returns the bytes written, 0 when size is 0. */
uint32_t VxdAdapter_ListNumbers(uint8_t* out, uint32_t size);
/* Sets the adapter's local addresses and masks (at most 16) and its flags word (0x2000: no
 * logging and no connection tracking). Returns VXD_ERR_NOT_FOUND for an unknown adapter. */
uint32_t VxdAdapter_SetAddresses(uint32_t adapter, uint32_t count, const uint32_t* addresses,
                                 const uint32_t* masks, uint32_t flags);
/* Inspection mode for unsolicited inbound TCP: 0 off, 1 drop and report, 2 drop. */
uint32_t VxdAdapter_SetInspectionMode(uint32_t adapter, uint8_t mode);
/* Reporting of new local addresses (log code 202) instead of learning them. */
uint32_t VxdAdapter_SetAddressReporting(uint32_t adapter, uint8_t on);
/* Registers (nonzero ring) or removes (0, by the owner) the adapter's alert ring. */
uint32_t VxdAdapter_SetAlertRing(uint32_t adapter, uint32_t ring, uint32_t thread,
                                 uint32_t process);
/* Copies the local addresses (at most 16) and returns their count; 0 for an unknown adapter. */
uint32_t VxdAdapter_GetAddresses(uint32_t adapter, uint32_t* addresses, uint32_t* masks);

/* --- Rule tables (table 0 inbound, table 1 outbound). thread and process are the caller's. */
/* Adds or replaces a rule from a rule record of exactly its computed length. */
uint32_t VxdRules_Add(const uint8_t* record, uint32_t length, uint32_t thread, uint32_t process);
/* Replaces a rule by id (record mode bit 0 set: lists and ring too; clear: body and state). */
uint32_t VxdRules_Edit(const uint8_t* record, uint32_t length, uint32_t thread, uint32_t process);

#define VXD_OP_DELETE 0u
#define VXD_OP_DEACTIVATE 1u
#define VXD_OP_ACTIVATE 2u
#define VXD_OP_SUSPEND 3u
/* One rule by id (inbound table first), only when the caller owns it; a missing id is VXD_OK. */
uint32_t VxdRules_ByIdOp(uint32_t adapter, uint32_t id, uint32_t op, uint32_t thread,
                         uint32_t process);
/* Every rule the caller owns, both tables. */
uint32_t VxdRules_OwnerOp(uint32_t adapter, uint32_t op, uint32_t thread, uint32_t process);
/* Deletes every rule without the permanent flag. */
uint32_t VxdRules_Purge(uint32_t adapter);
uint32_t VxdRules_DeleteKind(uint32_t adapter, uint8_t kind);
uint32_t VxdRules_SetKind4State(uint32_t adapter, uint8_t state);
uint32_t VxdRules_SetKind4Capture(uint32_t adapter, uint8_t target);
uint32_t VxdRules_SuspendAppFilters(uint32_t adapter);
uint32_t VxdRules_ResumeAppFilters(uint32_t adapter);
/* Replaces a rule's application ports and its address list (see the add-list control code). */
uint32_t VxdRules_AddFilterList(uint32_t adapter, uint32_t id, uint16_t port_count,
                                const uint16_t* ports, uint16_t address_count,
                                const uint32_t* addresses);
/* Empties one table (0 or 1) or both (2). */
uint32_t VxdRules_Clear(uint32_t adapter, uint32_t table);
/* Size of the rule's record, 0 when absent. */
uint32_t VxdRules_GetFilterSize(uint32_t adapter, uint32_t id);
/* Writes the rule's record into out; returns its size, or 0 when absent or out is too small. */
uint32_t VxdRules_CopyOut(uint32_t adapter, uint32_t id, uint8_t* out, uint32_t size);
/* Size of a table export (request bit 7: application rules without their lists); 0 for a bad
 * table. */
uint32_t VxdRules_ExportSize(uint32_t adapter, uint8_t request);
/* Writes the table export; returns its size, or 0 when out is too small or the table is bad. */
uint32_t VxdRules_Export(uint32_t adapter, uint8_t request, uint8_t* out, uint32_t size);
/* Replaces a whole table from an export record of length bytes. Records are taken in order while
 * slots remain; returns VXD_OK when every record was taken, else the number refused. */
uint32_t VxdRules_Import(const uint8_t* record, uint32_t length, uint32_t thread, uint32_t process);
/* Writes u8 adapter, u8 table, u16 count and the ids in table order; returns bytes written. */
uint32_t VxdRules_ListIds(uint32_t adapter, uint8_t table, uint8_t* out, uint32_t size);
/* Runs the schedules of every rule against the wall clock's hour. */
void VxdRules_EvaluateSchedules(void);
/* State of a rule (255 when absent). */
uint8_t VxdRules_GetState(uint32_t adapter, uint8_t table, uint32_t id);

/* --- Connection tracking. buffer names a client buffer (see VxdClient_ResolveBuffer). */
uint32_t VxdConn_Attach(uint32_t adapter, uint32_t buffer, uint32_t owner_key,
                        uint32_t owner_process);
uint32_t VxdConn_Detach(uint32_t adapter, uint32_t owner_key, uint32_t owner_process);
uint32_t VxdConn_SetTracking(uint32_t adapter, uint8_t mode, uint32_t owner_key,
                             uint32_t owner_process);
/* Copies the bank named by the selector as 749-byte snapshot slots; returns the bytes written
 * (capacity x 749) or 0. */
uint32_t VxdConn_Read(uint32_t adapter, uint32_t owner_key, uint32_t owner_process, uint8_t* out,
                      uint32_t size);
/* Number of live connections of the adapter. */
uint32_t VxdConn_LiveCount(uint32_t adapter);

/* --- Statistics and port meters. */
#define VXD_COUNTERS 21u
/* Copies the 21 counters (inbound and outbound packets, allowed, blocked, captured,
 * captured-and-dropped, bytes of each, unsolicited drops); VXD_ERR_NOT_FOUND for no adapter. */
uint32_t VxdStats_GetCounters(uint32_t adapter, uint64_t counters[VXD_COUNTERS]);
/* Adds or replaces the meter of a port (33-byte meter record). */
uint32_t VxdStats_AddPortMeter(uint32_t adapter, const uint8_t meter[VXD_METER_SIZE],
                               uint32_t thread, uint32_t process);
/* Byte counter of the port's meter (0 when none). */
uint64_t VxdStats_QueryPortMeter(uint32_t adapter, uint16_t port);

/* --- Capture rings. */
/* A capture ring the adapter's capture rules write into: its client buffer, the records it can
 * still take before it is full, and its read index (which only its reader moves). */
typedef struct VxdCaptureRoom {
    uint32_t ring;
    uint32_t room;
    uint32_t read;
} VxdCaptureRoom;
#define VXD_CAPTURE_WATCH 4u
/* Fills at most max entries with the capture rings the adapter's frames were last captured into
 * (at most VXD_CAPTURE_WATCH, the most recent first; rings whose buffer went are left out); returns
 * how many. A frame is written into each ring at most twice (a capture and a capture-and-drop
 * rule), so a host that hands the engine a frame only while every ring has room for two loses no
 * capture to a full ring. */
uint32_t VxdRing_CaptureRooms(uint32_t adapter, VxdCaptureRoom* out, uint32_t max);

#ifdef __cplusplus
}
#endif
