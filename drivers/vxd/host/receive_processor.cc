#include "drivers/vxd/host/receive_processor.h"

#include <linux/bpf.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace nfx::vxd {
namespace {

long Bpf(int command, bpf_attr& attr) { return syscall(SYS_bpf, command, &attr, sizeof attr); }

bpf_insn Insn(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
              std::int32_t imm) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst & 0xF;
    insn.src_reg = src & 0xF;
    insn.off = off;
    insn.imm = imm;
    return insn;
}

}  // namespace

std::unique_ptr<ReceiveProcessor> ReceiveProcessor::Attach(int fd) {
    // One 32-bit word in an array map that can be mapped into this process.
    bpf_attr map{};
    map.map_type = BPF_MAP_TYPE_ARRAY;
    map.key_size = sizeof(std::uint32_t);
    map.value_size = sizeof(std::uint32_t);
    map.max_entries = 1;
    map.map_flags = BPF_F_MMAPABLE;
    const int map_fd = static_cast<int>(Bpf(BPF_MAP_CREATE, map));
    if (map_fd < 0) return nullptr;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
    if (mapped == MAP_FAILED) {
        close(map_fd);
        return nullptr;
    }
    auto probe = std::unique_ptr<ReceiveProcessor>(new ReceiveProcessor);
    probe->word_ = static_cast<std::uint32_t*>(mapped);
    probe->mapped_ = page;
    __atomic_store_n(probe->word_, 0xFFFFFFFFu, __ATOMIC_RELAXED);
    // r0 = the processor; r1 = the map's word; *(u32 *)r1 = r0; return 0xFFFFFFFF (the frame
    // whole: a socket filter returns how many of the frame's bytes to keep).
    const std::array<bpf_insn, 6> program = {
        Insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_smp_processor_id),
        Insn(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_VALUE, 0, map_fd),
        Insn(0, 0, 0, 0, 0),  // the upper half of the load: the word's offset in the value, 0
        Insn(BPF_STX | BPF_MEM | BPF_W, 1, 0, 0, 0),
        Insn(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, -1),
        Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    static constexpr char kLicense[] = "GPL";
    bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    load.insns = reinterpret_cast<std::uint64_t>(program.data());
    load.insn_cnt = program.size();
    load.license = reinterpret_cast<std::uint64_t>(kLicense);
    const int program_fd = static_cast<int>(Bpf(BPF_PROG_LOAD, load));
    // The program holds the map and the socket the program: both descriptors go once attached.
    close(map_fd);
    if (program_fd < 0) return nullptr;
    const bool attached =
        setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &program_fd, sizeof program_fd) == 0;
    close(program_fd);
    if (!attached) return nullptr;
    return probe;
}

ReceiveProcessor::~ReceiveProcessor() {
    if (word_ != nullptr) munmap(word_, mapped_);
}

int ReceiveProcessor::Latest() const {
    const std::uint32_t processor = __atomic_load_n(word_, __ATOMIC_RELAXED);
    return processor == 0xFFFFFFFFu ? -1 : static_cast<int>(processor);
}

}  // namespace nfx::vxd
