/*
 * Checks a bounded queue shared between threads: order, refusal when full, draining after close,
 * and the waking of blocked senders and receivers. Some tests stay on one thread; the others put
 * one side on a second thread and read its outcome through a future or a join. Closing is the end
 * signal throughout: sends fail from then on, while receives first hand out what is still queued.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

using common::Channel;

TEST(Channel, DeliversInOrderAcrossTheRingEnd) {
    // Two values a round in three slots: the second round's pair lands on either side of a
    // three-slot ring's end.
    Channel<int> ch(3);
    int next = 0;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(ch.send(round * 2));
        ASSERT_TRUE(ch.send(round * 2 + 1));
        EXPECT_EQ(ch.receive(), next++);
        EXPECT_EQ(ch.receive(), next++);
    }
    EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, TrySendReportsFullAndKeepsTheWaitingValue) {
    Channel<std::string> ch(1);
    EXPECT_EQ(ch.trySend("first"), Channel<std::string>::Offer::Sent);
    EXPECT_EQ(ch.trySend("second"), Channel<std::string>::Offer::Full);
    EXPECT_EQ(ch.receive(), "first");
    ch.close();
    EXPECT_EQ(ch.trySend("third"), Channel<std::string>::Offer::Closed);
}

TEST(Channel, CloseDrainsQueuedValuesThenReportsClosed) {
    Channel<int> ch(2);
    ASSERT_TRUE(ch.send(7));
    ch.close();
    // A repeated close must change nothing: the queued 7 still comes out below.
    ch.close();
    EXPECT_FALSE(ch.send(8));
    EXPECT_EQ(ch.receive(), 7);
    EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, SendWaitsWhileFullUntilReceived) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.send(1));
    auto blocked = std::async(std::launch::async, [&] { return ch.send(2); });
    // A late thread start also gives a timeout, so a loaded machine cannot fail this check.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(ch.receive(), 2);
}

TEST(Channel, CloseWakesBlockedSenderAndReceiver) {
    Channel<int> full(1);
    ASSERT_TRUE(full.send(1));
    auto sender = std::async(std::launch::async, [&] { return full.send(2); });
    Channel<int> empty(1);
    auto receiver = std::async(std::launch::async, [&] { return empty.receive(); });
    // The closes may come before or after the threads begin to wait; both orders must give the
    // same results.
    full.close();
    empty.close();
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(receiver.get(), std::nullopt);
}

TEST(Channel, OneSenderOneReceiverLoseNothing) {
    Channel<int> ch(4);
    constexpr int count = 20000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            ch.send(i);
        }
        ch.close();
    });
    int expected = 0;
    while (auto v = ch.receive()) {
        ASSERT_EQ(*v, expected++);
    }
    producer.join();
    EXPECT_EQ(expected, count);
}

TEST(Channel, AnInterruptionComesBeforeAQueuedValueAndWakesAWaitingReceiver) {
    using Receipt = Channel<int>::Receipt;
    Channel<int> ch(1);
    std::atomic<bool> changed{false};
    auto interrupted = [&] { return changed.load(); };
    auto waiting = std::async(std::launch::async, [&] {
        std::optional<int> value;
        return ch.receiveUnless(value, interrupted);
    });
    // The flag must be set before the wake: a receiver woken first would find it false and wait
    // again.
    changed = true;
    ch.wakeReceivers();
    EXPECT_EQ(waiting.get(), Receipt::Interrupted);

    ASSERT_TRUE(ch.send(5));
    std::optional<int> value;
    // The queued 5 survives the interruption and is delivered once the flag is cleared.
    EXPECT_EQ(ch.receiveUnless(value, interrupted), Receipt::Interrupted);
    EXPECT_FALSE(value);
    changed = false;
    EXPECT_EQ(ch.receiveUnless(value, interrupted), Receipt::Value);
    EXPECT_EQ(value, 5);
    ch.close();
    EXPECT_EQ(ch.receiveUnless(value, interrupted), Receipt::Closed);
}

}  // namespace
