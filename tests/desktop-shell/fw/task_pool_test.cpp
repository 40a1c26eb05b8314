#include "desktop-shell/src/fw/task_pool.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace brinkmoor::shell::fw {
namespace {

using namespace std::chrono_literals;

// Two tasks submitted together to a pool with one idle thread both start: the second does not
// queue behind the first while the pool may still grow.
TEST(TaskPool, ATaskDoesNotWaitBehindALongOneWhileThePoolCanGrow) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TaskPool pool(4);
    std::promise<void> warmed;
    pool.submit([&warmed] { warmed.set_value(); });
    warmed.get_future().wait();
    std::this_thread::sleep_for(20ms);  // the worker is idle again

    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto second = std::make_shared<std::promise<void>>();
    auto second_ran = second->get_future();
    pool.submit([released] { released.wait(); });
    pool.submit([second] { second->set_value(); });
    EXPECT_EQ(second_ran.wait_for(5s), std::future_status::ready);
    release->set_value();
  }
}

// A worker that waits (inside a Waiting scope) leaves its place: a pool of one runs the next
// task meanwhile. A task that throws ends only itself.
TEST(TaskPool, WaitingWorkersAndThrowingTasksLeaveRoomForTheNextTask) {
  TaskPool pool(1);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  pool.submit([released] {
    const TaskPool::Waiting waiting;
    released.wait();
  });
  pool.submit([] { throw std::runtime_error("a task that fails"); });
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_future = ran->get_future();
  pool.submit([ran] { ran->set_value(); });
  EXPECT_EQ(ran_future.wait_for(5s), std::future_status::ready);
  release->set_value();
}

// The pool's end returns once its workers' threads have ended: what a worker's thread runs as
// it ends (here a fiber-local's callback that takes its time) is over by then.
TEST(TaskPool, ItsEndWaitsUntilItsWorkersThreadsHaveEnded) {
  static std::atomic<bool> thread_ended;
  thread_ended = false;
  const DWORD slot = FlsAlloc([](void*) {
    std::this_thread::sleep_for(100ms);
    thread_ended = true;
  });
  ASSERT_NE(slot, FLS_OUT_OF_INDEXES);
  {
    TaskPool pool(1);
    pool.submit([slot] { FlsSetValue(slot, &thread_ended); });
  }
  EXPECT_TRUE(thread_ended);
  FlsFree(slot);
}

}  // namespace
}  // namespace brinkmoor::shell::fw
