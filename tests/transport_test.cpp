#include <gtest/gtest.h>

#include "support/peer.h"
#include "transport/share_packet_queue.h"

TEST(Placeholder, Builds) { SUCCEED(); }
