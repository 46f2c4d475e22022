// Poisonable locks, internal failures and detached threads.
#include "probes/util/threads.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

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

TEST(UpdateUnlessPoisoned, RunsUnderASoundLockAndPassesOverAPoisonedOneWithoutFailing) {
    PoisonableMutex mutex;
    int runs = 0;
    EXPECT_TRUE(update_unless_poisoned(mutex, [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
    try {
        PoisonGuard guard(mutex, "TestTable");
        throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(update_unless_poisoned(mutex, [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
}

// However a detached thread's body fails (a standard exception, any other
// thrown type, an internal failure of its own), the diagnostic names it and
// only that thread ends: the process goes on and is not ended by
// std::terminate (which would abort it).
TEST(SpawnDetached, AnyFailureOfTheBodyEndsItsThreadAloneWithADiagnostic) {
    struct Plain {};
    struct Case {
        const char* name;
        void (*body)();
        const char* diagnostic;
    };
    const Case cases[] = {
        {"standard", [] { throw std::runtime_error("out of luck"); }, "^thread failed: out of luck\n$"},
        {"int", [] { throw 42; }, "^thread failed: exception of unknown type\n$"},
        {"plain struct", [] { throw Plain{}; }, "^thread failed: exception of unknown type\n$"},
        {"internal failure", [] { internal_failure("TestTable lock poisoned"); }, "^TestTable lock poisoned\n$"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                // The body holds the token until its thread has ended.
                auto token = std::make_shared<int>(0);
                const std::weak_ptr<int> watch = token;
                spawn_detached([token = std::move(token), body = c.body] { body(); });
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!watch.expired() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::_Exit(watch.expired() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), c.diagnostic)
            << c.name;
    }
}
