/*
 * Sends ICMP echo requests over IPv4 or IPv6 and writes one answer per call into the Windows reply
 * structures. Creating a handle opens a socket and stores it in the handle table; the send
 * functions look the handle up, check the arguments and pass the work to echo(). That sends the
 * request and waits for the matching reply, a queued network error or the time-out. A reply or a
 * network error makes the call return 1 with a status in the structure, while a time-out or failed
 * send returns 0 with the last error set.
 */
#include "platform/net/icmp.h"

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/net/winsock.h"

namespace {

using namespace kvn::platform;

// Owns the socket, which closes with the last reference. An echo in progress holds one, so closing
// the handle from another thread does not take the descriptor away from it.
class icmp_object final : public kernel_object {
 public:
  icmp_object(int fd, bool v6, bool raw) : fd(fd), v6(v6), raw(raw) {
    // Random starting values make it unlikely that two raw sockets, which both see the replies to
    // either, use the same pair of id and sequence number.
    std::random_device random;
    id = static_cast<std::uint16_t>(random());
    sequence = static_cast<std::uint16_t>(random());
  }
  ~icmp_object() override { ::close(fd); }
  object_kind kind() const override { return object_kind::other; }

  const int fd;
  const bool v6;
  // A raw socket receives other programs' ICMP traffic too and, for IPv4, the IP header in front
  // of each message. That is why matching and parsing in echo() depend on this flag.
  const bool raw;
  std::uint16_t id;
  std::uint16_t sequence;
  // Set by the first successful bind to a source address. Later calls on the handle skip the bind,
  // so the first source stays in use.
  bool bound = false;
  std::mutex lock;  // one echo at a time per handle
};

// Tries a datagram ICMP socket first, which Linux can allow to unprivileged users, and falls back
// to a raw one, which needs a privilege. When both fail, errno is that of the raw attempt.
HANDLE create(bool v6) {
  const int family = v6 ? static_cast<int>(AF_INET6) : static_cast<int>(AF_INET);
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (fd < 0) {
    const DWORD code = (errno == EACCES || errno == EPERM) ? ERROR_ACCESS_DENIED : win32_error_from_errno(errno);
    return fail_with(code, INVALID_HANDLE_VALUE);
  }
  // The first option of each pair makes the kernel queue ICMP errors for echo() to read; the
  // second delivers the reply's TTL or hop limit as a control message.
  const int on = 1;
  if (v6) {
    ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof(on));
    ::setsockopt(fd, SOL_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
  } else {
    ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on));
    ::setsockopt(fd, SOL_IP, IP_RECVTTL, &on, sizeof(on));
  }
  return handle_table::instance().insert(std::make_shared<icmp_object>(fd, v6, raw));
}

// The Internet checksum: 16-bit big-endian words are added, carries folded back in and the sum
// inverted. For the bytes 08 00 00 00 00 01 00 02 the sum is 0x0803 and the result 0xF7FC. An odd
// last byte counts as the high half of a word. The checksum field must be zero on entry. A 32-bit
// sum is enough for the largest packet echo() builds, about 32,772 words.
std::uint16_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size & 1) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Only destination-unreachable messages are split by code. Codes not listed there, administrative
// prohibitions among them, count as an unreachable host; other message types give a general
// failure.
ULONG status_v4(int type, int code) {
  if (type == ICMP_TIME_EXCEEDED) return code == 0 ? IP_TTL_EXPIRED_TRANSIT : IP_TTL_EXPIRED_REASSEM;
  if (type == ICMP_SOURCE_QUENCH) return IP_SOURCE_QUENCH;
  if (type == ICMP_PARAMETERPROB) return IP_PARAM_PROBLEM;
  if (type != ICMP_DEST_UNREACH) return IP_GENERAL_FAILURE;
  switch (code) {
    case ICMP_NET_UNREACH:
    case ICMP_NET_UNKNOWN:
      return IP_DEST_NET_UNREACHABLE;
    case ICMP_PROT_UNREACH:
      return IP_DEST_PROT_UNREACHABLE;
    case ICMP_PORT_UNREACH:
      return IP_DEST_PORT_UNREACHABLE;
    case ICMP_FRAG_NEEDED:
      return IP_PACKET_TOO_BIG;
    case ICMP_SR_FAILED:
      return IP_BAD_ROUTE;
    default:
      return IP_DEST_HOST_UNREACHABLE;
  }
}

