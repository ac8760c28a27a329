/* A host with a type of its own that has one of the library's short names: HOST_TYPE (for example
   -DHOST_TYPE=Channel), a struct or with HOST_ENUM an enum, declared after the header or, with
   HOST_TYPE_FIRST, before it. Compiled as C and as C++ by own_names_check.cmake, which says
   which combinations must be refused. Whatever compiles must keep the host's type its own. */
#if defined(HOST_TYPE)
#if defined(HOST_ENUM)
#define HOST_DECLARATION enum HOST_TYPE { hostsOwn = 7 };
#define HOST_OWN(name) enum HOST_TYPE name = hostsOwn
#define HOST_VALUE(name) ((int)(name))
#else
#define HOST_DECLARATION \
    struct HOST_TYPE {   \
        int hostsOwn;    \
    };
#define HOST_OWN(name) struct HOST_TYPE name = {7}
#define HOST_VALUE(name) ((name).hostsOwn)
#endif
#endif

#if defined(HOST_TYPE) && defined(HOST_TYPE_FIRST)
HOST_DECLARATION
#endif
#if defined(WITH_CPP_LAYER)
#include "vekIPC.hpp"
#else
#include "vekIPC.h"
#endif
#if defined(HOST_TYPE) && !defined(HOST_TYPE_FIRST)
HOST_DECLARATION
#endif

int HostUsesBoth(void) {
    VekIPCChannel* channel = ChannelCreate(1);
    int result = 0;
#if defined(HOST_TYPE)
    HOST_OWN(own);
    result = HOST_VALUE(own);
#if defined(HAND_OWN_TO_LIBRARY)
    /* A host's own struct is never taken for the library's channel. */
    ChannelSend(&own, "peer", 0, 0);
#endif
#endif
    ChannelSend(channel, "peer", 0, 0);
    ChannelDestroy(channel);
    return result;
}
