// IP Helper's ICMP echo: IcmpCreateFile/IcmpSendEcho (IPv4) and
// Icmp6CreateFile/Icmp6SendEcho2 (IPv6) over ICMP datagram sockets ("ping" sockets,
// allowed by net.ipv4.ping_group_range), else raw sockets where the process may open
// them. Answers from routers (time exceeded, unreachable) come through IP_RECVERR.
// Differences from Windows: where neither kind of socket is allowed, the Create
// functions fail at once with ERROR_ACCESS_DENIED; sends wait on the calling thread
// (an event or APC routine gives ERROR_NOT_SUPPORTED); IP options other than TTL,
// TOS and the don't-fragment flag are not sent.
#pragma once

#include <netinet/in.h>

#include "platform/base/win_types.h"

using IPAddr = ULONG;  // an IPv4 address in network order

constexpr ULONG IP_SUCCESS = 0;
constexpr ULONG IP_BUF_TOO_SMALL = 11001;
constexpr ULONG IP_DEST_NET_UNREACHABLE = 11002;
constexpr ULONG IP_DEST_HOST_UNREACHABLE = 11003;
constexpr ULONG IP_DEST_PROT_UNREACHABLE = 11004;
constexpr ULONG IP_DEST_PORT_UNREACHABLE = 11005;
constexpr ULONG IP_NO_RESOURCES = 11006;
constexpr ULONG IP_BAD_OPTION = 11007;
constexpr ULONG IP_HW_ERROR = 11008;
constexpr ULONG IP_PACKET_TOO_BIG = 11009;
constexpr ULONG IP_REQ_TIMED_OUT = 11010;
constexpr ULONG IP_BAD_REQ = 11011;
constexpr ULONG IP_BAD_ROUTE = 11012;
constexpr ULONG IP_TTL_EXPIRED_TRANSIT = 11013;
constexpr ULONG IP_TTL_EXPIRED_REASSEM = 11014;
constexpr ULONG IP_PARAM_PROBLEM = 11015;
constexpr ULONG IP_SOURCE_QUENCH = 11016;
constexpr ULONG IP_BAD_DESTINATION = 11018;
constexpr ULONG IP_GENERAL_FAILURE = 11050;
// The IPv6 names of the same codes.
constexpr ULONG IP_DEST_NO_ROUTE = 11002;
constexpr ULONG IP_DEST_ADDR_UNREACHABLE = 11003;
constexpr ULONG IP_DEST_PROHIBITED = 11004;
constexpr ULONG IP_HOP_LIMIT_EXCEEDED = 11013;

constexpr UCHAR IP_FLAG_DF = 0x2;

struct IP_OPTION_INFORMATION {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  UCHAR* OptionsData;
};
using PIP_OPTION_INFORMATION = IP_OPTION_INFORMATION*;

struct ICMP_ECHO_REPLY {
  IPAddr Address;
  ULONG Status;
  ULONG RoundTripTime;
  USHORT DataSize;
  USHORT Reserved;
  PVOID Data;
  IP_OPTION_INFORMATION Options;
};
using PICMP_ECHO_REPLY = ICMP_ECHO_REPLY*;
static_assert(sizeof(ICMP_ECHO_REPLY) == 40);

#pragma pack(push, 1)
struct IPV6_ADDRESS_EX {
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  USHORT sin6_addr[8];
  ULONG sin6_scope_id;
};
#pragma pack(pop)
static_assert(sizeof(IPV6_ADDRESS_EX) == 26);

struct ICMPV6_ECHO_REPLY {
  IPV6_ADDRESS_EX Address;
  ULONG Status;
  unsigned int RoundTripTime;
};
using PICMPV6_ECHO_REPLY = ICMPV6_ECHO_REPLY*;
static_assert(sizeof(ICMPV6_ECHO_REPLY) == 36);

using PIO_APC_ROUTINE = void (*)(PVOID context, PVOID io_status, ULONG reserved);

// A handle for echo requests, or INVALID_HANDLE_VALUE with the last error
// (ERROR_ACCESS_DENIED where no ICMP socket may be opened).
HANDLE IcmpCreateFile();
HANDLE Icmp6CreateFile();
BOOL IcmpCloseHandle(HANDLE handle);

// Sends one echo request and waits up to `timeout` ms. Returns the number of replies
// in the buffer (1: an ICMP_ECHO_REPLY, then the echoed data), or 0 with the last
// error (IP_REQ_TIMED_OUT, ERROR_INSUFFICIENT_BUFFER when the buffer can't hold one
// reply and the data, ERROR_INVALID_PARAMETER, ERROR_INVALID_HANDLE). A router's
// answer is a reply whose Status says what happened (IP_TTL_EXPIRED_TRANSIT, ...).
DWORD IcmpSendEcho(HANDLE handle, IPAddr destination, LPVOID request_data, WORD request_size,
                   PIP_OPTION_INFORMATION options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout);
// As IcmpSendEcho for IPv6 (addresses of family 23 or Linux's AF_INET6; an unspecified
// source lets the system choose): the reply is an ICMPV6_ECHO_REPLY, then the data.
DWORD Icmp6SendEcho2(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc_routine, PVOID apc_context,
                     sockaddr_in6* source, sockaddr_in6* destination, LPVOID request_data, WORD request_size,
                     PIP_OPTION_INFORMATION options, LPVOID reply_buffer, DWORD reply_size, DWORD timeout);
