/* libnfxtdi_preload.so: reports a program's IPv4 stream connects, listens and accepts, its binds
 * and its IPv4 datagram sends (with an address, and the first send to each peer of a connected
 * datagram socket, by send, write or writev alike) to the TDI filter host and lets each go on only
 * when the driver allows it (LD_PRELOAD). A bind and an accept are made first and reported with the
 * ends they took; a denied bind fails with EACCES (the socket stays bound), a denied accept's
 * connection is closed and the call fails with EACCES. An IPv4-mapped IPv6 address counts as the
 * IPv4 one it holds.
 *
 * The host's feed socket is $NFX_TDI_FEED, else "nfxlsp.feed" (the layered provider's queue,
 * served while the service has it open on the Windows 9x profiles) or "nfxtdi.feed" (the TDI
 * filter host) in the run folder of $NFX_STATE_ROOT, else of the installed system. The same code
 * is the program side of the layered provider nfxlsp.dll (lsp_provider.cc). Without a host the
 * calls go on unreported, as
 * they would on a system without the driver. A denied connect fails with ECONNREFUSED (EACCES
 * when the driver refused with access denied), a denied listen or send with EACCES. Descriptors
 * reported are reported again at their close.
 *
 * Threads: any; a call waiting for a verdict holds its own feed connection and no lock, so the
 * program's other threads (and a child it forks) go on meanwhile. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/hop_stamps.h"
#include "protocol/appcontrol/app_messages.h"

#define PRELOAD_TRACKED 4096 /* descriptors whose close is reported */
#define PRELOAD_CHANNELS 32  /* idle feed connections kept for the next calls */
#define STATUS_CONNECTION_REFUSED_CODE ((int32_t)0xC0000236u)
#define STATUS_ACCESS_DENIED_CODE ((int32_t)0xC0000022u)

static int (*real_connect)(int, const struct sockaddr*, socklen_t);
static int (*real_bind)(int, const struct sockaddr*, socklen_t);
static int (*real_listen)(int, int);
static int (*real_accept4)(int, struct sockaddr*, socklen_t*, int);
static ssize_t (*real_send)(int, const void*, size_t, int);
static ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr*, int);
static int (*real_sendmmsg)(int, struct mmsghdr*, unsigned int, int);
static int (*real_close)(int);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static int (*real_socket)(int, int, int);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static pthread_once_t resolve_once = PTHREAD_ONCE_INIT;

/* Each call that waits for the driver takes a feed connection of its own for one request and its
 * reply, so a call held for a verdict holds nothing that another thread needs. No lock is taken:
 * the idle connections sit in slots (descriptor + 1, 0 empty) taken and given back by atomic
 * exchange. They belong to the process named in channels_owner: a child of fork() finds another
 * pid there, closes its copies of its parent's idle connections and opens its own, so it never
 * reads an answer meant for its parent. */
static _Atomic int idle_channels[PRELOAD_CHANNELS];
static _Atomic pid_t channels_owner;
static _Atomic unsigned char tracked[PRELOAD_TRACKED];
/* A connected datagram socket's peer already reported ((address << 16 | port) + 1; 0 none). */
static _Atomic uint64_t reported_peer[PRELOAD_TRACKED];
/* Descriptors that may name a datagram socket (opened or connected here, held at start, or
 * copied from one of those): their write() and writev() are sends to the connected peer and are
 * looked at; every other descriptor's writes go straight on. A mark left on a descriptor reused for
 * a file costs one look. Descriptors from PRELOAD_TRACKED up are always looked at. */
static _Atomic unsigned char datagram_marked[PRELOAD_TRACKED];

/* The C library's function: the next definition after this library, or (loaded with dlopen, as
 * the service loads the provider, where the C library comes before it) the first one. */
static void* NextSymbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    return symbol != NULL ? symbol : dlsym(RTLD_DEFAULT, name);
}

