// The tools' layouts over fixed facts.
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include "tools/system_tools/dns_message.h"
#include "tools/system_tools/system_tools.h"
#include "tools/system_tools/tool_texts.h"

namespace kvn::system_tools {
namespace {

host_address address(const std::string& text, int prefix, std::uint32_t flags = IFA_F_PERMANENT) {
  host_address out;
  out.address = ip::parse(text);
  out.prefix = prefix;
  out.flags = flags;
  return out;
}

host_route route(const std::string& destination, int prefix, const std::string& gateway, int index,
                 std::uint32_t metric, unsigned type = RTN_UNICAST, unsigned table = RT_TABLE_MAIN) {
  host_route out;
  out.destination = ip::parse(destination);
  out.prefix = prefix;
  out.gateway = gateway.empty() ? ip{} : ip::parse(gateway);
  out.interface_index = index;
  out.metric = metric;
  out.type = type;
  out.table = table;
  return out;
}

// A machine with the loopback, one connected Ethernet adapter with a DHCP address
// and one that is down.
host_network sample_network() {
  host_network net;
  net.host_name = "build-host";
  net.resolver.servers = {"192.168.1.1", "8.8.8.8"};
  net.resolver.search = {"corp.example"};
  host_interface lo;
  lo.index = 1;
  lo.name = "lo";
  lo.type = ARPHRD_LOOPBACK;
  lo.flags = IFF_UP | IFF_LOOPBACK;
  lo.mtu = 65536;
  lo.hardware_address = {0, 0, 0, 0, 0, 0};
  lo.addresses = {address("127.0.0.1", 8), address("::1", 128)};
  host_interface eth;
  eth.index = 2;
  eth.name = "eth0";
  eth.type = ARPHRD_ETHER;
  eth.flags = IFF_UP;
  eth.mtu = 1500;
  eth.driver = "e1000e";
  eth.hardware_address = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x0a};
  auto dynamic = address("192.168.1.10", 24, 0);
  dynamic.valid_lifetime = 3600;
  eth.addresses = {dynamic, address("fe80::215:5dff:fe01:20a", 64)};
  host_interface down;
  down.index = 3;
  down.name = "wlan0";
  down.type = ARPHRD_ETHER;
  down.wireless = true;
  down.flags = 0;
  down.carrier = false;
  down.mtu = 1500;
  down.hardware_address = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  net.interfaces = {lo, eth, down};
  net.routes = {route("0.0.0.0", 0, "192.168.1.1", 2, 100), route("192.168.1.0", 24, "", 2, 100),
                route("127.0.0.0", 8, "", 1, 0, RTN_LOCAL, RT_TABLE_LOCAL),
                route("fe80::", 64, "", 2, 256), route("::1", 128, "", 1, 0, RTN_LOCAL, RT_TABLE_LOCAL)};
  net.now = 0;
  net.boot_time = 0;
  return net;
}

TEST(ToolTexts, IpconfigAllListsEachAdapterButTheLoopback) {
  const std::string text = ipconfig_text(sample_network(), true);
  const std::string lease_obtained = long_date_time(0);
  const std::string lease_expires = long_date_time(3600);
  EXPECT_EQ(text,
            "\r\nWindows IP Configuration\r\n\r\n"
            "   Host Name . . . . . . . . . . . . : build-host\r\n"
            "   Primary Dns Suffix  . . . . . . . : \r\n"
            "   Node Type . . . . . . . . . . . . : Hybrid\r\n"
            "   IP Routing Enabled. . . . . . . . : No\r\n"
            "   WINS Proxy Enabled. . . . . . . . : No\r\n"
            "   DNS Suffix Search List. . . . . . : corp.example\r\n"
            "\r\nEthernet adapter eth0:\r\n\r\n"
            "   Connection-specific DNS Suffix  . : corp.example\r\n"
            "   Description . . . . . . . . . . . : e1000e\r\n"
            "   Physical Address. . . . . . . . . : 00-15-5D-01-02-0A\r\n"
            "   DHCP Enabled. . . . . . . . . . . : Yes\r\n"
            "   Autoconfiguration Enabled . . . . : Yes\r\n"
            "   Link-local IPv6 Address . . . . . : fe80::215:5dff:fe01:20a%2(Preferred) \r\n"
            "   IPv4 Address. . . . . . . . . . . : 192.168.1.10(Preferred) \r\n"
            "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
            "   Lease Obtained. . . . . . . . . . : " + lease_obtained + "\r\n"
            "   Lease Expires . . . . . . . . . . : " + lease_expires + "\r\n"
            "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n"
            "   DNS Servers . . . . . . . . . . . : 192.168.1.1\r\n"
            "                                       8.8.8.8\r\n"
            "   NetBIOS over Tcpip. . . . . . . . : Disabled\r\n"
            "\r\nWireless LAN adapter wlan0:\r\n\r\n"
            "   Media State . . . . . . . . . . . : Media disconnected\r\n"
            "   Connection-specific DNS Suffix  . : \r\n"
            "   Description . . . . . . . . . . . : wlan0\r\n"
            "   Physical Address. . . . . . . . . : AA-BB-CC-DD-EE-FF\r\n"
            "   DHCP Enabled. . . . . . . . . . . : No\r\n"
            "   Autoconfiguration Enabled . . . . : Yes\r\n");
  const std::string brief = ipconfig_text(sample_network(), false);
  EXPECT_NE(brief.find("   IPv4 Address. . . . . . . . . . . : 192.168.1.10\r\n"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("Host Name"), std::string::npos);
}

TEST(ToolTexts, LongDateTimeIsTheUsLongForm) {
  // 2026-12-13 09:03:52 UTC, read back in the local zone the text uses.
  const std::time_t value = 1797152632;
  std::tm parts{};
  ::localtime_r(&value, &parts);
  const std::string text = long_date_time(value);
  EXPECT_NE(text.find(std::to_string(parts.tm_year + 1900)), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(parts.tm_hour < 12 ? " AM" : " PM")) << text;
  EXPECT_NE(text.find(", "), std::string::npos) << text;
}

TEST(ToolTexts, NetstatRowsOwnersAndFilters) {
  host_socket listening;
  listening.local = ip::parse("0.0.0.0");
  listening.local_port = 135;
  listening.remote = ip::parse("0.0.0.0");
  listening.state = 10;
  listening.pid = 1012;
  listening.program = "sshd";
  listening.service = "ssh";
  host_socket established;
  established.local = ip::parse("fe80::1");
  established.local_port = 49678;
  established.scope = 2;
  established.remote = ip::parse("fe80::2");
  established.remote_port = 445;
  established.state = 1;
  host_socket udp;
  udp.tcp = false;
  udp.local = ip::parse("127.0.0.1");
  udp.local_port = 53;
  udp.pid = 77;
  udp.program = "resolved";
  const std::vector<host_socket> sockets = {udp, established, listening};

  netstat_options all{true, true, true, true};
  EXPECT_EQ(netstat_connections_text(sockets, all),
            "\r\nActive Connections\r\n\r\n"
            "  Proto  Local Address          Foreign Address        State           PID\r\n"
            "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1012\r\n"
            "  ssh\r\n"
            " [sshd]\r\n"
            "  TCP    [fe80::1%2]:49678      [fe80::2]:445          ESTABLISHED     0\r\n"
            " Can not obtain ownership information\r\n"
            "  UDP    127.0.0.1:53           *:*                                    77\r\n"
            " [resolved]\r\n");
  netstat_options plain{};
  EXPECT_EQ(netstat_connections_text(sockets, plain),
            "\r\nActive Connections\r\n\r\n"
            "  Proto  Local Address          Foreign Address        State\r\n"
            "  TCP    [fe80::1%2]:49678      [fe80::2]:445          ESTABLISHED\r\n");
}

TEST(ToolTexts, NetstatRouteTables) {
  const std::string text = netstat_routes_text(sample_network());
  const char* expected[] = {
      "Interface List\r\n  1...........................lo\r\n  2...00 15 5d 01 02 0a ......e1000e\r\n"
      "  3...aa bb cc dd ee ff ......wlan0\r\n",
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1     192.168.1.10    100\r\n"
      "        127.0.0.0        255.0.0.0          On-link        127.0.0.1      0\r\n"
      "      192.168.1.0    255.255.255.0          On-link     192.168.1.10    100\r\n",
      " If Metric Network Destination      Gateway\r\n"
      "  1      0 ::1/128                  On-link\r\n"
      "  2    256 fe80::/64                On-link\r\n",
      "Persistent Routes:\r\n  None\r\n",
  };
  for (const char* part : expected) EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
}

TEST(ToolTexts, GetNetIpInterfaceRows) {
  const std::string text = get_net_ip_interface_text(sample_network());
  EXPECT_EQ(text,
            "\r\n"
            "ifIndex InterfaceAlias                  AddressFamily NlMtu(Bytes) InterfaceMetric Dhcp     ConnectionState PolicyStore\r\n"
            "------- --------------                  ------------- ------------ --------------- ----     --------------- -----------\r\n"
            "2       eth0                            IPv6                  1500             256 Disabled Connected       ActiveStore\r\n"
            "1       lo                              IPv6                 65536               0 Disabled Connected       ActiveStore\r\n"
            "3       wlan0                           IPv4                  1500               0 Disabled Disconnected    ActiveStore\r\n"
            "2       eth0                            IPv4                  1500             100 Enabled  Connected       ActiveStore\r\n"
            "1       lo                              IPv4                 65536               0 Disabled Connected       ActiveStore\r\n"
            "\r\n\r\n");
}

TEST(ToolTexts, ToolNames) {
  struct Case {
    const char* program;
    const char* tool;
  } cases[] = {{"C:\\Windows\\System32\\NETSTAT.EXE", "netstat"},
               {"ipconfig", "ipconfig"},
               {"/usr/bin/nslookup.exe", "nslookup"},
               {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell"},
               {"MsInfo32.Exe", "msinfo32"}};
  for (const auto& c : cases) EXPECT_EQ(tool_name_of(c.program), c.tool) << c.program;
}

TEST(DnsMessage, ReadsRecordsWithCompressedNames) {
  // id 2, response + recursion desired/available, 1 question, 3 answers.
  std::vector<std::uint8_t> bytes = {0, 2, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
  const auto question = make_dns_query(0, "example.test", 255);
  bytes.insert(bytes.end(), question.begin() + 12, question.end());  // the name starts at offset 12
  auto add = [&](std::uint16_t type, std::uint32_t ttl, std::vector<std::uint8_t> data) {
    bytes.insert(bytes.end(), {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                               static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
                               static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl), 0,
                               static_cast<std::uint8_t>(data.size())});
    bytes.insert(bytes.end(), data.begin(), data.end());
  };
  add(1, 3600, {192, 0, 2, 7});
  add(15, 60, {0, 10, 2, 'm', 'x', 0xC0, 12});
  add(16, 1, {3, 'a', 'b', 'c'});
  const auto message = parse_dns_message(bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 2);
  EXPECT_TRUE(message->recursion_available());
  ASSERT_EQ(message->questions.size(), 1u);
  EXPECT_EQ(message->questions[0].name, "example.test");
  EXPECT_EQ(message->questions[0].type, 255);
  ASSERT_EQ(message->answers.size(), 3u);
  EXPECT_EQ(message->answers[0].lines, std::vector<std::string>{"internet address = 192.0.2.7"});
  EXPECT_EQ(message->answers[1].lines, std::vector<std::string>{"MX preference = 10, mail exchanger = mx.example.test"});
  EXPECT_EQ(message->answers[2].lines, (std::vector<std::string>{"text =", "", "\"abc\""}));

  // A pointer to itself never ends the name: the message is refused, not looped over.
  std::vector<std::uint8_t> loop = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  EXPECT_FALSE(parse_dns_message(loop));
  // A record longer than the message.
  bytes.resize(bytes.size() - 2);
  EXPECT_FALSE(parse_dns_message(bytes));
}

TEST(DnsMessage, TtlTexts) {
  struct Case {
    std::uint32_t seconds;
    const char* text;
  } cases[] = {{0, "0 (0 secs)"},          {1, "1 (1 sec)"},
               {299, "299 (4 mins 59 secs)"}, {3600, "3600 (1 hour)"},
               {86400, "86400 (1 day)"},      {90061, "90061 (1 day 1 hour 1 min 1 sec)"}};
  for (const auto& c : cases) EXPECT_EQ(dns_ttl_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace kvn::system_tools
