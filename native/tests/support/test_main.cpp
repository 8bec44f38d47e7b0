// The entry of the test programs. A test writes to pipes, FIFOs and sockets
// whose reader it may just have killed or cancelled; such a write must fail
// with EPIPE, not end the whole test program. Children started through the
// platform layer get default signal handling back before they run, so the
// programs under test see SIGPIPE as usual.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
