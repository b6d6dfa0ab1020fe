#include "kernel/update_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "tests/support/blocked.h"

namespace marrowgate::kernel {
namespace {

using Queue = UpdateQueue<int>;

// Runs Put(item, token) on a thread of its own and returns once that thread
// waits inside Put (or Put has returned, which the caller then sees).
class Producer {
 public:
  Producer(Queue& q, int item, std::stop_token token = {})
      : thread_([this, &q, item, token] {
          tid_ = testing::ThisThreadId();
          started_.count_down();
          result_ = q.Put(item, token);
          returned_ = true;
        }) {
    started_.wait();
    EXPECT_TRUE(testing::WaitUntilBlocked(tid_, [this] { return returned_.load(); }));
  }
  bool returned() const { return returned_; }
  // Waits for Put to return and gives its result.
  bool Result() {
    thread_.join();
    return result_;
  }

 private:
  std::latch started_{1};
  pid_t tid_ = 0;
  std::atomic<bool> returned_{false};
  bool result_ = false;
  std::jthread thread_;
};

TEST(UpdateQueueTest, PutWaitsUntilTaken) {
  Queue q;
  auto waker = std::make_shared<Waker>();
  q.SetWaker(waker);
  const uint64_t seen = waker->Generation();
  Producer producer(q, 7);
  EXPECT_FALSE(producer.returned()) << "Put returned before the item was taken";
  // The producer woke the consumer side when it queued the item.
  EXPECT_NE(waker->Generation(), seen);
  int item = 0;
  ASSERT_EQ(q.TryTake(&item), Queue::Take::kItem);
  EXPECT_EQ(item, 7);
  EXPECT_TRUE(producer.Result());
  EXPECT_EQ(q.TryTake(&item), Queue::Take::kEmpty);
}

TEST(UpdateQueueTest, CloseReleasesAWaitingProducerAndStaysClosed) {
  Queue q;
  Producer producer(q, 1);
  ASSERT_FALSE(producer.returned());
  q.Close();
  EXPECT_FALSE(producer.Result());
  int item = 0;
  EXPECT_EQ(q.TryTake(&item), Queue::Take::kClosed);
  EXPECT_FALSE(q.Put(3, {}));
  EXPECT_TRUE(q.Closed());
}

TEST(UpdateQueueTest, StopTokenAbandonsADelivery) {
  Queue q;
  std::stop_source stop;
  Producer producer(q, 1, stop.get_token());
  ASSERT_FALSE(producer.returned());
  stop.request_stop();
  EXPECT_FALSE(producer.Result());
  int item = 0;
  EXPECT_EQ(q.TryTake(&item), Queue::Take::kEmpty) << "an abandoned item is not delivered later";
}

}  // namespace
}  // namespace marrowgate::kernel