static void Resolve(void) {
    /* Function pointers from dlsym are copied, not cast, from the object pointer it returns. */
    void* symbol = NextSymbol("connect");
    memcpy(&real_connect, &symbol, sizeof symbol);
    symbol = NextSymbol("bind");
    memcpy(&real_bind, &symbol, sizeof symbol);
    symbol = NextSymbol("listen");
    memcpy(&real_listen, &symbol, sizeof symbol);
    symbol = NextSymbol("accept4");
    memcpy(&real_accept4, &symbol, sizeof symbol);
    symbol = NextSymbol("send");
    memcpy(&real_send, &symbol, sizeof symbol);
    symbol = NextSymbol("sendto");
    memcpy(&real_sendto, &symbol, sizeof symbol);
    symbol = NextSymbol("sendmsg");
    memcpy(&real_sendmsg, &symbol, sizeof symbol);
    symbol = NextSymbol("sendmmsg");
    memcpy(&real_sendmmsg, &symbol, sizeof symbol);
    symbol = NextSymbol("close");
    memcpy(&real_close, &symbol, sizeof symbol);
    symbol = NextSymbol("write");
    memcpy(&real_write, &symbol, sizeof symbol);
    symbol = NextSymbol("writev");
    memcpy(&real_writev, &symbol, sizeof symbol);
    symbol = NextSymbol("socket");
    memcpy(&real_socket, &symbol, sizeof symbol);
    symbol = NextSymbol("dup");
    memcpy(&real_dup, &symbol, sizeof symbol);
    symbol = NextSymbol("dup2");
    memcpy(&real_dup2, &symbol, sizeof symbol);
    symbol = NextSymbol("dup3");
    memcpy(&real_dup3, &symbol, sizeof symbol);
}

/* The feed socket named file_name in the run folder (or $NFX_TDI_FEED, whatever the name). */
static int FeedPath(const char* file_name, char* path, size_t size) {
    const char* explicit_path = getenv("NFX_TDI_FEED");
    const char* root = getenv("NFX_STATE_ROOT");
    int n;
    if (explicit_path != NULL && explicit_path[0] != '\0') {
        n = snprintf(path, size, "%s", explicit_path);
    } else if (root != NULL && root[0] != '\0') {
        n = snprintf(path, size, "%s/run/%s", root, file_name);
    } else {
        n = snprintf(path, size, "/run/nfx/%s", file_name);
    }
    return n > 0 && (size_t)n < size;
}

static int OpenFeed(const char* file_name) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (!FeedPath(file_name, address.sun_path, sizeof address.sun_path)) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (real_connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        real_close(fd);
        return -1;
    }
    return fd;
}

/* A new connection to the layered provider's feed socket, else the TDI host's: its descriptor,
 * or -1. */
static int OpenChannel(void) {
    const int fd = OpenFeed("nfxlsp.feed");
    return fd >= 0 ? fd : OpenFeed("nfxtdi.feed");
}

/* An idle connection of this process, else a new one; -1 when the host cannot be reached. */
static int TakeChannel(void) {
    const pid_t self = getpid();
    if (atomic_load(&channels_owner) != self && atomic_exchange(&channels_owner, self) != self) {
        for (int i = 0; i < PRELOAD_CHANNELS; ++i) {
            const int held = atomic_exchange(&idle_channels[i], 0);
            if (held != 0) real_close(held - 1);
        }
    }
    for (int i = 0; i < PRELOAD_CHANNELS; ++i) {
        const int held = atomic_exchange(&idle_channels[i], 0);
        if (held != 0) return held - 1;
    }
    return OpenChannel();
}

/* Gives a connection back for the next call (closed when every slot is taken). */
static void GiveBackChannel(int fd) {
    if (atomic_load(&channels_owner) == getpid()) {
        for (int i = 0; i < PRELOAD_CHANNELS; ++i) {
            int empty = 0;
            if (atomic_compare_exchange_strong(&idle_channels[i], &empty, fd + 1)) return;
        }
    }
    real_close(fd);
}

/* Forgets an idle connection whose descriptor the program closes itself. */
static void ForgetChannel(int fd) {
    for (int i = 0; i < PRELOAD_CHANNELS; ++i) {
        int held = fd + 1;
        if (atomic_compare_exchange_strong(&idle_channels[i], &held, 0)) return;
    }
}

