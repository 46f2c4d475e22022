// Poisonable locks and internal failures.
#include "probes/util/threads.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using namespace tarvi;

TEST(WriteLine, AFailedWriteEndsTheMainThreadWith101) {
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_IGN);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            write_line(stdout, "lost");
        },
        ::testing::ExitedWithCode(101), "^failed to write to standard output: Broken pipe \\(os error 32\\)\n$");
}

TEST(PoisonGuard, ThrowInsideTheLockPoisonsItAndTheMainThreadThenEndsWith101) {
    PoisonableMutex mutex;
    try {
        PoisonGuard guard(mutex, "TestTable");
        throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EXIT({ PoisonGuard again(mutex, "TestTable"); }, ::testing::ExitedWithCode(101),
                "^TestTable lock poisoned\n$");
}
