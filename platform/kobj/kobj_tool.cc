#include "platform/kobj/kobj_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <optional>
#include <vector>

#include "platform/base/state_root.h"
#include "platform/base/status.h"
#include "platform/kobj/file_mapping.h"
#include "platform/kobj/internal/object_file.h"
#include "platform/kobj/names.h"
#include "platform/kobj/objects.h"

namespace nfx::kobj {
namespace {

using internal::ObjectType;
using platform::Status;

constexpr int kExitDone = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;
constexpr int kExitTimeout = 3;

struct ObjectInfo {
    internal::ObjectHeader header{};
    internal::ObjectState state{};
    struct stat st {};
};

const char* TypeName(std::uint32_t type) {
    switch (static_cast<ObjectType>(type)) {
        case ObjectType::kEvent:
            return "event";
        case ObjectType::kSemaphore:
            return "semaphore";
        case ObjectType::kMutex:
            return "mutex";
        case ObjectType::kMapping:
            return "mapping";
    }
    return "?";
}

// Reads a live object's header and a snapshot of its state without holding it.
Status Inspect(int dir_fd, const std::string& leaf, ObjectInfo& out) {
    const int fd = ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? platform::kErrorFileNotFound : platform::LastErrorStatus();
    ObjectInfo info;
    Status status = platform::kSuccess;
    void* page = MAP_FAILED;
    if (::fstat(fd, &info.st) != 0 ||
        info.st.st_size < static_cast<off_t>(internal::kHeaderPageSize)) {
        status = platform::kErrorInvalidData;
    } else {
        page = ::mmap(nullptr, internal::kHeaderPageSize, PROT_READ, MAP_SHARED, fd, 0);
        if (page == MAP_FAILED) status = platform::LastErrorStatus();
    }
    ::close(fd);
    if (status != platform::kSuccess) return status;
    const auto* bytes = static_cast<const std::uint8_t*>(page);
    const auto header =
        internal::ParseObjectHeader(std::span<const std::uint8_t>(bytes, internal::kHeaderPageSize),
                                    static_cast<std::uint64_t>(info.st.st_size));
    if (header) {
        info.header = *header;
        std::memcpy(&info.state, bytes + internal::kStateOffset, sizeof info.state);
    }
    ::munmap(page, internal::kHeaderPageSize);
    if (!header) return platform::kErrorInvalidData;
    out = info;
    return platform::kSuccess;
}

int Fail(std::ostream& err, const std::string& what, Status status) {
    std::string text = platform::SystemMessageText(status);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    err << "nfxkobj: " << what << ": error " << status << (text.empty() ? "" : " ") << text << "\n";
    return kExitFailed;
}

int Usage(std::ostream& err) {
    err << "usage: nfxkobj create|open|set|reset|wait|info|list ... (see the tool's header)\n";
    return kExitUsage;
}

// Opens the namespace folder of name and its leaf.
Status Locate(const std::string& name, int& dir_fd, std::string& leaf) {
    ObjectPath path;
    Status status = ResolveObjectName(name, path);
    if (status != platform::kSuccess) return status;
    std::string dir;
    status = internal::NamespaceFolder(path.name_space, dir);
    if (status != platform::kSuccess) return status;
    dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return platform::LastErrorStatus();
    leaf = path.leaf;
    return platform::kSuccess;
}

Status Describe(const std::string& name, ObjectInfo& info) {
    int dir_fd = -1;
    std::string leaf;
    Status status = Locate(name, dir_fd, leaf);
    if (status != platform::kSuccess) return status;
    status = internal::IsHeldOrRemove(dir_fd, leaf) ? Inspect(dir_fd, leaf, info)
                                                    : platform::kErrorFileNotFound;
    ::close(dir_fd);
    if (status == platform::kSuccess && internal::HeaderName(info.header) != name) {
        status = platform::kErrorFileNotFound;
    }
    return status;
}

std::optional<std::uint64_t> Number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return value;
}

std::optional<ObjectSecurity> SecurityNamed(const std::string& text) {
    if (text == "default") return DefaultObjectSecurity();
    if (text == "admin") return AdminObjectSecurity();
    if (text == "user") return UserObjectSecurity();
    return std::nullopt;
}

int Create(std::span<const std::string> args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    if (args.size() < 2) return Usage(err);
    const std::string& type = args[0];
    const std::string& name = args[1];
    bool manual = false, set = false, owned = false;
    std::uint64_t initial = 0, maximum = 1, size = 0;
    ObjectSecurity security = DefaultObjectSecurity();
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        const bool has_value = i + 1 < args.size();
        if (option == "--manual") {
            manual = true;
        } else if (option == "--set") {
            set = true;
        } else if (option == "--owned") {
            owned = true;
        } else if (has_value &&
                   (option == "--initial" || option == "--max" || option == "--size")) {
            const auto value = Number(args[++i]);
            if (!value) return Usage(err);
            (option == "--initial" ? initial : option == "--max" ? maximum : size) = *value;
        } else if (has_value && option == "--security") {
            const auto named = SecurityNamed(args[++i]);
            if (!named) return Usage(err);
            security = *named;
        } else {
            return Usage(err);
        }
    }
    Event event;
    Semaphore semaphore;
    Mutex mutex;
    FileMapping mapping;
    Status status;
    if (type == "event") {
        status = Event::Create(name, manual, set, &security, event);
    } else if (type == "semaphore") {
        status = Semaphore::Create(name, static_cast<std::uint32_t>(initial),
                                   static_cast<std::uint32_t>(maximum), &security, semaphore);
    } else if (type == "mutex") {
        status = Mutex::Create(name, owned, &security, mutex);
    } else if (type == "mapping") {
        status = FileMapping::Create(name, size, &security, mapping);
    } else {
        return Usage(err);
    }
    if (status != platform::kSuccess && status != platform::kErrorAlreadyExists) {
        return Fail(err, "create " + name, status);
    }
    out << (status == platform::kSuccess ? "created" : "exists") << std::endl;
    std::string line;
    while (std::getline(in, line)) {
    }
    return kExitDone;
}

