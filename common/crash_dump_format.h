#pragma once
// "nfxmem.dmp": the crash dump. Little-endian records, each a 16-byte header followed by its
// payload, after an 8-byte file signature "NFXDMP01":
//   kind 1  exception: signal, si_code, exception code, thread id, fault address (u32 x4, u64)
//   kind 2  registers: the 23 general registers of the x86-64 machine context (u64 each)
//   kind 3  memory: start address (u64) followed by the bytes read there (code bytes, stack)
//   kind 4  text: the process's /proc/self/maps
// A reader takes the records in order and stops at the first header whose size runs past the
// end of the file.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nfx::common {

inline constexpr char kDumpSignature[8] = {'N', 'F', 'X', 'D', 'M', 'P', '0', '1'};

enum class DumpRecordKind : std::uint32_t {
    kException = 1,
    kRegisters = 2,
    kMemory = 3,
    kText = 4
};

struct DumpRecordHeader {
    std::uint32_t kind;
    std::uint32_t reserved;
    std::uint64_t size;  // payload bytes after this header
};
static_assert(sizeof(DumpRecordHeader) == 16 && offsetof(DumpRecordHeader, size) == 8);
static_assert(std::is_trivially_copyable_v<DumpRecordHeader>);

struct DumpException {
    std::uint32_t signal_number;
    std::int32_t signal_code;
    std::uint32_t exception_code;
    std::uint32_t thread_id;
    std::uint64_t fault_address;
};
static_assert(sizeof(DumpException) == 24 && offsetof(DumpException, fault_address) == 16);
static_assert(std::is_trivially_copyable_v<DumpException>);

}  // namespace nfx::common
