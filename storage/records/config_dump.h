#pragma once
// A readable form of every configuration stream, record by record, for administrators (the tool
// nfxcfgdump) and for tests.

#include <ostream>
#include <span>
#include <string_view>

#include "storage/records/stream_store.h"

namespace nfx::storage {

// Writes the records of one stream, chosen by its name ("adap_1.agp", "ichu1000.dat", "x.uct",
// ...). Streams of unknown names are shown as bytes. Never reads beyond `bytes`.
void DumpStream(std::string_view stream_name, std::span<const std::uint8_t> bytes,
                std::ostream& out);

// Writes every stream of a compound file (a bare name is a file of the home folder), each headed
// by its name, size and verification state. kStatusUnavailable when the file cannot be opened; 0
// otherwise, also when single streams cannot be read (they are reported in the output).
[[nodiscard]] Status DumpStore(std::string_view file, std::ostream& out);

}  // namespace nfx::storage