int Wait(const std::string& name, std::uint32_t timeout, std::ostream& out, std::ostream& err) {
    ObjectInfo info;
    Status status = Describe(name, info);
    if (status != platform::kSuccess) return Fail(err, "wait " + name, status);
    Event event;
    Semaphore semaphore;
    Mutex mutex;
    Waitable* object = nullptr;
    switch (static_cast<ObjectType>(info.header.type)) {
        case ObjectType::kEvent:
            status = Event::Open(name, kSynchronize, event);
            object = &event;
            break;
        case ObjectType::kSemaphore:
            status = Semaphore::Open(name, kSynchronize, semaphore);
            object = &semaphore;
            break;
        case ObjectType::kMutex:
            status = Mutex::Open(name, kSynchronize, mutex);
            object = &mutex;
            break;
        default:
            return Fail(err, "wait " + name, platform::kErrorInvalidHandle);
    }
    if (status != platform::kSuccess) return Fail(err, "wait " + name, status);
    const WaitResult result = object->Wait(timeout);
    switch (result.status) {
        case WaitStatus::kSignalled:
            out << "signalled\n";
            return kExitDone;
        case WaitStatus::kAbandoned:
            out << "abandoned\n";
            return kExitDone;
        case WaitStatus::kTimeout:
            out << "timeout\n";
            return kExitTimeout;
        case WaitStatus::kFailed:
            break;
    }
    return Fail(err, "wait " + name, result.error);
}

int SetOrReset(const std::string& name, bool set, std::ostream& err) {
    ObjectInfo info;
    Status status = Describe(name, info);
    if (status == platform::kSuccess &&
        info.header.type == static_cast<std::uint32_t>(ObjectType::kEvent)) {
        Event event;
        status = Event::Open(name, kModifyState, event);
        if (status == platform::kSuccess) status = set ? event.Set() : event.Reset();
    } else if (status == platform::kSuccess && set &&
               info.header.type == static_cast<std::uint32_t>(ObjectType::kSemaphore)) {
        Semaphore semaphore;
        status = Semaphore::Open(name, kModifyState, semaphore);
        if (status == platform::kSuccess) status = semaphore.Release(1);
    } else if (status == platform::kSuccess) {
        status = platform::kErrorInvalidHandle;
    }
    return status == platform::kSuccess ? kExitDone
                                        : Fail(err, (set ? "set " : "reset ") + name, status);
}

Status OpenWithAllAccess(const std::string& name, std::uint32_t type) {
    switch (static_cast<ObjectType>(type)) {
        case ObjectType::kEvent: {
            Event event;
            return Event::Open(name, kAllAccess, event);
        }
        case ObjectType::kSemaphore: {
            Semaphore semaphore;
            return Semaphore::Open(name, kAllAccess, semaphore);
        }
        case ObjectType::kMutex: {
            Mutex mutex;
            return Mutex::Open(name, kAllAccess, mutex);
        }
        case ObjectType::kMapping: {
            FileMapping mapping;
            return FileMapping::Open(name, kMapRead | kMapWrite, 0, OwnerCheck{}, mapping);
        }
    }
    return platform::kErrorInvalidHandle;
}

