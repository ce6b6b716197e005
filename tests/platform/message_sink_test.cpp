#include "platform/message_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/message_sink_shared.h"

namespace {

// Pumps until `pred` holds; bounded so a broken sink fails instead of hanging.
template <class Pred>
bool PumpUntil(Pred pred) {
  // At most 2000 waits of 10 ms, so about 20 s before the test gives up.
  for (int i = 0; i < 2000 && !pred(); ++i) qx::PumpThreadMessages(10);
  return pred();
}

TEST(MessageSink, PostedAndSentMessagesAreHandledInOrderOnTheOwnerThread) {
  std::vector<uintptr_t> seen;
  std::vector<std::thread::id> threads;
  qx::MessageSink sink([&](const qx::Message& m) -> intptr_t {
    seen.push_back(m.wParam);
    threads.push_back(std::this_thread::get_id());
    return static_cast<intptr_t>(m.wParam * 10);
  });
  std::promise<intptr_t> sentResult;
  std::thread worker([&] {
    sink.Post(0x8001, 1, 0);
    sink.Post(0x8001, 2, 0);
    sentResult.set_value(sink.Send(0x8001, 3, 0));
    sink.Post(0x8001, 4, 0);
  });
  // The handler runs inside the pump on this thread, so the predicate may read the vector without
  // a lock.
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 4; }));
  worker.join();
  EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2, 3, 4}));
  // The blocked sender gets the handler's own result back: 3 * 10.
  EXPECT_EQ(sentResult.get_future().get(), 30);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MessageSink, SendFromOwnerThreadIsDirectAndCopyDataIsCopied) {
  std::string text;
  uintptr_t cls = 99;
  qx::MessageSink sink([&](const qx::Message& m) -> intptr_t {
    text = m.text;
    cls = m.copyClass;
    return 1;
  });
  char buf[] = "FLASHING AMSS";
  EXPECT_EQ(sink.SendCopyData(3, buf), 1);  // handled before the call returns
  EXPECT_EQ(text, "FLASHING AMSS");
  EXPECT_EQ(cls, 3u);

  std::thread worker([&] {
    char local[] = "COM41";
    sink.SendCopyData(1, local);
    local[0] = 'X';  // the handler has seen the text by now; changing it must not matter
  });
  ASSERT_TRUE(PumpUntil([&] { return text == "COM41"; }));
  worker.join();
  EXPECT_EQ(cls, 1u);
}

TEST(MessageSink, DestroyingTheSinkReleasesABlockedSender) {
  // The handler would answer 5, so the 0 expected below proves that the send was released and not
  // handled.
  auto sink = std::make_unique<qx::MessageSink>([](const qx::Message&) -> intptr_t { return 5; });
  qx::MessageSink* raw = sink.get();
  std::promise<intptr_t> result;
  // The worker uses the raw pointer because this thread changes the unique_ptr itself in reset().
  std::thread worker([&] { result.set_value(raw->Send(0x8001, 1, 0)); });
  // Wait until the send is queued (the worker is then blocked in it), without pumping.
  while (qx::QueuedThreadMessages() == 0) std::this_thread::yield();
  sink.reset();
  worker.join();
  EXPECT_EQ(result.get_future().get(), 0);
  EXPECT_EQ(qx::QueuedThreadMessages(), 0);
}

TEST(MessageSink, AClosedSinkDropsEverythingAlsoFromItsOwnerThread) {
  int handled = 0;
  qx::MessageSink sink([&](const qx::Message&) -> intptr_t { return ++handled; });
  EXPECT_TRUE(sink.Post(1, 0, 0));
  sink.Close();
  EXPECT_EQ(qx::QueuedThreadMessages(), 0);
  EXPECT_FALSE(sink.Post(2, 0, 0));
  EXPECT_EQ(sink.Send(3, 0, 0), 0);
  EXPECT_EQ(sink.SendCopyData(3, "Close Port"), 0);
  EXPECT_EQ(qx::PumpThreadMessages(0), 0);
  EXPECT_EQ(handled, 0);
}

TEST(MessageSink, PumpReturnsCountAndRespectsWait) {
  qx::MessageSink sink([](const qx::Message&) -> intptr_t { return 0; });
  EXPECT_EQ(qx::PumpThreadMessages(0), 0);
  sink.Post(1, 0, 0);
  sink.Post(2, 0, 0);
  EXPECT_EQ(qx::PumpThreadMessages(0), 2);
  EXPECT_EQ(qx::PumpThreadMessages(5), 0);  // waits a little, nothing arrives
}

// A host sleeps in the message wait without a limit and is woken by its own threads: a wake that comes
// before the wait ends it at once (none is lost in between), and one from another thread ends it too. A
// lost wake hangs the test.
TEST(MessageSink, AWakeEndsTheWaitOfThePumpingThread) {
  qx::MessageSink sink([](const qx::Message&) -> intptr_t { return 0; });
  qx::WakeThreadMessagePumps();
  EXPECT_EQ(qx::PumpThreadMessages(-1), 0);
  sink.Post(1, 0, 0);
  qx::WakeThreadMessagePumps();
  EXPECT_EQ(qx::PumpThreadMessages(-1), 1) << "what was queued is handled";
  std::thread waker([] { qx::WakeThreadMessagePumps(); });
  EXPECT_EQ(qx::PumpThreadMessages(-1), 0);
  waker.join();
}

// The text a copy-data record carries, as the Windows window procedure reads it: never past the count the
// sender gave, with the terminating NULs (counted or not) dropped and a NUL inside the text kept.
TEST(MessageSink, CopyDataTextStopsAtTheCountAndDropsTheTerminator) {
  struct Case {
    const char* what;
    const char* bytes;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"terminator counted", "Close Port\0", 11, "Close Port"},
      {"terminator not counted", "Close Port", 10, "Close Port"},
      {"count shorter than the text", "Close Port", 5, "Close"},
      {"several NULs at the end", "ab\0\0\0", 5, "ab"},
      {"NUL inside the text", "a\0b\0", 4, std::string("a\0b", 3)},
      {"only a terminator", "\0", 1, ""},
      {"empty record", "x", 0, ""},
      {"no buffer", nullptr, 8, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::message_sink_detail::CopyDataText(c.bytes, c.n), c.want) << c.what;
}

}  // namespace