// ICMPv6 numbers its types differently from IPv4, hence the separate mapping. An unreachable code
// other than the three tested becomes an unreachable address.
ULONG status_v6(int type, int code) {
  switch (type) {
    case ICMP6_DST_UNREACH:
      if (code == ICMP6_DST_UNREACH_NOROUTE) return IP_DEST_NO_ROUTE;
      if (code == ICMP6_DST_UNREACH_ADMIN) return IP_DEST_PROHIBITED;
      if (code == ICMP6_DST_UNREACH_NOPORT) return IP_DEST_PORT_UNREACHABLE;
      return IP_DEST_ADDR_UNREACHABLE;
    case ICMP6_PACKET_TOO_BIG:
      return IP_PACKET_TOO_BIG;
    case ICMP6_TIME_EXCEEDED:
      return code == 0 ? IP_HOP_LIMIT_EXCEEDED : IP_TTL_EXPIRED_REASSEM;
    case ICMP6_PARAM_PROB:
      return IP_PARAM_PROBLEM;
    default:
      return IP_GENERAL_FAILURE;
  }
}

// Serves a failed send as well as queued errors that carry no ICMP type. The results are IP_
// status values, even where they end up as the last error.
ULONG status_from_errno(int error) {
  switch (error) {
    case ENETUNREACH:
      return IP_DEST_NET_UNREACHABLE;
    case EHOSTUNREACH:
      return IP_DEST_HOST_UNREACHABLE;
    case EMSGSIZE:
      return IP_PACKET_TOO_BIG;
    default:
      return IP_GENERAL_FAILURE;
  }
}

// The from address is the host that replied or the node that reported the error. It stays zero on
// a time-out or for an error without such an address, and data and ttl are filled only from
// received replies.
struct echo_answer {
  ULONG status = IP_REQ_TIMED_OUT;
  sockaddr_storage from{};
  ULONG round_trip = 0;
  std::vector<unsigned char> data;
  UCHAR ttl = 0;
};

// The sequence number of the echo request at the start of an ICMP message.
bool sequence_matches(const unsigned char* icmp, std::size_t size, const icmp_object& object, std::uint16_t seq) {
  // An ICMP echo header has 8 bytes, with the id in bytes 4 and 5 and the sequence in 6 and 7,
  // high byte first: 12 34 reads as 0x1234. The id is compared only on raw sockets, because on a
  // datagram socket the kernel puts in its own id and delivers only that socket's replies.
  if (size < 8) return false;
  if (((icmp[6] << 8) | icmp[7]) != seq) return false;
  return !object.raw || ((icmp[4] << 8) | icmp[5]) == object.id;
}

