// The streaming system started with the game's own types, as the tool starts it, for the
// tests of what the game and the tool build on it.
#pragma once

#include "game/gamewide/game_stream2_register.h"
#include "stream2/stream2_test_support.h"

class game_stream2_fixture : public stream2_fixture {
 protected:
  bool register_types() override { return game_stream2_register(nullptr); }
};
