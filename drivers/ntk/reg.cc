// The kernel's registry and disk files over platform/registry and the emulated Windows folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "drivers/ntk/internal/ntk_internal.h"
#include "drivers/ntk/ntk_reg.h"
#include "platform/base/case_fold.h"
#include "platform/base/state_root.h"
#include "platform/base/windows_dir.h"
#include "platform/registry/registry.h"

namespace {

using nfx::reg::Key;

struct KeyBody {
    Key* key;
    std::string* path;  // below HKLM
};

struct DiskFileBody {
    int fd;
};

std::atomic<std::uint64_t> registry_writes{0};

// One connection to the machine hive of the state root in force, shared by every key the layer
// opens (a connection per open would read the hive anew each time).
std::mutex machine_lock;  // guards machine and machine_folder
Key machine;
std::string machine_folder;

nfx::platform::Status OpenMachineKey(const std::string& path, nfx::reg::Access access, Key& out) {
    std::lock_guard lock(machine_lock);
    const std::string folder = nfx::platform::CurrentStatePaths().registry_dir;
    if (!machine.is_open() || folder != machine_folder) {
        machine.Close();
        Key root;
        const nfx::platform::Status status =
            Key::Open(nfx::reg::RootKey::kLocalMachine, "", nfx::reg::Access::kReadWrite, root);
        if (status != 0) {
            return Key::Open(nfx::reg::RootKey::kLocalMachine, path, access, out);
        }
        machine = std::move(root);
        machine_folder = folder;
    }
    if (path.empty()) return machine.OpenSubKey("", access, out);
    return machine.OpenSubKey(path, access, out);
}
std::atomic<std::int64_t> calls_before_failure{-1};

// Counts a registry call; true when an injected failure is due.
bool CallShouldFail() {
    std::int64_t left = calls_before_failure.load();
    while (left >= 0) {
        if (calls_before_failure.compare_exchange_weak(left, left - 1)) return left == 0;
    }
    return false;
}

NTSTATUS FromWin32(nfx::platform::Status status) {
    switch (status) {
        case 0:
            return STATUS_SUCCESS;
        case 2:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case 5:
            return STATUS_ACCESS_DENIED;
        case 6:
            return STATUS_INVALID_HANDLE;
        case 87:
        case 161:
            return STATUS_OBJECT_NAME_INVALID;
        default:
            return STATUS_REGISTRY_IO_FAILED;
    }
}

// A counted wide text as the hive's 8-bit text: the low byte of each unit.
std::string Narrow(const UNICODE_STRING* text) {
    std::string out;
    if (text == nullptr || text->Buffer == nullptr) return out;
    for (std::size_t i = 0; i < text->Length / 2u; i++) {
        out.push_back(static_cast<char>(text->Buffer[i] & 0xFFu));
    }
    return out;
}

bool IsStringType(std::uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The HKLM path an object name stands for, relative to the root key's path when one is given.
NTSTATUS ResolveKeyPath(const OBJECT_ATTRIBUTES* attributes, std::string& out) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    const std::string name = Narrow(attributes->ObjectName);
    if (attributes->RootDirectory != 0) {
        void* object = nullptr;
        const NTSTATUS status =
            ObReferenceObjectByHandle(attributes->RootDirectory, KernelMode, NtkKeyObject, &object);
        if (!NT_SUCCESS(status)) return status;
        const std::string base = *static_cast<KeyBody*>(object)->path;
        ObDereferenceObject(object);
        if (name.empty()) {
            out = base;
        } else {
            out = base.empty() ? name : base + "\\" + name;
        }
        return STATUS_SUCCESS;
    }
    constexpr std::string_view kMachine = "\\Registry\\Machine";
    if (!nfx::platform::StartsWithNoCase(name, kMachine)) return STATUS_OBJECT_NAME_INVALID;
    std::string_view rest = std::string_view(name).substr(kMachine.size());
    if (!rest.empty() && rest.front() != '\\') return STATUS_OBJECT_NAME_INVALID;
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    out = std::string(rest);
    return STATUS_SUCCESS;
}

NTSTATUS InsertKey(Key&& key, std::string path, HANDLE32* handle) {
    auto* body = static_cast<KeyBody*>(NtkAllocateObject(NtkKeyObject, sizeof(KeyBody)));
    if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    body->key = new (std::nothrow) Key(std::move(key));
    body->path = new (std::nothrow) std::string(std::move(path));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (body->key != nullptr && body->path != nullptr) {
        status = NtkInsertHandle(body, NtkKeyObject, OBJ_KERNEL_HANDLE, handle);
    }
    ObDereferenceObject(body);  // the handle holds the object now, or it goes
    return status;
}

// Runs fn on the key of a handle.
template <typename Fn>
NTSTATUS WithKey(HANDLE32 handle, Fn fn) {
    void* object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, KernelMode, NtkKeyObject, &object);
    if (!NT_SUCCESS(status)) return status;
    const auto* body = static_cast<KeyBody*>(object);
    status = fn(*body->key, *body->path);
    ObDereferenceObject(object);
    return status;
}

