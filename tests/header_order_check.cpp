// vekIPC.hpp after vekIPC.h: the C names stay global, and vekipc::c names the same functions.
// This object only has to compile, warnings as errors.
#include "vekIPC.h"
#include "vekIPC.hpp"

static_assert(std::is_same_v<vekipc::c::Channel, ::Channel>, "vekipc::c refers to the global names");

bool OpensThroughBothNames() {
    auto channel = vekipc::Channel::Open(1);
    ::Channel* raw = ChannelCreate(2);
    bool both = channel && raw != nullptr;
    ChannelDestroy(raw);
    return both;
}
