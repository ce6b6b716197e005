#include "platform/message_sink.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qx {
namespace {

struct Item;

// The message queue of one thread; shared by every sink that thread created.
struct ThreadQueue {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<Item>> items;
  std::thread::id owner;
  bool woken = false;  // WakeThreadMessagePumps came since the last wait
};

// Every thread's queue, for WakeThreadMessagePumps; only threads that made a sink or pumped have one.
std::mutex g_queuesLock;
std::vector<std::weak_ptr<ThreadQueue>> g_queues;

std::shared_ptr<ThreadQueue> QueueOfThisThread() {
  thread_local std::shared_ptr<ThreadQueue> queue = [] {
    auto q = std::make_shared<ThreadQueue>();
    q->owner = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(g_queuesLock);
    std::erase_if(g_queues, [](const std::weak_ptr<ThreadQueue>& w) { return w.expired(); });
    g_queues.push_back(q);
    return q;
  }();
  return queue;
}

}  // namespace

struct MessageSink::Core {
  std::shared_ptr<ThreadQueue> queue;
  Handler handler;
  bool alive = true;  // guarded by queue->lock
};

namespace {

struct Item {
  std::shared_ptr<MessageSink::Core> target;
  Message message;
  bool sent = false;
  bool done = false;  // guarded by the queue's lock
  intptr_t result = 0;
  std::condition_variable finished;
};

}  // namespace

MessageSink::MessageSink(Handler handler) : m_core(std::make_shared<Core>()) {
  m_core->queue = QueueOfThisThread();
  m_core->handler = std::move(handler);
}

MessageSink::~MessageSink() { Close(); }

void MessageSink::Close() {
  ThreadQueue& q = *m_core->queue;
  std::lock_guard<std::mutex> g(q.lock);
  m_core->alive = false;
  for (auto it = q.items.begin(); it != q.items.end();) {
    if ((*it)->target == m_core) {
      (*it)->done = true;
      (*it)->result = 0;
      (*it)->finished.notify_all();
      // The sender holds its own reference to the item, so the result stays readable after this
      // erase.
      it = q.items.erase(it);
    } else {
      ++it;
    }
  }
}

bool MessageSink::IsOwnerThread() const { return m_core->queue->owner == std::this_thread::get_id(); }

bool MessageSink::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  auto item = std::make_shared<Item>();
  item->target = m_core;
  item->message.msg = msg;
  item->message.wParam = wParam;
  item->message.lParam = lParam;
  ThreadQueue& q = *m_core->queue;
  {
    std::lock_guard<std::mutex> g(q.lock);
    // Tested under the lock that Close takes, so nothing can be queued for this sink after Close
    // has removed its items.
    if (!m_core->alive) return false;
    q.items.push_back(std::move(item));
  }
  q.arrived.notify_all();
  return true;
}

intptr_t MessageSink::SendAndWait(Message m) {
  if (IsOwnerThread()) {
    {
      std::lock_guard<std::mutex> g(m_core->queue->lock);
      if (!m_core->alive) return 0;
    }
    return m_core->handler ? m_core->handler(m) : 0;
  }
  auto item = std::make_shared<Item>();
  item->target = m_core;
  item->message = std::move(m);
  item->sent = true;
  ThreadQueue& q = *m_core->queue;
  std::unique_lock<std::mutex> g(q.lock);
  if (!m_core->alive) return 0;
  q.items.push_back(item);
  q.arrived.notify_all();
  item->finished.wait(g, [&] { return item->done; });
  return item->result;
}

int PumpThreadMessages(int waitMs) {
  std::shared_ptr<ThreadQueue> queue = QueueOfThisThread();
  ThreadQueue& q = *queue;
  int handled = 0;
  std::unique_lock<std::mutex> g(q.lock);
  if (q.items.empty() && waitMs != 0) {
    const auto ready = [&] { return !q.items.empty() || q.woken; };
    if (waitMs < 0)
      q.arrived.wait(g, ready);
    else
      q.arrived.wait_for(g, std::chrono::milliseconds(waitMs), ready);
  }
  q.woken = false;
  while (!q.items.empty()) {
    std::shared_ptr<Item> item = std::move(q.items.front());
    q.items.pop_front();
    intptr_t result = 0;
    if (item->target->alive && item->target->handler) {
      // Handlers run without the queue lock: they may post, send to other threads, or destroy sinks.
      g.unlock();
      result = item->target->handler(item->message);
      g.lock();
    }
    ++handled;
    if (item->sent) {
      item->result = result;
      item->done = true;
      item->finished.notify_all();
    }
  }
  return handled;
}

int QueuedThreadMessages() {
  std::shared_ptr<ThreadQueue> queue = QueueOfThisThread();
  std::lock_guard<std::mutex> g(queue->lock);
  return static_cast<int>(queue->items.size());
}

void WakeThreadMessagePumps() {
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  {
    std::lock_guard<std::mutex> g(g_queuesLock);
    for (const auto& w : g_queues)
      if (auto q = w.lock()) queues.push_back(std::move(q));
  }
  for (const auto& q : queues) {
    {
      std::lock_guard<std::mutex> g(q->lock);
      q->woken = true;
    }
    q->arrived.notify_all();
  }
}

}  // namespace qx
