// unpair [--host H] [--port P]: tells the PC and forgets it.
#include "commands.hpp"
#include "session.hpp"

namespace tavo::peer {

namespace {

// The PC forgets us and closes shortly after; waiting for that close makes
// sure it read the message.
asio::awaitable<Expected<void, std::string>> send_unpair_and_wait(device::PcConnection& conn) {
  auto sent = co_await conn.send(Unpair{});
  if (!sent) co_return unexpected("can't send unpair: " + sent.error());
  for (;;) {
    auto received = co_await conn.receive();
    if (!received || !*received) break;
  }
  co_return Expected<void, std::string>();
}

}  // namespace

int run_unpair(PeerContext& peer) {
  if (auto ok = peer.load_identity(); !ok) return fail(ok.error());
  if (auto ok = peer.resolve_target(); !ok) return fail(ok.error());
  auto hello = peer.open_session();
  if (!hello) return fail(hello.error());
  auto finished = peer.runtime->run(send_unpair_and_wait(*peer.conn), peer.conn, kCloseDeadline);
  if (!finished) return fail(finished.error());
  if (auto forgot = peer.forget_pc(hello->device_id); !forgot) return fail(forgot.error());
  return 0;
}

}  // namespace tavo::peer
