#include "service/appcontrol/digest_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nfx::appcontrol {
namespace {

// What the jobs did, in order, and gates that hold a job until opened.
class Journal {
public:
    void Note(const std::string& what) {
        std::lock_guard lock(lock_);
        notes_.push_back(what);
        changed_.notify_all();
    }
    void Open(const std::string& gate) { Note("open " + gate); }
    // Blocks until gate is opened (or stop is set).
    void WaitAt(const std::string& gate, const std::atomic<bool>& stop) {
        std::unique_lock lock(lock_);
        while (!Has("open " + gate) && !stop) changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    // True once what was noted (within 20 s).
    bool Sees(const std::string& what) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return Has(what); });
    }
    bool Noted(const std::string& what) {
        std::lock_guard lock(lock_);
        return Has(what);
    }

private:
    bool Has(const std::string& what) const {
        for (const std::string& note : notes_) {
            if (note == what) return true;
        }
        return false;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> notes_;
};

DigestWorkers::Job Blocking(Journal& journal, const std::string& name) {
    return [&journal, name](const std::atomic<bool>& stop) {
        journal.Note("start " + name);
        journal.WaitAt(name, stop);
        journal.Note("end " + name);
    };
}

TEST(DigestWorkersTest, AUsersJobWaitsOnlyBehindThatUsersOwn) {
    Journal journal;
    DigestWorkers workers(4);
    workers.Submit(1000, Blocking(journal, "long"));
    ASSERT_TRUE(journal.Sees("start long"));
    workers.Submit(1000, Blocking(journal, "next of the same user"));
    workers.Submit(0, Blocking(journal, "another user's"));
    journal.Open("another user's");
    EXPECT_TRUE(journal.Sees("end another user's"));
    EXPECT_FALSE(journal.Noted("start next of the same user"));
    journal.Open("long");
    EXPECT_TRUE(journal.Sees("start next of the same user"));
    journal.Open("next of the same user");
    EXPECT_TRUE(journal.Sees("end next of the same user"));
}

TEST(DigestWorkersTest, NoMoreJobsRunAtOnceThanThereAreWorkers) {
    Journal journal;
    DigestWorkers workers(2);
    for (std::uint32_t user : {1u, 2u, 3u}) {
        workers.Submit(user, Blocking(journal, "user " + std::to_string(user)));
    }
    ASSERT_TRUE(journal.Sees("start user 1"));
    ASSERT_TRUE(journal.Sees("start user 2"));
    EXPECT_FALSE(journal.Noted("start user 3"));
    journal.Open("user 1");
    EXPECT_TRUE(journal.Sees("start user 3"));
    journal.Open("user 2");
    journal.Open("user 3");
    EXPECT_TRUE(journal.Sees("end user 3"));
}

// Stop and Cancel end the running job and drop the waiting one; after a Stop nothing runs, after
// a Cancel the workers take jobs again.
TEST(DigestWorkersTest, StopAndCancelEndTheRunningJobsAndDropTheWaitingOnes) {
    struct Case {
        const char* name;
        void (DigestWorkers::*end)();
        bool takes_jobs_after;
    } const cases[] = {
        {"stop", &DigestWorkers::Stop, false},
        {"cancel", &DigestWorkers::Cancel, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        DigestWorkers workers(1);
        workers.Submit(1, Blocking(journal, "running"));
        workers.Submit(2, Blocking(journal, "waiting"));
        ASSERT_TRUE(journal.Sees("start running"));
        (workers.*c.end)();  // returns only once the running job saw the flag
        EXPECT_TRUE(journal.Noted("end running"));
        EXPECT_FALSE(journal.Noted("start waiting"));
        workers.Submit(1, Blocking(journal, "after"));
        journal.Open("after");
        if (c.takes_jobs_after) {
            EXPECT_TRUE(journal.Sees("end after"));
        } else {
            workers.Stop();  // a job that ran would have been started by now
            EXPECT_FALSE(journal.Noted("start after"));
        }
    }
}

}  // namespace
}  // namespace nfx::appcontrol
