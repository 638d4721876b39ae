#pragma once
// Sealed streams of the service's stores (feature controls, traffic meters): the first 4 bytes of
// the stream hold the keyed CRC (byte-stream kind 3, protocol/reports/keyed_crc.h) of the rest,
// most significant byte first. Failures are written to the service log under the source name
// "filecrc".
//
// The stream is used by the calling thread alone (it holds the store).

#include "protocol/reports/keyed_crc.h"
#include "storage/storage_file.h"

namespace nfx::host {

// Seals a stream whose first 4 bytes are reserved for the checksum: computes the checksum of the
// bytes behind them and writes it over them, leaving the stream positioned at its start. False
// after a logged failure; a stream shorter than 4 bytes has no room for the checksum and is
// refused unchanged.
[[nodiscard]] bool NFXSetFileCRC(storage::StorageStream& stream, const CrcKeys& keys);

// True when the stored checksum matches the rest of the stream. A stream below 5 bytes fails
// without being read. After the comparison the stream is positioned at its start.
[[nodiscard]] bool NFXVerifyFileCRC(storage::StorageStream& stream, const CrcKeys& keys);

}  // namespace nfx::host
