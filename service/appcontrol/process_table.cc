/*
 * Keeps records of running and ended processes and of the files mapped into them, and draws trust
 * verdicts from both. Driver events and a scan of /proc make sparse records; Lookup later fills in
 * path, identity and user and queues the image's digest. Files are read on digest workers without
 * the table's lock, and a result is stored only if the record still describes the same file; until
 * then callers are told to wait. Lookup and the methods ending in Locked need lock_ held.
 */
#include "service/appcontrol/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>

#include "common/md5.h"
#include "common/trace_log.h"
#include "common/version_info.h"
#include "platform/base/case_fold.h"
#include "platform/registry/registry.h"
#include "service/appcontrol/app_control_state.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/trust_store.h"

namespace nfx::appcontrol {
namespace {

// Ancestor chains are walked at most this deep: a chain longer than any real one can only come
// from a loop in recycled parent ids.
constexpr int kMaxChainDepth = 64;
// A maps file larger than this is read no further.
constexpr std::size_t kMaxMapsLines = 65536;

std::string ProcPath(std::uint32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Fields of a stat file's text after the command name, which may itself hold blanks and ')'.
std::optional<std::vector<std::string_view>> StatFieldsOf(std::string_view line) {
    // The last ')' ends the name, whatever the name holds: "7 (a) b) S 1" gives the fields "S" and
    // "1". The views point into line, so the caller must keep that text alive while it uses them.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::size_t at = close + 1;
    while (fields.size() < 64) {
        at = line.find_first_not_of(" \n", at);
        if (at == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \n", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// The text of /proc/<pid>/stat (of the folder `folder` when it is open), read in one call: the
// kernel makes the line whole at each read from its start. Empty when it cannot be read.
std::string ReadStat(std::uint32_t pid, int folder = -1) {
    const int fd = folder >= 0 ? ::openat(folder, "stat", O_RDONLY | O_CLOEXEC)
                               : ::open(ProcPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[2048];  // 52 fields of at most 20 digits, and a name of at most 64 bytes
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::uint64_t> StartOf(const std::string& stat) {
    const auto fields = StatFieldsOf(stat);
    // starttime is field 22 of stat, the 20th after the command name.
    if (!fields || fields->size() < 20) return std::nullopt;
    return std::strtoull(std::string((*fields)[19]).c_str(), nullptr, 10);
}

// The key for digests of paths. A registry value of exactly 32 hexadecimal digits replaces the
// built-in bytes; any other value leaves them. It is read once, so a changed value counts only
// after a restart of the process.
const std::array<std::uint8_t, 16>& ImageKey() {
    static const std::array<std::uint8_t, 16> key = [] {
        std::array<std::uint8_t, 16> value = {0x6e, 0x66, 0x78, 0x2d, 0x69, 0x6d, 0x61, 0x67,
                                              0x65, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30, 0x31};
        auto text =
            reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "AppImageDigestKey");
        // Checking every digit first also keeps std::stoul below from throwing on text that is not
        // a number.
        if (text && text->size() == 32 && std::all_of(text->begin(), text->end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            })) {
            for (std::size_t i = 0; i < 16; ++i) {
                value[i] =
                    static_cast<std::uint8_t>(std::stoul(text->substr(2 * i, 2), nullptr, 16));
            }
        }
        return value;
    }();
    return key;
}

bool HasOwnImageExtension(const std::string& path) {
    // Program images named like the other platform's programs; the file the process runs is
    // recognised by its path as well (the caller compares it).
    if (path.size() < 4) return false;
    const std::string ext = platform::LowerAscii(path.substr(path.size() - 3));
    return ext == "exe" || ext == "scr" || ext == "com" || ext == "pif";
}

}  // namespace

void SetVersionInfoReader(VersionInfoReader reader) {
    AppControlState::Instance().SetVersionReader(std::move(reader));
}

// An installed reader replaces the built-in one altogether: when it finds nothing, the file's own
// resource is not tried.
std::optional<VersionInfo> ReadVersionInfo(const std::string& path) {
    const VersionInfoReader reader = AppControlState::Instance().version_reader();
    if (reader) return reader(path);
    auto resource = std::make_unique<common::VersionInfoReader>();  // 64 KB: not on the stack
    if (!resource->Load(path.c_str())) return std::nullopt;
    VersionInfo info;
    // One buffer serves both texts, so each is copied into info before the next call overwrites
    // it.
    char text[common::VersionInfoReader::kTextSize];
    resource->GetFileDescription(text);
    info.description = text;
    resource->GetCompanyName(text);
    info.company = text;
    resource->GetFileVersion(info.version);
    return info;
}

// Both separators count, since paths arrive in either platform's form: "C:\bin\ls" and "/bin/ls"
// both give "ls". A path that ends in a separator gives an empty name.
std::string BaseName(const std::string& path) {
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::optional<std::string> GetProcessImagePath(std::uint32_t pid) {
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. Kernel
    // threads have no image link to read and end up with no path.
    const ssize_t n = readlink(ProcPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds this suffix once the running file has been unlinked or replaced. Without it
    // the path stays the one the program was started from, and matches the path recorded earlier.
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

std::optional<std::uint64_t> QueryProcessStart(std::uint32_t pid) { return StartOf(ReadStat(pid)); }

// 0xFFFFFFFF stands for a failed read, because 0 is a real answer: the first process has parent 0.
std::uint32_t GetParentPid(std::uint32_t pid) {
    const std::string stat = ReadStat(pid);
    const auto fields = StatFieldsOf(stat);
    if (!fields || fields->size() < 2) return 0xFFFFFFFF;
    // The list starts at field 3 of stat, the state, so field n is at index n - 3: the parent id,
    // field 4, is at index 1. The local stat must outlive fields, whose views point into it.
    return static_cast<std::uint32_t>(std::strtoul(std::string((*fields)[1]).c_str(), nullptr, 10));
}

// Lists the files mapped into the process, each once and without the executable itself. Both
// outputs are written only at the end, so a false return leaves them as they were.
bool EnumProcessModulesOf(std::uint32_t pid, std::string& executable,
                          std::vector<std::string>& modules) {
    auto exe = GetProcessImagePath(pid);
    std::ifstream in(ProcPath(pid, "maps"));
    if (!exe || !in) return false;
    std::vector<std::string> found;
    // A library is mapped in several segments, each with its own line. Starting the set with the
    // executable keeps that out of the module list as well.
    std::set<std::string> seen{*exe};
    std::string line;
    for (std::size_t count = 0; count < kMaxMapsLines && std::getline(in, line); ++count) {
        // address perms offset dev inode path: the path starts after the fifth field.
        std::size_t at = 0;
        // Each pass skips one field and the blanks behind it. For "400000-40b000 r-xp 0 08:01 131
        // /lib/a.so" the fifth pass leaves at on the '/'. The rest of the line is taken whole, so
        // a path may hold blanks.
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            if (at != std::string::npos) at = line.find_first_not_of(' ', at);
        }
        // Anonymous memory has no sixth field, and entries such as "[heap]" are no files: both are
        // passed over.
        if (at == std::string::npos || line[at] != '/') continue;
        std::string path = line.substr(at);
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        if (seen.insert(path).second) found.push_back(path);
    }
    executable = *exe;
    modules = std::move(found);
    return true;
}

// Depends on the path and the key alone: the same path gives the same digest whatever the file
// holds. It is the last resort when no contents can be read.
Digest KeyedPathDigest(const std::string& path) {
    return common::HmacMd5(
        ImageKey(), std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

// The link of the running process is tried first, because it still reaches the image after the
// file at the path was replaced or removed. With pid 0 there is no process to ask. A digest is
// returned in every case, so a caller cannot tell from it which source was used.
Digest ProcessImageDigest(std::uint32_t pid, const std::string& path) {
    common::Md5Digest digest;
    if (pid != 0 && common::Md5File(ProcPath(pid, "exe"), digest)) return digest;
    if (common::Md5File(path, digest)) return digest;
    return KeyedPathDigest(path);
}

namespace {

// A converted path with a ".." component would lead out of the folder its prefix names.
bool ClimbsOut(std::string_view rest) {
    // Whole components are compared: "a\..\b" climbs out, "a..b" does not. The last component ends
    // at the size of the text, which moves at past it and ends the loop.
    std::size_t at = 0;
    while (at <= rest.size()) {
        const std::size_t next = std::min(rest.find_first_of("\\/", at), rest.size());
        if (rest.substr(at, next - at) == "..") return true;
        at = next + 1;
    }
    return false;
}

// rest (components separated by '\' or '/') below folder, as a file path of at most 259 bytes.
bool BelowFolder(std::string folder, std::string_view rest, std::string& path) {
    if (ClimbsOut(rest)) return false;
    if (folder.empty() || folder.back() != '/') folder += '/';
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    std::string result = folder + std::string(rest);
    std::replace(result.begin(), result.end(), '\\', '/');
    if (result.size() > NFX_MESSAGE_TEXT - 1) return false;
    // rest may be a view into path itself, as it is when ConvertDevicePath calls, so path is
    // overwritten only when result holds its own copy.
    path = std::move(result);
    return true;
}

}  // namespace

const std::vector<DeviceMapEntry>& DeviceMap() {
    static const std::vector<DeviceMapEntry> map = {
        {std::string(kSystemDrive), std::string(kSystemVolumeDevice)}};
    return map;
}

bool ConvertDevicePath(std::string& path) {
    using platform::StartsWithNoCase;
    std::string_view text = path;
    if (StartsWithNoCase(text, "\\Device\\")) {
        for (const DeviceMapEntry& entry : DeviceMap()) {
            // The target must end at a separator: "\Device\HarddiskVolume10" is not on volume 1.
            if (!StartsWithNoCase(text, entry.target)) continue;
            const std::string_view rest = text.substr(entry.target.size());
            if (!rest.empty() && rest.front() != '\\') continue;
            // Goes round once more in drive form, so that the drive rules below are the only ones
            // that build the file path. A device with nothing behind it gives a bare drive, which
            // no rule accepts.
            std::string on_drive = entry.drive + std::string(rest);
            if (!ConvertDevicePath(on_drive)) return false;
            path = std::move(on_drive);
            return true;
        }
        return false;
    }
    if (StartsWithNoCase(text, std::string(kSystemDrive) + "\\")) {
        return BelowFolder("/", text.substr(kSystemDrive.size()), path);
    }
    constexpr std::string_view kSystemRoot = "\\SystemRoot\\";
    if (text.size() > kSystemRoot.size() && StartsWithNoCase(text, kSystemRoot)) {
        // Without a registry value the root folder serves as the system root.
        const std::string root =
            reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "SystemRoot")
                .value_or("/");
        return BelowFolder(root, text.substr(kSystemRoot.size()), path);
    }
    // A path already in this system's form is left as it is; an empty or relative one is refused.
    return !text.empty() && text.front() == '/';
}

ProcessTable& ProcessTable::Instance() { return AppControlState::Instance().processes(); }

namespace {

// A pid can be given to a new process, and an exec changes the program while pid and start time
// stay. The start time therefore tells processes apart, and device with inode tells images apart.
struct ImageIdentity {
    std::uint64_t start = 0, device = 0, inode = 0;
};

// The process's start time and the file its image is (through its open /proc folder `folder`
// when there is one); read before the image's path and digest, so that an exec after the read is
// told by the next event.
std::optional<ImageIdentity> QueryImageIdentity(std::uint32_t pid, int folder = -1) {
    // Both calls below follow the exe link, so the numbers are those of the program file and not
    // of the link.
    struct stat image;
    if ((folder >= 0 ? ::fstatat(folder, "exe", &image, 0)
                     : ::stat(ProcPath(pid, "exe").c_str(), &image)) != 0) {
        return std::nullopt;
    }
    auto start = StartOf(ReadStat(pid, folder));
    if (!start) return std::nullopt;
    return ImageIdentity{*start, image.st_dev, image.st_ino};
}

// The process's real user (0xFFFFFFFF when it cannot be read): whose queue its digest waits in.
std::uint32_t RealUser(std::uint32_t pid) {
    std::ifstream in(ProcPath(pid, "status"));
    std::string line;
    for (int count = 0; count < 64 && std::getline(in, line); ++count) {
        if (!line.starts_with("Uid:")) continue;
        char* end = nullptr;
        // The line lists the real user first, then the effective, saved and file system ones:
        // "Uid: 1000 0 0 0" gives 1000. strtoul skips the blanks in front.
        const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
        // If end has not moved there was no number, and the user stays unknown instead of becoming
        // 0, which is root.
        if (end != line.c_str() + 4) return static_cast<std::uint32_t>(uid);
        break;
    }
    return 0xFFFFFFFF;
}

// A copy of what a digest job needs from its record. The job runs later and without the table's
// lock, when the record may have changed or gone.
struct ImageSource {
    std::uint32_t pid = 0;
    bool through_process = true;  // false: the file at path alone
    std::string path;
    std::uint64_t start = 0, device = 0, inode = 0;  // inode 0: unknown
};

// The digest of the image the process ran when its record was made: read through
// /proc/<pid>/exe only while that is still the same file of the same process (the digest may be
// computed long after the record was made, when the pid may run something else), else the
// file at the path, else the keyed digest of the path.
Digest ImageDigest(const ImageSource& source, const std::atomic<bool>& stop) {
    common::Md5Digest digest;
    if (source.through_process && source.pid != 0) {
        const int fd = ::open(ProcPath(source.pid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat image {};
            // Checked on the opened descriptor, so the file compared is the file then read, even
            // if the process runs another program in between. With inode 0 there is nothing to
            // compare and the file is taken as it is.
            const bool same = ::fstat(fd, &image) == 0 &&
                              (source.inode == 0 ||
                               (image.st_dev == source.device && image.st_ino == source.inode &&
                                QueryProcessStart(source.pid) == source.start));
            // The path through /proc/self/fd leads to the very file that fd holds open, so fd must
            // not be closed before the read has ended.
            const bool read =
                same && common::Md5File("/proc/self/fd/" + std::to_string(fd), digest, stop);
            ::close(fd);
            if (read) return digest;
        }
    }
    // A read cut short by stop falls through to here as well. The digest returned then is
    // worthless, and the job that called discards it after testing stop.
    if (common::Md5File(source.path, digest, stop)) return digest;
    return KeyedPathDigest(source.path);
}

}  // namespace

ProcessTable::~ProcessTable() {
    for (const auto& [pid, held] : folders_) ::close(held.fd);
}

// The table owns the descriptors: erasing an entry without the close would leak one for each
// process.
void ProcessTable::ForgetFolderLocked(std::uint32_t pid) {
    const auto held = folders_.find(pid);
    if (held == folders_.end()) return;
    ::close(held->second.fd);
    folders_.erase(held);
}

bool ProcessTable::RunsRecordedImageLocked(const ProcessRecord& record) {
    // A record whose path came from a load event has no identity yet. It counts as not matching,
    // so FillProcessInfo makes it again through Lookup.
    if (record.image_inode == 0) return false;
    const auto held = folders_.find(record.pid);
    if (held != folders_.end()) {
        // The folder names the process the record was made for and no other: once that process
        // has ended nothing can be looked up through it, whatever now runs under its pid. Its
        // image is looked at now, after the event was raised, so an exec made before the event's
        // call is seen.
        struct stat image;
        return held->second.start == record.created &&
               ::fstatat(held->second.fd, "exe", &image, 0) == 0 &&
               image.st_dev == record.image_device && image.st_ino == record.image_inode;
    }
    // Without a held folder only the pid is left to go by. The start time then shows whether the
    // pid has passed to another process.
    const auto now = QueryImageIdentity(record.pid);
    return now && now->start == record.created && now->device == record.image_device &&
           now->inode == record.image_inode;
}

void ProcessTable::Lookup(ProcessRecord& record, bool hold_folder) {
    // Cleared before anything is tried: FillProcessInfo and the walk up the parents look only
    // while this is set, so a failed lookup is not repeated on the same stored record.
    record.needs_info = false;
    int folder = -1;
    if (hold_folder) ForgetFolderLocked(record.pid);
    // Each held folder costs a descriptor, so their number is capped. Beyond the cap the record is
    // made all the same and later checks go by the pid.
    if (hold_folder && folders_.size() < kMaxHeldFolders) {
        folder = ::open(ProcPath(record.pid, "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Read through the folder, so that what is recorded is of the process the folder names.
    if (const auto identity = QueryImageIdentity(record.pid, folder)) {
        record.created = identity->start;
        record.image_device = identity->device;
        record.image_inode = identity->inode;
        if (folder >= 0) {
            // The descriptor now belongs to folders_, and -1 keeps the close below from taking it
            // away. The entry was forgotten at the start, so no older descriptor is overwritten
            // here.
            folders_[record.pid] = HeldFolder{folder, identity->start};
            folder = -1;
        }
    }
    if (folder >= 0) ::close(folder);
    auto path = GetProcessImagePath(record.pid);
    // The path stays empty, which the callers take as the mark of a process without an image of
    // its own.
    if (!path) return;
    record.path = *path;
    record.name = platform::LowerAscii(BaseName(*path));
    record.real_user = RealUser(record.pid);
    RequestDigestLocked(record, record.real_user, true);
}

namespace {

// The user is read once and kept in the record. While it is unknown, each call tries again.
std::uint32_t UserOf(ProcessRecord& record) {
    if (record.real_user == 0xFFFFFFFF) record.real_user = RealUser(record.pid);
    return record.real_user;
}

}  // namespace

// Marks the record as pending and queues the read under the given user. The job carries copies
// only and finds the record again by pid, so the record may move or vanish meanwhile. It takes
// lock_ only to store the result, and a slow file therefore blocks no other user of the table.
void ProcessTable::RequestDigestLocked(ProcessRecord& record, std::uint32_t user,
                                       bool through_process) {
    record.digest = Digest{};
    record.digest_pending = true;
    ImageSource source{record.pid,     through_process,     record.path,
                       record.created, record.image_device, record.image_inode};
    digests_.Submit(user, [this, source = std::move(source)](const std::atomic<bool>& stop) {
        const Digest digest = ImageDigest(source, stop);
        // The record stays pending after a stop; CancelDigests removes such records afterwards.
        if (stop) return;
        std::lock_guard lock(lock_);
        // The process may have ended during the read, and its record then sits among the ended
        // ones, where its children's chains still need the digest.
        for (auto* table : {&active_, &ended_}) {
            auto it = table->find(source.pid);
            if (it == table->end()) continue;
            ProcessRecord& made = it->second;
            // A record made again since (another program on the pid) has its own digest coming.
            if (made.digest_pending && made.path == source.path && made.created == source.start &&
                made.image_inode == source.inode && made.image_device == source.device) {
                made.digest = digest;
                made.digest_pending = false;
            }
        }
        // Called with lock_ held, after the result is in place, so whoever is woken finds it.
        if (digest_listener_) digest_listener_();
    });
}

void ProcessTable::SetDigestListener(std::function<void()> listener) {
    // The jobs call the listener under this same lock, so a call running on a worker has ended
    // before the listener is replaced.
    std::lock_guard lock(lock_);
    digest_listener_ = std::move(listener);
}

// Puts name, path and digest of the event's process into the event. False means that the digest is
// still being computed: the event is left unfilled and must be offered again later. A process
// without an image path is filled in as "System" with a zero digest, and that counts as an answer.
bool ProcessTable::FillProcessInfo(DriverMessage& event) {
    std::lock_guard lock(lock_);
    auto it = active_.find(event.pid);
    if (it != active_.end() && !it->second.path.empty() && !RunsRecordedImageLocked(it->second)) {
        // Another program runs under this pid now: nothing known of the record (its trust, its
        // ancestors' verdict, its components), nor any answer given for the pid, is this
        // program's.
        if (auto data = ApplicationData::Instance()) data->ForgetAnswers(event.pid);
        ForgetFolderLocked(event.pid);
        active_.erase(it);
        it = active_.end();
    }
    if (it == active_.end()) {
        ProcessRecord record;
        record.pid = event.pid;
        Lookup(record, true);
        // This record is not stored, so the next event for the pid looks the process up again.
        if (record.path.empty()) {
            SetMessageDigest(event, Digest{});
            SetMessageName(event, "System");
            SetMessageText(event, "System");
            return true;
        }
        const std::uint32_t parent = GetParentPid(event.pid);
        // An unknown parent becomes 0, which ends the walk up the chain.
        record.parent_pid = parent == 0xFFFFFFFF ? 0 : parent;
        it = active_.emplace(event.pid, std::move(record)).first;
    } else if (it->second.path.empty() && it->second.needs_info) {
        // Records made by an attach event or by a scan have no path at first; it is looked up
        // here, when an event first needs it.
        Lookup(it->second, true);
    }
    const ProcessRecord& record = it->second;
    if (record.path.empty()) {
        SetMessageDigest(event, Digest{});
        SetMessageName(event, "System");
        SetMessageText(event, "System");
        return true;
    }
    if (record.digest_pending) return false;
    SetMessageDigest(event, record.digest);
    SetMessageName(event, record.name);
    SetMessageText(event, record.path);
    return true;
}

void ProcessTable::TrackProcessEvent(const DriverMessage& event) {
    std::lock_guard lock(lock_);
    // In process events the address fields carry ids: localAddress the process and remoteAddress
    // its parent.
    const std::uint32_t pid = event.localAddress;
    // After an attach a held folder can only belong to an earlier process with this pid, and after
    // a detach to the one that ended. Either way it must go.
    if (event.flags & (EVT_PROCESS_ATTACH | EVT_PROCESS_DETACH)) ForgetFolderLocked(pid);
    if (event.flags & EVT_PROCESS_ATTACH) {
        ProcessRecord record;
        record.pid = pid;
        record.parent_pid = event.remoteAddress;
        // Start time 0 marks a process that could not be read, for instance because it has already
        // gone.
        record.created = QueryProcessStart(pid).value_or(0);
        active_[pid] = std::move(record);
    } else if (event.flags & EVT_PROCESS_DETACH) {
        auto it = active_.find(pid);
        if (it == active_.end()) return;
        for (const std::string& module : it->second.modules) {
            auto users = module_users_.find(module);
            if (users == module_users_.end()) continue;
            // module_users_ says which processes have the file mapped. When the last one ends, the
            // module's record goes too, and a later load reads the file afresh.
            users->second.erase(pid);
            if (users->second.empty()) {
                module_users_.erase(users);
                modules_.erase(module);
            }
        }
        // Keep only the ended processes that are still an ancestor of a live one (the ending
        // process counts as live until it moves).
        std::set<std::uint32_t> needed;
        // If live process 30 has the ended parent 20, whose parent 10 has ended too, both 20 and
        // 10 are needed. An id already in the set stops the walk: the chain above it was walked
        // before, or the ids form a loop.
        for (const auto& [live, r] : active_) {
            std::uint32_t parent = r.parent_pid;
            for (int depth = 0;
                 depth < kMaxChainDepth && parent != 0 && needed.insert(parent).second; ++depth) {
                auto e = ended_.find(parent);
                if (e == ended_.end()) break;
                parent = e->second.parent_pid;
            }
        }
        for (auto e = ended_.begin(); e != ended_.end();) {
            e = needed.count(e->first) ? std::next(e) : ended_.erase(e);
        }
        // Moved over after the purge, so the purge cannot drop it. Its children can then still be
        // judged by it.
        ended_[pid] = std::move(it->second);
        active_.erase(it);
    } else if ((event.flags & EVT_LOAD_IMAGE) && pid != 0) {
        auto it = active_.find(pid);
        if (it == active_.end()) return;
        std::string path = MessageText(event);
        // A path that cannot be expressed as a file path here is ignored, and no module is
        // recorded for it.
        if (!ConvertDevicePath(path)) return;
        if (HasOwnImageExtension(path) || GetProcessImagePath(pid) == path) {
            // The process's own image never counts as one of its modules. Its path is taken only
            // when the record has none, and the digest is then read from the file at that path and
            // not through the process.
            if (it->second.path.empty()) {
                it->second.path = path;
                it->second.name = BaseName(path);
                RequestDigestLocked(it->second, RealUser(pid), false);
            }
            return;
        }
        AddModuleLocked(it->second, path, false);
    }
}

void ProcessTable::ScanProcesses(bool modules) {
    // The ids are collected first. Each process's maps are then read without the lock, which is
    // taken anew for every process, so events are handled between two of them.
    std::vector<std::uint32_t> pids;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
            // Only names that are numbers to the last character are processes: "123" is taken,
            // "self" and "12a" are not.
            if (end != entry->d_name && *end == '\0' && pid > 0) {
                pids.push_back(static_cast<std::uint32_t>(pid));
            }
        }
        closedir(dir);
    }
    const std::set<std::uint32_t> listed(pids.begin(), pids.end());
    for (std::uint32_t pid : pids) {
        std::string exe;
        std::vector<std::string> found;
        const bool have_modules = modules && EnumProcessModulesOf(pid, exe, found);
        std::lock_guard lock(lock_);
        auto it = active_.find(pid);
        if (it == active_.end()) {
            ProcessRecord record;
            record.pid = pid;
            record.created = QueryProcessStart(pid).value_or(0);
            // A process started at 500 cannot have a parent started at 900, so that parent is
            // refused, while equal times pass. A parent whose start cannot be read counts as the
            // latest possible one and is refused too. Without a parent the chain of this process
            // ends at once.
            const std::uint32_t parent = GetParentPid(pid);
            // A parent id recycled by a process younger than this one is not its parent.
            if (listed.count(parent) &&
                QueryProcessStart(parent).value_or(~0ull) <= record.created) {
                record.parent_pid = parent;
            }
            it = active_.emplace(pid, std::move(record)).first;
        }
        if (!have_modules) continue;
        for (const std::string& module : found) {
            if (std::find(it->second.modules.begin(), it->second.modules.end(), module) ==
                it->second.modules.end()) {
                AddModuleLocked(it->second, module, false);
            }
        }
    }
}

std::optional<ProcessRecord> ProcessTable::GetProcessRecord(std::uint32_t pid) const {
    std::lock_guard lock(lock_);
    auto it = active_.find(pid);
    if (it == active_.end()) return std::nullopt;
    return it->second;
}

// The stored record is replaced as a whole by the caller's copy. If the process has ended
// meanwhile, the copy is dropped and not brought back among the active ones.
void ProcessTable::StoreProcessRecord(const ProcessRecord& record) {
    std::lock_guard lock(lock_);
    auto it = active_.find(record.pid);
    if (it != active_.end()) it->second = record;
}

// Without a digest there is no key to look up, so a pending or unreadable module gets the default:
// allowed while components are being learned, otherwise ask. The key is made of base name and
// digest, so the same file in two folders shares one state.
std::uint8_t ProcessTable::ModuleState(const ModuleRecord& module) {
    auto data = ApplicationData::Instance();
    if (module.digest_pending || module.unreadable) {
        return data->trust_settings().component_learning ? kTrustAllowed : kTrustAsk;
    }
    const std::string key = MakeAppKey(BaseName(module.path), module.digest);
    if (data->IsTrustedKnown(key)) return data->GetTrustState(key);
    return data->trust_settings().component_learning ? kTrustAllowed : kTrustAsk;
}

// The file is queued once for each user who waits for it, so one user's long queue does not hold
// up another's. The first job to finish serves them all, and the others find nothing left to do.
void ProcessTable::RequestModuleDigestLocked(ModuleRecord& module, std::uint32_t user) {
    if (!module.digest_pending || !module.digest_users.insert(user).second) return;
    // The generation ties the job to one making of the record: if the record is made again as
    // generation 5, a job for generation 4 finds no match and its result is dropped.
    digests_.Submit(user, [this, path = module.path,
                           generation = module.generation](const std::atomic<bool>& stop) {
        // The record still waiting for this read, else null (read in another user's queue
        // first, or dropped with its last process).
        const auto awaiting = [&]() -> ModuleRecord* {
            auto it = modules_.find(path);
            return it != modules_.end() && it->second.generation == generation &&
                           it->second.digest_pending
                       ? &it->second
                       : nullptr;
        };
        {
            std::lock_guard lock(lock_);
            // Looked at before the read as well, to spare reading a file that another user's job
            // has already dealt with.
            if (awaiting() == nullptr) return;
        }
        common::Md5Digest digest{};
        const bool read = common::Md5File(path, digest, stop);
        // Saved at once, because taking the lock and the calls after it may change errno.
        const int error = errno;
        if (stop) return;
        std::lock_guard lock(lock_);
        // Searched again, since the record may have been replaced or erased while the lock was
        // free. A pointer from before the read could point to nothing.
        ModuleRecord* read_module = awaiting();
        if (read_module == nullptr) return;
        read_module->digest_pending = false;
        read_module->digest_users.clear();
        auto data = ApplicationData::Instance();
        if (!read) {
            // Set before ModuleState is asked, which then gives the default and does not look up a
            // key made from an empty digest.
            read_module->unreadable = true;
            read_module->state = ModuleState(*read_module);
            common::TraceLog(common::kTraceError,
                             "Unable to get digest for the Module [%s] Error[%s]", path.c_str(),
                             std::strerror(error));
        } else {
            read_module->digest = digest;
            const std::string key = MakeAppKey(BaseName(path), digest);
            if (data->IsTrustedKnown(key)) {
                read_module->state = data->GetTrustState(key);
            } else {
                read_module->state =
                    data->trust_settings().component_learning ? kTrustAllowed : kTrustAsk;
                // A component not known so far is entered in the trust list under the default
                // state, described by a message built here, as no driver event is at hand.
                DriverMessage source = NewMessage(0);
                SetMessageName(source, BaseName(path));
                SetMessageText(source, path);
                SetMessageDigest(source, digest);
                AddTrustItem(kKindComponent, read_module->state, source);
            }
        }
        // Also called when the file could not be read: a process waiting for this module has to go
        // on in that case too.
        if (digest_listener_) digest_listener_();
    });
}

// Ties the module to the process and, once its digest is known, lets it lower the process's module
// verdict. An unknown file, or any file with recompute, starts over as pending.
void ProcessTable::AddModuleLocked(ProcessRecord& record, const std::string& path, bool recompute) {
    auto it = modules_.find(path);
    if (it == modules_.end() || recompute) {
        // Read on a digest worker: a large file mapped by one user's program holds nobody else.
        ModuleRecord module;
        module.path = path;
        module.digest_pending = true;
        module.generation = ++module_generation_;
        // Replaces an older record of the path. Its new generation makes jobs still under way for
        // the old one worthless.
        it = modules_.insert_or_assign(path, std::move(module)).first;
        RequestModuleDigestLocked(it->second, UserOf(record));
    } else if (it->second.digest_pending) {
        // The digest may be waiting in another user's queue only, so it is queued for this
        // process's user as well.
        RequestModuleDigestLocked(it->second, UserOf(record));
    } else if (record.module_verdict != kTrustDenied) {
        // The trust settings may have changed since the module was last seen, so its state is
        // worked out again. For a record already denied the state cannot change anything.
        it->second.state = ModuleState(it->second);
    }
    module_users_[path].insert(record.pid);
    if (std::find(record.modules.begin(), record.modules.end(), path) == record.modules.end()) {
        record.modules.push_back(path);
    }
    // There is no state to judge by yet. The module is attached to the process, but the verdict is
    // left alone.
    if (it->second.digest_pending) return;
    const std::uint8_t state = it->second.state;
    // The verdict can move from allowed to ask and from either to denied, but never back here.
    // After a denial, further modules are not listed as untrusted.
    if (record.module_verdict != kTrustDenied && (state == kTrustDenied || state == kTrustAsk)) {
        record.module_verdict = state;
        record.untrusted_modules.insert({record.pid, path});
    }
}

void ProcessTable::AddModuleToProcess(ProcessRecord& record, const std::string& path,
                                      bool recompute) {
    std::lock_guard lock(lock_);
    AddModuleLocked(record, path, recompute);
}

// Tells whether a component from the last reading of the maps still lacks its digest. A module
// whose record has gone counts as finished, or the wait would never end.
bool ProcessTable::AwaitsModulesLocked(ProcessRecord& record) {
    std::vector<std::string>& awaited = record.awaited_modules;
    const auto pending = std::find_if(awaited.begin(), awaited.end(), [&](const std::string& path) {
        auto it = modules_.find(path);
        return it != modules_.end() && it->second.digest_pending;
    });
    // Finished paths at the front are dropped, so they are not looked at again: with a finished, b
    // pending and c finished, b and c remain.
    awaited.erase(awaited.begin(), pending);
    return !awaited.empty();
}

// Reads the process's maps anew and judges all modules found. While earlier ones still wait for
// their digests it returns at once without reading. The lock is free during the reading of the
// maps, which can be long.
ModulesRead ProcessTable::RefreshModules(ProcessRecord& record) {
    {
        std::lock_guard lock(lock_);
        if (AwaitsModulesLocked(record)) return ModulesRead::kAwaitingDigest;
    }
    std::string exe;
    std::vector<std::string> found;
    if (!EnumProcessModulesOf(record.pid, exe, found)) return ModulesRead::kUnreadable;
    std::lock_guard lock(lock_);
    // Files no longer mapped lose this process as a user, so its end will not be needed to release
    // them.
    for (const std::string& old : record.modules) {
        if (std::find(found.begin(), found.end(), old) != found.end()) continue;
        if (auto users = module_users_.find(old); users != module_users_.end()) {
            users->second.erase(record.pid);
        }
    }
    // Set before the loop, so that AddModuleLocked finds each path in the list and does not append
    // it twice.
    record.modules = found;
    // A starting value only. The verdict holds when kRead is returned; with kAwaitingDigest the
    // record still shows this value, which must not be taken as a result.
    record.module_verdict = kTrustAllowed;
    record.untrusted_modules.clear();
    record.awaited_modules.clear();
    std::uint8_t verdict = kTrustAllowed;
    const bool learning = ApplicationData::Instance()->trust_settings().component_learning != 0;
    for (const std::string& path : found) {
        if (!modules_.count(path)) AddModuleLocked(record, path, false);
        auto it = modules_.find(path);
        if (it != modules_.end() && it->second.digest_pending) {
            // Asking again is harmless for a user who is already waiting, and it puts a module
            // back in the queue after CancelDigests.
            RequestModuleDigestLocked(it->second, UserOf(record));
            module_users_[path].insert(record.pid);
            record.awaited_modules.push_back(path);
            continue;
        }
        const std::uint8_t state =
            it == modules_.end() ? (learning ? kTrustAllowed : kTrustAsk) : ModuleState(it->second);
        if (it != modules_.end()) it->second.state = state;
        if (state != kTrustAllowed) record.untrusted_modules.insert({record.pid, path});
        verdict = CombineVerdicts(verdict, state);
    }
    if (!record.awaited_modules.empty()) {
        // Kept in the table too, so that the next look waits without reading the maps again.
        if (auto it = active_.find(record.pid); it != active_.end()) {
            it->second.awaited_modules = record.awaited_modules;
            it->second.real_user = record.real_user;
        }
        return ModulesRead::kAwaitingDigest;
    }
    record.module_verdict = verdict;
    return ModulesRead::kRead;
}

// Judges the modules already listed in the record, without reading the maps and without waiting.
// Modules whose digest is pending count with the default state from ModuleState.
void ProcessTable::GetModuleVerdicts(ProcessRecord& record) {
    std::lock_guard lock(lock_);
    record.module_verdict = kTrustAllowed;
    record.untrusted_modules.clear();
    std::uint8_t verdict = kTrustAllowed;
    const bool learning = ApplicationData::Instance()->trust_settings().component_learning != 0;
    // A copy is walked because AddModuleLocked can append to record.modules, which would
    // invalidate the loop's iterators.
    const std::vector<std::string> listed = record.modules;
    for (const std::string& path : listed) {
        if (!modules_.count(path)) AddModuleLocked(record, path, false);
        auto it = modules_.find(path);
        const std::uint8_t state =
            it == modules_.end() ? (learning ? kTrustAllowed : kTrustAsk) : ModuleState(it->second);
        if (state != kTrustAllowed) record.untrusted_modules.insert({record.pid, path});
        verdict = CombineVerdicts(verdict, state);
    }
    record.module_verdict = verdict;
}

// Judges the ancestors of record, not record itself. With 30 below 20 below 10, where 20 is
// allowed and 10 denied, the call for 30 passes 20, the inner call finds 10 and gives denied, and
// parents receives 10 and then 20. False means that an ancestor's digest is pending and verdict
// must not be used.
bool ProcessTable::ChainVerdictLocked(ProcessRecord& record, std::uint8_t& verdict,
                                      std::set<ListedProcess>& parents, int depth) {
    verdict = kTrustAllowed;
    // The end of the chain, a process that names itself as parent, and the depth limit all leave
    // the verdict at allowed.
    if (depth >= kMaxChainDepth || record.parent_pid == 0 || record.parent_pid == record.pid)
        return true;
    ProcessRecord* parent = nullptr;
    bool parent_runs = false;
    // A running process comes before an ended one with the same id.
    if (auto it = active_.find(record.parent_pid); it != active_.end()) {
        parent = &it->second;
        parent_runs = true;
    } else if (auto e = ended_.find(record.parent_pid); e != ended_.end()) {
        parent = &e->second;
    } else {
        return true;
    }
    if (parent->path.empty() && parent->needs_info) {
        // A folder is held for the active records only (an ended parent's pid may be another's).
        Lookup(*parent, parent_runs);
    }
    if (parent->digest_pending) return false;
    if (parent->path.empty() || parent->pid == 0 || parent->name == "System") return true;
    const std::uint8_t state =
        ApplicationData::Instance()->GetTrustState(MakeAppKey(parent->name, parent->digest));
    // The nearest ancestor that is not allowed decides; those above it are not looked at.
    if (state == kTrustDenied || state == kTrustAsk) {
        verdict = state;
        parents.insert({parent->pid, parent->path});
        return true;
    }
    if (parent->parent_pid == 0) return true;
    std::uint8_t above = kTrustAsk;
    if (!ChainVerdictLocked(*parent, above, parents, depth + 1)) return false;
    verdict = above;
    // This ancestor is allowed itself but stands below one that is not, so it is listed as part of
    // the path to it.
    if (above != kTrustAllowed) parents.insert({parent->pid, parent->path});
    return true;
}

bool ProcessTable::GetParentChainVerdict(ProcessRecord& record, std::uint8_t& verdict,
                                         std::set<ListedProcess>& parents) {
    std::lock_guard lock(lock_);
    std::uint8_t found = kTrustAllowed;
    // The walk fills copies. If it stops at a pending digest, the caller's verdict and list are
    // unchanged and the call can simply be repeated.
    std::set<ListedProcess> listed = parents;
    if (!ChainVerdictLocked(record, found, listed, 0)) return false;
    verdict = found;
    parents = std::move(listed);
    return true;
}

// A module without a digest read from its file is reported as not there, so callers never work
// with an empty digest.
std::optional<ModuleRecord> ProcessTable::Module(const std::string& path) const {
    std::lock_guard lock(lock_);
    auto it = modules_.find(path);
    if (it == modules_.end() || it->second.digest_pending || it->second.unreadable) {
        return std::nullopt;
    }
    return it->second;
}

// Ended records are purged when no live process descends from them, so false does not prove that
// the process runs. A pid in use again can be in both tables.
bool ProcessTable::IsEnded(std::uint32_t pid) const {
    std::lock_guard lock(lock_);
    return ended_.count(pid) != 0;
}

void ProcessTable::SetOwnVerdict(std::uint32_t pid, std::uint8_t state) {
    std::lock_guard lock(lock_);
    if (auto it = active_.find(pid); it != active_.end()) {
        it->second.own_verdict = state;
        it->second.ancestor_verdict = state;
    }
}

// Stops the queued reads and then brings the table into a state from which they can be requested
// again. The jobs must be cancelled first, as they leave their records pending when stopped.
void ProcessTable::CancelDigests() {
    digests_.Cancel();  // without the process lock, which the jobs take
    std::lock_guard lock(lock_);
    // A record whose image digest was pending is made afresh at its process's next event; a
    // pending component is queued again when a process's maps are next read.
    for (auto* table : {&active_, &ended_}) {
        for (auto it = table->begin(); it != table->end();) {
            if (!it->second.digest_pending) {
                // With the list left in place, RefreshModules would keep waiting for reads that
                // are no longer queued. Empty, it makes the next call read the maps again.
                it->second.awaited_modules.clear();
                ++it;
                continue;
            }
            // Folders are held for active records only. Under an ended record's pid there may be
            // the folder of a newer process, which has to stay.
            if (table == &active_) ForgetFolderLocked(it->first);
            it = table->erase(it);
        }
    }
    for (auto& [path, module] : modules_) {
        // RequestModuleDigestLocked refuses a user who is already in this set, so without the
        // clearing the file would never be queued again for them.
        if (module.digest_pending) module.digest_users.clear();
    }
}

// Does not stop running digest jobs. They find no record when they finish, and since
// module_generation_ is not reset, none can be mistaken for a module recorded later.
void ProcessTable::Clear() {
    std::lock_guard lock(lock_);
    for (const auto& [pid, held] : folders_) ::close(held.fd);
    folders_.clear();
    active_.clear();
    ended_.clear();
    modules_.clear();
    module_users_.clear();
}

}  // namespace nfx::appcontrol
