#pragma once
// Process and module identification: which program a process runs, what it has loaded and which
// processes started it, so that trust is decided about programs and not about process ids.
//
// On this system a process is known through /proc: its image is /proc/<pid>/exe (hashed through
// that link, so the digest is of the file the process really runs, also when the path was
// replaced or removed since), its parent and start time come from /proc/<pid>/stat, its loaded
// components are the file-backed mappings of /proc/<pid>/maps. Files are opened read-only.
//
// The digest of an image is the MD5 of its contents; an image that cannot be read gets the keyed
// MD5 of its path under a fixed key (the setting "AppImageDigestKey", 32 hexadecimal digits), so
// it keeps a stable key across runs.
//
// The digest of a program's image is computed away from the caller (DigestWorkers, one job in
// flight per user): reading a large image must not hold the event handler, nor the process lock,
// while other programs' events wait. Until it is there the record says so (digest_pending), and
// FillProcessInfo and GetParentChainVerdict answer that they cannot decide yet; the digest
// listener is called once it is stored. The digests of the components a process maps are read the
// same way, on the same workers, in the queue of the first process's user that needs each one
// (and again in another user's queue when one of their processes needs it while it is pending,
// so that no user waits behind another's queue): RefreshModules answers that it cannot decide
// yet while one is pending. A component that cannot be read is not read again while a process
// maps it, and counts as one nobody was asked about.
//
// A record made for an event keeps its process's /proc folder open (up to kMaxHeldFolders of
// them): that handle names the one process it was opened for, so each later event of the pid
// proves the record still stands for it with one look at the image through the folder (a lookup
// through it fails once that process has ended, even when its pid runs another process now, and
// its image shows an exec made before the event's call). Records beyond the bound read the
// start time and the image by the pid at each event.
//
// Locks: one process lock guards every table. The repository's locks (application_data.h) may be
// taken while it is held, never the reverse. Every member may be called from any thread. The
// digest listener runs on a digest worker with the process lock held: it may only signal.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/appcontrol/app_messages.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/digest_workers.h"
#include "service/appcontrol/version_info.h"

namespace nfx::appcontrol {

struct ListedProcess {
    std::uint32_t pid = 0;
    std::string path;
    friend bool operator<(const ListedProcess& a, const ListedProcess& b) {
        return a.path != b.path ? a.path < b.path : a.pid < b.pid;
    }
};

struct ProcessRecord {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string name;
    std::string path;
    Digest digest{};
    std::vector<std::string> modules;
    std::set<ListedProcess> untrusted_modules;
    std::uint64_t created = 0;  // start time in clock ticks after boot (comparable, not wall time)
    std::uint64_t ended = 0;
    // The image file the process ran when its path was read (0 when unknown): a pid that now
    // runs another file (an exec, or a new process on a recycled pid) is identified again.
    std::uint64_t image_device = 0;
    std::uint64_t image_inode = 0;
    bool needs_info = true;
    // The image's digest is being computed; digest is not yet the image's.
    bool digest_pending = false;
    // The process's real user (whose queue its digests wait in); 0xFFFFFFFF until read.
    std::uint32_t real_user = 0xFFFFFFFF;
    // Components whose digests the last look at the process's modules waited for.
    std::vector<std::string> awaited_modules;
    std::uint8_t module_verdict = kTrustAllowed;
    std::uint8_t own_verdict = kTrustAsk;
    std::uint8_t ancestor_verdict = kNotEvaluated;
};

struct ModuleRecord {
    Digest digest{};
    std::string path;
    std::uint8_t state = kTrustAsk;
    // The digest is being read (digest is not yet the file's), or could not be read.
    bool digest_pending = false;
    bool unreadable = false;
    std::uint64_t generation = 0;          // tells a record made again since from this one
    std::set<std::uint32_t> digest_users;  // users in whose queues its read waits
};

// What RefreshModules found.
enum class ModulesRead { kRead, kUnreadable, kAwaitingDigest };

// The text after the last '/' or '\', or the whole text.
[[nodiscard]] std::string BaseName(const std::string& path);

// /proc readers; nullopt or 0xFFFFFFFF when the process is gone or not readable.
[[nodiscard]] std::optional<std::string> GetProcessImagePath(std::uint32_t pid);
[[nodiscard]] std::optional<std::uint64_t> QueryProcessStart(std::uint32_t pid);
[[nodiscard]] std::uint32_t GetParentPid(std::uint32_t pid);
// The image and the other file-backed mappings (each once, in the order first mapped); false
// when the maps cannot be read.
[[nodiscard]] bool EnumProcessModulesOf(std::uint32_t pid, std::string& executable,
                                        std::vector<std::string>& modules);
// The digest of the running image of pid (through /proc/<pid>/exe), else of the file at path,
// else the keyed digest of path.
[[nodiscard]] Digest ProcessImageDigest(std::uint32_t pid, const std::string& path);
[[nodiscard]] Digest KeyedPathDigest(const std::string& path);
// The drive-letter device map: each drive and the kernel device its volume is. Linux has one
// tree of files, so the map holds the system drive alone, on the system volume's device, and that
// drive's root is the file-system root.
struct DeviceMapEntry {
    std::string drive;   // "C:"
    std::string target;  // "\Device\HarddiskVolume1"
};
inline constexpr std::string_view kSystemDrive = "C:";
inline constexpr std::string_view kSystemVolumeDevice = "\\Device\\HarddiskVolume1";
[[nodiscard]] const std::vector<DeviceMapEntry>& DeviceMap();

// An event's image path as a file path, '\' read as '/': a path on a mapped device becomes the
// same path on its drive; a path on the system drive ("C:\...") the same path below "/"; a path
// below "\SystemRoot\" the same path below the system root setting ("SystemRoot" of the product
// key; default "/"); an absolute path stays as it is. No other name is expanded (no environment
// variable, no device or drive outside the map, no network redirector), and a path that would
// climb out with ".." or end longer than 259 bytes is refused. False (path unchanged) otherwise.
[[nodiscard]] bool ConvertDevicePath(std::string& path);

class ProcessTable {
public:
    // The installed AppControlState's table (app_control_state.h).
    [[nodiscard]] static ProcessTable& Instance();