// Answers a query into a buffer of length bytes that begins with a header of header bytes.
NTSTATUS FillAnswer(const void* head, std::uint32_t header, const std::vector<std::uint8_t>& data,
                    void* information, std::uint32_t length, std::uint32_t* result_length) {
    const std::uint32_t needed = header + static_cast<std::uint32_t>(data.size());
    if (result_length != nullptr) *result_length = needed;
    if (length < header || information == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(information, head, header);
    const std::uint32_t room = length - header;
    const std::uint32_t copied =
        room < data.size() ? room : static_cast<std::uint32_t>(data.size());
    if (copied > 0)
        std::memcpy(static_cast<std::uint8_t*>(information) + header, data.data(), copied);
    return copied < data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

extern "C" {

uint64_t NtkRegistryWriteCount(void) { return registry_writes.load(); }
void NtkResetRegistryWriteCount(void) { registry_writes = 0; }
void NtkFailRegistryCallAfter(int64_t calls) { calls_before_failure = calls; }

void NtkReleaseRegistryObject(int32_t kind, void* object) {
    if (kind == NtkKeyObject) {
        auto* body = static_cast<KeyBody*>(object);
        delete body->key;
        delete body->path;
    } else if (kind == NtkDiskFileObject) {
        auto* body = static_cast<DiskFileBody*>(object);
        if (body->fd >= 0) close(body->fd);
    }
}

NTSTATUS ZwOpenKey(HANDLE32* handle, uint32_t access, const OBJECT_ATTRIBUTES* attributes) {
    (void)access;
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    std::string path;
    NTSTATUS status = ResolveKeyPath(attributes, path);
    if (!NT_SUCCESS(status)) return status;
    Key key;
    status = FromWin32(OpenMachineKey(path, nfx::reg::Access::kReadWrite, key));
    if (status == STATUS_ACCESS_DENIED) {
        status = FromWin32(OpenMachineKey(path, nfx::reg::Access::kRead, key));
    }
    if (!NT_SUCCESS(status)) return status;
    return InsertKey(std::move(key), std::move(path), handle);
}

NTSTATUS ZwCreateKey(HANDLE32* handle, uint32_t access, const OBJECT_ATTRIBUTES* attributes,
                     uint32_t title_index, const UNICODE_STRING* class_name,
                     uint32_t create_options, uint32_t* disposition) {
    (void)access;
    (void)title_index;
    (void)class_name;
    (void)create_options;
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    std::string path;
    NTSTATUS status = ResolveKeyPath(attributes, path);
    if (!NT_SUCCESS(status)) return status;
    if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
    const std::size_t cut = path.rfind('\\');
    const std::string parent_path = cut == std::string::npos ? std::string() : path.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    Key parent;
    status = FromWin32(OpenMachineKey(parent_path, nfx::reg::Access::kReadWrite, parent));
    if (!NT_SUCCESS(status)) return status;
    Key key;
    bool created = false;
    status = FromWin32(parent.CreateSubKey(leaf, nfx::reg::Access::kReadWrite, key, &created));
    if (!NT_SUCCESS(status)) return status;
    if (created) registry_writes++;
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return InsertKey(std::move(key), std::move(path), handle);
}

NTSTATUS ZwQueryValueKey(HANDLE32 handle, const UNICODE_STRING* value_name,
                         KEY_VALUE_INFORMATION_CLASS information_class, void* information,
                         uint32_t length, uint32_t* result_length) {
    if (information_class != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    return WithKey(handle, [&](const Key& key, const std::string&) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> stored;
        const NTSTATUS status = FromWin32(key.QueryValue(Narrow(value_name), type, stored));
        if (!NT_SUCCESS(status)) return status;
        std::vector<std::uint8_t> data;
        if (IsStringType(type)) {
            for (const std::uint8_t byte : stored) {
                data.push_back(byte);
                data.push_back(0);
            }
        } else {
            data = std::move(stored);
        }
        const std::uint32_t head[3] = {0, type, static_cast<std::uint32_t>(data.size())};
        return FillAnswer(head, NTK_PARTIAL_INFORMATION_HEADER, data, information, length,
                          result_length);
    });
}

NTSTATUS ZwSetValueKey(HANDLE32 handle, const UNICODE_STRING* value_name, uint32_t title_index,
                       uint32_t type, const void* data, uint32_t data_size) {
    (void)title_index;
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    if (data == nullptr && data_size != 0) return STATUS_INVALID_PARAMETER;
    std::vector<std::uint8_t> stored;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (IsStringType(type)) {
        for (std::uint32_t i = 0; i + 1 < data_size; i += 2) stored.push_back(bytes[i]);
    } else if (data_size > 0) {
        stored.assign(bytes, bytes + data_size);
    }
    return WithKey(handle, [&](const Key& key, const std::string&) {
        const NTSTATUS status = FromWin32(key.SetValue(Narrow(value_name), type, stored));
        if (NT_SUCCESS(status)) registry_writes++;
        return status;
    });
}

NTSTATUS ZwEnumerateKey(HANDLE32 handle, uint32_t index, KEY_INFORMATION_CLASS information_class,
                        void* information, uint32_t length, uint32_t* result_length) {
    if (information_class != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    return WithKey(handle, [&](const Key& key, const std::string&) {
        std::string name;
        const nfx::platform::Status found = key.EnumSubKey(index, name);
        if (found == 259) return STATUS_NO_MORE_ENTRIES;
        if (found != 0) return FromWin32(found);
        std::vector<std::uint8_t> wide;
        for (const char c : name) {
            wide.push_back(static_cast<std::uint8_t>(c));
            wide.push_back(0);
        }
        std::uint8_t head[NTK_BASIC_INFORMATION_HEADER] = {};
        const auto name_length = static_cast<std::uint32_t>(wide.size());
        std::memcpy(head + 12, &name_length, sizeof name_length);
        return FillAnswer(head, NTK_BASIC_INFORMATION_HEADER, wide, information, length,
                          result_length);
    });
}

NTSTATUS ZwEnumerateValueKey(HANDLE32 handle, uint32_t index,
                             KEY_VALUE_INFORMATION_CLASS information_class, void* information,
                             uint32_t length, uint32_t* result_length) {
    if (information_class != KeyValueFullInformation) return STATUS_INVALID_PARAMETER;
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    return WithKey(handle, [&](const Key& key, const std::string&) {
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> stored;
        const nfx::platform::Status found = key.EnumValue(index, name, type, stored);
        if (found == 259) return STATUS_NO_MORE_ENTRIES;
        if (found != 0) return FromWin32(found);
        std::vector<std::uint8_t> tail;
        for (const char c : name) {
            tail.push_back(static_cast<std::uint8_t>(c));
            tail.push_back(0);
        }
        const auto name_length = static_cast<std::uint32_t>(tail.size());
        while ((NTK_FULL_INFORMATION_HEADER + tail.size()) % 4u != 0) tail.push_back(0);
        const auto data_offset =
            static_cast<std::uint32_t>(NTK_FULL_INFORMATION_HEADER + tail.size());
        std::uint32_t data_length = 0;
        for (const std::uint8_t byte : stored) {
            tail.push_back(byte);
            if (IsStringType(type)) tail.push_back(0);
        }
        data_length =
            static_cast<std::uint32_t>(tail.size()) - (data_offset - NTK_FULL_INFORMATION_HEADER);
        const std::uint32_t head[5] = {0, type, data_offset, data_length, name_length};
        return FillAnswer(head, NTK_FULL_INFORMATION_HEADER, tail, information, length,
                          result_length);
    });
}

NTSTATUS ZwDeleteKey(HANDLE32 handle) {
    if (CallShouldFail()) return STATUS_INSUFFICIENT_RESOURCES;
    return WithKey(handle, [&](const Key& key, const std::string& path) {
        std::string first;
        const nfx::platform::Status has_subkey = key.EnumSubKey(0, first);
        if (has_subkey == 0) return STATUS_CANNOT_DELETE;
        if (has_subkey != 259) return FromWin32(has_subkey);
        if (path.empty()) return STATUS_CANNOT_DELETE;
        const std::size_t cut = path.rfind('\\');
        Key parent;
        NTSTATUS status =
            FromWin32(OpenMachineKey(cut == std::string::npos ? "" : path.substr(0, cut),
                                     nfx::reg::Access::kReadWrite, parent));
        if (!NT_SUCCESS(status)) return status;
        status =
            FromWin32(parent.DeleteSubKey(cut == std::string::npos ? path : path.substr(cut + 1)));
        if (NT_SUCCESS(status)) registry_writes++;
        return status;
    });
}

NTSTATUS NtkCreateDiskFile(HANDLE32* handle, const UNICODE_STRING* name, uint32_t disposition,
                           IO_STATUS_BLOCK* io_status) {
    constexpr std::string_view kSystemRoot = "\\SystemRoot\\";
    const std::string text = Narrow(name);
    if (!nfx::platform::StartsWithNoCase(text, kSystemRoot)) return STATUS_OBJECT_NAME_INVALID;
    const std::string relative = text.substr(kSystemRoot.size());
    if (relative.empty() || relative.find("..") != std::string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const std::string path =
        nfx::platform::ResolvePathNoCase(nfx::platform::SystemRootDirectory(), relative);
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    switch (disposition) {
        case FILE_OPEN:
            break;
        case FILE_OVERWRITE:
            flags |= O_TRUNC;
            break;
        case FILE_CREATE:
            flags |= O_CREAT | O_EXCL;
            break;
        case FILE_OPEN_IF:
            flags |= O_CREAT;
            break;
        case FILE_OVERWRITE_IF:
        case FILE_SUPERSEDE:
            flags |= O_CREAT | O_TRUNC;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    struct stat before {};
    const bool existed = stat(path.c_str(), &before) == 0;
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return STATUS_OBJECT_NAME_COLLISION;
        if (errno == ENOENT) {
            const std::string folder = path.substr(0, path.rfind('/'));
            struct stat info {};
            return stat(folder.c_str(), &info) == 0 ? STATUS_OBJECT_NAME_NOT_FOUND
                                                    : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        return errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    }
    auto* body =
        static_cast<DiskFileBody*>(NtkAllocateObject(NtkDiskFileObject, sizeof(DiskFileBody)));
    if (body == nullptr) {
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    body->fd = fd;
    const NTSTATUS status = NtkInsertHandle(body, NtkDiskFileObject, OBJ_KERNEL_HANDLE, handle);
    ObDereferenceObject(body);
    if (NT_SUCCESS(status) && io_status != nullptr) {
        io_status->Status = STATUS_SUCCESS;
        io_status->Information = !existed ? 2u : ((flags & O_TRUNC) != 0 ? 3u : 1u);
    }
    return status;
}

NTSTATUS ZwWriteFile(HANDLE32 handle, IO_STATUS_BLOCK* io_status, const void* buffer,
                     uint32_t length, const int64_t* offset) {
    void* object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, KernelMode, NtkDiskFileObject, &object);
    if (!NT_SUCCESS(status)) return status;
    const int fd = static_cast<DiskFileBody*>(object)->fd;
    ssize_t written = 0;
    if (offset == nullptr || *offset == FILE_WRITE_TO_END_OF_FILE) {
        if (lseek(fd, 0, SEEK_END) < 0) written = -1;
        if (written == 0) written = write(fd, buffer, length);
    } else {
        written = pwrite(fd, buffer, length, *offset);
    }
    ObDereferenceObject(object);
    if (written < 0) return STATUS_UNSUCCESSFUL;
    if (io_status != nullptr) {
        io_status->Status = STATUS_SUCCESS;
        io_status->Information = static_cast<uintptr_t>(written);
    }
    return STATUS_SUCCESS;
}

int _snprintf_kernel(char* buffer, size_t count, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(buffer, count, format, arguments);
    va_end(arguments);
    return written < 0 || static_cast<size_t>(written) >= count ? -1 : written;
}

}  // extern "C"