/* Sends one request and returns the driver's status (0 when no host answers). */
static int32_t Feed(NfxTdiFeedRequest* request) {
    NfxTdiFeedReply reply;
    int32_t status = 0;
    request->pid = (uint32_t)getpid();
    memset(request->image, 0, sizeof request->image);
    (void)prctl(PR_GET_NAME, request->image);
    request->image[sizeof request->image - 1] = '\0';
    const int channel = TakeChannel();
    if (channel < 0) return 0;
    ssize_t received = -1;
    NfxHop_Stamp("preload", 1);
    if (send(channel, request, sizeof *request, MSG_NOSIGNAL) == (ssize_t)sizeof *request) {
        do {
            received = recv(channel, &reply, sizeof reply, 0);
        } while (received < 0 && errno == EINTR);
    }
    NfxHop_Stamp("preload", 12);
    if (received != (ssize_t)sizeof reply) {
        real_close(channel);
        return 0;
    }
    status = reply.status;
    if (request->operation != NFX_FEED_CLOSE && request->socketKey < PRELOAD_TRACKED) {
        atomic_store(&tracked[request->socketKey], 1);
    }
    GiveBackChannel(channel);
    return status;
}

/* The IPv4 end point of an address (an IPv4-mapped IPv6 one counts): 1 when it has one. */
static int Ipv4EndPoint(const struct sockaddr* address, socklen_t length, uint32_t* ip,
                        uint16_t* port) {
    if (address == NULL) return 0;
    if (address->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in)) {
        struct sockaddr_in in;
        memcpy(&in, address, sizeof in);
        *ip = ntohl(in.sin_addr.s_addr);
        *port = ntohs(in.sin_port);
        return 1;
    }
    if (address->sa_family == AF_INET6 && length >= (socklen_t)sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 in6;
        memcpy(&in6, address, sizeof in6);
        if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return 0;
        uint32_t raw;
        memcpy(&raw, in6.sin6_addr.s6_addr + 12, sizeof raw);
        *ip = ntohl(raw);
        *port = ntohs(in6.sin6_port);
        return 1;
    }
    return 0;
}

static int SocketType(int fd) {
    int type = 0;
    socklen_t type_length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 ? type : 0;
}

/* Reports one call: the driver's status (0 go on). */
static int32_t Report(uint32_t operation, int fd, uint32_t ip, uint16_t port) {
    NfxTdiFeedRequest request;
    memset(&request, 0, sizeof request);
    request.operation = operation;
    request.socketKey = (uint32_t)fd;
    request.address = ip;
    request.port = port;
    return Feed(&request);
}

static int Denied(int32_t status) {
    return status == STATUS_CONNECTION_REFUSED_CODE || status == STATUS_ACCESS_DENIED_CODE;
}

/* A send without an address on a connected datagram socket goes to its peer: the first send to
 * each peer is reported, later ones are not. 1 when the driver denied it. */
static int ConnectedSendDenied(int fd) {
    struct sockaddr_in6 peer;
    socklen_t length = sizeof peer;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (SocketType(fd) != SOCK_DGRAM || getpeername(fd, (struct sockaddr*)&peer, &length) != 0 ||
        !Ipv4EndPoint((const struct sockaddr*)&peer, length, &ip, &port)) {
        return 0;
    }
    const uint64_t known = (((uint64_t)ip << 16) | port) + 1;
    if (fd < PRELOAD_TRACKED && atomic_load(&reported_peer[fd]) == known) return 0;
    if (Denied(Report(NFX_FEED_SENDTO, fd, ip, port))) return 1;
    if (fd < PRELOAD_TRACKED) atomic_store(&reported_peer[fd], known);
    return 0;
}

/* A write() or writev() on descriptor fd: on a connected datagram socket it is a send to the
 * peer (ConnectedSendDenied); 1 when the driver denied it. */
static int WriteDenied(int fd) {
    if (fd < 0) return 0;
    if (fd < PRELOAD_TRACKED && atomic_load(&datagram_marked[fd]) == 0) return 0;
    if (SocketType(fd) != SOCK_DGRAM) {
        if (fd < PRELOAD_TRACKED) atomic_store(&datagram_marked[fd], 0);
        return 0;
    }
    return ConnectedSendDenied(fd);
}

static void MarkIfDatagram(int fd) {
    if (fd >= 0 && fd < PRELOAD_TRACKED) {
        atomic_store(&datagram_marked[fd], SocketType(fd) == SOCK_DGRAM ? 1 : 0);
    }
}

