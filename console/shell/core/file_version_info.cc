#include "console/shell/core/file_version_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <vector>

namespace nfx::console {

static_assert(sizeof(FixedFileInfo) == common::VersionInfoReader::kFixedInfoWords * 4);

CFileVersionInfo::CFileVersionInfo() : reader_(std::make_unique<common::VersionInfoReader>()) {}

bool CFileVersionInfo::Load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const bool found = fd >= 0 && reader_->LoadFile(fd);
    if (fd >= 0) ::close(fd);
    if (fd < 0) reader_->Clear();
    return Loaded(found);
}

bool CFileVersionInfo::LoadImage(std::span<const std::uint8_t> image) {
    return Loaded(reader_->LoadImage(image));
}

bool CFileVersionInfo::Loaded(bool found) {
    std::uint32_t words[common::VersionInfoReader::kFixedInfoWords];
    reader_->GetFixedInfo(words);
    FixedFileInfo& f = fixed_;
    std::uint32_t* const fields[] = {&f.signature,
                                     &f.struct_version,
                                     &f.file_version_ms,
                                     &f.file_version_ls,
                                     &f.product_version_ms,
                                     &f.product_version_ls,
                                     &f.flags_mask,
                                     &f.flags,
                                     &f.os,
                                     &f.type,
                                     &f.subtype,
                                     &f.date_ms,
                                     &f.date_ls};
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = words[i];
    return found && reader_->HasFixedInfo();
}

std::string CFileVersionInfo::GetValue(const std::string& name) const {
    std::vector<char> text(common::VersionInfoReader::kMaxValueSize);
    if (!reader_->GetValue(reader_->Language(), code_page(), name.c_str(), text)) return {};
    return text.data();
}

}  // namespace nfx::console
