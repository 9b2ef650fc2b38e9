#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "runtime/select.h"
#include "runtime/task.h"

namespace hux::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedSendRecvAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kSent);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kSent);
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), SendStatus::kClosed);
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 1);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kReceived);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  auto got = ch.Recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
}

TEST(ChannelTest, BlockingSendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  Task t("sender", [&] {
    ch.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);  // seam-ok: gives the sender time to block
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 1);
  t.Join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(ChannelTest, RendezvousNeedsAReceiver) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kFull);  // nobody receiving
  Task t("receiver", [&] { EXPECT_EQ(ch.Recv(), 9); });
  ASSERT_TRUE(ch.Send(9));
  t.Join();
}

// The queue keeps first-in-first-out order while it wraps around, grows with values in
// it, and gives its room back after a burst.
TEST(ChannelTest, OrderKeptAcrossWrapGrowthAndBurst) {
  Channel<std::string> ch(100);
  int next = 0, want = 0;
  auto recvExpect = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string v;
      ASSERT_EQ(ch.TryRecv(v), RecvStatus::kReceived);
      ASSERT_EQ(v, "value " + std::to_string(want++));
    }
  };
  for (int round = 0; round < 5; ++round) {  // 3 in, 2 out: head moves, the ring grows
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ch.TrySend("value " + std::to_string(next++)), SendStatus::kSent);
    }
    recvExpect(2);
  }
  recvExpect(static_cast<int>(ch.Size()));
  for (int i = 0; i < 100; ++i) {  // a burst up to the capacity, then drained
    ASSERT_EQ(ch.TrySend("value " + std::to_string(next++)), SendStatus::kSent);
  }
  EXPECT_EQ(ch.TrySend("over"), SendStatus::kFull);
  recvExpect(100);
  ASSERT_EQ(ch.TrySend("value " + std::to_string(next++)), SendStatus::kSent);
  recvExpect(1);
  ch.Close();
  std::string v;
  EXPECT_EQ(ch.TryRecv(v), RecvStatus::kClosed);
}

}  // namespace
}  // namespace hux::runtime
