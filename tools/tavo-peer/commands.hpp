// tavo-peer's commands, one file each. Each prints its JSON lines through
// the context and returns the process's exit status: 0 on success, else
// non-zero after a one-line reason on stderr (fail()).
// REQUIRES: the data directory is locked for the life of the process.
#pragma once

#include "peer_context.hpp"

namespace tavo::peer {

int run_pair(PeerContext& peer);     // pair.cpp
int run_connect(PeerContext& peer);  // connect.cpp
int run_send(PeerContext& peer);     // send.cpp
int run_receive(PeerContext& peer);  // receive.cpp
int run_clip(PeerContext& peer);     // clip.cpp
int run_unpair(PeerContext& peer);   // unpair.cpp

}  // namespace tavo::peer
