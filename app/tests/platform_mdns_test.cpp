// Runs under scripts/avahi-netns.sh run: two network namespaces, each with
// its own avahi-daemon, whose buses are A_BUS and B_BUS. This process
// advertises through A's daemon; avahi-browse looks from B, across the veth.
#include "platform/mdns.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

const std::string kDeviceId = "0123456789abcdef" + std::string(48, 'e');

std::string bus(const char* var) {
  const char* v = std::getenv(var);
  return v != nullptr ? v : "";
}

// Every test talks to namespace A's daemon, as a PC talks to its own.
class Avahi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus("A_BUS").empty()) << "run me through scripts/avahi-netns.sh run";
    // D-Bus reads this once per process, before the first connection.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus("A_BUS").c_str(), 1);
  }
};

struct Found {
  std::string name, host, address, txt;
  int port = 0;
};

// avahi-browse -p escapes bytes as \DDD (decimal) and other marks as \c.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// One browse from namespace B: the resolved IPv4 services of our type.
std::vector<Found> browse_from_b() {
  const std::string cmd = "DBUS_SYSTEM_BUS_ADDRESS='" + bus("B_BUS") +
                          "' avahi-browse -rpt " + kServiceType + " 2>/dev/null";
  std::vector<Found> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::vector<std::string> f;
    std::stringstream ss(std::string(line).substr(0, std::strlen(line) - 1));
    for (std::string part; std::getline(ss, part, ';');) f.push_back(part);
    if (f.size() < 9 || f[0] != "=" || f[2] != "IPv4") continue;
    out.push_back({unescape(f[3]), f[6], f[7], f.size() > 9 ? f[9] : "", std::stoi(f[8])});
  }
  ::pclose(p);
  return out;
}

// Browses until `want` holds for what B sees, up to a deadline.
std::vector<Found> browse_until(const std::function<bool(const std::vector<Found>&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<Found> seen;
  do {
    seen = browse_from_b();
    if (want(seen)) return seen;
  } while (std::chrono::steady_clock::now() < deadline);
  return seen;
}

std::optional<Found> named(const std::vector<Found>& all, const std::string& name) {
  for (const auto& f : all) {
    if (f.name == name) return f;
  }
  return std::nullopt;
}

TEST(InstanceName, LongNamesAreCutAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Tavo PC", "Tavo PC"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + e_acute, std::string(62, 'a')},
      {std::string(61, 'a') + e_acute + "b", std::string(61, 'a') + e_acute},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_name_for(c.in), c.out) << c.in;
}

TEST_F(Avahi, PublishesNamePortAndTxtThenWithdraws) {
  // Spaces, an apostrophe, dots and letters beyond ASCII travel unchanged.
  const std::vector<std::string> names = {"Tavo Test PC", "Zoë’s Laptop v1.2 — ünï"};
  std::vector<Advertisement> ads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto ad = advertise_service(names[i], kDeviceId, static_cast<std::uint16_t>(47637 + i));
    ASSERT_TRUE(ad) << ad.error().text();
    EXPECT_EQ(ad->instance_name(), names[i]);
    ads.push_back(std::move(*ad));
  }
  const auto seen = browse_until([&](const std::vector<Found>& all) {
    return named(all, names[0]) && named(all, names[1]);
  });
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto f = named(seen, names[i]);
    ASSERT_TRUE(f) << names[i];
    EXPECT_EQ(f->port, static_cast<int>(47637 + i));
    EXPECT_EQ(f->address, "192.0.2.1");
    EXPECT_EQ(f->host.substr(f->host.size() - 6), ".local");
    // avahi-browse lists TXT strings last to first: on the wire v, pv, id.
    EXPECT_EQ(f->txt, "\"id=0123456789abcdef\" \"pv=1\" \"v=1\"");
  }

  stop_advertising(ads[0]);
  stop_advertising(ads[0]);  // again: nothing happens
  EXPECT_EQ(ads[0].instance_name(), "");
  ads.pop_back();  // dropping the handle withdraws too
  const auto after = browse_until([&](const std::vector<Found>& all) {
    return !named(all, names[0]) && !named(all, names[1]);
  });
  EXPECT_FALSE(named(after, names[0]));
  EXPECT_FALSE(named(after, names[1]));
}

TEST_F(Avahi, NameTakenOnTheNetworkGetsTheAlternative) {
  // Another machine (namespace B) already announces this name.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus("B_BUS").c_str(), 1);
    ::execlp("avahi-publish", "avahi-publish", "-s", "Clash PC", kServiceType, "1111", nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  ASSERT_TRUE(named(browse_until([](auto& all) { return named(all, "Clash PC").has_value(); }),
                    "Clash PC"));

  auto ad = advertise_service("Clash PC", kDeviceId, 47700);
  ASSERT_TRUE(ad) << ad.error().text();
  const auto seen = browse_until([](auto& all) { return named(all, "Clash PC #2").has_value(); });
  const auto ours = named(seen, "Clash PC #2");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->port, 47700);
  EXPECT_EQ(ad->instance_name(), "Clash PC #2");
  EXPECT_EQ(named(seen, "Clash PC")->port, 1111);
}

TEST_F(Avahi, RefusedAdvertisementIsAnError) {
  // DNS-SD has no empty instance names; the daemon says so.
  auto ad = advertise_service("", kDeviceId, 47637);
  ASSERT_FALSE(ad);
  EXPECT_EQ(ad.error().kind, MdnsError::Kind::Refused);
  EXPECT_EQ(ad.error().text(), "mDNS advertisement refused: Invalid service name");
}

// Run with a system bus on which no avahi-daemon is (D-Bus reads the bus
// address once per process, so this is a run of its own).
TEST(NoResponder, IsAnErrorAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto ad = advertise_service("Tavo PC", kDeviceId, 47637);
  ASSERT_FALSE(ad);
  EXPECT_EQ(ad.error().kind, MdnsError::Kind::NoResponder);
  EXPECT_EQ(ad.error().text().rfind("mDNS responder unavailable: ", 0), 0u) << ad.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tavo::platform
