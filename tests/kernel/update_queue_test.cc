#include "kernel/update_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace marrowgate::kernel {
namespace {

using Queue = UpdateQueue<int>;

TEST(UpdateQueueTest, PutWaitsUntilTaken) {
  Queue q;
  auto waker = std::make_shared<Waker>();
  q.SetWaker(waker);
  std::atomic<bool> returned{false};
  std::jthread producer([&] {
    EXPECT_TRUE(q.Put(7, {}));
    returned = true;
  });
  int item = 0;
  while (q.TryTake(&item) != Queue::Take::kItem)
    waker->Wait({}, waker->Generation(), std::chrono::milliseconds(5));
  EXPECT_EQ(item, 7);
  producer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(q.TryTake(&item), Queue::Take::kEmpty);
}

TEST(UpdateQueueTest, CloseReleasesAWaitingProducerAndStaysClosed) {
  Queue q;
  std::jthread producer([&] { EXPECT_FALSE(q.Put(1, {})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  q.Close();
  producer.join();
  int item = 0;
  EXPECT_EQ(q.TryTake(&item), Queue::Take::kClosed);
  EXPECT_FALSE(q.Put(3, {}));
  EXPECT_TRUE(q.Closed());
}

TEST(UpdateQueueTest, StopTokenAbandonsADelivery) {
  Queue q;
  std::stop_source stop;
  std::jthread producer([&] { EXPECT_FALSE(q.Put(1, stop.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  producer.join();
  int item = 0;
  EXPECT_EQ(q.TryTake(&item), Queue::Take::kEmpty) << "an abandoned item is not delivered later";
}

}  // namespace
}  // namespace marrowgate::kernel
