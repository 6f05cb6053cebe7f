/*
 * Checks address text, look-ups, the lists of local and hardware addresses and the table of known
 * hosts. Calls to getaddrinfo, getifaddrs and freeifaddrs end up in the functions defined here,
 * which consult a few globals and an environment variable and otherwise pass on to the real ones.
 * A test sets such a global before the call and clears it afterwards, so tests that do this must
 * not overlap in one process. Resolver calls are compared as differences, because the counter runs
 * on through the whole process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KSHostAddress.h"
#include "KSZone.h"
#include "QVHost.h"
#include "QVTestSupport.h"

// The test binary stands in front of the C library's resolver and interface
// list: it counts resolver calls, and can hand out an interface list of its
// own making or fail.
namespace {
// Atomic because ConcurrentLookupsShareEntries enters the host table from several threads at once.
std::atomic<int> gResolverCalls{0};
std::atomic<struct ifaddrs*> gFakeInterfaces{nullptr};
std::atomic<bool> gInterfaceListFails{false};

template <typename Function> Function nextDefinition(const char* name) {
  // RTLD_NEXT searches only the objects that come after this one, so it finds the C library's
  // function; an ordinary search could find the replacement itself and recurse without end.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// The call is counted before anything is decided, so a refused look-up counts too. The real
// function is looked up once, on the first call, even if several threads arrive together.
extern "C" int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = nextDefinition<Real>("getaddrinfo");
  gResolverCalls++;
  if (qvtest::InChildRun("QV_TEST_NO_RESOLVER")) return EAI_NONAME;
  return real(name, service, hints, result);
}

// Failure takes precedence over a fake list, and errno is set as a caller of the real function
// would expect. noexcept has to agree with the declaration in the C library's header.
extern "C" int getifaddrs(struct ifaddrs** list) noexcept {
  using Real = int (*)(struct ifaddrs**);
  static Real real = nextDefinition<Real>("getifaddrs");
  if (gInterfaceListFails) {
    errno = ENOMEM;
    return -1;
  }
  if (struct ifaddrs* fake = gFakeInterfaces.load()) {
    *list = fake;
    return 0;
  }
  return real(list);
}

// A fake list belongs to its FakeInterfaces object, which deletes it, so it must not reach the
// real function, which did not allocate it. This works only while the fake is still installed when
// the list is given back.
extern "C" void freeifaddrs(struct ifaddrs* list) noexcept {
  using Real = void (*)(struct ifaddrs*);
  static Real real = nextDefinition<Real>("freeifaddrs");
  if (list != gFakeInterfaces.load()) real(list);
}

namespace {

// Addresses are numbers in host byte order with the first part of the dotted text in the top byte,
// so this is 127.0.0.1.
constexpr uint32_t kLoopback = 0x7f000001;

// An interface list built by a test; installed for its lifetime.
class FakeInterfaces {
 public:
  // The address comes in host order and is stored in network order, as a sockaddr_in requires.
  void addIPv4(const char* name, uint32_t address) {
    auto* in = new sockaddr_in{};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(address);
    add(name, reinterpret_cast<sockaddr*>(in));
  }
  // bytes must fit the 8 bytes of sll_addr; the InfiniBand entry below uses all of them.
  void addLink(const char* name, unsigned short type, std::vector<unsigned char> bytes) {
    auto* link = new sockaddr_ll{};
    link->sll_family = AF_PACKET;
    link->sll_hatype = type;
    link->sll_halen = static_cast<unsigned char>(bytes.size());
    memcpy(link->sll_addr, bytes.data(), bytes.size());
    add(name, reinterpret_cast<sockaddr*>(link));
  }
  // The system may report an interface with a null address, so the code under test has to cope
  // with such an entry.
  void addWithoutAddress(const char* name) { add(name, nullptr); }
  // The entries are linked only here, so everything has to be added before this call. The last one
  // keeps the null ifa_next it was created with. With no entries the global stays null, and the
  // real interfaces are listed.
  void install() {
    for (size_t i = 0; i + 1 < entries_.size(); i++) entries_[i]->ifa_next = entries_[i + 1];
    gFakeInterfaces = entries_.empty() ? nullptr : entries_.front();
  }
  // The global is cleared before the entries go, so that no later call can pick up the deleted
  // list. The address family tells which type was allocated, and the delete has to use that type.
  ~FakeInterfaces() {
    gFakeInterfaces = nullptr;
    for (struct ifaddrs* entry : entries_) {
      if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
        delete reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
      else if (entry->ifa_addr)
        delete reinterpret_cast<sockaddr_ll*>(entry->ifa_addr);
      delete entry;
    }
  }

 private:
  // The name is kept as a pointer, so it must outlive this object; the string literals used here
  // do.
  void add(const char* name, sockaddr* address) {
    auto* entry = new ifaddrs{};
    entry->ifa_name = const_cast<char*>(name);
    entry->ifa_addr = address;
    entries_.push_back(entry);
  }
  std::vector<struct ifaddrs*> entries_;
};

TEST(HostAddress, DottedText) {
  struct Case {
    const char* text;
    uint32_t address;
  };
  const Case cases[] = {
      {"10.0.0.1", 0x0a000001},         {"192.168.1.20", 0xc0a80114},
      {"0.0.0.0", 0},                   {"255.255.255.255", 0xffffffff},
      {"010.000.000.001", 0x0a000001},  {"10.0.0.256", 0},
      {"10.0.0.1000", 0},               {"4294967297.0.0.1", 0},
      {"10.0.0", 0},                    {"1.2.3.4.5", 0},
      {"1..2.3", 0},                    {"1.2.3.", 0},
      {".1.2.3", 0},                    {"1.2.3.4x", 0},
      {" 1.2.3.4", 0},                  {"1.-2.3.4", 0},
      {"", 0},                          {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    EXPECT_EQ(ksipAddressFromString(c.text), c.address);
  }
  const char* roundTrips[] = {"192.168.1.20", "0.0.0.0", "255.255.255.255", "127.0.0.1"};
  for (const char* text : roundTrips) {
    char buffer[16];
    EXPECT_STREQ(ksipAddressToString(buffer, ksipAddressFromString(text)), text);
  }
}

TEST(HostAddress, ResolverIsAskedOnlyForNames) {
  ksipThisHostAddress();  // its one look-up is not counted below
  struct Case {
    const char* name;
    uint32_t address;
    int resolverCalls;
  };
  const Case cases[] = {
      {"10.0.0.1", 0x0a000001, 0},
      {"10.0.0.256", 0, 0},
      {"", 0, 0},
      {nullptr, 0, 0},
      {"10.0.0", 0x0a000000, 1},  // two dots: the resolver reads it as it likes
      {"localhost", kLoopback, 1},
      {"no-such-host.invalid", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "NULL");
    int before = gResolverCalls;
    EXPECT_EQ(ksipGetHostAddress(c.name), c.address);
    EXPECT_EQ(gResolverCalls - before, c.resolverCalls);
  }
}

TEST(HostAddress, NamesOfAddressesAndOfThisHost) {
  char* name = ksipGetHostName(kLoopback);
  ASSERT_NE(name, nullptr);
  // What the loopback address is called differs between machines, so the test only asks that the
  // name leads back to the same address.
  EXPECT_EQ(ksipGetHostAddress(name), kLoopback);
  ksZoneFree(nullptr, name);

  char expected[256] = {};
  // gethostname need not terminate a name that it cuts short, so the last byte is held back and
  // stays zero.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  ASSERT_NE(ksipThisHostName(), nullptr);
  EXPECT_STREQ(ksipThisHostName(), expected);
  EXPECT_EQ(ksipThisHostName(), ksipThisHostName());  // kept
  EXPECT_EQ(ksipThisHostAddress(), ksipGetHostAddress(expected));
}

TEST(HostAddress, LocalAddressesOfThisMachine) {
  KSLocalAddressList* list = ksipLocalAddresses();
  ASSERT_NE(list, nullptr);
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < ksipLocalAddressCount(list); i++) seen.insert(*ksipLocalAddressAt(list, i));
  EXPECT_EQ(seen.size(), ksipLocalAddressCount(list)) << "an address listed twice";
  EXPECT_TRUE(seen.count(kLoopback));
  EXPECT_EQ(ksipLocalAddressAt(list, ksipLocalAddressCount(list)), nullptr);
  // This list is freed with ksZoneFree, while the hardware list has a release function of its own.
  ksZoneFree(nullptr, list);
  EXPECT_EQ(ksipLocalAddressCount(nullptr), 0u);
  EXPECT_EQ(ksipLocalAddressAt(nullptr, 0), nullptr);

  EXPECT_EQ(ksipIsLocalAddress("127.0.0.1"), 1);
  EXPECT_EQ(ksipIsLocalAddress("192.0.2.1"), 0);
}

TEST(HostAddress, LocalAddressListKeepsSixtyFourDistinct) {
  FakeInterfaces interfaces;
  interfaces.addWithoutAddress("down0");
  interfaces.addIPv4("lo", kLoopback);
  interfaces.addLink("eth0", ARPHRD_ETHER, {1, 2, 3, 4, 5, 6});
  interfaces.addIPv4("lo", kLoopback);  // the same address again
  // Together with the loopback address this makes 71 distinct addresses, 7 more than the list
  // takes.
  for (uint32_t i = 0; i < 70; i++) interfaces.addIPv4("eth0", 0x0a000000 + i);
  interfaces.install();
  KSLocalAddressList* list = ksipLocalAddresses();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(ksipLocalAddressCount(list), 64u);
  EXPECT_EQ(*ksipLocalAddressAt(list, 0), kLoopback);
  for (uint32_t i = 1; i < 64; i++) EXPECT_EQ(*ksipLocalAddressAt(list, i), 0x0a000000 + i - 1);
  ksZoneFree(nullptr, list);
}

TEST(HostAddress, HardwareAddressesOfEthernetInterfaces) {
  FakeInterfaces interfaces;
  interfaces.addLink("lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0});
  interfaces.addLink("eth1", ARPHRD_ETHER, {0x02, 0xfc, 0, 0, 0, 0x01});
  interfaces.addIPv4("eth1", 0x0a000001);
  interfaces.addLink("ib0", ARPHRD_INFINIBAND, {9, 9, 9, 9, 9, 9, 9, 9});
  interfaces.addLink("eth0", ARPHRD_ETHER, {0xba, 0xed, 0x39, 0x86, 0xc5, 0x42});
  interfaces.install();
  KSHardwareAddressList* list = ksipHardwareAddresses();
  // Only the two Ethernet link entries count: the loopback and InfiniBand entries have another
  // hardware type, and the IPv4 entry carries no hardware address. The order is that of the
  // interface list, so eth1 comes before eth0.
  ASSERT_EQ(ksipHardwareAddressCount(list), 2u);
  EXPECT_EQ(memcmp(ksipHardwareAddressAt(list, 0), "\x02\xfc\0\0\0\x01", 6), 0);
  EXPECT_EQ(memcmp(ksipHardwareAddressAt(list, 1), "\xba\xed\x39\x86\xc5\x42", 6), 0);
  EXPECT_EQ(ksipHardwareAddressAt(list, 2), nullptr);
  ksipReleaseHardwareAddresses(list);
  ksipReleaseHardwareAddresses(nullptr);
}

TEST(HostAddress, HardwareAddressesMatchTheSystemsInterfaces) {
  std::set<std::string> expected;
  // Linux keeps a folder for each interface here, with the hardware type as a number and the
  // address as lower-case hex pairs joined by colons. An entry whose files cannot be read is
  // passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream type(entry.path() / "type"), address(entry.path() / "address");
    int kind = 0;
    std::string text;
    if (type >> kind && kind == ARPHRD_ETHER && address >> text) expected.insert(text);
  }
  KSHardwareAddressList* list = ksipHardwareAddresses();
  ASSERT_NE(list, nullptr);
  // Sets on both sides make the comparison independent of order and of interfaces that share an
  // address.
  std::set<std::string> found;
  for (uint32_t i = 0; i < ksipHardwareAddressCount(list); i++) {
    const unsigned char* a = ksipHardwareAddressAt(list, i);
    // Six pairs, five colons and the terminator make 18 bytes.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    found.insert(text);
  }
  EXPECT_EQ(found, expected);
  ksipReleaseHardwareAddresses(list);
}

TEST(HostAddress, UnreadableInterfaceListGivesNoList) {
  gInterfaceListFails = true;
  EXPECT_EQ(ksipLocalAddresses(), nullptr);
  EXPECT_EQ(ksipHardwareAddresses(), nullptr);
  // Without a list even the loopback address is not recognised as local.
  EXPECT_EQ(ksipIsLocalAddress("127.0.0.1"), 0);
  // Left set, this would make every later interface query in the process fail.
  gInterfaceListFails = false;
}

TEST(HostTable, LoopbackAndDottedNames) {
  int before = gResolverCalls;
  QVHost* loopback = qvhostNamed("localhost");
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(qvhostAddress(loopback), kLoopback);
  EXPECT_EQ(gResolverCalls, before) << "the loopback name is never looked up";

  QVHost* first = qvhostNamed("10.9.8.7");
  QVHost* second = qvhostNamed("10.9.8.6");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(qvhostAddress(first), 0x0a090807u);
  EXPECT_EQ(qvhostAddress(second), 0x0a090806u);
  // Asking again for a name returns the same entry, not an equal copy.
  EXPECT_EQ(qvhostNamed("10.9.8.7"), first);

  struct Same {
    QVHost* host;
    const char* name;
    int same;
  };
  const Same cases[] = {
      {loopback, "127.0.0.1", 1}, {loopback, "10.9.8.7", 0},          {first, "10.9.8.7", 1},
      {nullptr, "localhost", 0},  {loopback, "no-such-host.invalid", 0}, {loopback, nullptr, 0},
  };
  for (const Same& c : cases) EXPECT_EQ(qvhostSameAddress(c.host, c.name), c.same) << (c.name ? c.name : "NULL");

  char buffer[16];
  EXPECT_STREQ(qvhostCopyName(loopback, buffer, sizeof buffer), "localhost");
  // The size includes the terminator, so 4 leaves room for three letters.
  EXPECT_STREQ(qvhostCopyName(loopback, buffer, 4), "loc");
  EXPECT_STREQ(qvhostCopyName(nullptr, buffer, sizeof buffer), "");
  EXPECT_EQ(qvhostAddress(nullptr), 0u);
  EXPECT_EQ(qvhostNamed(nullptr), nullptr);
}

TEST(HostTable, OnlyResolvedNamesAreKept) {
  for (int round = 0; round < 2; round++) {
    int before = gResolverCalls;
    EXPECT_EQ(qvhostNamed("no-such-host.invalid"), nullptr);
    EXPECT_EQ(gResolverCalls - before, 1) << "an unknown name is asked again, not kept";
  }
  QVHost* resolved = qvhostNamed("10.4.4");  // two dots: through the resolver
  ASSERT_NE(resolved, nullptr);
  // The first request stored the host, so the second has to be answered from the table without
  // another resolver call.
  int before = gResolverCalls;
  EXPECT_EQ(qvhostNamed("10.4.4"), resolved);
  EXPECT_EQ(gResolverCalls, before);
}

TEST(HostTable, ThisHost) {
  QVHost* self = qvhostInitialize();
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(qvhostThisHost(), self);
  // The machine's own name may not resolve. Its address is then 0, and the loopback host takes its
  // place.
  if (ksipThisHostAddress() != 0) {
    EXPECT_STREQ(self->name, ksipThisHostName());
    EXPECT_EQ(qvhostAddress(self), ksipThisHostAddress());
  } else {
    EXPECT_STREQ(self->name, "localhost");
  }
}

// Not a check by itself: the prefix keeps gtest from running it in a normal run, and the next test
// starts it in a child process where every look-up fails. The child begins with no host or name
// remembered from other tests.
TEST(HostTable, DISABLED_PrintThisHost) {
  QVHost* self = qvhostInitialize();
  char address[16];
  printf("this host: %s %s\n", self ? self->name : "(none)", ksipAddressToString(address, qvhostAddress(self)));
}

TEST(HostTable, ThisHostWithoutAResolverIsTheLoopbackHost) {
  qvtest::ChildResult result = qvtest::RunSelf("HostTable.DISABLED_PrintThisHost", {"QV_TEST_NO_RESOLVER=1"});
  EXPECT_TRUE(result.exitedWith(0)) << result.err;
  EXPECT_NE(result.out.find("this host: localhost 127.0.0.1\n"), std::string::npos) << result.out;
}

TEST(HostTable, ConcurrentLookupsShareEntries) {
  constexpr int kThreads = 6, kNames = 20;
  // All rows have their full size before the threads start and each thread writes only its own
  // row, so the results need no lock.
  std::vector<std::vector<QVHost*>> seen(kThreads, std::vector<QVHost*>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kNames; i++) seen[t][i] = qvhostNamed(("10.7.7." + std::to_string(i)).c_str());
    });
  for (std::thread& thread : threads) thread.join();
  // All threads ask for the same 20 names at about the same time. Each name must give one pointer
  // everywhere, so two threads that both miss an entry must not end up with one each.
  for (int i = 0; i < kNames; i++) {
    ASSERT_NE(seen[0][i], nullptr);
    EXPECT_EQ(qvhostAddress(seen[0][i]), 0x0a070700u + static_cast<uint32_t>(i));
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(seen[t][i], seen[0][i]);
  }
}

}  // namespace
