// Runs under scripts/avahi-netns.sh run: two network namespaces, each with
// its own avahi-daemon, whose buses are A_BUS and B_BUS. This process runs
// in namespace A and advertises through A's daemon; avahi-browse and the
// daemon's record browser look from B, across the veth.
#include "platform/mdns.hpp"

#include <gio/gio.h>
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
#include <set>
#include <sstream>
#include <thread>

namespace tavo::platform {
namespace {

using namespace std::chrono_literals;

const std::string kDeviceId = "0123456789abcdef" + std::string(48, 'e');
const std::string kHost = "tavo-01234567.local";
// A's own address on the veth (scripts/avahi-netns.sh).
const std::string kAddressA = "192.0.2.1";

std::string from_env(const char* var) {
  const char* v = std::getenv(var);
  return v != nullptr ? v : "";
}

// Polls `done` until it holds or a deadline passes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Every test talks to namespace A's daemon, as a PC talks to its own.
class Avahi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(from_env("A_BUS").empty()) << "run me through scripts/avahi-netns.sh run";
    // D-Bus reads this once per process, before the first connection.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", from_env("A_BUS").c_str(), 1);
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
  const std::string cmd = "DBUS_SYSTEM_BUS_ADDRESS='" + from_env("B_BUS") +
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

// The addresses B's daemon holds for `host` (its A records), watched with a
// record browser on B's bus until `want` holds or a deadline passes.
// avahi-resolve would give only one of them.
std::set<std::string> addresses_from_b(const std::string& host,
                                       const std::function<bool(const std::set<std::string>&)>& want) {
  struct Watch {
    std::string path;
    std::set<std::string> seen;
  } watch;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GError* err = nullptr;
  GDBusConnection* b = g_dbus_connection_new_for_address_sync(
      from_env("B_BUS").c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (b == nullptr) {
    ADD_FAILURE() << "B's bus: " << err->message;
    g_clear_error(&err);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return {};
  }
  // Subscribed before the browser exists, so none of its signals is missed.
  const guint sub = g_dbus_connection_signal_subscribe(
      b, nullptr, "org.freedesktop.Avahi.RecordBrowser", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal, GVariant* args,
         gpointer p) {
        auto* w = static_cast<Watch*>(p);
        const bool added = std::strcmp(signal, "ItemNew") == 0;
        if (path != w->path || (!added && std::strcmp(signal, "ItemRemove") != 0)) return;
        GVariant* rdata = g_variant_get_child_value(args, 5);
        gsize n = 0;
        const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(rdata, &n, 1));
        if (n == 4) {
          const std::string a = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                                std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
          if (added) {
            w->seen.insert(a);
          } else {
            w->seen.erase(a);
          }
        }
        g_variant_unref(rdata);
      },
      &watch, nullptr);
  // Any interface, IPv4, class IN, type A.
  GVariant* r = g_dbus_connection_call_sync(
      b, "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "RecordBrowserNew",
      g_variant_new("(iisqqu)", -1, 0, host.c_str(), 1, 1, 0u), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &err);
  if (r == nullptr) {
    ADD_FAILURE() << "RecordBrowserNew: " << err->message;
    g_clear_error(&err);
  } else {
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    watch.path = path;
    g_variant_unref(r);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!want(watch.seen) && std::chrono::steady_clock::now() < deadline) {
      // Signals are dispatched here; the short wait bounds each round.
      g_main_context_iteration(ctx, FALSE);
      std::this_thread::sleep_for(20ms);
    }
    GVariant* freed = g_dbus_connection_call_sync(b, "org.freedesktop.Avahi", watch.path.c_str(),
                                                  "org.freedesktop.Avahi.RecordBrowser", "Free", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (freed != nullptr) g_variant_unref(freed);
  }
  g_dbus_connection_signal_unsubscribe(b, sub);
  g_dbus_connection_close_sync(b, nullptr, nullptr);
  g_object_unref(b);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return watch.seen;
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

TEST(HostName, IsTavoAndTheIdsFirstEightCharactersInLowerCase) {
  EXPECT_EQ(host_name_for(kDeviceId), kHost);
  EXPECT_EQ(host_name_for("ABCDEF0123456789"), "tavo-abcdef01.local");
  EXPECT_EQ(host_name_for("abc"), "tavo-abc.local");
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
  EXPECT_TRUE(eventually([&] { return ads[0].is_published() && ads[1].is_published(); }));
  const auto seen = browse_until([&](const std::vector<Found>& all) {
    return named(all, names[0]) && named(all, names[1]);
  });
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto f = named(seen, names[i]);
    ASSERT_TRUE(f) << names[i];
    EXPECT_EQ(f->port, static_cast<int>(47637 + i));
    EXPECT_EQ(f->address, kAddressA);
    EXPECT_EQ(f->host, kHost);
    // avahi-browse lists TXT strings last to first: on the wire v, pv, id.
    EXPECT_EQ(f->txt, "\"id=0123456789abcdef\" \"pv=1\" \"v=1\"");
  }

