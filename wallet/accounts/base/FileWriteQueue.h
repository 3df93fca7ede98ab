#pragma once

// The wallet's file writes (session, round and token files) run on the task runner, in one
// queue per name, so the writes of one file run in the order they were asked for. This counts
// each write until it has run, or until the runner dropped it unrun (a runner that shut down
// drops its queues), so a caller waiting for a queue, or for all of them, never hangs.
//
// Threads: any. Its one lock is taken alone and is not held while a write runs.

#include "framework/AsyncTaskRunner.h"

#include <functional>
#include <memory>
#include <string>

class TFileWriteQueue
{
 public:
  // The runner is asked for at each write, not kept: its owner may still be under
  // construction when the queue is made.
  explicit TFileWriteQueue(std::function<AsyncTaskRunner&()> runner);
  TFileWriteQueue(const TFileWriteQueue&) = delete;
  TFileWriteQueue& operator=(const TFileWriteQueue&) = delete;

  // Queues the write under the name and counts it until it has run or was dropped unrun.
  void Queue(std::function<void()> write, const std::string& queueName);
  // Waits until the writes queued under that name so far (running ones included) have ended.
  void WaitForQueue(const std::string& queueName);
  // Waits until every write queued so far has ended.
  void WaitForAll();

 private:
  struct FCounts;
  std::function<AsyncTaskRunner&()> runner;
  // Shared with the writes in the runner's queues, which may outlive the queue.
  std::shared_ptr<FCounts> counts;
};
