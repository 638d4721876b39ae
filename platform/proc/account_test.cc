#include "platform/proc/account.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace nfx::proc {
namespace {

TEST(ThreadAccount, NamesTheThreadsEffectiveUser) {
    const auto self = ThreadAccount();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->name, ::getpwuid(::geteuid())->pw_name);
    EXPECT_FALSE(self->domain.empty());
    EXPECT_EQ(self->domain.find('.'), std::string::npos);

    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t nobody_uid = nobody->pw_uid;
    std::optional<AccountName> served;
    std::thread worker([&] {
        // Only this thread acts as the client: the raw system call changes one thread's ids.
        if (::syscall(SYS_setresuid, -1, nobody_uid, -1) != 0) return;
        served = ThreadAccount();
        (void)::syscall(SYS_setresuid, -1, 0, -1);
    });
    worker.join();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->name, "nobody");
    EXPECT_EQ(ThreadAccount()->name, self->name);
}

TEST(SetPrivilege, NeedsAKnownNameAndThePermittedCapability) {
    EXPECT_FALSE(SetPrivilege("SeNoSuchPrivilege", true));
    EXPECT_FALSE(SetPrivilege("", true));
    if (::geteuid() != 0) {
        EXPECT_FALSE(SetPrivilege("SeDebugPrivilege", true));
        return;
    }
    EXPECT_TRUE(SetPrivilege("SeDebugPrivilege", false));
    EXPECT_TRUE(SetPrivilege("SeDebugPrivilege", true));
}

}  // namespace
}  // namespace nfx::proc
