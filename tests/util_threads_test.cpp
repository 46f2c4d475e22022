// Poisonable locks and internal failures.
#include "probes/util/threads.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tarvi;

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