/* The datagram sockets the program holds at start (inherited over exec) are marked. */
__attribute__((constructor)) static void MarkInheritedDatagrams(void) {
    const int saved_errno = errno;
    pthread_once(&resolve_once, Resolve);
    for (int fd = 0; fd < 256; ++fd) MarkIfDatagram(fd);
    errno = saved_errno;
}

/* A datagram send to an address: 1 when the driver denied it. */
static int SendToDenied(int fd, const struct sockaddr* address, socklen_t length) {
    uint32_t ip = 0;
    uint16_t port = 0;
    return Ipv4EndPoint(address, length, &ip, &port) && SocketType(fd) == SOCK_DGRAM &&
           Denied(Report(NFX_FEED_SENDTO, fd, ip, port));
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    pthread_once(&resolve_once, Resolve);
    uint32_t ip = 0;
    uint16_t port = 0;
    const int type = SocketType(fd);
    if (type == SOCK_DGRAM && fd >= 0 && fd < PRELOAD_TRACKED) {
        atomic_store(&datagram_marked[fd], 1);
    }
    if (Ipv4EndPoint(address, length, &ip, &port) && type == SOCK_STREAM) {
        const int32_t status = Report(NFX_FEED_CONNECT, fd, ip, port);
        if (Denied(status)) {
            errno = status == STATUS_ACCESS_DENIED_CODE ? EACCES : ECONNREFUSED;
            return -1;
        }
    }
    return real_connect(fd, address, length);
}

/* The kernel binds first; the driver decides on the end the socket took (as the transport opens
 * an address before its association is decided). */
int bind(int fd, const struct sockaddr* address, socklen_t length) {
    pthread_once(&resolve_once, Resolve);
    const int bound = real_bind(fd, address, length);
    const int type = bound == 0 ? SocketType(fd) : 0;
    struct sockaddr_in6 local;
    socklen_t local_length = sizeof local;
    uint32_t ip = 0;
    uint16_t port = 0;
    if ((type == SOCK_STREAM || type == SOCK_DGRAM) &&
        getsockname(fd, (struct sockaddr*)&local, &local_length) == 0 &&
        Ipv4EndPoint((const struct sockaddr*)&local, local_length, &ip, &port)) {
        NfxTdiFeedRequest request;
        memset(&request, 0, sizeof request);
        request.address = ip;
        request.port = port;
        request.operation = NFX_FEED_BIND;
        request.socketKey = (uint32_t)fd;
        request.protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        if (Denied(Feed(&request))) {
            errno = EACCES;
            return -1;
        }
    }
    return bound;
}

/* The connection is taken first, so its peer is known; a denied one is closed. */
int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    pthread_once(&resolve_once, Resolve);
    const int accepted = real_accept4(fd, address, length, flags);
    if (accepted < 0) return accepted;
    struct sockaddr_in6 peer, local;
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    uint32_t remote_ip = 0, local_ip = 0;
    uint16_t remote_port = 0, local_port = 0;
    if (SocketType(accepted) == SOCK_STREAM &&
        getpeername(accepted, (struct sockaddr*)&peer, &peer_length) == 0 &&
        getsockname(accepted, (struct sockaddr*)&local, &local_length) == 0 &&
        Ipv4EndPoint((const struct sockaddr*)&peer, peer_length, &remote_ip, &remote_port) &&
        Ipv4EndPoint((const struct sockaddr*)&local, local_length, &local_ip, &local_port)) {
        NfxTdiFeedRequest request;
        memset(&request, 0, sizeof request);
        request.address = remote_ip;
        request.port = remote_port;
        request.localAddress = local_ip;
        request.localPort = local_port;
        request.operation = NFX_FEED_ACCEPT;
        request.socketKey = (uint32_t)accepted;
        if (Denied(Feed(&request))) {
            real_close(accepted);
            errno = EACCES;
            return -1;
        }
    }
    return accepted;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    return accept4(fd, address, length, 0);
}

