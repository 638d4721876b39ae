// Records which process makes each IPv4 connect() and each IPv4 datagram send to an address: the
// socket's cookie (the number sock_diag reports for it) maps to the calling process's id, as the
// kernel's initial pid namespace numbers it. The call always goes on: the program only records,
// so a host that ends without detaching it changes no call's result.
//
// Built with clang -target bpf at build time and embedded in the host (socket_callers.cc).
#include <linux/bpf.h>
// After the kernel's header, whose types its helpers' declarations use.
#include <bpf/bpf_helpers.h>

// Least recently written entries go first, so the map stays bounded whoever makes the calls.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u32);
} callers SEC(".maps");

static __always_inline int Record(void* context) {
    __u64 cookie = bpf_get_socket_cookie(context);
    __u32 pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    bpf_map_update_elem(&callers, &cookie, &pid, BPF_ANY);
    return 1;  // the call goes on
}

SEC("cgroup/connect4")
int record_connect4(struct bpf_sock_addr* context) { return Record(context); }

SEC("cgroup/sendmsg4")
int record_sendmsg4(struct bpf_sock_addr* context) { return Record(context); }

char LICENSE[] SEC("license") = "GPL";