void PrintInfo(const std::string& name_space, const ObjectInfo& info, std::ostream& out) {
    const auto type = static_cast<ObjectType>(info.header.type);
    out << "name: " << internal::HeaderName(info.header) << "\n"
        << "type: " << TypeName(info.header.type) << "\n"
        << "namespace: " << name_space << "\n";
    if (type == ObjectType::kEvent) {
        out << "kind: " << ((info.header.flags & internal::kFlagManualReset) ? "manual" : "auto")
            << "-reset\nstate: " << (info.state.state != 0 ? "set" : "clear") << "\n";
    } else if (type == ObjectType::kSemaphore) {
        out << "count: " << info.state.state << "\nmaximum: " << info.header.max_count << "\n";
    } else if (type == ObjectType::kMutex) {
        std::uint32_t word = 0;
        std::memcpy(&word, &info.state.mutex, sizeof word);
        out << "owner thread: " << (word & 0x3FFFFFFFu) << "\n";
    } else {
        out << "size: " << info.header.data_size << "\n";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st.st_mode & 07777));
    out << "waiters: " << info.state.waiters << "\n"
        << "owner: " << info.st.st_uid << "\ngroup: " << info.st.st_gid << "\nmode: " << mode
        << "\ncreator pid: " << info.header.creator_pid << "\n";
}

int List(std::ostream& out) {
    const std::string base = platform::CurrentStatePaths().run_dir + "/kobj";
    DIR* spaces = ::opendir(base.c_str());
    if (spaces == nullptr) return kExitDone;
    std::vector<std::string> names;
    while (dirent* space = ::readdir(spaces)) {
        const std::string name_space = space->d_name;
        if (name_space != "global" && name_space.rfind("session.", 0) != 0) continue;
        const std::string dir = base + "/" + name_space;
        const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* objects = dir_fd >= 0 ? ::fdopendir(::dup(dir_fd)) : nullptr;
        while (objects != nullptr) {
            dirent* entry = ::readdir(objects);
            if (entry == nullptr) break;
            const std::string leaf = entry->d_name;
            if (leaf.empty() || leaf[0] == '.') continue;
            ObjectInfo info;
            if (internal::IsHeldOrRemove(dir_fd, leaf) &&
                Inspect(dir_fd, leaf, info) == platform::kSuccess) {
                names.push_back(name_space + " " + TypeName(info.header.type) + " " +
                                internal::HeaderName(info.header));
            }
        }
        if (objects != nullptr) ::closedir(objects);
        if (dir_fd >= 0) ::close(dir_fd);
    }
    ::closedir(spaces);
    std::sort(names.begin(), names.end());
    for (const std::string& line : names) out << line << "\n";
    return kExitDone;
}

}  // namespace

int RunKobjTool(std::span<const std::string> args, std::istream& in, std::ostream& out,
                std::ostream& err) {
    if (args.empty()) return Usage(err);
    const std::string& command = args[0];
    if (command == "list" && args.size() == 1) return List(out);
    if (command == "create") return Create(args.subspan(1), in, out, err);
    if (args.size() < 2) return Usage(err);
    const std::string& name = args[1];
    if (command == "set" || command == "reset") {
        return args.size() == 2 ? SetOrReset(name, command == "set", err) : Usage(err);
    }
    if (command == "wait" && args.size() <= 3) {
        std::uint32_t timeout = platform::kInfinite;
        if (args.size() == 3) {
            const auto value = Number(args[2]);
            if (!value || *value > platform::kInfinite) return Usage(err);
            timeout = static_cast<std::uint32_t>(*value);
        }
        return Wait(name, timeout, out, err);
    }
    if ((command == "info" || command == "open") && args.size() == 2) {
        ObjectInfo info;
        const Status status = Describe(name, info);
        if (status != platform::kSuccess) return Fail(err, command + " " + name, status);
        if (command == "open") {
            const Status opened = OpenWithAllAccess(name, info.header.type);
            if (opened != platform::kSuccess) return Fail(err, "open " + name, opened);
            out << TypeName(info.header.type) << "\n";
            return kExitDone;
        }
        ObjectPath path;
        (void)ResolveObjectName(name, path);
        PrintInfo(path.name_space, info, out);
        return kExitDone;
    }
    return Usage(err);
}

}  // namespace nfx::kobj
