// A loopback TCP port for tests and benchmarks that start servers which only take an address.
// Ends the process when the system gives none.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace veyra {

// A port that no socket of any address holds at the time of the call. It is drawn below the
// system's range of ports for outgoing connections, whose ports any client's connection (also
// one the started server makes) can take before the server binds it, and it is reserved against
// the other test processes by a lock on a file of its own, held until this process exits: the
// same files as the end-to-end tests' port picker.
inline int FreeLoopbackPort() {
  int first = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &first) != 1) first = 32768;
    std::fclose(range);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string locks = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/veyra-test-ports-" + std::to_string(getuid());
  // Made by the first process that draws a port. It must be this user's own (and is made
  // private), and no lock file is opened through a link: another account could otherwise have
  // the files made (or opened) where it chose.
  mkdir(locks.c_str(), 0700);
  struct stat dir {};
  if (lstat(locks.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != getuid()) {
    std::fprintf(stderr, "%s is not a directory of this user's own\n", locks.c_str());
    std::abort();
  }
  if ((dir.st_mode & 0077) != 0) chmod(locks.c_str(), 0700);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(std::max(1024, first - 10000), first - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(random);
    int lock = open((locks + "/" + std::to_string(port)).c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      continue;
    }
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;  // the lock stays held
    close(lock);
  }
  std::fprintf(stderr, "no free loopback port\n");
  std::abort();
}

}  // namespace veyra
