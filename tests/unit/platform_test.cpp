// The pieces of the platform layer that are more than a forwarded call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace velquin::platform {
namespace {

std::atomic<int> runs;
std::atomic<bool> started, finished;

void count_run() { ++runs; }

void slow_work() {
  started = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  finished = true;
  ++runs;
}

TEST(run_once, runs_the_work_on_the_first_call_only) {
  once_flag flag;
  runs = 0;
  run_once(&flag, count_run);
  run_once(&flag, count_run);
  run_once(&flag, count_run);
  EXPECT_EQ(runs, 1);
}

// The clean-up must be complete when exit follows, whichever thread got
// there first.
TEST(run_once, a_caller_that_arrives_meanwhile_waits_until_it_is_done) {
  once_flag flag;
  runs = 0;
  started = finished = false;
  std::thread first([&flag] { run_once(&flag, slow_work); });
  while (!started) std::this_thread::yield();
  std::thread second([&flag] { run_once(&flag, count_run); });
  run_once(&flag, count_run);
  EXPECT_TRUE(finished);
  second.join();
  first.join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velquin::platform
