// A reader/writer lock that lets a waiting writer go first, so that a steady stream of readers
// cannot starve the writers.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace veyra {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  // A shared lock within `limit`; false when it was not had by then.
  template <typename Rep, typename Period>
  bool try_lock_shared_for(std::chrono::duration<Rep, Period> limit) {
    if (pthread_rwlock_tryrdlock(&lock_) == 0) return true;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1'000'000'000;
    }
    int rc;
    do {
      rc = pthread_rwlock_clockrdlock(&lock_, CLOCK_MONOTONIC, &until);
    } while (rc == EAGAIN);
    return rc == 0;
  }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace veyra
