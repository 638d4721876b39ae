#include "common/shared_memory.h"

#include <string>

namespace nfx::common {

SystemErrorException::SystemErrorException(platform::Status code)
    : std::runtime_error("system error " + std::to_string(code)), code_(code) {}

SharedMemoryView::~SharedMemoryView() = default;

void SharedMemoryView::Create(std::uint64_t size, std::string_view name,
                              const SecurityAttributes* attributes,
                              const kobj::OwnerCheck& owners) {
    view_ = nullptr;
    mapping_.Close();
    const kobj::ObjectSecurity security = ObjectSecurityFor(attributes);
    const platform::Status status =
        kobj::FileMapping::Create(name, size, &security, mapping_, &owners);
    if (status != platform::kSuccess && status != platform::kErrorAlreadyExists) {
        last_error_ = status;
        throw SystemErrorException(status);
    }
    last_error_ = status;
    created_new_ = status != platform::kErrorAlreadyExists;
    view_ = mapping_.view().data();
}

void SharedMemoryView::Open(std::string_view name, std::uint64_t expected_size,
                            const kobj::OwnerCheck& owners) {
    view_ = nullptr;
    mapping_.Close();
    const platform::Status status = kobj::FileMapping::Open(name, kobj::kMapRead | kobj::kMapWrite,
                                                            expected_size, owners, mapping_);
    last_error_ = status;
    if (status == platform::kSuccess) view_ = mapping_.view().data();
}

}  // namespace nfx::common