int listen(int fd, int backlog) {
    pthread_once(&resolve_once, Resolve);
    struct sockaddr_in6 local;
    socklen_t length = sizeof local;
    uint32_t ip = 0;
    uint16_t port = 0;
    if (SocketType(fd) == SOCK_STREAM && getsockname(fd, (struct sockaddr*)&local, &length) == 0 &&
        Ipv4EndPoint((const struct sockaddr*)&local, length, &ip, &port) &&
        Denied(Report(NFX_FEED_LISTEN, fd, ip, port))) {
        errno = EACCES;
        return -1;
    }
    return real_listen(fd, backlog);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* address,
               socklen_t length) {
    pthread_once(&resolve_once, Resolve);
    if (address == NULL ? ConnectedSendDenied(fd) : SendToDenied(fd, address, length)) {
        errno = EACCES;
        return -1;
    }
    return real_sendto(fd, data, size, flags, address, length);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    pthread_once(&resolve_once, Resolve);
    if (ConnectedSendDenied(fd)) {
        errno = EACCES;
        return -1;
    }
    return real_send(fd, data, size, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    pthread_once(&resolve_once, Resolve);
    if (message != NULL &&
        (message->msg_name == NULL ? ConnectedSendDenied(fd)
                                   : SendToDenied(fd, message->msg_name, message->msg_namelen))) {
        errno = EACCES;
        return -1;
    }
    return real_sendmsg(fd, message, flags);
}

/* Each message's peer is reported; the messages before the first denied one are sent, as the
 * kernel stops at a message that fails. */
int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    pthread_once(&resolve_once, Resolve);
    unsigned int allowed = 0;
    for (; messages != NULL && allowed < count; ++allowed) {
        const struct msghdr* message = &messages[allowed].msg_hdr;
        if (message->msg_name == NULL ? ConnectedSendDenied(fd)
                                      : SendToDenied(fd, message->msg_name, message->msg_namelen)) {
            break;
        }
    }
    if (allowed == 0 && count > 0 && messages != NULL) {
        errno = EACCES;
        return -1;
    }
    return real_sendmmsg(fd, messages, allowed < count ? allowed : count, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
    pthread_once(&resolve_once, Resolve);
    if (WriteDenied(fd)) {
        errno = EACCES;
        return -1;
    }
    return real_write(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
    pthread_once(&resolve_once, Resolve);
    if (WriteDenied(fd)) {
        errno = EACCES;
        return -1;
    }
    return real_writev(fd, vectors, count);
}

int socket(int domain, int type, int protocol) {
    pthread_once(&resolve_once, Resolve);
    const int fd = real_socket(domain, type, protocol);
    if (fd >= 0 && fd < PRELOAD_TRACKED) {
        atomic_store(&reported_peer[fd], 0);
        atomic_store(&datagram_marked[fd], (type & 0xF) == SOCK_DGRAM ? 1 : 0);
    }
    return fd;
}

/* A copy of a marked descriptor is marked (the copy's earlier socket is gone). */
static int Copied(int from, int to) {
    if (to >= 0 && to < PRELOAD_TRACKED) {
        atomic_store(&reported_peer[to], 0);
        atomic_store(&datagram_marked[to], from >= 0 && from < PRELOAD_TRACKED
                                               ? atomic_load(&datagram_marked[from])
                                               : (unsigned char)(SocketType(to) == SOCK_DGRAM));
    }
    return to;
}

int dup(int fd) {
    pthread_once(&resolve_once, Resolve);
    return Copied(fd, real_dup(fd));
}

int dup2(int fd, int to) {
    pthread_once(&resolve_once, Resolve);
    const int copied = real_dup2(fd, to);
    return copied == fd ? copied : Copied(fd, copied);
}

int dup3(int fd, int to, int flags) {
    pthread_once(&resolve_once, Resolve);
    return Copied(fd, real_dup3(fd, to, flags));
}

int close(int fd) {
    pthread_once(&resolve_once, Resolve);
    if (fd >= 0) ForgetChannel(fd);
    if (fd >= 0 && fd < PRELOAD_TRACKED) {
        atomic_store(&reported_peer[fd], 0);
        atomic_store(&datagram_marked[fd], 0);
    }
    if (fd >= 0 && fd < PRELOAD_TRACKED && atomic_exchange(&tracked[fd], 0) != 0) {
        const int saved_errno = errno;
        NfxTdiFeedRequest request;
        memset(&request, 0, sizeof request);
        request.operation = NFX_FEED_CLOSE;
        request.socketKey = (uint32_t)fd;
        (void)Feed(&request);
        errno = saved_errno;
    }
    return real_close(fd);
}
