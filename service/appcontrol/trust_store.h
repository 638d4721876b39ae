#pragma once
// The service's side of the application trust store: trust records made from program files, and
// their batched writes into the list "Default Trusted" of the trust store file.
//
// Writes are batched because each one reopens the store, merges the whole list and recomputes
// its integrity digest: a write starts when a record is queued while 39 others wait, or when 5
// minutes have passed since the previous write started; the rest waits for the next record,
// StartTrustStoreWrite or FlushTrustStore. A failed write puts its records back in front of newer
// ones. A person's "always" answer is written at once (StartTrustStoreWrite), so that a service
// that ends without its stop (killed, or the machine's power lost) does not ask again.
//
// Locks: the writer lock makes writes one at a time and is always taken before the pending lock
// (also by FlushTrustStore), so a flush and a writer thread never wait on each other in a cycle.
// The repository's lock A is taken under neither. Any thread may call every function.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/appcontrol/app_messages.h"
#include "storage/records/fixed_records.h"

namespace nfx::appcontrol {

inline constexpr std::uint8_t kKindProgram = 0;
inline constexpr std::uint8_t kKindComponent = 1;
inline constexpr std::size_t kTrustBatchRecords = 40;
inline constexpr std::uint64_t kTrustBatchMs = 300'000;

// Builds a record from an event-shaped message (name, text and digest describe the file): name,
// path, key, state, kind, the version resource's texts and the file's last-write time ("%04d/
// %02d/%02d %02d:%02d:%02d AM"). False without a repository.
[[nodiscard]] bool MakeTrustRecord(std::uint8_t kind, std::uint8_t state,
                                   const DriverMessage& source, storage::TrustRecord& out);
// The file-time text of a local time on the 12-hour clock.
[[nodiscard]] std::string FormatFileTime(int year, int month, int day, int hour, int minute,
                                         int second);

// Makes the record, puts it in the repository's trusted set and queues it for writing.
void AddTrustItem(std::uint8_t kind, std::uint8_t state, const DriverMessage& source);
void QueueTrustStoreWrite(const storage::TrustRecord& record);
// Writes every pending record; true when nothing was pending or the write succeeded.
bool TrustStoreWriter();
// Starts a write of every pending record on a thread of its own, now.
void StartTrustStoreWrite();
bool FlushTrustStore();
// Loads the stored list into the repository's trusted set (plus the kept records).
void LoadTrustStore();

// Test seams: the number of pending records, and waiting for a started writer thread to end.
[[nodiscard]] std::size_t PendingTrustRecords();
void WaitForTrustWriters();
void ResetTrustStoreForTesting();

}  // namespace nfx::appcontrol