  stop_advertising(ads[0]);
  stop_advertising(ads[0]);  // again: nothing happens
  EXPECT_EQ(ads[0].instance_name(), "");
  EXPECT_FALSE(ads[0].is_published());
  ads.pop_back();  // dropping the handle withdraws too
  const auto after = browse_until([&](const std::vector<Found>& all) {
    return !named(all, names[0]) && !named(all, names[1]);
  });
  EXPECT_FALSE(named(after, names[0]));
  EXPECT_FALSE(named(after, names[1]));
}

TEST_F(Avahi, HostAddressesFollowTheInterfaces) {
  auto ad = advertise_service("Moving PC", kDeviceId, 47640);
  ASSERT_TRUE(ad) << ad.error().text();
  using Seen = std::set<std::string>;
  EXPECT_EQ(addresses_from_b(kHost, [](const Seen& s) { return s == Seen{kAddressA}; }), Seen{kAddressA});

  // A second address on A's veth (a documentation range, only there) is
  // published without a new advertisement; removing it withdraws it.
  const std::string second = "198.51.100.7";
  const std::string dev = from_env("A_IF");
  ASSERT_FALSE(dev.empty());
  ASSERT_EQ(sh("ip addr add " + second + "/24 dev " + dev), 0);
  struct Remove {
    std::string cmd;
    ~Remove() { (void)sh(cmd); }
  } remove{"ip addr del " + second + "/24 dev " + dev + " 2>/dev/null"};
  EXPECT_EQ(addresses_from_b(kHost, [&](const Seen& s) { return s == Seen{kAddressA, second}; }),
            (Seen{kAddressA, second}));
  EXPECT_TRUE(eventually([&] { return ad->is_published(); }));
  const auto f = named(browse_until([](auto& all) { return named(all, "Moving PC").has_value(); }), "Moving PC");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->host, kHost);
  EXPECT_EQ(f->port, 47640);

  ASSERT_EQ(sh(remove.cmd), 0);
  EXPECT_EQ(addresses_from_b(kHost, [](const Seen& s) { return s == Seen{kAddressA}; }), Seen{kAddressA});
}

TEST_F(Avahi, ComesBackAfterTheDaemonRestarts) {
  // Stops or starts A's daemon through the harness, as a restart would.
  const auto daemon_a = [](const std::string& verb) {
    return sh(from_env("NETNS_SCRIPT") + " avahi-" + verb + " " + from_env("NETNS_NAME") + " a");
  };
  auto ad = advertise_service("Restart PC", kDeviceId, 47641);
  ASSERT_TRUE(ad) << ad.error().text();
  ASSERT_TRUE(named(browse_until([](auto& all) { return named(all, "Restart PC").has_value(); }), "Restart PC"));
  ASSERT_TRUE(eventually([&] { return ad->is_published(); }));

  ASSERT_EQ(daemon_a("stop"), 0);
  EXPECT_TRUE(eventually([&] { return !ad->is_published(); }));
  EXPECT_FALSE(named(browse_until([](auto& all) { return !named(all, "Restart PC"); }), "Restart PC"));

  ASSERT_EQ(daemon_a("start"), 0);
  const auto back = named(browse_until([](auto& all) { return named(all, "Restart PC").has_value(); }), "Restart PC");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, kHost);
  EXPECT_EQ(back->address, kAddressA);
  EXPECT_EQ(back->port, 47641);
  EXPECT_TRUE(eventually([&] { return ad->is_published(); }));
}

TEST_F(Avahi, NoMdnsVariableMeansNoAdvertisement) {
  // Present with any value, even empty: nothing is advertised.
  for (const char* value : {"", "1", "0"}) {
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == kNoMdnsVariable) return value;
      return std::nullopt;
    };
    EXPECT_FALSE(start_advertising(env, "Quiet PC", kDeviceId, 47642).has_value()) << '"' << value << '"';
  }
  const EnvLookup none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto ad = start_advertising(none, "Loud PC", kDeviceId, 47643);
  ASSERT_TRUE(ad.has_value());
  ASSERT_TRUE(*ad) << ad->error().text();
  const auto seen = browse_until([](auto& all) { return named(all, "Loud PC").has_value(); });
  EXPECT_TRUE(named(seen, "Loud PC"));
  EXPECT_FALSE(named(seen, "Quiet PC"));
}

TEST_F(Avahi, NameTakenOnTheNetworkGetsTheAlternative) {
  // Another machine (namespace B) already announces this name.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", from_env("B_BUS").c_str(), 1);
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