    // Fills text, name and digest of an event from the process's record (made on first sight, and
    // made again when the pid no longer runs the image with the start time the record holds).
    // False, the event unchanged, while the image's digest is being computed: ask again once the
    // digest listener was called.
    bool FillProcessInfo(DriverMessage& event);
    // EVT_PROCESS_ATTACH, EVT_PROCESS_DETACH and EVT_LOAD_IMAGE.
    void TrackProcessEvent(const DriverMessage& event);
    // Adds every running process not yet known (and, with modules, its loaded components).
    void ScanProcesses(bool modules);

    [[nodiscard]] std::optional<ProcessRecord> GetProcessRecord(std::uint32_t pid) const;
    void StoreProcessRecord(const ProcessRecord& record);
    // Replaces the record's module list by what the process has loaded now and computes its
    // module verdict; kUnreadable when the modules cannot be read (the record stays as it was).
    // kAwaitingDigest, the verdict not computed, while a component's digest is being read: ask
    // again once the digest listener was called (the maps are not read again until the
    // components awaited are there).
    ModulesRead RefreshModules(ProcessRecord& record);
    void AddModuleToProcess(ProcessRecord& record, const std::string& path, bool recompute);
    void GetModuleVerdicts(ProcessRecord& record);
    // False, verdict and parents unchanged, while an ancestor's image digest is being computed.
    bool GetParentChainVerdict(ProcessRecord& record, std::uint8_t& verdict,
                               std::set<ListedProcess>& parents);
    [[nodiscard]] std::optional<ModuleRecord> Module(const std::string& path) const;
    [[nodiscard]] bool IsEnded(std::uint32_t pid) const;
    void SetOwnVerdict(std::uint32_t pid, std::uint8_t state);
    // Ends the digest reads under way and drops those not started, so that none outlives the
    // event handler that asked for them (at exit, a read running on would use what the exit has
    // already destroyed). Whatever was pending is asked for again when next needed. Not from the
    // digest listener.
    void CancelDigests();
    void Clear();
    // Called each time an image's or a component's digest has been stored (on a digest worker,
    // process lock held); empty: nobody is told.
    void SetDigestListener(std::function<void()> listener);

    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    static constexpr std::size_t kMaxHeldFolders = 256;

private:
    friend class AppControlState;  // the one owner
    ProcessTable() = default;
    // Lock held. hold_folder: the record is an active one, whose folder is kept for later events.
    void Lookup(ProcessRecord& record, bool hold_folder);
    // Whether the pid still runs the record's process and image (lock held).
    bool RunsRecordedImageLocked(const ProcessRecord& record);
    void ForgetFolderLocked(std::uint32_t pid);
    void AddModuleLocked(ProcessRecord& record, const std::string& path, bool recompute);
    std::uint8_t ModuleState(const ModuleRecord& module);  // lock held
    bool ChainVerdictLocked(ProcessRecord& record, std::uint8_t& verdict,
                            std::set<ListedProcess>& parents, int depth);
    // Queues the digest of the record's image (of /proc/<pid>/exe while it is still the file the
    // record names, else of its path) for the process's real user.
    void RequestDigestLocked(ProcessRecord& record, std::uint32_t user, bool through_process);
    // Queues the read of a pending component's digest for user, unless one waits in their queue.
    void RequestModuleDigestLocked(ModuleRecord& module, std::uint32_t user);
    // True while a component the record's last look at its modules waited for is still pending.
    bool AwaitsModulesLocked(ProcessRecord& record);

    mutable std::mutex lock_;  // the process lock: guards every table below
    std::map<std::uint32_t, ProcessRecord> active_;
    std::map<std::uint32_t, ProcessRecord> ended_;
    std::map<std::string, ModuleRecord> modules_;
    std::map<std::string, std::set<std::uint32_t>> module_users_;
    std::function<void()> digest_listener_;
    std::uint64_t module_generation_ = 0;
    struct HeldFolder {
        int fd = -1;              // /proc/<pid>, O_PATH
        std::uint64_t start = 0;  // the start time read through it
    };
    std::map<std::uint32_t, HeldFolder> folders_;  // of records in active_
    // Last: stopped, and its jobs ended, before the tables go.
    DigestWorkers digests_;
};

}  // namespace nfx::appcontrol