// Sends one echo and waits for its reply, a router's answer or the time-out.
// Returns false with the last error set when nothing could be sent.
bool echo(icmp_object& object, const sockaddr* destination, socklen_t destination_size, const void* data,
          WORD size, const IP_OPTION_INFORMATION* options, DWORD timeout, echo_answer& answer) {
  // Held until the answer is in: a second echo on this socket would otherwise drain the first
  // one's reply and change its TTL and other options.
  std::lock_guard guard(object.lock);
  const int fd = object.fd;
  // Leftovers of an earlier request that timed out. The packet buffers are off the stack:
  // a thread made with a small stack pings too.
  std::vector<unsigned char> scratch(65536);
  // Empties the normal queue and then the error queue without blocking; the loop ends when both
  // reads fail.
  while (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0 ||
         ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT | MSG_ERRQUEUE) >= 0) {
  }
  // The value -1 restores the system default, so a TTL set for an earlier echo on this handle does
  // not carry over. A Ttl of 0 in the options also means the default.
  const int ttl = options && options->Ttl ? options->Ttl : -1;
  if (object.v6) {
    ::setsockopt(fd, SOL_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
    const int tclass = options ? options->Tos : 0;
    ::setsockopt(fd, SOL_IPV6, IPV6_TCLASS, &tclass, sizeof(tclass));
  } else {
    ::setsockopt(fd, SOL_IP, IP_TTL, &ttl, sizeof(ttl));
    const int tos = options ? options->Tos : 0;
    ::setsockopt(fd, SOL_IP, IP_TOS, &tos, sizeof(tos));
    // With the flag, the packet may not be fragmented and an oversized one fails with EMSGSIZE,
    // reported as IP_PACKET_TOO_BIG. Without it, the packet may be fragmented on the way.
    const int df = options && (options->Flags & IP_FLAG_DF) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    ::setsockopt(fd, SOL_IP, IP_MTU_DISCOVER, &df, sizeof(df));
  }

  // A new number for each request lets late replies to earlier ones be told apart. It wraps from
  // 65535 to 0.
  const std::uint16_t seq = ++object.sequence;
  // Zero-filled, which gives the code field its value and the checksum field the zero that
  // checksum() relies on.
  std::vector<unsigned char> packet(8 + size);
  packet[0] = object.v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
  packet[4] = static_cast<unsigned char>(object.id >> 8);
  packet[5] = static_cast<unsigned char>(object.id);
  packet[6] = static_cast<unsigned char>(seq >> 8);
  packet[7] = static_cast<unsigned char>(seq);
  if (size) std::memcpy(packet.data() + 8, data, size);
  // The ICMPv6 checksum also covers the IP addresses, and the source may not be chosen yet, so the
  // kernel fills it in.
  if (!object.v6) {
    const std::uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);
  }
  const auto start = std::chrono::steady_clock::now();
  if (::sendto(fd, packet.data(), packet.size(), 0, destination, destination_size) < 0) {
    SetLastError(status_from_errno(errno));
    return false;
  }
  auto elapsed_ms = [&] {
    return static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // Each pass computes the remaining time afresh, so foreign packets and interrupted waits do not
  // extend the time-out: with 1000 ms allowed and 300 gone, poll gets 700. A timeout of 0 ends
  // here without looking for a reply.
  for (;;) {
    const ULONG elapsed = elapsed_ms();
    if (elapsed >= timeout) {
      answer.status = IP_REQ_TIMED_OUT;
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // An expired or interrupted wait goes back to the elapsed-time test, which alone decides on a
    // time-out.
    if (::poll(&p, 1, static_cast<int>(timeout - elapsed)) <= 0) continue;

    unsigned char* const buffer = scratch.data();
    // Control messages are read in place through cmsghdr pointers, so the buffer needs that type's
    // alignment.
    alignas(cmsghdr) unsigned char control[512];
    sockaddr_storage from{};
    iovec io{buffer, scratch.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    // Queued errors are looked at before replies. Reading them needs MSG_ERRQUEUE; an ordinary
    // receive would not return their details.
    if (p.revents & POLLERR) {
      const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n < 0) continue;
      // The queued error carries our own request: match its sequence number.
      const unsigned char* sent = buffer;
      std::size_t sent_size = static_cast<std::size_t>(n);
      if (object.raw && !object.v6 && sent_size >= sizeof(iphdr)) {
        const std::size_t header = static_cast<std::size_t>(reinterpret_cast<const iphdr*>(buffer)->ihl) * 4;
        if (header <= sent_size) {
          sent += header;
          sent_size -= header;
        }
      }
      if (!sequence_matches(sent, sent_size, object, seq)) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        const bool v4_error = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6_error = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!v4_error && !v6_error) continue;
        const auto* error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        // The origin says which fields count: errors from the network carry an ICMP type and code,
        // while others, such as a local size limit, have only an errno.
        if (error->ee_origin == SO_EE_ORIGIN_ICMP) {
          answer.status = status_v4(error->ee_type, error->ee_code);
        } else if (error->ee_origin == SO_EE_ORIGIN_ICMP6) {
          answer.status = status_v6(error->ee_type, error->ee_code);
        } else {
          answer.status = status_from_errno(static_cast<int>(error->ee_errno));
        }
        // The kernel places the address of the node that sent the ICMP error right after the
        // extended error. For a local error it has no IP family, and the from address stays zero.
        const sockaddr* offender = SO_EE_OFFENDER(error);
        if (offender->sa_family == AF_INET) {
          std::memcpy(&answer.from, offender, sizeof(sockaddr_in));
        } else if (offender->sa_family == AF_INET6) {
          std::memcpy(&answer.from, offender, sizeof(sockaddr_in6));
        }
        answer.round_trip = elapsed_ms();
        return true;
      }
      continue;
    }

    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) continue;
    const unsigned char* icmp = buffer;
    std::size_t icmp_size = static_cast<std::size_t>(n);
    // Raw IPv4 sockets deliver the IP header too, and its length field counts 4-byte words: 5
    // means 20 bytes to skip. Raw IPv6 sockets deliver the ICMP message alone. Packets too short
    // for their header are ignored.
    if (object.raw && !object.v6) {
      if (icmp_size < sizeof(iphdr)) continue;
      const std::size_t header = static_cast<std::size_t>(reinterpret_cast<const iphdr*>(buffer)->ihl) * 4;
      if (header > icmp_size) continue;
      answer.ttl = reinterpret_cast<const iphdr*>(buffer)->ttl;
      icmp += header;
      icmp_size -= header;
    }
    const int reply_type = object.v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
    // A raw socket pinging its own host can also receive the request, which has the same id and
    // sequence number; the type test rejects it.
    if (icmp_size < 8 || icmp[0] != reply_type || !sequence_matches(icmp, icmp_size, object, seq)) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        // The kernel passes the TTL as an int, which is copied out and then narrowed.
        int value = 0;
        std::memcpy(&value, CMSG_DATA(c), sizeof(value));
        answer.ttl = static_cast<UCHAR>(value);
      }
    }
    answer.status = IP_SUCCESS;
    answer.from = from;
    answer.round_trip = elapsed_ms();
    // The answer holds the payload only, without the 8-byte ICMP header.
    answer.data.assign(icmp + 8, icmp + icmp_size);
    return true;
  }
}

