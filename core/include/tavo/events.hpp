// What the core tells the application: one Event per thing that happened on
// the network, in order, through an unbounded channel.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tavo/channel.hpp"
#include "tavo/protocol.hpp"
#include "tavo/transfer_info.hpp"

namespace tavo {

namespace event {
// The service bound its listener; once per start.
struct Listening {
  std::uint16_t port = 0;
};
// A paired device's connection became its registered session.
struct PeerConnected {
  Hello hello;
};
// A registered session ended while the registry still held it.
struct PeerDisconnected {
  std::string device_id;
};
// Pairing completed on a connection; PeerConnected follows.
struct Paired {
  Hello hello;
};
// A paired device sent "unpair" and has been forgotten.
struct Unpaired {
  std::string device_id;
};
// A registered session received a clipboard item.
struct Clipboard {
  ClipboardBody body;
  std::string from;
};
// A transfer record changed (subject to the publisher's throttle).
struct Transfer {
  TransferInfo info;
};
// Something failed that the user has to hear about, because its effect is
// otherwise invisible until much later (a pairing that could not be saved).
// `text` is a full sentence for people, e.g.
// "Couldn't save the paired devices: No space left on device".
struct Problem {
  std::string text;
};
}  // namespace event

using Event = std::variant<event::Listening, event::PeerConnected, event::PeerDisconnected,
                           event::Paired, event::Unpaired, event::Clipboard, event::Transfer,
                           event::Problem>;

using EventSender = Sender<Event>;
using EventReceiver = Receiver<Event>;

}  // namespace tavo
