/*
 * Checks that releasing a registered connection stops further calls of its slot and does not
 * return while the slot is still running. Both tests emit through a guard that holds its lock
 * shared for the whole signal call, so the release can be set against an emission on another
 * thread.
 */
#include "framework/tasklib/registered_synchronized_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <future>
#include <thread>

namespace {

using kvn::mi::detail::RegisteredSynchronizedConnection;
using kvn::mi::detail::synchronized_connection;

// A signal emitted under its owner's lock held shared, as the settings module does.
struct guarded_signal {
  std::shared_ptr<SRWLOCK> lock = std::make_shared<SRWLOCK>();
  boost::signals2::signal<void()> signal;
  void emit() {
    AcquireSRWLockShared(lock.get());
    signal();
    ReleaseSRWLockShared(lock.get());
  }
};

TEST(registered_synchronized_connection, ReleaseDisconnectsAndCreateEmptiesTheSource) {
  guarded_signal owner;
  int calls = 0;
  synchronized_connection source{owner.lock, owner.signal.connect([&] { ++calls; })};
  std::shared_ptr<kvn::tasklib::keep_registered> cookie = RegisteredSynchronizedConnection::Create(std::move(source));
  EXPECT_EQ(source.lock, nullptr);
  EXPECT_FALSE(source.connection.connected());
  EXPECT_NO_THROW(kvn::CheckInterfaceVersion<kvn::tasklib::keep_registered>(*cookie, 1));

  owner.emit();
  cookie.reset();
  owner.emit();
  // Of the two emissions, just the one before the reset reached the slot.
  EXPECT_EQ(calls, 1);
  // The guard holds the last reference, so neither the moved-from source nor the released cookie
  // keeps the lock alive.
  EXPECT_EQ(owner.lock.use_count(), 1);
}

TEST(registered_synchronized_connection, ReleaseWaitsForARunningEmission) {
  guarded_signal owner;
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  std::atomic<bool> in_slot{false};
  auto cookie = RegisteredSynchronizedConnection::Create({owner.lock, owner.signal.connect([&] {
    in_slot = true;
    entered.set_value();
    go_signal.wait();
    in_slot = false;
  })});

  std::thread emitter([&] { owner.emit(); });
  // From here the emitter is inside the slot with the lock held shared, so the release meets a
  // running emission.
  entered.get_future().wait();
  std::atomic<bool> slot_ran_after_release{true};
  std::thread releaser([&] {
    cookie.reset();
    slot_ran_after_release = in_slot.load();
  });
  // The slot cannot leave before this, so a reset that returned without waiting could still read
  // in_slot as true.
  go.set_value();
  releaser.join();
  emitter.join();
  EXPECT_FALSE(slot_ran_after_release);
}

}  // namespace
