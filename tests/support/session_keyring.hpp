// SessionKeyring: a private D-Bus session bus with a gnome-keyring Secret
// Service on it, its keyring files in a temporary folder, unlocked with a
// fixed password. The process's DBUS_SESSION_BUS_ADDRESS points at the bus
// while it runs. GDBus keeps one session connection per process (until that
// bus goes away), so a test program starts one of these and keeps it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tarn_test {

class SessionKeyring {
 public:
  // Throws std::runtime_error with the reason when the bus or the keyring
  // daemon does not come up.
  SessionKeyring();
  ~SessionKeyring();
  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;

  const std::string& address() const { return address_; }

  // Stops the keyring daemon and waits until the bus no longer lists the
  // Secret Service; the bus stays up.
  void stop_keyring();
  // Starts the daemon again on the same files and waits for it; `unlock`
  // gives it the password, which also makes the login keyring when missing.
  void start_keyring(bool unlock = true);
  // Deletes every keyring file; only while the daemon is stopped.
  void erase_keyrings();
  // Ends the bus (and the daemon) and starts both afresh on a new address,
  // which the process's DBUS_SESSION_BUS_ADDRESS then names.
  void restart_bus();
  // Locks the default collection, as the person's "lock" action would.
  void lock_default_collection();
  // Unlocks it again with the password, as the person's unlock would.
  void unlock_default_collection();
  // Freezes and thaws the daemon, to stand for a hung service.
  void pause_keyring();
  void resume_keyring();

 private:
  void start_bus();
  std::vector<std::string> child_env() const;
  // The unique bus name owning org.freedesktop.secrets, or empty.
  std::string secrets_owner() const;

  TempDir dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
};

}  // namespace tarn_test
