#pragma once
/* Timing of a call's hops across processes, for measuring only (C and C++, header only).
 *
 * Built in only where NFX_HOP_STAMPS is defined (the bench build); elsewhere NfxHop_Stamp is
 * empty. Built in, it is off unless the folder /dev/shm/nfx-hops exists when a translation unit
 * first stamps, is a folder (not a link) owned by the process's user or by root and writable by
 * nobody else: then that unit creates a file of its own there ("<process name>.<pid>.<unit>", a
 * new file only, never through a link) and maps it, and each NfxHop_Stamp writes one record into
 * it (the hop's number, the thread id, CLOCK_MONOTONIC in nanoseconds): no system call, no log
 * line. Off, a stamp costs one relaxed load. The file holds kNfxHopRecords records; later stamps
 * are dropped. Readers take the records with a non-zero time.
 *
 * Threads: NfxHop_Stamp may be called from any thread; the first calls race to map the file
 * under a compare-and-swap, and the losers stamp nothing that once. */

#include <stdint.h>

#ifndef NFX_HOP_STAMPS

static inline void NfxHop_Stamp(const char* unit, uint32_t hop) {
    (void)unit;
    (void)hop;
}

#else

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define NFX_HOP_FOLDER "/dev/shm/nfx-hops"
#define NFX_HOP_RECORDS (1u << 18)

typedef struct NfxHopRecord {
    uint32_t hop;
    uint32_t thread;
    uint64_t nanoseconds;
} NfxHopRecord;

/* 0: not looked at yet, 1: looking, 2: off, 3: on. */
static int nfx_hop_state;
static NfxHopRecord* nfx_hop_records;
static uint32_t nfx_hop_next;

static inline void NfxHop_Open(const char* unit) {
    int expected = 0;
    if (!__atomic_compare_exchange_n(&nfx_hop_state, &expected, 1, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return;
    }
    struct stat folder;
    int state = 2;
    /* The folder is opened without following a link and checked through its descriptor, so
     * another user can neither own it nor swap it; the file is created new, never opened through
     * a link or over an existing file. */
    const int dir = open(NFX_HOP_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0 && fstat(dir, &folder) == 0 && S_ISDIR(folder.st_mode) &&
        (folder.st_uid == geteuid() || folder.st_uid == 0) &&
        (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char name[17] = {0};
        (void)prctl(PR_GET_NAME, name);
        for (char* c = name; *c != '\0'; ++c) {
            if (*c == '/') *c = '_';
        }
        char path[96];
        (void)snprintf(path, sizeof path, "%s.%d.%s", name, (int)getpid(), unit);
        const int fd = openat(dir, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const size_t size = sizeof(NfxHopRecord) * NFX_HOP_RECORDS;
        if (fd >= 0 && ftruncate(fd, (off_t)size) == 0) {
            void* mapped = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED) {
                nfx_hop_records = (NfxHopRecord*)mapped;
                state = 3;
            }
        }
        if (fd >= 0) close(fd);
    }
    if (dir >= 0) close(dir);
    __atomic_store_n(&nfx_hop_state, state, __ATOMIC_RELEASE);
}

/* Records hop `hop` now when stamping is on; `unit` names this translation unit's file. */
static inline void NfxHop_Stamp(const char* unit, uint32_t hop) {
    int state = __atomic_load_n(&nfx_hop_state, __ATOMIC_ACQUIRE);
    if (state == 2 || state == 1) return;
    if (state == 0) {
        NfxHop_Open(unit);
        if (__atomic_load_n(&nfx_hop_state, __ATOMIC_ACQUIRE) != 3) return;
    }
    const uint32_t at = __atomic_fetch_add(&nfx_hop_next, 1u, __ATOMIC_RELAXED);
    if (at >= NFX_HOP_RECORDS) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    NfxHopRecord* record = &nfx_hop_records[at];
    record->hop = hop;
    record->thread = (uint32_t)syscall(SYS_gettid);
    __atomic_store_n(&record->nanoseconds,
                     (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec, __ATOMIC_RELEASE);
}

#endif /* NFX_HOP_STAMPS */