// A handle of another kind or of the other IP version gives null, which callers report as
// ERROR_INVALID_HANDLE. The returned reference keeps the socket open for the whole echo.
std::shared_ptr<icmp_object> object_of(HANDLE handle, bool v6) {
  auto object = handle_table::instance().get_as<icmp_object>(handle);
  if (!object || object->v6 != v6) return nullptr;
  return object;
}

}  // namespace

HANDLE IcmpCreateFile() { return create(false); }
HANDLE Icmp6CreateFile() { return create(true); }

BOOL IcmpCloseHandle(HANDLE handle) {
  // The type check comes first, so a handle to some other object is refused and not removed from
  // the table.
  if (!handle_table::instance().get_as<icmp_object>(handle)) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  handle_table::instance().remove(handle);
  return TRUE;
}

DWORD IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout) {
  auto object = object_of(handle, false);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, DWORD{0});
  if (reply_buffer == nullptr || (request_data == nullptr && request_size != 0))
    return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  // The buffer must hold the structure plus as much data as was sent, since an echo normally
  // returns the same payload. This check also keeps the subtraction in the copy below from going
  // under zero.
  if (reply_size < sizeof(ICMP_ECHO_REPLY) + request_size) return fail_with(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  echo_answer answer;
  if (!echo(*object, reinterpret_cast<sockaddr*>(&to), sizeof(to), request_data, request_size, options, timeout,
            answer))
    return 0;
  auto* reply = static_cast<ICMP_ECHO_REPLY*>(reply_buffer);
  std::memset(reply, 0, sizeof(*reply));
  auto* data = static_cast<unsigned char*>(reply_buffer) + sizeof(ICMP_ECHO_REPLY);
  reply->Status = answer.status;
  reply->RoundTripTime = answer.round_trip;
  // Points into the caller's own buffer, just behind the structure, so it is valid only as long as
  // that buffer.
  reply->Data = data;
  // Status and time are already in the buffer, but the return value of 0 says that it holds no
  // reply.
  if (answer.status == IP_REQ_TIMED_OUT) return fail_with(IP_REQ_TIMED_OUT, DWORD{0});
  reply->Address = reinterpret_cast<const sockaddr_in&>(answer.from).sin_addr.s_addr;
  // A payload longer than the space left is cut to fit, and DataSize gives the length actually
  // copied.
  const std::size_t copied = std::min<std::size_t>(answer.data.size(), reply_size - sizeof(ICMP_ECHO_REPLY));
  if (copied) std::memcpy(data, answer.data.data(), copied);
  reply->DataSize = static_cast<USHORT>(copied);
  reply->Options.Ttl = answer.ttl;
  return 1;
}

