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
// by its name, size and verification state: "verified", "FAILS VERIFICATION", or "not guarded" in
// a store that keeps no integrity table (the service's own stores). kStatusUnavailable when the
// file cannot be opened; 0 otherwise, also when single streams cannot be read (they are reported
// in the output).
[[nodiscard]] Status DumpStore(std::string_view file, std::ostream& out);

// The store a command-line argument names: an argument with a "/" is a path; a bare name that
// names a file of the current folder is that file (as an absolute path); any other bare name
// stays a name of the home folder.
[[nodiscard]] std::string StoreFromArgument(std::string_view argument);

// Why the store cannot be read, in words for a person: missing, empty, not a store or damaged,
// written in a newer format, not readable for this user; empty when it opens.
[[nodiscard]] std::string DescribeUnreadableStore(std::string_view file);

}  // namespace nfx::storage
