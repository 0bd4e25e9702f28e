// Unbounded MPMC channel for handing values between plain OS threads.
//
// A mutex and condition variable are enough: the only waiters are threads
// detached from the interpreter, and sends never wait.
//
// Senders and receivers are counted handles. With no receiver left, send()
// gives the value back. With no sender left the channel is closed: receivers
// still get what was queued before, then nothing.
//
// Values are never destroyed while the lock is held, because destroying one
// may run foreign code. Moved-from handles may only be destroyed or assigned. Values still queued
// when the last handle goes away are destroyed by that handle's destructor on whatever thread runs
// it, so the last owner should drain() first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;  // a value arrived or the last sender left
  std::deque<T> queue;
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues value; waits only for the lock. Returns std::nullopt when
  // queued, or the value itself when no receiver is left.
  [[nodiscard]] std::optional<T> send(T value) const {
    std::unique_lock<std::mutex> lock(core_->mutex);
    return queue_locked(lock, value) == SendResult::Disconnected
               ? std::optional<T>(std::move(value))
               : std::nullopt;
  }

  enum class SendResult { Queued, Disconnected, Busy };

  // send() without any wait, not even for the lock: Busy when another
  // thread holds it right now. `value` is moved from only when Queued.
  SendResult try_send(T& value) const {
    std::unique_lock<std::mutex> lock(core_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) { return SendResult::Busy; }
    return queue_locked(lock, value);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) noexcept : core_(std::move(core)) {}

  // With `lock` held: queues `value` (and unlocks before notifying).
  SendResult queue_locked(std::unique_lock<std::mutex>& lock, T& value) const {
    if (core_->receivers == 0) { return SendResult::Disconnected; }
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->ready.notify_one();
    return SendResult::Queued;
  }

  void release() noexcept {
    if (!core_) { return; }
    bool closed;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      closed = --core_->senders == 0;
    }
    if (closed) { core_->ready.notify_all(); }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Receiver(const Receiver& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() {
    if (core_) {
      std::lock_guard<std::mutex> lock(core_->mutex);
      --core_->receivers;
    }
  }

  // Oldest queued value. Waits until one arrives, the deadline passes, or
  // the channel is closed and empty; std::nullopt in the last two cases.
  // No deadline waits without limit.
  std::optional<T> recv_until(std::optional<Deadline> deadline) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    auto ready = [this] { return !core_->queue.empty() || core_->senders == 0; };
    if (deadline) {
      if (!core_->ready.wait_until(lock, *deadline, ready)) { return std::nullopt; }
    } else {
      core_->ready.wait(lock, ready);
    }
    if (core_->queue.empty()) {
      return std::nullopt;  // closed
    }
    std::optional<T> value(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return value;
  }

  // Takes everything queued right now, without waiting.
  std::vector<T> drain() {
    std::deque<T> taken;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      taken.swap(core_->queue);
    }
    std::vector<T> out;
    out.reserve(taken.size());
    for (T& value : taken) { out.push_back(std::move(value)); }
    return out;
  }

  // True when a value is queued right now.
  bool has_pending() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return !core_->queue.empty();
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->queue.size();
  }

  // True once no sender is left (values may still be queued).
  bool closed() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->senders == 0;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) noexcept
      : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A connected pair: one sender, one receiver. Copy either to add more.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(std::move(core))};
}

}  // namespace velmora