// Only the waiting form is provided: a call that passes an event or an APC routine fails with
// ERROR_NOT_SUPPORTED before anything is sent.
DWORD Icmp6SendEcho2(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID, sockaddr_in6* source,
                     sockaddr_in6* destination, LPVOID request_data, WORD request_size,
                     PIP_OPTION_INFORMATION options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout) {
  auto object = object_of(handle, true);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, DWORD{0});
  if (event != nullptr || apc_routine != nullptr) return fail_with(ERROR_NOT_SUPPORTED, DWORD{0});
  if (destination == nullptr || reply_buffer == nullptr || (request_data == nullptr && request_size != 0) ||
      (destination->sin6_family != WS_AF_INET6 && destination->sin6_family != AF_INET6))
    return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  if (reply_size < sizeof(ICMPV6_ECHO_REPLY) + request_size) return fail_with(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  // A null or all-zero source leaves the choice of address to the kernel.
  if (source != nullptr && !IN6_IS_ADDR_UNSPECIFIED(&source->sin6_addr) && !object->bound) {
    sockaddr_in6 from = *source;
    from.sin6_family = AF_INET6;
    from.sin6_port = 0;
    if (::bind(object->fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
      return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
    object->bound = true;
  }
  sockaddr_in6 to = *destination;
  // The caller may give the Windows family value 23, but the socket calls need the Linux one. A
  // copy is changed, so the caller's structure stays as it was.
  to.sin6_family = AF_INET6;
  to.sin6_port = 0;
  echo_answer answer;
  if (!echo(*object, reinterpret_cast<sockaddr*>(&to), sizeof(to), request_data, request_size, options, timeout,
            answer))
    return 0;
  auto* reply = static_cast<ICMPV6_ECHO_REPLY*>(reply_buffer);
  std::memset(reply, 0, sizeof(*reply));
  reply->Status = answer.status;
  reply->RoundTripTime = answer.round_trip;
  if (answer.status == IP_REQ_TIMED_OUT) return fail_with(IP_REQ_TIMED_OUT, DWORD{0});
  const auto& from = reinterpret_cast<const sockaddr_in6&>(answer.from);
  // The reply's address has its own layout, so the 16 address bytes, flow information and scope
  // are copied one by one. For a network error this is the address of the reporting node.
  std::memcpy(reply->Address.sin6_addr, &from.sin6_addr, 16);
  reply->Address.sin6_flowinfo = from.sin6_flowinfo;
  reply->Address.sin6_scope_id = from.sin6_scope_id;
  auto* data = static_cast<unsigned char*>(reply_buffer) + sizeof(ICMPV6_ECHO_REPLY);
  const std::size_t copied = std::min<std::size_t>(answer.data.size(), reply_size - sizeof(ICMPV6_ECHO_REPLY));
  if (copied) std::memcpy(data, answer.data.data(), copied);
  return 1;
}
