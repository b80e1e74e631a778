// A DNS server on loopback that never answers, so that a query stays pending until
// its time-out or its cancellation.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/net/addrinfo.h"

namespace kvn::net_diag::testing {

class SilentDns : public ::testing::Test {
 protected:
  int fd = -1;
  void SetUp() override {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    kvn::platform::set_resolver_servers_for_testing("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }
  void TearDown() override {
    kvn::platform::set_resolver_servers_for_testing("");
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kvn::net_diag::testing
